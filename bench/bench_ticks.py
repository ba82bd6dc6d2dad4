"""Tick benchmarks: epoch tick, catch-up and frame reconciliation, each against a peer.

Every figure is the ratio of two calls measured in the same run:

- `tick_epoch` on a world where half the entities act offline, each attacking another
  entity, against the JSON round trip of the same world (`apply_triggered_mutations` with
  an empty list), i.e. what moving the world in and out costs before any rule runs;
- its growth from 10 000 to 100 000 entities;
- the same tick when every attack lands on an entity that does not exist yet, so one tick
  creates one new entity per actor, against the tick above;
- `catch_up_epochs` of 100 epochs without proposals against the round trip;
- `reconcile_frames` over the whole 4 096-frame window (4 commands a frame, 64 players)
  against one `tick_frame` of the same world with 4 commands;
- the peak memory of each, measured in a fresh interpreter, as a multiple of its input.

Every output is checked before it is timed (the event is replayed onto the input world
and must give the output state); a disagreement aborts the run.

    python bench/bench_ticks.py            full sizes (100 000 and 10 000 entities)
    python bench/bench_ticks.py --quick    small sizes, a smoke run (targets shown, not judged)
    python bench/bench_ticks.py --strict   exit 1 when a figure misses its target
"""

from __future__ import annotations

import json
import sys

import worlds
from common import (Row, answer_probe, banner, canonical, conclude,
                    describe_peak, fmt_time, fresh, measure_peak, parse_args, peak_row, report,
                    paired, run_probe, vorn)

WORLD_ID = "bench-wörld"
ACTOR_TAG = "acts_offline"
EPOCHS = 100
WINDOW = 4_096
PLAYERS = 64
COMMANDS_PER_FRAME = 4
_ENCODE = dict(ensure_ascii=False, separators=(",", ":"))


# --------------------------------------------------------------------------- rules

# Every degree applies two or three mutations, so the event carries about 2.5 serialised
# mutations per actor.
ATTACK = worlds.attack_check(winded_on_failure=True)
RULESET = {"attack": {"kind": "check", "check": ATTACK}}


# --------------------------------------------------------------------------- inputs
# Texts are assembled from per-entity pieces so the whole world never exists as a dict:
# the memory probe wants the input text to be the only large object in the process.

def is_actor(i: int) -> bool:
    return i % 2 == 0


def target_of(i: int, n: int, spawn: bool) -> str:
    # 7i + 1 is odd for even i, so an actor never targets itself or another actor (n even).
    victim = worlds.entity_id((7 * i + 1) % n)
    # A suffixed id sorts right after the existing one: new keys land all through the
    # entity map rather than in one run at its end.
    return victim + "-summoned" if spawn else victim


def _entity_text(i: int) -> str:
    entity = worlds.make_entity(i)
    if is_actor(i):
        entity["tags"] = sorted(entity["tags"] + [ACTOR_TAG])
    return f'"{worlds.entity_id(i)}":{json.dumps(entity, **_ENCODE)}'


def state_json(n: int, clock: str = "epoch") -> str:
    members = ",".join(_entity_text(i) for i in range(n))
    return '{"entities":{' + members + '},"' + clock + '":0}'


def proposals_json(n: int, spawn: bool) -> str:
    return "{" + ",".join(
        f'"{worlds.entity_id(i)}":{{"actionId":"attack","targetId":"{target_of(i, n, spawn)}"}}'
        for i in range(n) if is_actor(i)) + "}"


def tick_input(n: int, spawn: bool) -> str:
    return (f'{{"worldId":{json.dumps(WORLD_ID, **_ENCODE)},"epochNumber":1,'
            f'"ruleset":{json.dumps(RULESET)},"proposals":{proposals_json(n, spawn)},'
            f'"state":{state_json(n)}}}')


def catch_up_input(n: int) -> str:
    return (f'{{"worldId":{json.dumps(WORLD_ID, **_ENCODE)},"currentEpoch":{EPOCHS},'
            f'"maxCatchup":{EPOCHS},"ruleset":{json.dumps(RULESET)},"proposalsByEpoch":{{}},'
            f'"state":{state_json(n)}}}')


def player_id(p: int) -> str:
    return f"player-{p:02d}"


def player_entities(n: int) -> dict:
    # Spread over the world; even indices, so players are actors too.
    return {player_id(p): worlds.entity_id(2 * ((p * n // PLAYERS) // 2)) for p in range(PLAYERS)}


def frame_commands(f: int, n: int) -> list:
    """The four commands of frame f: four consecutive players, one attack each."""
    out = []
    for k in range(COMMANDS_PER_FRAME):
        c = (f - 1) * COMMANDS_PER_FRAME + k
        out.append({"playerId": player_id(c % PLAYERS), "seq": c, "actionId": "attack",
                    "targetId": worlds.entity_id((7919 * c + 1) % n)})
    return out


def _frame_common(n: int) -> str:
    return (f'"worldId":{json.dumps(WORLD_ID, **_ENCODE)},"ruleset":{json.dumps(RULESET)},'
            f'"playerEntities":{json.dumps(player_entities(n))}')


def frame_input(n: int) -> str:
    return (f'{{{_frame_common(n)},"frameNumber":1,'
            f'"commands":{json.dumps(frame_commands(1, n))},"state":{state_json(n, "frame")}}}')


def reconcile_input(n: int, frames: int = WINDOW, state: str | None = None) -> str:
    by_frame = ",".join(f'"{f}":{json.dumps(frame_commands(f, n))}' for f in range(1, frames + 1))
    return (f'{{{_frame_common(n)},"toFrame":{frames},"commandsByFrame":{{{by_frame}}},'
            f'"correctedState":{state if state is not None else state_json(n, "frame")}}}')


# Targets are set for the full sizes; a quick run shows them without judging.
JUDGE = True


def target(text: str, met: bool) -> tuple[str, bool | None]:
    return (text, met) if JUDGE else (f"{text} (full size)", None)


def round_trip(state: str) -> str:
    return vorn.apply_triggered_mutations(state, "[]", "x")


# --------------------------------------------------------------------------- checks
# Untimed: each output is taken apart in Python and compared with what it must be.

def replay(entities: dict, mutations: list) -> None:
    """Apply serialised mutations to `entities` as the engine must have applied them."""
    for m in mutations:
        entity = entities.setdefault(m["target"], {"properties": {}, "tags": []})
        if m["op"] in ("set_prop", "add_prop", "sub_prop"):
            assert entity["properties"].get(m["property"], 0) == m["previous"], m
            entity["properties"][m["property"]] = m["next"]
        elif m["op"] == "add_tag":
            # Bench tags are ASCII, where UTF-16 order is plain sorting.
            entity["tags"] = sorted(set(entity["tags"]) | {m["tag"]})
        else:
            raise AssertionError(f"unexpected mutation {m}")


def check_tick(text: str, out: str, n: int, spawn: bool) -> str:
    result = json.loads(out)
    world = json.loads(text)["state"]
    event = result["event"]
    actors = n // 2
    assert result["resolved"] == actors and result["rejected"] == 0, (
        result["resolved"], result["rejected"])
    entries = event["actions_processed"]
    assert [e["actor_id"] for e in entries] == [worlds.entity_id(i) for i in range(0, n, 2)]
    degrees: dict[str, int] = {}
    for entry in entries:
        degrees[entry["degree"]] = degrees.get(entry["degree"], 0) + 1
        assert len(entry["mutations_applied"]) in (2, 3), entry
        replay(world["entities"], entry["mutations_applied"])
    world["epoch"] = 1
    assert result["state"] == world, "the state differs from the event replayed on the input"
    expected = n + (actors if spawn else 0)
    assert len(world["entities"]) == expected, (len(world["entities"]), expected)
    spread = ", ".join(f"{k} {v:,}" for k, v in sorted(degrees.items()))
    return (f"{actors:,} attacks resolved ({spread}), {result['event']['pcg_steps_consumed']:,} "
            f"dice, {len(world['entities']):,} entities after")


def check_catch_up(text: str, out: str) -> str:
    result = json.loads(out)
    world = json.loads(text)["state"]
    assert result["epochsResolved"] == EPOCHS and result["epochsVoided"] == 0
    assert [e["epoch_number"] for e in result["events"]] == list(range(1, EPOCHS + 1))
    assert all(e["actions_processed"] == [] for e in result["events"])
    world["epoch"] = EPOCHS
    assert result["state"] == world, "catch-up without proposals changed more than the epoch"
    return f"{EPOCHS} empty epochs resolved, state unchanged but for its epoch"


def split_frame(out: str) -> tuple[dict, str]:
    result = json.loads(out)
    return result["event"], canonical(result["state"])


def check_reconcile(n: int, frames: int) -> str:
    """A short window replayed in one call equals the same frames ticked one by one."""
    state = state_json(n, "frame")
    events = []
    for f in range(1, frames + 1):
        step = (f'{{{_frame_common(n)},"frameNumber":{f},'
                f'"commands":{json.dumps(frame_commands(f, n))},"state":{state}}}')
        event, state = split_frame(vorn.tick_frame(step))
        assert event["commands_processed"] and all(
            "degree" in c for c in event["commands_processed"]), event
        events.append(event)
    result = json.loads(vorn.reconcile_frames(reconcile_input(n, frames)))
    assert result["framesReplayed"] == frames
    assert result["events"] == events, "replayed events differ from the frame ticks"
    assert canonical(result["state"]) == state, "replayed state differs from the frame ticks"
    return f"{frames} frames replayed in one call equal {frames} tick_frame calls"


def check_full_window(out: str) -> str:
    result = json.loads(out)
    assert result["framesReplayed"] == WINDOW and result["state"]["frame"] == WINDOW
    assert len(result["events"]) == WINDOW
    resolved = sum("degree" in c for e in result["events"] for c in e["commands_processed"])
    assert resolved == WINDOW * COMMANDS_PER_FRAME, resolved
    return f"{WINDOW:,} frames, {resolved:,} commands resolved"


# --------------------------------------------------------------------------- memory

PROBES = {
    # name: (input builder, call)
    "round_trip": (lambda n: state_json(n), round_trip),
    "tick_epoch": (lambda n: tick_input(n, False), vorn.tick_epoch),
    "tick_epoch_spawn": (lambda n: tick_input(n, True), vorn.tick_epoch),
    "catch_up_epochs": (catch_up_input, vorn.catch_up_epochs),
    "tick_frame": (frame_input, vorn.tick_frame),
    "reconcile_frames": (reconcile_input, vorn.reconcile_frames),
}


def memory_probe(name: str, n: int) -> None:
    """Runs in a fresh interpreter: peak RSS growth of one call."""
    build, call = PROBES[name]
    answer_probe(measure_peak(call, build(n))[0])


def bench_memory(cases: list[tuple[str, int]]) -> list[Row]:
    print("peak memory, one fresh interpreter per call")
    rows = []
    for name, n in cases:
        probe = run_probe(__file__, name, n)
        print(f"  {name}, {n:,} entities: {describe_peak(probe)}")
        rows.append(peak_row(f"{name} peak RSS growth / input, {n:,} entities", probe))
    return rows


# --------------------------------------------------------------------------- workloads

def _mib(text: str) -> str:
    return f"{len(text.encode()) / 2**20:.1f} MiB"


def bench_epoch(sizes, rounds: int) -> list[Row]:
    print("tick_epoch: half the entities attack, against the round trip of the same world")
    rows, tick_by_size = [], {}
    for n in sizes:
        state = state_json(n)
        text = tick_input(n, False)
        out = vorn.tick_epoch(fresh(text))
        print(f"  {n:,} entities: {check_tick(text, out, n, False)}")
        assert vorn.tick_epoch(fresh(text)) == out, "two equal ticks gave different texts"
        del out
        tick, rt = paired(vorn.tick_epoch, text, round_trip, state, rounds)
        tick_by_size[n] = (tick, text, rt, state)
        # The target holds at the largest size; smaller worlds are reported for the growth.
        largest = n == sizes[-1]
        rows.append(report(Row(
            f"tick_epoch / round trip, {n:,} entities (input {_mib(text)}, state {_mib(state)})",
            fmt_time(tick), fmt_time(rt) + " (round trip)", tick / rt,
            *(target("<= 3", tick / rt <= 3) if largest else ("reported", None)))))
    small, large = sizes[-2], sizes[-1]
    # Both sizes are timed in alternation, so the growth sees one load, not two.
    small_tick, large_tick = paired(vorn.tick_epoch, tick_by_size[small][1],
                                    vorn.tick_epoch, tick_by_size[large][1], rounds)
    growth = large_tick / small_tick
    # The round trip's own growth shows how much of it the JSON layer alone accounts for.
    small_rt, large_rt = paired(round_trip, tick_by_size[small][3], round_trip,
                                tick_by_size[large][3], rounds)
    rt_growth = large_rt / small_rt
    rows.append(report(Row(
        f"tick_epoch growth {small:,} -> {large:,} ({large // small}x the entities)",
        f"x{growth:.2f}", f"x{rt_growth:.2f} (round trip)", growth,
        *target("<= 12", growth <= 12))))

    print("tick_epoch where every target is a new entity, against the tick above")
    n = large
    text = tick_input(n, True)
    out = vorn.tick_epoch(fresh(text))
    print(f"  {n:,} entities: {check_tick(text, out, n, True)}")
    del out
    spawn, tick = paired(vorn.tick_epoch, text, vorn.tick_epoch, tick_by_size[n][1], rounds)
    rows.append(report(Row(
        f"tick_epoch creating {n // 2:,} entities / plain tick, {n:,} entities",
        fmt_time(spawn), fmt_time(tick) + " (plain tick)", spawn / tick,
        *target("<= 1.5", spawn / tick <= 1.5))))
    return rows


def bench_catch_up(n: int, rounds: int) -> list[Row]:
    print(f"catch_up_epochs: {EPOCHS} epochs without proposals, against the round trip")
    state = state_json(n)
    text = catch_up_input(n)
    print(f"  {n:,} entities: {check_catch_up(text, vorn.catch_up_epochs(fresh(text)))}")
    ours, rt = paired(vorn.catch_up_epochs, text, round_trip, state, rounds)
    return [report(Row(
        f"catch_up_epochs {EPOCHS} epochs / round trip, {n:,} entities",
        fmt_time(ours), fmt_time(rt) + " (round trip)", ours / rt,
        *target("<= 2", ours / rt <= 2)))]


def bench_reconcile(n: int, rounds: int) -> list[Row]:
    print(f"reconcile_frames: {WINDOW:,} frames x {COMMANDS_PER_FRAME} commands, "
          f"{PLAYERS} players, against one tick_frame")
    print(f"  {n:,} entities: {check_reconcile(n, 8)}")
    text = reconcile_input(n)
    frame = frame_input(n)
    print(f"  {n:,} entities: {check_full_window(vorn.reconcile_frames(fresh(text)))}")
    ours, one = paired(vorn.reconcile_frames, text, vorn.tick_frame, frame, rounds)
    return [report(Row(
        f"reconcile_frames {WINDOW:,} frames / one tick_frame, {n:,} entities "
        f"(input {_mib(text)})",
        fmt_time(ours), fmt_time(one) + " (tick_frame)", ours / one,
        *target("<= 20", ours / one <= 20)))]


# --------------------------------------------------------------------------- main

def main() -> int:
    args = parse_args(__doc__, PROBES)
    if args.probe is not None:
        memory_probe(args.probe, args.entities)
        return 0

    global JUDGE
    JUDGE = not args.quick
    if args.quick:
        sizes, frame_n, rounds = (1_000, 10_000), 1_000, 5
    else:
        sizes, frame_n, rounds = (10_000, 100_000), 10_000, 5
    epoch_n = sizes[-1]

    banner(args.quick)
    rows = []
    rows += bench_epoch(sizes, rounds)
    rows += bench_catch_up(epoch_n, rounds)
    rows += bench_reconcile(frame_n, rounds)
    rows += bench_memory([("round_trip", epoch_n), ("tick_epoch", epoch_n),
                          ("tick_epoch_spawn", epoch_n), ("catch_up_epochs", epoch_n),
                          ("tick_frame", frame_n), ("reconcile_frames", frame_n)])
    return conclude(rows, "the ratio named in the workload: ours/peer for times, "
                          "growth/input for memory", args.strict)


if __name__ == "__main__":
    sys.exit(main())
