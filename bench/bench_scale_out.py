"""Scale-out benchmark: worlds ticked per second with one and with two worker processes.

The workload is examples/scale_out.py: 64 worlds of 2 000 entities, each ticked through 4
epochs with `tick_epoch`, every epoch's event signed with `sign_record` and the final state
hashed. A pool of one worker and a pool of two run the same jobs; both pools are started
and warmed before timing, so the figure is the steady throughput a sharded server gets.
The module keeps no state, so the ratio of the two throughputs shows how much of a second
core it can use (target near 2 on a two-core machine). An in-process serial run is shown
beside them for the cost of the pool itself.

Every run must give the same worlds, byte for byte, as the serial run; a difference
aborts. Other work on the machine takes cores from the pool: the load average is printed
before and after, and a figure taken under load says little.

    python bench/bench_scale_out.py            full size (64 worlds x 2 000 entities)
    python bench/bench_scale_out.py --quick    small worlds, a smoke run (targets shown, not judged)
    python bench/bench_scale_out.py --strict   exit 1 when a figure misses its target

The module is imported from the path (set PYTHONPATH to the directory holding the built
extension).
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

# The workload is the example itself, so the figure is what its readers would see.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from common import Row, best_of, report  # noqa: E402  (after the path set-up)

try:
    import scale_out
    import vorn_engine_native as vorn
except ImportError as exc:  # pragma: no cover - a usage error, not a benchmark result
    sys.exit(f"cannot import vorn_engine_native ({exc}); "
             "put the directory of the built module on PYTHONPATH")

ROUNDS = 3
SPEEDUP_TARGET = 1.8


def _loadavg() -> str:
    try:
        return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "load average unknown"


def timed_tick(job):
    """A job's world and the CPU time its worker spent on it."""
    start = time.process_time()
    world = scale_out.tick_world(job)
    return world, time.process_time() - start


def time_pool(workers: int, jobs, expected, rounds: int) -> tuple[float, float]:
    """Best wall time of ticking every job on a warmed pool of `workers` processes, and the
    workers' CPU time per world in that round."""
    best = (float("inf"), 0.0)
    with ProcessPoolExecutor(max_workers=workers) as pool:
        scale_out.warm_up(pool, workers)
        for _ in range(rounds):
            start = time.perf_counter()
            done = list(pool.map(timed_tick, jobs))
            wall = time.perf_counter() - start
            if [world for world, _ in done] != expected:
                sys.exit(f"{workers} worker process(es) ticked different worlds than the serial run")
            best = min(best, (wall, sum(cpu for _, cpu in done) / len(done)))
    return best


def _throughput(worlds: int, seconds: float) -> str:
    return f"{worlds / seconds:.1f} worlds/s ({seconds:.2f} s)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small worlds, a smoke run")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    args = parser.parse_args()

    worlds, entities, epochs = (16, 500, 2) if args.quick else (
        scale_out.WORLDS, scale_out.ENTITIES, scale_out.EPOCHS)
    judge = not args.quick

    print(f"vorn_engine_native {vorn.version()} on Python {platform.python_version()} "
          f"({platform.machine()}, {os.cpu_count()} CPUs){' [quick]' if args.quick else ''}")
    print(f"{worlds} worlds of {entities:,} entities, {epochs} epochs each "
          f"(tick_epoch, sign_record per event, world_state_hash at the end); "
          f"best of {args.rounds}")
    print(f"before: {_loadavg()}")

    jobs = scale_out.make_jobs(worlds, entities, epochs)
    expected: list[scale_out.TickedWorld] = []

    def serial() -> None:
        expected[:] = [scale_out.tick_world(job) for job in jobs]

    t_serial = best_of(serial, tuple, args.rounds)
    t_one, cpu_one = time_pool(1, jobs, expected, args.rounds)
    t_two, cpu_two = time_pool(2, jobs, expected, args.rounds)

    def verdict(met: bool) -> bool | None:
        return met if judge else None

    rows = [
        report(Row("in-process serial (reference)", _throughput(worlds, t_serial), "-",
                    1.0, "reported", None)),
        report(Row("1 worker process vs in-process", _throughput(worlds, t_one),
                    _throughput(worlds, t_serial), t_serial / t_one, "reported", None)),
        report(Row("2 worker processes vs 1", _throughput(worlds, t_two),
                    _throughput(worlds, t_one), t_one / t_two,
                    f">= {SPEEDUP_TARGET}" + ("" if judge else " (full size)"),
                    verdict(t_one / t_two >= SPEEDUP_TARGET))),
        # Other load on the machine stretches wall time, not the CPU a world costs: near 1
        # here with a low speed-up above means the cores were busy elsewhere.
        report(Row("worker CPU per world, 2 processes vs 1", f"{cpu_two * 1e3:.1f} ms",
                   f"{cpu_one * 1e3:.1f} ms", cpu_one / cpu_two, "reported", None)),
    ]
    print(f"after: {_loadavg()}")

    headers = ("workload", "ours", "peer", "ours/peer", "target", "")
    table = [(r.workload, r.ours, r.peer, f"{r.figure:.2f}", r.target, r.verdict) for r in rows]
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *table)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print("summary (figure = throughput of ours / throughput of peer)")
    print(line.format(*headers))
    print(line.format(*("-" * w for w in widths)))
    for t in table:
        print(line.format(*t))
    print(f"\nscale-out: {worlds / t_one:.1f} worlds/s on 1 process, {worlds / t_two:.1f} on 2, "
          f"x{t_one / t_two:.2f}")

    missed = [r.workload for r in rows if r.passed is False]
    if missed:
        print(f"\n{len(missed)} figure(s) missed their target: " + "; ".join(missed))
    return 1 if (missed and args.strict) else 0


if __name__ == "__main__":
    sys.exit(main())
