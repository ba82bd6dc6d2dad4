"""Resident worlds beside Python: what a server gains when the engine runs without the
interpreter lock, and what the binding costs a small call.

- a 60 Hz asyncio loop ticking a resident 10 000-entity world, alone and while another
  thread hashes a resident 100 000-entity world with `World.state_hash`: the loop's 99th
  percentile lateness may grow by at most 2 ms; the same with the `world_state_hash` entry
  as the other thread's work is shown beside it (the entries hold the lock by contract);
- two threads on two worlds against one thread on one: `World.state_hash` on 100 000
  entities and `World.tick_epoch` with 50 000 proposals, in calls per second (at least
  1.8x on two cores);
- small entry calls (`roll_die`, `floor_div`, `band_within`, `pcg32_next`, and
  `sign_record`) against the build of another interpreter, given with --peer-python (for
  example the main branch's environment): each side is timed in a child process of its
  own, the two taken in alternation (at least 1.3x faster; `sign_record` no slower); a
  frame on a one-entity `World` and `World.arena_bytes` show what letting other threads
  run costs a call that does almost nothing (reported).

    python bench/bench_threads.py [--peer-python PATH]           full sizes
    python bench/bench_threads.py --quick [--peer-python PATH]   small sizes, a smoke run
    python bench/bench_threads.py --strict ...                   exit 1 when a figure misses
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import threading
import time

from bench_ticks import RULESET, WORLD_ID, _ENCODE, proposals_json, state_json
from bench_world import frame_texts
from common import Row, banner, conclude, fmt_time, report, vorn

KEY = "bench-thread-key"
JUDGE = True


def target(text: str, met: bool) -> tuple[str, bool | None]:
    return text, (met if JUDGE else None)


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(fraction * len(ordered)) - 1))]


# --------------------------------------------------------------------------- the loop


async def frame_loop(world, inputs: list[str]) -> list[float]:
    """Ticks one frame every 1/60 s; how late each frame started, in seconds."""
    loop = asyncio.get_running_loop()
    period = 1 / 60
    start = loop.time()
    lateness = []
    for k, text in enumerate(inputs):
        due = start + k * period
        if (wait := due - loop.time()) > 0:
            await asyncio.sleep(wait)
        lateness.append(loop.time() - due)
        world.tick_frame(text)
    return lateness


def loop_p99(n: int, frames: int, busy=None) -> float:
    """The loop's p99 lateness, with `busy` called over and over in another thread."""
    world = vorn.World(state_json(n, "frame"))
    inputs = frame_texts(n, frames)
    stop = threading.Event()
    calls = 0

    def work():
        nonlocal calls
        while not stop.is_set():
            busy()
            calls += 1

    worker = threading.Thread(target=work) if busy is not None else None
    if worker is not None:
        worker.start()
    try:
        lateness = asyncio.run(frame_loop(world, inputs))
    finally:
        stop.set()
        if worker is not None:
            worker.join()
    if busy is not None and calls == 0:
        print("    (the other thread finished no call during the loop)")
    return percentile(lateness, 0.99)


def bench_loop(n: int, big: int, frames: int) -> list[Row]:
    print(f"60 Hz loop on a resident {n:,}-entity world, {frames} frames; another thread hashes "
          f"{big:,} entities")
    big_text = state_json(big)
    big_world = vorn.World(big_text)
    assert big_world.state_hash(KEY) == vorn.world_state_hash(KEY, big_text)
    alone = loop_p99(n, frames)
    beside_world = loop_p99(n, frames, lambda: big_world.state_hash(KEY))
    beside_entry = loop_p99(n, frames, lambda: vorn.world_state_hash(KEY, big_text))
    ms = 1e3
    return [
        report(Row(f"loop p99 lateness: with World.state_hash beside it - alone (ms)",
                   fmt_time(beside_world), fmt_time(alone) + " alone", (beside_world - alone) * ms,
                   *target("<= 2 ms", beside_world - alone <= 2e-3))),
        report(Row(f"loop p99 lateness: with the world_state_hash entry beside it - alone (ms)",
                   fmt_time(beside_entry), fmt_time(alone) + " alone", (beside_entry - alone) * ms,
                   "reported (holds the lock)", None)),
    ]


# --------------------------------------------------------------------------- two worlds


def calls_per_second(work, worlds: list, calls: int) -> float:
    """Calls per second of `work(world, k)` for k in range(calls), one thread per world."""
    start_line = threading.Barrier(len(worlds) + 1)

    def run(world):
        start_line.wait()
        for k in range(calls):
            work(world, k)

    threads = [threading.Thread(target=run, args=(w,)) for w in worlds]
    for t in threads:
        t.start()
    start_line.wait()
    start, cpu = time.perf_counter(), time.process_time()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    # Cores this process actually got: on a shared machine, what bounds the ratio.
    cores_used.append((time.process_time() - cpu) / wall)
    return len(worlds) * calls / wall


cores_used: list[float] = []


def two_against_one(name: str, make_world, work, calls: int, rounds: int) -> Row:
    one = [make_world()]
    two = [make_world(), make_world()]
    cores_used.clear()
    best_one = best_two = 0.0
    for _ in range(rounds):  # alternated, so both see the same load
        best_one = max(best_one, calls_per_second(work, one, calls))
        best_two = max(best_two, calls_per_second(work, two, calls))
    ratio = best_two / best_one
    print(f"    ({name}: CPU time / wall time of the runs, one thread then two: "
          + ", ".join(f"{c:.2f}" for c in cores_used) + ")")
    cores_used.clear()
    return report(Row(f"two threads on two worlds / one thread: {name}", f"{best_two:.2f} calls/s",
                      f"{best_one:.2f} calls/s (one)", ratio, *target(">= 1.8x", ratio >= 1.8)))


def bench_two_worlds(n: int, rounds: int) -> list[Row]:
    print(f"two threads on two resident worlds against one thread, {n:,} entities "
          f"({os.cpu_count()} CPUs)")
    text = state_json(n)
    proposals = proposals_json(n, False)
    ruleset = json.dumps(RULESET)
    epochs = {}

    def tick(world, _k):
        number = epochs[id(world)] = epochs.get(id(world), 0) + 1
        world.tick_epoch(f'{{"worldId":{json.dumps(WORLD_ID, **_ENCODE)},"epochNumber":{number},'
                         f'"ruleset":{ruleset},"proposals":{proposals}}}')

    return [
        two_against_one(f"World.state_hash, {n:,} entities", lambda: vorn.World(text),
                        lambda world, _k: world.state_hash(KEY), 4, rounds),
        two_against_one(f"World.tick_epoch, {n // 2:,} proposals", lambda: vorn.World(text), tick, 2, rounds),
    ]


# --------------------------------------------------------------------------- small calls

SMALL_CALLS = {
    "roll_die": "f(12345, 20)",
    "floor_div": "f(-7, 2)",
    "band_within": "f('near', 'far')",
    "pcg32_next": "f(42)",
    "sign_record": "f(b'k' * 32, 7, 'FrameResolved', payload, prev)",
    # What letting other threads run costs a call that does almost nothing.
    "World.tick_frame, 1 entity": "world.tick_frame(frame)",
    "World.arena_bytes": "world.arena_bytes()",
}
SLOW_CALLS = ("sign_record", "World.tick_frame, 1 entity")

CHILD = """
import json, timeit, vorn_engine_native as vorn
payload = json.dumps({"frame": 7, "commands": [{"playerId": "p", "seq": 1, "actionId": "attack"}]})
prev = "ab" * 32
world = vorn.World(json.dumps({"entities": {"hero": {"properties": {"hp": 10}, "tags": []}}, "frame": 0}))
frame = json.dumps({"worldId": "w", "frameNumber": 1, "playerEntities": {"p1": "hero"},
                    "commands": [{"playerId": "p1", "seq": 1, "actionId": "rest"}],
                    "ruleset": {"rest": {"kind": "mutations", "mutations": [{"type": "add_prop",
                        "target": "actor", "property": "hp", "value": {"type": "literal", "value": 1}}]}}})
calls, slow = json.loads(%r)
out = {}
for name, stmt in calls.items():
    number = 2000 if name in slow else 200000
    ns = {"f": getattr(vorn, name, None), "payload": payload, "prev": prev, "world": world, "frame": frame}
    out[name] = min(timeit.repeat(stmt, globals=ns, number=number, repeat=3)) / number
print(json.dumps(out))
"""


def time_small_calls(python: str, env: dict) -> dict:
    out = subprocess.run([python, "-c", CHILD % json.dumps([SMALL_CALLS, SLOW_CALLS])], check=True, capture_output=True,
                         text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def bench_small_calls(peer_python: str | None, rounds: int) -> list[Row]:
    if peer_python is None:
        print("small entry calls: not measured (give --peer-python, the interpreter of the build "
              "to compare against)")
        return []
    print(f"small entry calls, per call with the Python loop, against {peer_python}")
    ours_env = dict(os.environ)
    # The peer imports its own installed build, not the one on this run's path.
    peer_env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    best_ours: dict = {}
    best_peer: dict = {}
    for _ in range(rounds):
        for best, python, env in ((best_ours, sys.executable, ours_env), (best_peer, peer_python, peer_env)):
            for name, seconds in time_small_calls(python, env).items():
                best[name] = min(best.get(name, float("inf")), seconds)
    rows = []
    for name in SMALL_CALLS:
        ratio = best_peer[name] / best_ours[name]
        if name.startswith("World."):
            judged = ("reported", None)  # the peer held the interpreter through these
        else:
            least = 1.0 if name == "sign_record" else 1.3
            judged = target(f">= {least}x", ratio >= least)
        rows.append(report(Row(f"{name} per call: peer / ours", fmt_time(best_ours[name]),
                               fmt_time(best_peer[name]) + " (peer)", ratio, *judged)))
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a smoke run")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--peer-python", help="the interpreter whose build the small calls compare against")
    args = parser.parse_args()
    global JUDGE
    JUDGE = not args.quick
    if args.quick:
        n, big, frames, rounds = 1_000, 10_000, 60, 2
    else:
        n, big, frames, rounds = 10_000, 100_000, 600, 3
    banner(args.quick)
    rows = []
    rows += bench_loop(n, big, frames)
    rows += bench_two_worlds(big, rounds)
    rows += bench_small_calls(args.peer_python, rounds + 2)
    return conclude(rows, "the figure named in the workload", args.strict)


if __name__ == "__main__":
    sys.exit(main())
