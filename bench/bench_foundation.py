"""Foundation benchmarks: hashing, record signing and dice, each against a stdlib peer.

Every figure is printed next to a peer that does the same job with the Python standard
library (`json`, `hmac`, plain Python arithmetic) in the same run, and the ratio
peer / ours. Both sides must agree on the result; a disagreement aborts the run.

    python bench/bench_foundation.py            full sizes (1k, 10k, 100k entities)
    python bench/bench_foundation.py --quick    small sizes, a smoke run of a few seconds
    python bench/bench_foundation.py --strict   exit 1 when a figure misses its target
"""

from __future__ import annotations

import hmac
import json
import sys

import worlds
from common import (Row, answer_probe, banner, best_of, best_per_call, canonical, conclude,
                    describe_peak, field, fmt_time, fresh, growth_row, measure_peak,
                    parse_args, peak_row, report, run_probe, speed_row, vorn)

SNAPSHOT_KEY = "bench-snapshot-key"
RECORD_KEY = b"bench-record-key"
SNAPSHOT_TAG = "vorn.snapshot/1"
RECORD_TAG = "vorn.chain.rec/1"
PROBES = ("world_state_hash",)


# --------------------------------------------------------------------------- peers
# What a host would write without the module. For the benchmark worlds (JS-safe integers,
# BMP keys, NFC text) sorted `json.dumps` is exactly the canonical text.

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
        rows.append(speed_row(f"world_state_hash {n:,} entities ({mib:.1f} MiB)", ours, peer, 10))
    small, large = sizes[-2], sizes[-1]
    rows.append(growth_row(f"world_state_hash growth {small:,} -> {large:,}",
                           ours_by_size, peer_by_size, small, large, 12))
    return rows


def memory_probe(n: int) -> None:
    """Runs in a fresh interpreter: peak RSS growth of one world_state_hash call."""
    text = worlds.world_json(n)
    answer_probe(measure_peak(lambda t: vorn.world_state_hash(SNAPSHOT_KEY, t), text)[0])


def bench_peak_memory(n: int) -> list[Row]:
    print(f"peak memory of world_state_hash, {n:,} entities, fresh interpreter")
    probe = run_probe(__file__, "world_state_hash", n)
    print(f"  {describe_peak(probe, 'UTF-8 input')}")
    return [peak_row(f"world_state_hash peak RSS growth / input, {n:,} entities", probe,
                     "<= 8 (aim 5)", limit=8)]


def bench_global_region_hash(regions: int, per_region: int) -> list[Row]:
    print(f"global_region_hash ({regions:,} regions of {per_region} entities)")
    text = worlds.regions_json(regions, per_region)
    expected = peer_global_region_hash(SNAPSHOT_KEY, fresh(text))
    got = vorn.global_region_hash(SNAPSHOT_KEY, fresh(text))
    assert got == expected, "global_region_hash differs from the peer"
    ours = best_of(vorn.global_region_hash, lambda: (SNAPSHOT_KEY, fresh(text)))
    peer = best_of(peer_global_region_hash, lambda: (SNAPSHOT_KEY, fresh(text)))
    return [speed_row(f"global_region_hash {regions:,} x {per_region}", ours, peer, 8)]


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

    ours = best_per_call(sign_ours, RECORD_PAYLOAD, calls)
    peer = best_per_call(sign_peer, RECORD_PAYLOAD, calls)
    return [speed_row(f"sign_record per call ({size}-byte payload)", ours, peer, 3)]


def bench_roll_dice(native_dice: int, python_dice: int) -> list[Row]:
    print(f"roll_dice d20 (module: {native_dice:,} dice per call; "
          f"plain Python: {python_dice:,} dice)")
    for seed, count, sides in ((42, 3, 6), (7, 1000, 20), (5, 50, 4294967295), (1, 999, 1)):
        assert peer_roll_dice(seed, count, sides) == vorn.roll_dice(seed, count, sides), \
            f"plain Python generator differs from roll_dice({seed}, {count}, {sides})"
    ours = best_of(vorn.roll_dice, lambda: (2024, native_dice, 20), rounds=3) / native_dice
    peer = best_of(peer_roll_dice, lambda: (2024, python_dice, 20), rounds=3) / python_dice
    return [report(Row("roll_dice per die (d20)", fmt_time(ours), fmt_time(peer),
                        peer / ours, "reported", None))]


# --------------------------------------------------------------------------- main

def main() -> int:
    args = parse_args(__doc__, PROBES)
    if args.probe is not None:
        memory_probe(args.entities)
        return 0

    if args.quick:
        sizes, memory_n, regions, calls, native_dice, python_dice = (
            (1_000, 10_000), 10_000, 100, 2_000, 1_000_000, 100_000)
    else:
        sizes, memory_n, regions, calls, native_dice, python_dice = (
            worlds.SIZES, 100_000, 1_000, 20_000, 100_000_000, 1_000_000)

    banner(args.quick)
    rows = []
    rows += bench_world_state_hash(sizes)
    rows += bench_peak_memory(memory_n)
    rows += bench_global_region_hash(regions, 100)
    rows += bench_sign_record(calls)
    rows += bench_roll_dice(native_dice, python_dice)
    # Growth and memory rows are not speed ratios; their figure column says what it is.
    return conclude(rows, "peer/ours for speed rows; ours alone for growth and memory rows",
                    args.strict, figure_header="peer/ours")


if __name__ == "__main__":
    sys.exit(main())
