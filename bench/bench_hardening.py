"""Figures for the extremes of the surface: the largest inputs, the longest loops, and
whether memory stays flat over many calls.

- a 100 MB world state through `world_state_hash` and through `tick_epoch`: time and
  the extra peak memory over the resident set before the call, in a fresh interpreter;
- `roll_dice` with the largest count (4 294 967 295 dice of 20 sides);
- `reconcile_frames` over the full 4 096-frame window, without and with commands;
- `catch_up_epochs` over a million epochs without proposals: time and peak memory;
- 100 000 calls of every entry with valid and with failing inputs (the case table of
  tests/support.py) and the resident-set growth of each run.

Peak memory is VmHWM after writing 5 to /proc/self/clear_refs, which resets the
high-water mark to the current resident set; each probe runs in its own interpreter so
that nothing measured before it counts.

    python bench/bench_hardening.py            full sizes
    python bench/bench_hardening.py --quick    small sizes, a smoke run
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import vorn_engine_native as vorn  # noqa: E402
import worlds  # noqa: E402

QUICK = "--quick" in sys.argv
MiB = 1 << 20
# about 160 bytes of text per entity
STATE_ENTITIES = 40_000 if QUICK else 640_000
CATCH_UP_EPOCHS = 10_000 if QUICK else 1_000_000
CALLS = 5_000 if QUICK else 100_000


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def timed_peak(call):
    """(seconds, resident set before in KiB, peak in KiB) of one call."""
    gc.collect()
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    peak = status_kib("VmHWM")
    del result
    return seconds, before, peak


# --------------------------------------------------------------------------- probes
# Each runs in a fresh interpreter and prints one JSON line.

def probe_state(entry: str) -> dict:
    text = worlds.world_json(STATE_ENTITIES)
    if entry == "tick_epoch":
        text = ('{"worldId":"bench-wörld","epochNumber":1,"proposals":{},"ruleset":{},"state":'
                + text + "}")
        call = lambda: vorn.tick_epoch(text)  # noqa: E731
    else:
        call = lambda: vorn.world_state_hash("bench-key", text)  # noqa: E731
    size = len(text.encode())
    seconds, before, peak = timed_peak(call)
    return {"bytes": size, "seconds": seconds, "extra_kib": peak - before}


def probe_catch_up() -> dict:
    state = worlds.make_world(16)
    text = json.dumps({"worldId": "bench-wörld", "state": state, "currentEpoch": CATCH_UP_EPOCHS,
                       "maxCatchup": CATCH_UP_EPOCHS, "ruleset": {}})
    out_size = []

    def call():
        output = vorn.catch_up_epochs(text)
        out_size.append(len(output.encode()))
        return output

    seconds, before, peak = timed_peak(call)
    return {"seconds": seconds, "extra_kib": peak - before, "output_bytes": out_size[0]}


def run_probe(name: str, *args: str) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--probe", name, *args]
    if QUICK:
        command.append("--quick")
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------- figures

def mib(kib: float) -> str:
    return f"{kib / 1024:,.1f} MiB"


def figure_state():
    for entry in ("world_state_hash", "tick_epoch"):
        r = run_probe("state", entry)
        print(f"{entry:<18} {r['bytes'] / 1e6:8.1f} MB state: {r['seconds']:7.3f} s, "
              f"peak +{mib(r['extra_kib'])} ({r['extra_kib'] * 1024 / r['bytes']:.2f}x the input)")


def figure_roll_dice():
    count = 100_000_000 if QUICK else 4_294_967_295
    start = time.perf_counter()
    total = vorn.roll_dice(0x9E3779B97F4A7C15, count, 20)
    seconds = time.perf_counter() - start
    assert count <= total <= 20 * count
    print(f"roll_dice          {count:,} d20: {seconds:7.3f} s "
          f"({seconds / count * 1e9:.2f} ns a die), total {total:,}")


def figure_reconcile():
    from support import (SURFACE_COMMANDS as COMMANDS, SURFACE_PLAYERS as PLAYERS, SURFACE_RULESET as RULESET,
                         SURFACE_WORLD as WORLD)
    for label, commands in (("no commands", {}),
                            ("4 commands a frame", {str(f): COMMANDS for f in range(1, 4097)})):
        text = json.dumps({"worldId": "vale", "correctedState": {**WORLD, "frame": 0}, "toFrame": 4096,
                           "commandsByFrame": commands, "ruleset": RULESET, "playerEntities": PLAYERS})
        best = min(_time(lambda: vorn.reconcile_frames(text)) for _ in range(3))
        print(f"reconcile_frames   4 096 frames, {label}: {best * 1e3:8.2f} ms")


def figure_catch_up():
    r = run_probe("catch_up")
    print(f"catch_up_epochs    {CATCH_UP_EPOCHS:,} epochs, no proposals: {r['seconds']:7.3f} s, "
          f"peak +{mib(r['extra_kib'])}, output {r['output_bytes'] / 1e6:.1f} MB")


def _time(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def figure_repeated_calls():
    from support import SURFACE_CASES as CASES, calls_for, run_calls
    print(f"{CALLS:,} calls of each entry: time, resident-set growth after a 1 000-call warm-up")
    worst = 0
    for name in CASES:
        cells = []
        for kind in ("valid", "failing"):
            calls = calls_for(name, kind, CALLS)
            run_calls(calls[:1_000])
            gc.collect()
            before = status_kib("VmRSS")
            seconds = _time(lambda: run_calls(calls))
            gc.collect()
            growth = status_kib("VmRSS") - before
            worst = max(worst, growth)
            cells.append(f"{kind} {seconds:6.2f} s {growth:+7,} KiB")
        print(f"  {name:<26} " + "   ".join(cells))
    print(f"  largest growth: {worst:,} KiB")


def main():
    if "--probe" in sys.argv:
        name = sys.argv[sys.argv.index("--probe") + 1]
        result = probe_state(sys.argv[sys.argv.index("--probe") + 2]) if name == "state" else probe_catch_up()
        print(json.dumps(result))
        return
    if not sys.platform.startswith("linux"):
        sys.exit("needs Linux (/proc/self/status and clear_refs)")
    print(f"vorn_engine_native {vorn.version()} - hardening figures{' (quick)' if QUICK else ''}")
    figure_state()
    figure_roll_dice()
    figure_reconcile()
    figure_catch_up()
    figure_repeated_calls()


if __name__ == "__main__":
    main()
