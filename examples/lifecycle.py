"""A world's life in ticks: offline epochs, a catch-up, real-time frames and a client replay.

Run it with the built module on the path:

    PYTHONPATH=<dir of the built module> python examples/lifecycle.py

Every tick function takes one JSON text and returns one JSON text. The module keeps no
state between calls: the host stores the world and hands it back on the next tick.
"""

import json
from collections.abc import Callable
from typing import Any

import vorn_engine_native as vorn

WORLD_ID = "ashvale"


def call(tick: Callable[[str], str], **request: Any) -> Any:
    """Send one request to a tick function and read its answer."""
    return json.loads(tick(json.dumps(request)))


def canonical(state: Any) -> str:
    # The module's own output form (sorted keys, no whitespace, UTF-8): the text below is
    # the bytes the module wrote for this state.
    return json.dumps(state, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def heading(title: str) -> None:
    print(f"\n== {title} ==")


def hero(hp: int, dexterity: int, armor: int, *tags: str) -> dict[str, Any]:
    return {"properties": {"hp": hp, "dexterity": dexterity, "armor": armor, "gold": 0},
            "tags": sorted(tags)}


# Entities tagged acts_offline take a turn in every epoch, even with nobody logged in.
WORLD = {
    "entities": {
        "aldric": hero(30, 3, 15, "acts_offline", "player"),
        "brenna": hero(22, 5, 12, "acts_offline", "player"),
        "wolf": hero(40, 4, 11, "acts_offline", "beast"),
    },
    "epoch": 0,
}

# Rules are data: a check rolls against a difficulty and applies the mutations of the
# degree it reaches; a "mutations" action applies its list without a roll.
ATTACK = {
    "type": "check",
    "roll": {"type": "math", "op": "add",
             "left": {"type": "dice", "equation": "1d20"},
             "right": {"type": "prop_ref", "target": "actor", "property": "dexterity"}},
    "dc": {"type": "prop_ref", "target": "target", "property": "armor"},
    "degrees": {
        "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [
            {"type": "sub_prop", "target": "target", "property": "hp",
             "value": {"type": "dice", "equation": "1d8+2"}}]},
        "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": []},
    },
}
RULESET = {
    "attack": {"kind": "check", "check": ATTACK},
    "forage": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "gold",
         "value": {"type": "dice", "equation": "2d6"}}]},
    # Needs a target: proposing it without one fails while it is being resolved.
    "bandage": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "target", "property": "hp",
         "value": {"type": "literal", "value": 4}}]},
}


def describe(entry: dict[str, Any]) -> str:
    if "reason" in entry:
        return f"{entry['actor_id']:>6} {entry['action_id'] or '?':<8} rejected: {entry['reason']}"
    changes = ", ".join(
        f"{m['target']}.{m['property']} {m['previous']}->{m['next']}"
        for m in entry["mutations_applied"] if "property" in m)
    # A mutations action rolls no check, so its degree is always "none".
    outcome = "applied" if entry["degree"] == "none" else entry["degree"]
    return f"{entry['actor_id']:>6} {entry['action_id']:<8} {outcome}: {changes or '-'}"


def offline_epochs(world: dict[str, Any]) -> dict[str, Any]:
    heading("Offline epochs")
    proposals_by_epoch = {
        1: {"aldric": {"actionId": "attack", "targetId": "wolf"},
            "brenna": {"actionId": "forage"},
            "wolf": {"actionId": "howl"}},  # not in the ruleset: rejected, nothing rolled
        2: {"aldric": {"actionId": "forage"},
            # No targetId: the rules engine fails on it; the tick records only the reason
            # and takes back any dice it drew, so later actors roll as if it never ran.
            "brenna": {"actionId": "bandage"},
            "wolf": {"actionId": "attack", "targetId": "brenna"}},
    }
    for epoch, proposals in proposals_by_epoch.items():
        out = call(vorn.tick_epoch, worldId=WORLD_ID, epochNumber=epoch, state=world,
                   proposals=proposals, ruleset=RULESET)
        world = out["state"]
        print(f"epoch {epoch}: {out['resolved']} resolved, {out['rejected']} rejected")
        for entry in out["event"]["actions_processed"]:
            print("  " + describe(entry))
    return world


def catch_up(world: dict[str, Any]) -> Any:
    heading("Catch-up after downtime")
    # The server was down for five epochs. It resolves at most three now; the two newest
    # are voided and will be picked up by a later catch-up towards the same epoch.
    out = call(vorn.catch_up_epochs, worldId=WORLD_ID, state=world,
               currentEpoch=world["epoch"] + 5, maxCatchup=3, ruleset=RULESET,
               proposalsByEpoch={str(world["epoch"] + 1): {
                   "aldric": {"actionId": "attack", "targetId": "wolf"}}})
    print(f"from epoch {world['epoch']}: {out['epochsResolved']} epochs resolved, "
          f"{out['epochsVoided']} voided, world now at epoch {out['state']['epoch']}")
    for event in out["events"]:
        entries = event["actions_processed"]
        print(f"  epoch {event['epoch_number']}: "
              + ("; ".join(describe(e).strip() for e in entries) or "no proposals"))
    return out["state"]


PLAYERS = {"p-ald": "aldric", "p-bre": "brenna"}


def frame_commands(frame: int) -> list[dict[str, Any]]:
    """What each player sent during a frame (seq numbers count per player)."""
    return {
        1: [{"playerId": "p-ald", "seq": 1, "actionId": "attack", "targetId": "wolf"}],
        2: [{"playerId": "p-bre", "seq": 1, "actionId": "attack", "targetId": "wolf"}],
        3: [{"playerId": "p-ald", "seq": 2, "actionId": "attack", "targetId": "wolf"},
            {"playerId": "p-bre", "seq": 2, "actionId": "forage"}],
        4: [{"playerId": "p-ald", "seq": 3, "actionId": "forage"}],
    }.get(frame, [])


def tick_frame(state: dict[str, Any], frame: int, commands: Any) -> Any:
    return call(vorn.tick_frame, worldId=WORLD_ID, frameNumber=frame, state=state,
                commands=commands, ruleset=RULESET, playerEntities=PLAYERS)


def frames(world: dict[str, Any]) -> None:
    heading("Real-time frames")
    server = dict(world, frame=0)
    client = dict(server)
    server_states: dict[int, Any] = {0: server}
    for frame in range(1, 5):
        out = tick_frame(server, frame, frame_commands(frame))
        server = server_states[frame] = out["state"]
        for entry in out["event"]["commands_processed"]:
            print(f"  frame {frame}: {entry['player_id']} -> {describe(entry).strip()}")
        # Aldric's client predicts each frame at once, knowing only its own commands.
        own = [c for c in frame_commands(frame) if c["playerId"] == "p-ald"]
        client = tick_frame(client, frame, own)["state"]
    print(f"client's prediction of frame 4 matches the server: "
          f"{canonical(client) == canonical(server)} (it missed p-bre's commands)")

    heading("Client reconciliation")
    # The server's state for frame 2 arrives, along with the other player's commands. The
    # client rolls back to it and replays frames 3 and 4 with everything it now knows.
    out = call(vorn.reconcile_frames, worldId=WORLD_ID, correctedState=server_states[2],
               toFrame=4, commandsByFrame={str(f): frame_commands(f) for f in (3, 4)},
               ruleset=RULESET, playerEntities=PLAYERS)
    client = out["state"]
    print(f"replayed {out['framesReplayed']} frames from frame 2")
    same = canonical(client) == canonical(server)
    print(f"client state after reconciliation matches the server byte for byte: {same}")
    assert same


def main() -> None:
    world = offline_epochs(WORLD)
    world = catch_up(world)
    frames(world)


if __name__ == "__main__":
    main()
