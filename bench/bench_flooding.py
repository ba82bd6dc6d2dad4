"""Hash flooding: a tick on entity ids chosen so that the standard library's unkeyed
string hash (the one the entity index used before it was keyed) puts them all in one
slot, against the same tick on ordinary ids.

Every entity proposes an `add_prop` on the next one, so each proposal looks up its actor
and its target in the entity index. The crafted ids `p<i>` collide in the low 18 bits of
`std::hash<std::string_view>`; they are found by a brute-force loop in C++ (compiled
with the system compiler, the standard library the module was built with), cached under
the temporary directory.

    python bench/bench_flooding.py            20 000 entities
    python bench/bench_flooding.py --quick    2 000 entities, a smoke run
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from common import Row, banner, conclude, fmt_time, fresh, paired, parse_args, report, vorn  # noqa: E402

COLLIDING_BITS = 18
MOST = 3.0  # crafted / ordinary

CRAFT = r"""
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

// Counts "p0", "p1", ... in place: formatting each id anew cost more than hashing it.
int main(int argc, char** argv) {
  unsigned long wanted = std::strtoul(argv[1], nullptr, 10);
  unsigned bits = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  std::size_t mask = (std::size_t{1} << bits) - 1;
  std::hash<std::string_view> hash;
  char id[32] = "p0";
  std::size_t length = 2;
  std::size_t target = hash(std::string_view(id, length)) & mask;
  for (unsigned long found = 0; found < wanted;) {
    if ((hash(std::string_view(id, length)) & mask) == target) {
      std::printf("%.*s\n", static_cast<int>(length), id);
      ++found;
    }
    std::size_t k = length;
    while (k > 1 && id[k - 1] == '9') id[--k] = '0';
    if (k > 1) {
      ++id[k - 1];
    } else {
      id[1] = '1';
      id[length++] = '0';
    }
  }
}
"""

RULESET = {"poke": {"kind": "mutations", "mutations": [
    {"type": "add_prop", "target": "target", "property": "hp", "value": {"type": "literal", "value": 1}}]}}


def crafted_ids(n: int) -> list[str]:
    cache = os.path.join(tempfile.gettempdir(), f"vorn_flood_ids_{COLLIDING_BITS}_{n}.txt")
    if not os.path.exists(cache):
        with tempfile.TemporaryDirectory() as tmp:
            source, program = os.path.join(tmp, "craft.cpp"), os.path.join(tmp, "craft")
            with open(source, "w") as f:
                f.write(CRAFT)
            subprocess.run([os.environ.get("CXX", "c++"), "-O2", "-std=c++17", source, "-o", program],
                           check=True)
            ids = subprocess.run([program, str(n), str(COLLIDING_BITS)], check=True,
                                 capture_output=True, text=True).stdout
        with open(cache + ".part", "w") as f:
            f.write(ids)
        os.replace(cache + ".part", cache)
    with open(cache) as f:
        ids = f.read().split()
    assert len(ids) == n, cache
    return ids


def tick_input(ids: list[str]) -> str:
    entities = {i: {"properties": {"hp": 10}, "tags": ["acts_offline"]} for i in ids}
    proposals = {a: {"actionId": "poke", "targetId": ids[(k + 1) % len(ids)]} for k, a in enumerate(ids)}
    return json.dumps({"worldId": "flood", "epochNumber": 1, "ruleset": RULESET,
                       "proposals": proposals, "state": {"entities": entities, "epoch": 0}},
                      separators=(",", ":"))


def main() -> int:
    args = parse_args(__doc__)
    n = 2_000 if args.quick else 20_000
    banner(args.quick)
    print(f"tick_epoch on {n:,} ids colliding in the low {COLLIDING_BITS} bits of the unkeyed hash")
    crafted = tick_input(crafted_ids(n))
    # Ordinary ids of the same length as the crafted ones, so only their hashes differ.
    ordinary = tick_input([f"p{i}" for i in range(n)])
    for text in (crafted, ordinary):
        out = json.loads(vorn.tick_epoch(fresh(text)))
        assert out["resolved"] == n, (out["resolved"], out["rejected"])
    flooded, plain = paired(vorn.tick_epoch, crafted, vorn.tick_epoch, ordinary, 5)
    rows = [report(Row(f"tick_epoch, {n:,} crafted ids / {n:,} ordinary ids", fmt_time(flooded),
                       fmt_time(plain) + " (ordinary)", flooded / plain, f"<= {MOST}",
                       None if args.quick else flooded / plain <= MOST))]
    return conclude(rows, "crafted / ordinary", args.strict)


if __name__ == "__main__":
    sys.exit(main())
