"""Hashing benchmark: this build's SHA-256/HMAC against another build of the module.

    world_state_hash   a 20 000-entity world (about 2.5 MB of canonical text): long
                       messages, where the block function dominates
    sign_record        one short record (a key schedule reused, a few blocks): per-call
                       costs around the hash dominate

Each figure is the baseline's time over this build's, both builds imported in fresh
interpreters taking turns (so a busy spell of the shared machine falls on both alike) and
timed by the thread's CPU time; above 1 means this build is faster. The target is at
least 0.9 on the path a build takes by default (the fastest this CPU offers): it may be
at most 10% slower. The other paths are measured and reported (VORN_SHA256_PATH forces
one).

    python bench/bench_hashing.py --baseline DIR [--quick] [--strict]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import time

import worlds
from common import Row, banner, conclude, times_in_fresh_interpreter, fmt_time, fresh, report, vorn

KEY = "bench-snapshot-key"
RECORD_KEY = b"bench-record-key"
RECORD_PAYLOAD = json.dumps({"actor": "e00017", "target": "e00042", "roll": 17, "dc": 14,
                             "delta": {"e00042": {"hp": -6}}, "degree": "success"})
PREV_SIG = "0" * 64
SIGN_CALLS = 2_000
LEAST = 0.9


def time_here(n: int) -> dict:
    """Least CPU time of the calling thread for each workload, in this interpreter."""
    state = worlds.world_json(n)
    out = {"path": getattr(vorn, "_SHA256_PATH", "libcrypto")}
    best = float("inf")
    for _ in range(9):
        arg = fresh(state)
        gc.collect()
        start = time.thread_time()
        vorn.world_state_hash(KEY, arg)
        best = min(best, time.thread_time() - start)
    out["world_state_hash"] = best
    payloads = [fresh(RECORD_PAYLOAD) for _ in range(SIGN_CALLS)]
    best = float("inf")
    for _ in range(9):
        gc.collect()
        start = time.thread_time()
        for seq, payload in enumerate(payloads):
            vorn.sign_record(RECORD_KEY, seq, "ActionResolved", payload, PREV_SIG)
        best = min(best, (time.thread_time() - start) / SIGN_CALLS)
    out["sign_record"] = best
    return out


def time_in_fresh_interpreter(directory: str, n: int, path: str | None) -> dict:
    env = dict(os.environ)
    env.pop("VORN_SHA256_PATH", None)
    if path is not None:
        env["VORN_SHA256_PATH"] = path
    return times_in_fresh_interpreter(__file__, directory, n, env)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", metavar="DIR", help="directory of the other build (needed)")
    parser.add_argument("--quick", action="store_true", help="a small world, fewer turns")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--times", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.times:
        print(json.dumps(time_here(args.times)))
        return 0
    if not args.baseline:
        parser.error("--baseline DIR is needed: the figures compare two builds")

    n, turns = (2_000, 2) if args.quick else (20_000, 5)
    banner(args.quick)
    ours_dir = os.path.dirname(os.path.abspath(vorn.__file__))
    paths = list(getattr(vorn, "_SHA256_PATHS", ("default",)))
    print(f"this build: {vorn.__file__} (paths {', '.join(paths)}); baseline: {args.baseline}")
    rows: list[Row] = []
    for path in reversed(paths):
        ours: dict = {}
        base: dict = {}
        for _ in range(turns):
            for best, where, forced in ((ours, ours_dir, path), (base, args.baseline, None)):
                times = time_in_fresh_interpreter(where, n, forced)
                for workload in ("world_state_hash", "sign_record"):
                    best[workload] = min(best.get(workload, float("inf")), times[workload])
        for workload in ("world_state_hash", "sign_record"):
            ratio = base[workload] / ours[workload]
            # The target is the default path's; the others are reported (the portable one
            # is what a CPU without SHA instructions, and the browser, runs).
            default = path == paths[-1]
            rows.append(report(Row(f"{workload} on {path} vs baseline", fmt_time(ours[workload]),
                                   fmt_time(base[workload]), ratio, f">= {LEAST}" if default else "reported",
                                   ratio >= LEAST if default else None)))
    return conclude(rows, "baseline time / ours", args.strict)


if __name__ == "__main__":
    sys.exit(main())
