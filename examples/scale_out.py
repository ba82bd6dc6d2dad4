"""Many small worlds ticked side by side in worker processes, as a sharded server runs them.

Run it with the built module on the path:

    PYTHONPATH=<dir of the built module> python examples/scale_out.py [--workers N]

Each world is one job: a worker ticks it through a few offline epochs (`tick_epoch`), signs
every epoch's event as the next record of that world's chain (`sign_record`) and returns
the new state with its hash (`world_state_hash`). The module keeps nothing between calls,
so any process can take any world and the answer depends only on the job: a world ticked
in a worker is byte for byte the world ticked here.

Every call holds the interpreter's lock for its whole run, so threads would take turns;
separate processes are what put a second core to work.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import time
from collections.abc import Iterable, Sequence
from concurrent.futures import Executor, ProcessPoolExecutor
from dataclasses import dataclass
from typing import Any

import vorn_engine_native as vorn

WORLDS = 64
ENTITIES = 2_000
EPOCHS = 4
ACTOR_TAG = "acts_offline"
SNAPSHOT_KEY = "scale-out-snapshot-key"
RECORD_KEY = b"scale-out-record-key"
GENESIS = "0" * 64

JsonObject = dict[str, Any]
_COMPACT: JsonObject = {"ensure_ascii": False, "separators": (",", ":")}

# d20 + dexterity against the target's armor; a hit costs hit points and earns experience.
ATTACK: JsonObject = {
    "type": "check",
    "roll": {"type": "math", "op": "add",
             "left": {"type": "dice", "equation": "1d20"},
             "right": {"type": "prop_ref", "target": "actor", "property": "dexterity"}},
    "dc": {"type": "prop_ref", "target": "target", "property": "armor"},
    "degrees": {
        "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [
            {"type": "sub_prop", "target": "target", "property": "hp",
             "value": {"type": "dice", "equation": "1d8+2"}},
            {"type": "add_prop", "target": "actor", "property": "xp",
             "value": {"type": "literal", "value": 5}}]},
        "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": []},
    },
}
RULESET: JsonObject = {
    "attack": {"kind": "check", "check": ATTACK},
    "forage": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "gold",
         "value": {"type": "dice", "equation": "2d6"}}]},
}
_RULESET_TEXT = json.dumps(RULESET, **_COMPACT)

_DECODER = json.JSONDecoder()
_EVENT_PREFIX = '{"event":'
_COUNTS = re.compile(r',"rejected":(\d+),"resolved":(\d+),"state":')


@dataclass(frozen=True)
class WorldJob:
    """One world as the server stores it: its state text, its roster size and the head of
    its chain."""

    world_id: str
    state_json: str
    entities: int
    next_epoch: int
    epochs: int
    next_seq: int = 0
    head_sig: str = GENESIS


@dataclass(frozen=True)
class TickedWorld:
    world_id: str
    state_json: str
    state_hash: str
    next_epoch: int
    next_seq: int
    head_sig: str
    resolved: int
    rejected: int


def world_id(shard: int) -> str:
    return f"shard-{shard:03d}"


def entity_id(i: int) -> str:
    return f"e{i:05d}"


def make_world(shard: int, entities: int = ENTITIES) -> str:
    """The starting state of one shard's world; a pure function of its arguments.

    Every other entity acts offline.
    """
    members = {}
    for i in range(entities):
        mix = (i * 2654435761 + shard * 40503) & 0xFFFF_FFFF
        tags = ["npc", ACTOR_TAG] if i % 2 == 0 else ["npc"]
        members[entity_id(i)] = {
            "properties": {"armor": 10 + mix % 8, "dexterity": mix % 5, "gold": 0,
                           "hp": 20 + mix % 30, "xp": 0},
            "tags": sorted(tags),
        }
    return json.dumps({"entities": members, "epoch": 0}, **_COMPACT)


def proposals(entities: int, epoch: int) -> JsonObject:
    """What the offline actors filed for an epoch: most attack someone, some forage."""
    out: JsonObject = {}
    for i in range(0, entities, 2):
        if (i // 2 + epoch) % 5 == 0:
            out[entity_id(i)] = {"actionId": "forage"}
        else:
            out[entity_id(i)] = {"actionId": "attack",
                                 "targetId": entity_id((7 * i + 2 * epoch + 1) % entities)}
    return out


def split_tick_result(result: str) -> tuple[str, int, int, str]:
    """(event text, resolved, rejected, state text) of a `tick_epoch` result.

    The module writes compact JSON with keys in byte order, so a result always reads
    {"event":...,"rejected":n,"resolved":n,"state":...}. Only the event is decoded, to
    find its end; the state text goes into the next tick as the module wrote it, which
    spares the host a decode and an encode of the whole world per epoch.
    """
    if not result.startswith(_EVENT_PREFIX):
        raise ValueError("tick result does not start with its event")
    _, end = _DECODER.raw_decode(result, len(_EVENT_PREFIX))
    counts = _COUNTS.match(result, end)
    if counts is None or not result.endswith("}"):
        raise ValueError("tick result has no counts and state after its event")
    return (result[len(_EVENT_PREFIX):end], int(counts[2]), int(counts[1]),
            result[counts.end():-1])


def tick_world(job: WorldJob) -> TickedWorld:
    """Tick one world through its epochs and sign each epoch's event; runs in any process."""
    state_text = job.state_json
    seq, head = job.next_seq, job.head_sig
    resolved = rejected = 0
    world = json.dumps(job.world_id, **_COMPACT)
    for epoch in range(job.next_epoch, job.next_epoch + job.epochs):
        request = (f'{{"worldId":{world},"epochNumber":{epoch},"ruleset":{_RULESET_TEXT},'
                   f'"proposals":{json.dumps(proposals(job.entities, epoch))},"state":{state_text}}}')
        event_text, done, refused, state_text = split_tick_result(vorn.tick_epoch(request))
        # The payload is signed in its canonical form, so the module's own text will do.
        head = vorn.sign_record(RECORD_KEY, seq, "EpochResolved", event_text, head)
        seq += 1
        resolved += done
        rejected += refused
    return TickedWorld(
        world_id=job.world_id,
        state_json=state_text,
        state_hash=vorn.world_state_hash(SNAPSHOT_KEY, state_text),
        next_epoch=job.next_epoch + job.epochs,
        next_seq=seq,
        head_sig=head,
        resolved=resolved,
        rejected=rejected,
    )


def make_jobs(worlds: int = WORLDS, entities: int = ENTITIES, epochs: int = EPOCHS) -> list[WorldJob]:
    return [WorldJob(world_id(s), make_world(s, entities), entities, 1, epochs)
            for s in range(worlds)]


def tick_all(executor: Executor, jobs: Iterable[WorldJob]) -> list[TickedWorld]:
    """Every job on the executor's workers, results in job order."""
    return list(executor.map(tick_world, jobs))


def warm_up(executor: Executor, workers: int) -> None:
    """Start every worker (and its import of the module) before anything is timed."""
    tiny = make_jobs(worlds=workers, entities=4, epochs=1)
    tick_all(executor, tiny)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--worlds", type=int, default=WORLDS)
    parser.add_argument("--entities", type=int, default=ENTITIES)
    parser.add_argument("--epochs", type=int, default=EPOCHS)
    args = parser.parse_args(argv)

    jobs = make_jobs(args.worlds, args.entities, args.epochs)
    print(f"{len(jobs)} worlds of {args.entities:,} entities, {args.epochs} epochs each, "
          f"on {args.workers} worker process(es)")

    with ProcessPoolExecutor(max_workers=args.workers) as pool:
        warm_up(pool, args.workers)
        start = time.perf_counter()
        ticked = tick_all(pool, jobs)
        elapsed = time.perf_counter() - start

    # Stateless calls: the first world ticked here, in this process, is the same world.
    here = tick_world(jobs[0])
    assert here == ticked[0], "a world ticked in a worker differs from the same world ticked here"

    for world in ticked[:3]:
        print(f"  {world.world_id}: epoch {world.next_epoch - 1}, {world.resolved} resolved, "
              f"{world.rejected} rejected, chain head {world.head_sig[:16]}..., "
              f"state {world.state_hash[:16]}...")
    if len(ticked) > 3:
        print(f"  ... and {len(ticked) - 3} more")
    print(f"{len(ticked) / elapsed:.1f} worlds ticked per second ({elapsed:.2f} s)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
