"""NFC-check benchmark: hashing whole worlds, whose every key and text must be NFC.

`world_state_hash` refuses a world holding text that is not NFC, so it checks every key
and string it hashes. Two worlds of the same shape:

    latin      the usual bench world: names are Latin letters below U+0300, which the
               check passes on a byte scan without a table lookup
    non-ASCII  names and tags in Greek, Cyrillic, Vietnamese, Devanagari, Tamil, Bengali,
               Hangul, kana and CJK: precomposed letters (a table lookup each), combining
               marks, and vowel signs that could compose with the letter before them, so
               some texts take the full normalisation
    non-ASCII names
               just those names and tags, ten an entity, in one array: mostly NFC checking

Figures, each the peer's time over ours:

    peer       a Python host: sorted `json.dumps`, `unicodedata.is_normalized("NFC", ...)`
               on every key and text, and `hmac` (the same digest, checked)
    --baseline DIR
               the same call in another build of the module, imported from DIR, both builds
               in fresh interpreters taking turns and timed by the thread's CPU time (for
               example the build that asked the host's ICU); above 1 means this build is
               faster

    python bench/bench_nfc.py [--quick] [--strict] [--baseline DIR]
"""

from __future__ import annotations

import argparse
import gc
import hmac
import json
import os
import sys
import time
import unicodedata

import worlds
from common import Row, banner, best_of, times_in_fresh_interpreter, canonical, conclude, field, fmt_time, fresh, report, speed_row, vorn

KEY = "bench-snapshot-key"
SNAPSHOT_TAG = "vorn.snapshot/1"

# Every one NFC; several hold characters with quick-check "Maybe" (Tamil and Bengali
# vowel signs), which no quick check alone can pass.
_NAMES = (
    "Ἀλέξανδρος", "Νικόλαος", "Дмитрий", "Йоханнес", "Nguyễn Thị Ánh", "Trần Đức Thắng",
    "अर्जुन", "प्रिया", "தமிழ்செல்வன்", "கோபால்", "রবীন্দ্রনাথ", "দেবী", "김민준", "한국",
    "さくら", "がっこう", "王小明", "東京タワー", "Ἡρακλῆς", "Ǆemal",
)
_TAGS = (
    "стражник", "враг", "лучник", "μάγος", "φύλακας", "thương nhân", "चोर", "வீரன்",
    "상인", "忍者", "ドラゴン", "নাবিক",
)


def _non_ascii_entity(i: int) -> dict:
    entity = worlds.make_entity(i)
    entity["name"] = f"{_NAMES[i % len(_NAMES)]}-{i}"
    entity["tags"] = sorted({_TAGS[(i * k + k) % len(_TAGS)] for k in (1, 3, 7)})
    return entity


def non_ascii_world_json(n: int) -> str:
    members = ",".join(f'"{worlds.entity_id(i)}":'
                       f'{json.dumps(_non_ascii_entity(i), ensure_ascii=False, separators=(",", ":"))}'
                       for i in range(n))
    return '{"entities":{' + members + '},"epoch":0}'


def names_json(n: int) -> str:
    """Only texts: 10 names an entity, so the NFC check is most of the work."""
    names = [f"{_NAMES[i % len(_NAMES)]} {_TAGS[i % len(_TAGS)]}" for i in range(10 * n)]
    return json.dumps(names, ensure_ascii=False, separators=(",", ":"))


WORLDS = {"latin": worlds.world_json, "non-ASCII": non_ascii_world_json, "non-ASCII names": names_json}


def _strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from _strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from _strings(v)


def peer_world_state_hash(key: str, state_json: str) -> str:
    value = json.loads(state_json)
    if not all(unicodedata.is_normalized("NFC", s) for s in _strings(value)):
        raise ValueError("not NFC")
    message = field(SNAPSHOT_TAG) + field(canonical(value))
    return hmac.new(key.encode(), message.encode(), "sha256").hexdigest()


def time_ours(n: int) -> dict:
    """Least CPU time of the calling thread for world_state_hash on each world of n
    entities: on a shared machine, unlike wall time, it does not count the time the thread
    waits for a core, so two builds timed minutes apart compare fairly."""
    out = {}
    for name, build in WORLDS.items():
        text = build(n)
        best = float("inf")
        for _ in range(15):
            arg = fresh(text)
            gc.collect()
            start = time.thread_time()
            vorn.world_state_hash(KEY, arg)
            best = min(best, time.thread_time() - start)
        out[name] = best
    return out


def time_against_baseline(directory: str, n: int, turns: int = 3) -> tuple[dict, dict]:
    """Best times of this build and the baseline, each in fresh interpreters taking turns,
    so that a busy spell of the machine falls on both alike."""
    ours_dir = os.path.dirname(os.path.abspath(vorn.__file__))
    ours: dict = {}
    base: dict = {}
    for _ in range(turns):
        for best, where in ((ours, ours_dir), (base, directory)):
            for name, seconds in times_in_fresh_interpreter(__file__, where, n).items():
                best[name] = min(best.get(name, float("inf")), seconds)
    return ours, base


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small worlds, a smoke run")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    parser.add_argument("--baseline", metavar="DIR", help="directory of another build to compare")
    parser.add_argument("--times", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.times:
        print(json.dumps(time_ours(args.times)))
        return 0

    n = 2_000 if args.quick else 20_000
    banner(args.quick)
    print(f"world_state_hash of {n:,}-entity worlds; Unicode {vorn.UNICODE_VERSION}")
    rows: list[Row] = []
    for name, build in WORLDS.items():
        text = build(n)
        assert vorn.world_state_hash(KEY, fresh(text)) == peer_world_state_hash(KEY, fresh(text))
        ours = best_of(vorn.world_state_hash, lambda: (KEY, fresh(text)))
        peer = best_of(peer_world_state_hash, lambda: (KEY, fresh(text)))
        rows.append(speed_row(f"{name} world vs Python peer", ours, peer, 3))
    if args.baseline:
        mine, base = time_against_baseline(args.baseline, n)
        for name in WORLDS:
            ratio = base[name] / mine[name]
            rows.append(report(Row(f"{name} world vs baseline build", fmt_time(mine[name]),
                                   fmt_time(base[name]), ratio, ">= 1.0", ratio >= 1.0)))
    return conclude(rows, "peer time / ours", args.strict)


if __name__ == "__main__":
    sys.exit(main())
