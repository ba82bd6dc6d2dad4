"""Sixteen worlds on a Dask cluster, a worker killed in the middle, and the run carried on.

Run it against a cluster whose workers have the key file (see the README, "Worlds on a
Dask cluster"):

    python examples/cluster.py --scheduler tls://host:8786 --store /shared/worlds.sqlite

or with no scheduler, on a local cluster of two TLS workers that this program starts with
a fresh key file:

    python examples/cluster.py

Each world lives resident on one worker. Epochs and frames go to it in batches; every
event it produces is signed into its chain in the store before the batch is answered.
Half-way, the worker holding the first world is killed; the next call for each world
that lived there rebuilds it on a live worker from its store, through the engine's
fail-closed resume. At the end every world's state equals, byte for byte, the same run
in this one process without a cluster.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import secrets
import signal
import tempfile
from collections.abc import Iterator
from typing import Any

import distributed
from distributed.security import Security

import vorn_engine_native as vorn
from vorn_tools.cluster import KEY_ENV, ClusterWorlds, WorldHandle, sqlite_store

WORLDS = 16
EPOCHS = 12
FRAMES = 12
BATCH = 4

JsonObject = dict[str, Any]

STRIKE: JsonObject = {
    "type": "check",
    "roll": {"type": "math", "op": "add", "left": {"type": "dice", "equation": "1d20"},
             "right": {"type": "prop_ref", "target": "actor", "property": "dex"}},
    "dc": {"type": "prop_ref", "target": "target", "property": "ac"},
    "degrees": {
        "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [
            {"type": "sub_prop", "target": "target", "property": "hp",
             "value": {"type": "dice", "equation": "1d6"}},
            {"type": "add_tag", "target": "target", "tag": "wounded"}]},
        "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": [
            {"type": "add_prop", "target": "actor", "property": "xp",
             "value": {"type": "literal", "value": 1}}]},
    },
}
RULESET: JsonObject = {
    "strike": {"kind": "check", "check": STRIKE},
    "rally": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp",
         "value": {"type": "dice", "equation": "1d4"}},
        {"type": "remove_tag", "target": "actor", "tag": "wounded"}]},
}
PLAYERS = {"p1": "a", "p2": "b", "p3": "c"}
ACTORS = ["a", "b", "c"]


def start_state(n: int) -> str:
    def fighter(hp: int, dex: int, ac: int) -> JsonObject:
        return {"properties": {"hp": hp, "dex": dex, "ac": ac}, "tags": ["acts_offline"]}

    return json.dumps({"entities": {"a": fighter(20 + n, 2 + n % 3, 11),
                                    "b": fighter(18, 3, 10 + n % 4),
                                    "c": fighter(15, 1, 12)}, "epoch": 0, "frame": 0})


def epoch_input(world_id: str, n: int) -> str:
    striker, target, healer = ACTORS[n % 3], ACTORS[(n + 1) % 3], ACTORS[(n + 2) % 3]
    return json.dumps({"worldId": world_id, "epochNumber": n, "ruleset": RULESET, "proposals": {
        striker: {"actionId": "strike", "targetId": target}, healer: {"actionId": "rally"}}})


def frame_input(world_id: str, n: int) -> str:
    players = list(PLAYERS)
    return json.dumps({"worldId": world_id, "frameNumber": n, "ruleset": RULESET,
                       "playerEntities": PLAYERS, "commands": [
                           {"playerId": players[n % 3], "seq": n, "actionId": "strike",
                            "targetId": PLAYERS[players[(n + 1) % 3]]},
                           {"playerId": players[(n + 2) % 3], "seq": n, "actionId": "rally"}]})


def steps(world_id: str, half: int) -> list[tuple[str, list[str]]]:
    """One half of the run: batches of epochs, then batches of frames."""
    epochs = range(half * EPOCHS // 2 + 1, (half + 1) * EPOCHS // 2 + 1)
    frames = range(half * FRAMES // 2 + 1, (half + 1) * FRAMES // 2 + 1)
    plan: list[tuple[str, list[str]]] = []
    for start in range(0, len(epochs), BATCH):
        plan.append(("epochs", [epoch_input(world_id, n) for n in epochs[start:start + BATCH]]))
    for start in range(0, len(frames), BATCH):
        plan.append(("frames", [frame_input(world_id, n) for n in frames[start:start + BATCH]]))
    return plan


def run_on_cluster(handle: WorldHandle, half: int) -> None:
    for kind, batch in steps(handle.world_id, half):
        if kind == "epochs":
            handle.tick_epochs(batch)
        else:
            handle.tick_frames(batch)


def run_here(world_id: str, n: int) -> vorn.World:
    world = vorn.World(start_state(n))
    for half in (0, 1):
        for kind, batch in steps(world_id, half):
            for text in batch:
                world.tick_epoch(text) if kind == "epochs" else world.tick_frame(text)
    return world


async def _die() -> None:
    os.kill(os.getpid(), signal.SIGKILL)


@contextlib.contextmanager
def local_cluster(workdir: str) -> Iterator[distributed.Client]:
    """Two TLS workers on this machine, each reading a fresh key file."""
    key_path = os.path.join(workdir, "signing.key")
    with open(os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as key_file:
        key_file.write(secrets.token_hex(32))
    os.environ[KEY_ENV] = key_path  # the workers inherit it; this client never reads it
    # Dask's constructors are untyped.
    security = Security.temporary()  # type: ignore[no-untyped-call]
    with distributed.LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=2, threads_per_worker=1, protocol="tls", security=security,
            dashboard_address=":0") as cluster:
        with distributed.Client(cluster, security=security) as client:  # type: ignore[no-untyped-call]
            yield client


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scheduler", help="scheduler address (TLS settings from Dask's "
                        "configuration); a local cluster when absent")
    parser.add_argument("--store", help="SQLite file every worker can open")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir, contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(distributed.Client(args.scheduler))  # type: ignore[no-untyped-call]
        else:
            client = stack.enter_context(local_cluster(workdir))
        store = args.store or os.path.join(workdir, "worlds.sqlite")
        worlds = ClusterWorlds(client, sqlite_store(store), snapshot_every=8)
        handles = [worlds.create(f"keep-{n:02d}", start_state(n)) for n in range(WORLDS)]
        for handle in handles:
            run_on_cluster(handle, 0)

        victim = handles[0].worker_pid()
        address = handles[0].worker_address or ""
        lost = [h.world_id for h in handles if h.worker_pid() == victim]
        print(f"killing worker {address} (pid {victim}), which holds {len(lost)} worlds")
        client.run(_die, workers=[address], wait=False)

        for handle in handles:
            run_on_cluster(handle, 1)
        moved = sum(1 for h in handles if h.world_id in lost and h.worker_pid() != victim)
        print(f"{moved} worlds rebuilt on live workers from their stores\n")

        same = 0
        for n, handle in enumerate(handles):
            here = run_here(handle.world_id, n)
            equal = handle.state_json() == here.state_json()
            same += equal
            print(f"{handle.world_id}: {handle.state_hash()} "
                  f"{'state equals' if equal else 'state DIFFERS FROM'} the single-process run's")
        print(f"\n{same} of {WORLDS} worlds equal the uninterrupted single-process run")
        if same != WORLDS:
            raise SystemExit(1)


if __name__ == "__main__":
    main()
