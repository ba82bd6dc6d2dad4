"""Resident-world benchmarks: what a frame costs when the world stays parsed.

- `World.tick_frame` with 4 commands on a resident world against the `tick_frame` entry on
  the same world and commands, and how the resident frame grows from 1 000 to 100 000
  entities; the same growth for a frame whose one command runs a `foreach_target` over a
  tag;
- a resident `tick_epoch` (50 000 proposals on 100 000 entities) against the entry;
- `World.state_json` against the writing phase of a round trip, `World.copy` against a
  whole round trip;
- 1 000 000 frames of 4 commands on a 10 000-entity world: RSS at the start, its peak and
  at the end; the arena's bytes against the state's text.

Every resident result is checked against the entry before it is timed.

    python bench/bench_world.py            full sizes
    python bench/bench_world.py --quick    small sizes, a smoke run (targets shown, not judged)
    python bench/bench_world.py --strict   exit 1 when a figure misses its target
"""

from __future__ import annotations

import gc
import json
import sys
import time

import worlds
from bench_ticks import (RULESET, WORLD_ID, frame_commands, player_entities, proposals_json,
                         round_trip, state_json)
from common import Row, banner, best_of, conclude, fmt_time, fresh, parse_args, report, vorn

_ENCODE = dict(ensure_ascii=False, separators=(",", ":"))
JUDGE = True

# One command that selects entities by tag: its cost must not grow with the world either.
RALLY = {"kind": "mutations", "mutations": [{
    "type": "foreach_target", "select": {"tag": "elite", "limit": 8},
    "mutations": [{"type": "add_prop", "target": "each", "property": "morale",
                   "value": worlds.lit(1)}]}]}
FRAME_RULESET = {**RULESET, "rally": RALLY}


def target(text: str, met: bool) -> tuple[str, bool | None]:
    return text, (met if JUDGE else None)


def frame_fields(n: int, f: int, rally: bool = False) -> dict:
    commands = frame_commands(f, n)
    if rally:
        commands = [{"playerId": commands[0]["playerId"], "seq": f, "actionId": "rally"}]
    return {"worldId": WORLD_ID, "frameNumber": f, "commands": commands,
            "ruleset": FRAME_RULESET, "playerEntities": player_entities(n)}


def frame_texts(n: int, count: int, rally: bool = False) -> list[str]:
    return [json.dumps(frame_fields(n, f, rally), **_ENCODE) for f in range(1, count + 1)]


def with_state(fields_text: str, member: str, state: str) -> str:
    return "{" + json.dumps(member) + ":" + state + "," + fields_text[1:]


def check_frames(n: int, texts: list[str]) -> None:
    """Resident frames equal the entry chained on the returned state, byte for byte."""
    state = state_json(n, "frame")
    world = vorn.World(state)
    for text in texts[:4]:
        entry = vorn.tick_frame(with_state(text, "state", state))
        ours = world.tick_frame(text)
        state = world.state_json()
        assert entry == ours[:-1] + ',"state":' + state + "}", "resident frame differs from the entry"


def per_frame(world, texts: list[str], rounds: int = 5) -> float:
    """Best mean time of one resident frame over the texts."""
    def run(batch):
        for t in batch:
            world.tick_frame(t)
    return best_of(run, lambda: ([fresh(t) for t in texts],), rounds) / len(texts)


def bench_frames(sizes, frames: int, rounds: int) -> list[Row]:
    rows = []
    for rally in (False, True):
        label = "1 foreach_target command" if rally else "4 commands"
        print(f"World.tick_frame, {label}, resident")
        times = {}
        for n in sizes:
            texts = frame_texts(n, frames, rally)
            check_frames(n, texts)
            world = vorn.World(state_json(n, "frame"))
            world.tick_frame(texts[0])  # first use builds the indexes a frame needs
            times[n] = per_frame(world, texts, rounds)
            print(f"  {n:,} entities: {fmt_time(times[n])} a frame")
            if n == sizes[-1] and not rally:
                state = state_json(n, "frame")
                entry_text = with_state(texts[0], "state", state)
                entry = best_of(vorn.tick_frame, lambda: (fresh(entry_text),), rounds)
                rows.append(report(Row(
                    f"tick_frame entry / World.tick_frame, {label}, {n:,} entities",
                    fmt_time(times[n]), fmt_time(entry) + " (entry)", entry / times[n],
                    *target(">= 1000 (aim 10000)", entry / times[n] >= 1000))))
            del world
        small, large = sizes[0], sizes[-1]
        growth = times[large] / times[small]
        rows.append(report(Row(
            f"World.tick_frame growth {small:,} -> {large:,} entities, {label}",
            f"x{growth:.2f}", "", growth, *target("<= 1.5", growth <= 1.5))))
    return rows


def bench_epoch(n: int, rounds: int) -> list[Row]:
    print(f"World.tick_epoch, {n // 2:,} proposals on {n:,} entities, against the entry")
    proposals = proposals_json(n, False)
    state = state_json(n)

    def fields(epoch: int) -> str:
        return (f'{{"worldId":{json.dumps(WORLD_ID, **_ENCODE)},"epochNumber":{epoch},'
                f'"ruleset":{json.dumps(RULESET)},"proposals":{proposals}}}')

    world = vorn.World(state)
    first = fields(1)
    entry_out = vorn.tick_epoch(with_state(first, "state", state))
    ours = world.tick_epoch(first)
    assert entry_out == ours[:-1] + ',"state":' + world.state_json() + "}", "resident epoch differs"
    entry_text = with_state(fields(2), "state", world.state_json())
    epochs = iter(range(2, 10_000))
    best_ours = best_of(world.tick_epoch, lambda: (fields(next(epochs)),), rounds)
    best_entry = best_of(vorn.tick_epoch, lambda: (fresh(entry_text),), rounds)
    return [report(Row(
        f"World.tick_epoch / entry, {n // 2:,} proposals, {n:,} entities",
        fmt_time(best_ours), fmt_time(best_entry) + " (entry)", best_ours / best_entry,
        *target("<= 0.7 (aim 0.5)", best_ours / best_entry <= 0.7)))]


def bench_state_and_copy(n: int, rounds: int) -> list[Row]:
    print(f"World.state_json and World.copy, {n:,} entities, against the round trip")
    state = state_json(n)
    world = vorn.World(state)
    assert world.state_json() == round_trip(state)
    rt = best_of(round_trip, lambda: (fresh(state),), rounds)
    # The parse alone: the state is read, then the mutation list fails to parse.
    def parse_only(text):
        try:
            vorn.apply_triggered_mutations(text, "!", "a")
        except ValueError:
            pass
    parse = best_of(parse_only, lambda: (fresh(state),), rounds)
    writing = max(rt - parse, 1e-9)
    ours_write = best_of(world.state_json, lambda: (), rounds)
    ours_copy = best_of(world.copy, lambda: (), rounds)
    return [
        report(Row(f"World.state_json / writing phase of a round trip, {n:,} entities",
                   fmt_time(ours_write), fmt_time(writing) + " (round trip less parse)",
                   ours_write / writing, *target("<= 1.1", ours_write / writing <= 1.1))),
        report(Row(f"World.copy / round trip, {n:,} entities",
                   fmt_time(ours_copy), fmt_time(rt) + " (round trip)", ours_copy / rt,
                   *target("<= 0.3", ours_copy / rt <= 0.3))),
    ]


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bench_long_run(n: int, frames: int) -> list[Row]:
    print(f"{frames:,} frames of 4 commands on a resident {n:,}-entity world")
    state = state_json(n, "frame")
    texts = frame_texts(n, 256)
    world = vorn.World(state)
    live = world.arena_bytes()
    state_bytes = len(state.encode())
    gc.collect()
    start = rss_kib()
    peak = start
    begun = time.perf_counter()
    for f in range(frames):
        world.tick_frame(texts[f % len(texts)])
        if f % 10_000 == 0:
            peak = max(peak, rss_kib())
    seconds = time.perf_counter() - begun
    end = rss_kib()
    peak = max(peak, end)
    print(f"  {fmt_time(seconds / frames)} a frame; RSS {start:,} KiB at the start, "
          f"{peak:,} KiB at the peak, {end:,} KiB at the end; arena {live:,} bytes after "
          f"loading, {world.arena_bytes():,} at the end, state text {state_bytes:,} bytes")
    growth = (peak - start) / start
    return [
        report(Row(f"RSS growth over {frames:,} frames, {n:,} entities",
                   f"{peak - start:,} KiB", f"{start:,} KiB at the start", growth,
                   *target("<= 0.25 (flat)", growth <= 0.25))),
        report(Row(f"live tree / state text, {n:,} entities",
                   f"{live / 2**20:.1f} MiB", f"{state_bytes / 2**20:.1f} MiB", live / state_bytes,
                   *target("<= 4", live / state_bytes <= 4))),
    ]


def main() -> int:
    args = parse_args(__doc__)
    global JUDGE
    JUDGE = not args.quick
    if args.quick:
        sizes, epoch_n, long_n, long_frames, frames, rounds = (1_000, 10_000), 10_000, 1_000, 20_000, 64, 3
    else:
        sizes, epoch_n, long_n, long_frames, frames, rounds = (
            (1_000, 10_000, 100_000), 100_000, 10_000, 1_000_000, 256, 5)
    banner(args.quick)
    rows = []
    rows += bench_frames(sizes, frames, rounds)
    rows += bench_epoch(epoch_n, rounds)
    rows += bench_state_and_copy(epoch_n, rounds)
    rows += bench_long_run(long_n, long_frames)
    return conclude(rows, "the ratio named in the workload", args.strict)


if __name__ == "__main__":
    sys.exit(main())
