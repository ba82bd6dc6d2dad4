"""Foundation benchmarks: hashing, record signing and dice, each against a stdlib peer.

Every figure is printed next to a peer that does the same job with the Python standard
library (`json`, `hmac`, plain Python arithmetic) in the same run, and the ratio
peer / ours. Both sides must agree on the result; a disagreement aborts the run.

    python bench/bench_foundation.py            full sizes (1k, 10k, 100k entities)
    python bench/bench_foundation.py --quick    small sizes, a smoke run of a few seconds
    python bench/bench_foundation.py --strict   exit 1 when a figure misses its target

The module is imported from the path (set PYTHONPATH to the directory holding the built
extension).
"""

from __future__ import annotations

import argparse
import gc
import hmac
import json
import os
import platform
import resource
import subprocess
import sys
import time
from dataclasses import dataclass

import worlds

try:
    import vorn_engine_native as vorn
except ImportError as exc:  # pragma: no cover - a usage error, not a benchmark result
    sys.exit(f"cannot import vorn_engine_native ({exc}); "
             "put the directory of the built module on PYTHONPATH")

SNAPSHOT_KEY = "bench-snapshot-key"
RECORD_KEY = b"bench-record-key"
SNAPSHOT_TAG = "vorn.snapshot/1"
RECORD_TAG = "vorn.chain.rec/1"
ROUNDS = 5


# --------------------------------------------------------------------------- peers
# What a host would write without the module. For the benchmark worlds (JS-safe integers,
# BMP keys, NFC text) sorted `json.dumps` is exactly the canonical text.

def utf16_len(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def field(text: str) -> str:
    return f"{utf16_len(text)}:{text}"


def canonical(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def _hash_value(key: bytes, value) -> str:
    message = field(SNAPSHOT_TAG) + field(canonical(value))
    return hmac.new(key, message.encode(), "sha256").hexdigest()


def peer_world_state_hash(key: str, state_json: str) -> str:
    return _hash_value(key.encode(), json.loads(state_json))


def peer_global_region_hash(key: str, regions_json: str) -> str:
    k = key.encode()
    regions = json.loads(regions_json)
    if not isinstance(regions, dict):
        regions = {}
    leaves = {rid: _hash_value(k, state) for rid, state in regions.items()}
    return _hash_value(k, leaves)


def peer_sign_record(key: bytes, seq: int, type_: str, payload_json: str, prev_sig: str) -> str:
    c = canonical(json.loads(payload_json))
    message = field(RECORD_TAG) + field(str(seq)) + field(type_) + field(c) + field(prev_sig)
    return hmac.new(key, message.encode(), "sha256").hexdigest()


_MULT = 6364136223846793005
_INC = 13005396917011789751
_SEED_OFFSET = 18170239111238241250
_MASK64 = (1 << 64) - 1


def peer_roll_dice(seed: int, count: int, sides: int) -> int:
    """The module's generator and die mapping, written as tightly as plain Python allows."""
    if count == 0 or sides == 0:
        return 0
    mult, inc, mask = _MULT, _INC, _MASK64
    state = (seed * mult + _SEED_OFFSET) & mask
    threshold = ((1 << 32) - sides) % sides
    total = 0
    for _ in range(count):
        while True:
            old = state
            state = (old * mult + inc) & mask
            x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
            r = old >> 59
            x = ((x >> r) | (x << (32 - r))) & 0xFFFFFFFF
            if x >= threshold:
                break
        total += x % sides + 1
    return total


# --------------------------------------------------------------------------- timing

def fresh(text: str) -> str:
    """A new str equal to `text`.

    The interpreter caches a str's UTF-8 form on first use, so timing a second call on the
    same object would skip the encoding that every real request pays.
    """
    return text[:-1] + text[-1:]


def best_of(call, make_args, rounds: int = ROUNDS) -> float:
    """Best wall time in seconds of `call(*make_args())`; arguments are built untimed.

    The collector is paused while timing (as timeit does), which only helps the peer: it
    allocates a Python object per JSON value, the module allocates none.
    """
    best = float("inf")
    for _ in range(rounds):
        args = make_args()
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            call(*args)
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best


def _each(fn, items):
    for item in items:
        fn(item)


@dataclass
class Row:
    workload: str
    ours: str
    peer: str
    figure: float
    target: str
    passed: bool | None  # None: reported, no target

    @property
    def verdict(self) -> str:
        return {True: "ok", False: "MISS", None: ""}[self.passed]


def _fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e9:.2f} ns"


def _report(row: Row) -> Row:
    print(f"  {row.workload}: ours {row.ours}, peer {row.peer} -> {row.figure:.2f} "
          f"(target {row.target}) {row.verdict}", flush=True)
    return row


# --------------------------------------------------------------------------- workloads

def bench_world_state_hash(sizes) -> list[Row]:
    print("world_state_hash (canonical form + HMAC-SHA-256 of a whole world)")
    rows, ours_by_size, peer_by_size = [], {}, {}
    for n in sizes:
        text = worlds.world_json(n)
        mib = len(text.encode()) / 2**20
        expected = peer_world_state_hash(SNAPSHOT_KEY, fresh(text))
        got = vorn.world_state_hash(SNAPSHOT_KEY, fresh(text))
        assert got == expected, f"world_state_hash differs from the peer at {n} entities"
        ours = best_of(vorn.world_state_hash, lambda: (SNAPSHOT_KEY, fresh(text)))
        peer = best_of(peer_world_state_hash, lambda: (SNAPSHOT_KEY, fresh(text)))
        ours_by_size[n], peer_by_size[n] = ours, peer
        rows.append(_report(Row(
            f"world_state_hash {n:,} entities ({mib:.1f} MiB)",
            _fmt_time(ours), _fmt_time(peer), peer / ours, ">= 10x", peer / ours >= 10)))
    small, large = sizes[-2], sizes[-1]
    growth = ours_by_size[large] / ours_by_size[small]
    rows.append(_report(Row(
        f"world_state_hash growth {small:,} -> {large:,}",
        f"x{growth:.2f}", f"x{peer_by_size[large] / peer_by_size[small]:.2f}",
        growth, "<= 12", growth <= 12)))
    return rows


def _reset_peak_rss() -> bool:
    """Lower the kernel's peak-RSS mark to the current RSS (Linux); False if unavailable."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _peak_rss_kib() -> int:
    """This process's peak RSS in KiB.

    Prefers VmHWM: `ru_maxrss` also carries the peak of the address space replaced at
    exec, which for a child of this benchmark is the parent's whole footprint and would
    hide the call being measured.
    """
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def memory_probe(n: int) -> None:
    """Runs in a fresh interpreter: peak RSS growth of one world_state_hash call."""
    text = worlds.world_json(n)
    # Sized in slices: one big encode would leave a freed 16 MB block the call could reuse.
    step = 1 << 16
    utf8_size = sum(len(text[i:i + step].encode()) for i in range(0, len(text), step))
    gc.collect()
    reset = _reset_peak_rss()
    before = _peak_rss_kib()
    vorn.world_state_hash(SNAPSHOT_KEY, text)
    after = _peak_rss_kib()
    print(json.dumps({"utf8_bytes": utf8_size, "peak_before_kib": before,
                      "peak_after_kib": after, "peak_reset": reset}))


def bench_peak_memory(n: int) -> list[Row]:
    print(f"peak memory of world_state_hash, {n:,} entities, fresh interpreter")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-probe", str(n)],
                         check=True, capture_output=True, text=True).stdout
    probe = json.loads(out.strip().splitlines()[-1])
    growth = (probe["peak_after_kib"] - probe["peak_before_kib"]) * 1024
    ratio = growth / probe["utf8_bytes"]
    note = "" if probe["peak_reset"] else " (peak mark not resettable: a lower bound)"
    print(f"  peak RSS {probe['peak_before_kib']:,} KiB -> {probe['peak_after_kib']:,} KiB"
          f" for {probe['utf8_bytes']:,} bytes of UTF-8 input{note}")
    return [_report(Row(
        f"world_state_hash peak RSS growth / input, {n:,} entities",
        f"{growth / 2**20:.1f} MiB", f"{probe['utf8_bytes'] / 2**20:.1f} MiB input",
        ratio, "<= 8 (aim 5)", ratio <= 8))]


def bench_global_region_hash(regions: int, per_region: int) -> list[Row]:
    print(f"global_region_hash ({regions:,} regions of {per_region} entities)")
    text = worlds.regions_json(regions, per_region)
    expected = peer_global_region_hash(SNAPSHOT_KEY, fresh(text))
    got = vorn.global_region_hash(SNAPSHOT_KEY, fresh(text))
    assert got == expected, "global_region_hash differs from the peer"
    ours = best_of(vorn.global_region_hash, lambda: (SNAPSHOT_KEY, fresh(text)))
    peer = best_of(peer_global_region_hash, lambda: (SNAPSHOT_KEY, fresh(text)))
    return [_report(Row(
        f"global_region_hash {regions:,} x {per_region}",
        _fmt_time(ours), _fmt_time(peer), peer / ours, ">= 8x", peer / ours >= 8))]


# Keys deliberately out of order and a non-ASCII name, so the canonical form has work to do.
RECORD_PAYLOAD = json.dumps({
    "epoch": 1234, "actor": "ent-000017", "name": "Élodie-17",
    "action": "strike", "target": "ent-004242", "roll": 17, "dc": 15,
    "mutations": [{"op": "add", "entity": "ent-004242", "property": "hp", "delta": -9}],
}, ensure_ascii=False)


def bench_sign_record(calls: int) -> list[Row]:
    size = len(RECORD_PAYLOAD.encode())
    print(f"sign_record ({size}-byte payload, {calls:,} calls per round)")
    prev = "0" * 64
    expected = peer_sign_record(RECORD_KEY, 7, "ActionResolved", fresh(RECORD_PAYLOAD), prev)
    got = vorn.sign_record(RECORD_KEY, 7, "ActionResolved", fresh(RECORD_PAYLOAD), prev)
    assert got == expected, "sign_record differs from the peer"

    def sign_ours(payload):
        vorn.sign_record(RECORD_KEY, 7, "ActionResolved", payload, prev)

    def sign_peer(payload):
        peer_sign_record(RECORD_KEY, 7, "ActionResolved", payload, prev)

    def per_call(sign) -> float:
        return best_of(_each, lambda: (sign, [fresh(RECORD_PAYLOAD) for _ in range(calls)])) / calls

    ours = per_call(sign_ours)
    peer = per_call(sign_peer)
    return [_report(Row(
        f"sign_record per call ({size}-byte payload)",
        _fmt_time(ours), _fmt_time(peer), peer / ours, ">= 3x", peer / ours >= 3))]


def bench_roll_dice(native_dice: int, python_dice: int) -> list[Row]:
    print(f"roll_dice d20 (module: {native_dice:,} dice per call; "
          f"plain Python: {python_dice:,} dice)")
    for seed, count, sides in ((42, 3, 6), (7, 1000, 20), (5, 50, 4294967295), (1, 999, 1)):
        assert peer_roll_dice(seed, count, sides) == vorn.roll_dice(seed, count, sides), \
            f"plain Python generator differs from roll_dice({seed}, {count}, {sides})"
    ours = best_of(vorn.roll_dice, lambda: (2024, native_dice, 20), rounds=3) / native_dice
    peer = best_of(peer_roll_dice, lambda: (2024, python_dice, 20), rounds=3) / python_dice
    return [_report(Row("roll_dice per die (d20)", _fmt_time(ours), _fmt_time(peer),
                        peer / ours, "reported", None))]


# --------------------------------------------------------------------------- main

def print_summary(rows: list[Row]) -> None:
    headers = ("workload", "ours", "peer", "peer/ours", "target", "")
    table = [(r.workload, r.ours, r.peer, f"{r.figure:.2f}", r.target, r.verdict) for r in rows]
    # Growth and memory rows are not speed ratios; their figure column says what it is.
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *table)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print("summary (figure = peer/ours for speed rows; ours alone for growth and memory rows)")
    print(line.format(*headers))
    print(line.format(*("-" * w for w in widths)))
    for t in table:
        print(line.format(*t))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a smoke run")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--memory-probe", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_probe is not None:
        memory_probe(args.memory_probe)
        return 0

    if args.quick:
        sizes, memory_n, regions, calls, native_dice, python_dice = (
            (1_000, 10_000), 10_000, 100, 2_000, 1_000_000, 100_000)
    else:
        sizes, memory_n, regions, calls, native_dice, python_dice = (
            worlds.SIZES, 100_000, 1_000, 20_000, 100_000_000, 1_000_000)

    print(f"vorn_engine_native {vorn.version()} on Python {platform.python_version()} "
          f"({platform.machine()}, {os.cpu_count()} CPUs){' [quick]' if args.quick else ''}")
    rows = []
    rows += bench_world_state_hash(sizes)
    rows += bench_peak_memory(memory_n)
    rows += bench_global_region_hash(regions, 100)
    rows += bench_sign_record(calls)
    rows += bench_roll_dice(native_dice, python_dice)
    print_summary(rows)
    missed = [r.workload for r in rows if r.passed is False]
    if missed:
        print(f"\n{len(missed)} figure(s) missed their target: " + "; ".join(missed))
    return 1 if (missed and args.strict) else 0


if __name__ == "__main__":
    sys.exit(main())
