"""A real-time server loop on a resident world: frames tick on a world that stays parsed,
each frame's event is signed into a chain, and every few frames a snapshot is taken
without stopping the loop: the loop copies the world (the only part it waits for), and a
worker thread writes and hashes the copy while the next frames tick. `World` methods run
without the interpreter lock, so the worker and the loop run side by side.

Run it with the built module on the path:

    PYTHONPATH=<dir of the built module> python examples/realtime_server.py

A `World` costs per frame what the frame's commands cost, whatever the world weighs; its
results are byte-identical to the stateless `tick_frame` entry fed the returned state.
"""

import json
import os
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import vorn_engine_native as vorn

WORLD_ID = "harbor-town"
FRAMES = 60
SNAPSHOT_EVERY = 20
# A real server reads its key from its own secret store; an environment variable here.
SIGNING_KEY = os.environ.get("VORN_EXAMPLE_KEY", "example-signing-key")

RULESET = {
    "shove": {"kind": "check", "check": {
        "type": "check",
        "roll": {"type": "math", "op": "add",
                 "left": {"type": "dice", "equation": "1d20"},
                 "right": {"type": "prop_ref", "target": "actor", "property": "might"}},
        "dc": {"type": "prop_ref", "target": "target", "property": "footing"},
        "degrees": {
            "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [
                {"type": "sub_prop", "target": "target", "property": "hp",
                 "value": {"type": "dice", "equation": "1d4"}},
                {"type": "add_tag", "target": "target", "tag": "staggered"}]},
            "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": [
                {"type": "add_tag", "target": "actor", "tag": "off_balance"}]}}}},
    "steady": {"kind": "mutations", "mutations": [
        {"type": "remove_tag", "target": "actor", "tag": "off_balance"},
        {"type": "add_prop", "target": "actor", "property": "hp",
         "value": {"type": "literal", "value": 1}}]},
}
PLAYERS = {"p-ana": "ana", "p-bo": "bo", "p-cy": "cy"}


def fighter(hp: int, might: int, footing: int) -> dict[str, Any]:
    return {"properties": {"hp": hp, "might": might, "footing": footing}, "tags": []}


def commands_for(frame: int) -> list[dict[str, Any]]:
    """What the players sent during one frame (here: a fixed pattern)."""
    players = list(PLAYERS)
    shover = players[frame % len(players)]
    target = PLAYERS[players[(frame + 1) % len(players)]]
    return [{"playerId": shover, "seq": frame, "actionId": "shove", "targetId": target},
            {"playerId": players[(frame + 2) % len(players)], "seq": frame, "actionId": "steady"}]


def snapshot(world: vorn.World, frame: int) -> dict[str, Any]:
    """Runs in the worker thread, on a copy the loop no longer touches."""
    return {"frame": frame, "state": world.state_json(), "hash": world.state_hash(SIGNING_KEY)}


def main() -> None:
    start = {"entities": {"ana": fighter(20, 3, 12), "bo": fighter(24, 2, 13), "cy": fighter(18, 4, 11)},
             "frame": 0}
    world = vorn.World(json.dumps(start))
    previous_sig = ""
    chain: list[dict[str, Any]] = []
    snapshots: list[Future[dict[str, Any]]] = []
    # An asyncio server does the same with `await asyncio.to_thread(snapshot, copy, frame)`.
    with ThreadPoolExecutor(max_workers=1) as worker:
        for frame in range(1, FRAMES + 1):
            previous_sig = tick(world, frame, chain, previous_sig)
            if frame % SNAPSHOT_EVERY == 0:
                snapshots.append(worker.submit(snapshot, world.copy(), frame))
        taken = [s.result() for s in snapshots]
    for shot in taken:
        print(f"frame {shot['frame']:3d}: snapshot {shot['hash'][:16]}... "
              f"({len(shot['state'])} bytes of state), chain head {chain[shot['frame'] - 1]['sig'][:16]}...")
    # A snapshot is the state at its frame, whatever ticked while it was written.
    assert taken[-1]["hash"] == world.state_hash(SIGNING_KEY)
    report(world, start, chain)


def tick(world: vorn.World, frame: int, chain: list[dict[str, Any]], previous_sig: str) -> str:
    """One frame: resolve the commands on the world and sign the event into the chain."""
    # The same ruleset and player map every frame: the world validates them once.
    request = {"worldId": WORLD_ID, "frameNumber": frame, "commands": commands_for(frame),
               "ruleset": RULESET, "playerEntities": PLAYERS, "maxCommandsPerPlayer": 2}
    result = json.loads(world.tick_frame(json.dumps(request)))
    payload = json.dumps(result["event"])
    sig = vorn.sign_record(SIGNING_KEY.encode(), frame - 1, "FrameResolved", payload, previous_sig)
    chain.append({"seq": frame - 1, "type": "FrameResolved", "payload": result["event"],
                  "prevSig": previous_sig, "sig": sig})
    return sig


def report(world: vorn.World, start: dict[str, Any], chain: list[dict[str, Any]]) -> None:
    state = json.loads(world.state_json())
    print(f"\n{len(chain)} frames signed; final hit points:",
          {name: entity["properties"]["hp"] for name, entity in sorted(state["entities"].items())})
    # The resident world agrees with the stateless entry: replay the first frame.
    first = {"worldId": WORLD_ID, "frameNumber": 1, "commands": commands_for(1), "ruleset": RULESET,
             "playerEntities": PLAYERS, "maxCommandsPerPlayer": 2, "state": start}
    assert json.loads(vorn.tick_frame(json.dumps(first)))["event"] == chain[0]["payload"]
    print("the first frame equals the stateless tick_frame entry's")


if __name__ == "__main__":
    main()
