"""NFC-check benchmark: hashing whole worlds, whose every key and text must be NFC.

`world_state_hash` refuses a world holding text that is not NFC, so it checks every key
and string it hashes. Two worlds of the same shape:

    latin      the usual bench world: names are Latin letters below U+0300, which the
               check passes on a byte scan without a table lookup
    non-ASCII  names and tags in Greek, Cyrillic, Vietnamese, Devanagari, Tamil, Bengali,
               Hangul, kana and CJK: precomposed letters (a table lookup each), combining
               marks, and vowel signs that could compose with the letter before them, so
               some texts take the full normalisation

Figures, each the peer's time over ours:

    peer       a Python host: sorted `json.dumps`, `unicodedata.is_normalized("NFC", ...)`
               on every key and text, and `hmac` (the same digest, checked)
    --baseline DIR
               the same call in another build of the module, imported from DIR in a fresh
               interpreter (for example the build that asked the host's ICU); above 1 means
               this build is faster

    python bench/bench_nfc.py [--quick] [--strict] [--baseline DIR]
"""

from __future__ import annotations

import argparse
import hmac
import json
import os
import subprocess
import sys
import unicodedata

import worlds
from common import Row, banner, best_of, canonical, conclude, field, fresh, report, speed_row, vorn, fmt_time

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


WORLDS = {"latin": worlds.world_json, "non-ASCII": non_ascii_world_json}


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
    """Best time of world_state_hash on each world of n entities (also run in a baseline)."""
    out = {}
    for name, build in WORLDS.items():
        text = build(n)
        out[name] = best_of(vorn.world_state_hash, lambda: (KEY, fresh(text)))
    return out


def time_baseline(directory: str, n: int) -> dict:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(directory))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--times", str(n)],
                         check=True, capture_output=True, text=True, env=env,
                         cwd=os.path.dirname(os.path.abspath(__file__))).stdout
    return json.loads(out.strip().splitlines()[-1])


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
    ours = time_ours(n)
    for name, build in WORLDS.items():
        text = build(n)
        assert vorn.world_state_hash(KEY, fresh(text)) == peer_world_state_hash(KEY, fresh(text))
        peer = best_of(peer_world_state_hash, lambda: (KEY, fresh(text)))
        rows.append(speed_row(f"{name} world vs Python peer", ours[name], peer, 5))
    if args.baseline:
        base = time_baseline(args.baseline, n)
        for name in WORLDS:
            ratio = base[name] / ours[name]
            rows.append(report(Row(f"{name} world vs baseline build", fmt_time(ours[name]),
                                   fmt_time(base[name]), ratio, ">= 0.95", ratio >= 0.95)))
    return conclude(rows, "peer time / ours", args.strict)


if __name__ == "__main__":
    sys.exit(main())
