"""Deterministic synthetic worlds for the benchmarks.

Every builder is a pure function of its size: no clock, no shared random state, so two
runs (and two machines) measure the same bytes. A world of n entities looks like

    {"entities": {"ent-000017": {"name": "Élodie-17",
                                 "properties": {"armor": 14, ...},
                                 "tags": ["guard", "hostile", "undead"]}, ...},
     "epoch": 0}

Names are short, non-ASCII and in NFC (precomposed letters only), several above U+00FF so
the text takes the interpreter's two-byte string form, as real player names would. All
numbers are JS-safe integers, so the standard library's sorted `json.dumps` is exactly the
canonical form of these worlds (keys are BMP text, where code-point order is UTF-16 order).

Texts are compact UTF-8 JSON (`ensure_ascii=False`), about 16 MB at 100 000 entities.

The rules that act on these worlds are built from the same few pieces (`lit`, `dice`,
`prop`, `change`); `attack_check` is the melee attack the rules and tick benchmarks share.
"""

from __future__ import annotations

import json

__all__ = [
    "SIZES",
    "make_entity",
    "make_world",
    "world_json",
    "make_regions",
    "regions_json",
    "lit",
    "dice",
    "prop",
    "change",
    "attack_check",
]

SIZES = (1_000, 10_000, 100_000)

_FIRST_NAMES = (
    "Élodie", "Łukasz", "Søren", "Zoë", "Ñuño", "Ægir", "Çelik", "Dvořák",
    "Šimon", "Jürgen", "Ðorđe", "Márta", "Øyvind", "Ión", "Ğülay", "Renée",
)
_TAGS = (
    "beast", "construct", "elite", "flying", "guard", "hostile", "merchant", "minion",
    "npc", "player", "quest-giver", "ranged", "spellcaster", "swimmer", "undead", "villager",
)
_MASK64 = (1 << 64) - 1

_ENCODE = dict(ensure_ascii=False, separators=(",", ":"))


def entity_id(i: int) -> str:
    return f"ent-{i:06d}"


def _draws(i: int, seed: int):
    """An endless stream of 64-bit numbers for entity i (splitmix64 steps)."""
    x = (i * 0x9E3779B97F4A7C15 + seed) & _MASK64
    while True:
        x = (x + 0x9E3779B97F4A7C15) & _MASK64
        z = x
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
        yield z ^ (z >> 31)


def make_entity(i: int, seed: int = 0) -> dict:
    """The i-th entity; depends only on (i, seed)."""
    d = _draws(i, seed)
    properties = {
        "armor": 8 + next(d) % 15,
        "charisma": 3 + next(d) % 18,
        "dexterity": 3 + next(d) % 18,
        "gold": next(d) % 250_001,
        "hp": 1 + next(d) % 400,
        "xp": next(d) % 3_500_001,
    }
    # Three distinct tags: a start and two non-zero strides that cannot meet again.
    first = next(d) % len(_TAGS)
    step = 1 + next(d) % 7
    tags = [_TAGS[(first + k * step) % len(_TAGS)] for k in range(3)]
    return {
        "name": f"{_FIRST_NAMES[i % len(_FIRST_NAMES)]}-{i}",
        "properties": properties,
        "tags": tags,
    }


def make_world(n: int, seed: int = 0) -> dict:
    return {
        "entities": {entity_id(i): make_entity(i, seed) for i in range(n)},
        "epoch": 0,
    }


def world_json(n: int, seed: int = 0) -> str:
    """Compact UTF-8 JSON text of make_world(n, seed).

    Built entity by entity so the whole world never exists as a dict: the memory benchmark
    wants the text to be the only large object in the process.
    """
    members = ",".join(
        f'"{entity_id(i)}":{json.dumps(make_entity(i, seed), **_ENCODE)}' for i in range(n)
    )
    return '{"entities":{' + members + '},"epoch":0}'


def region_id(r: int) -> str:
    return f"region-{r:04d}"


def make_regions(regions: int = 1_000, per_region: int = 100, seed: int = 0) -> dict:
    """An interest-managed world: `regions` small worlds of `per_region` entities each.

    Entity numbering runs on across regions, so no two regions hold the same entity.
    """
    out = {}
    for r in range(regions):
        first = r * per_region
        out[region_id(r)] = {
            "entities": {
                entity_id(i): make_entity(i, seed) for i in range(first, first + per_region)
            },
            "epoch": 0,
        }
    return out


def regions_json(regions: int = 1_000, per_region: int = 100, seed: int = 0) -> str:
    return json.dumps(make_regions(regions, per_region, seed), **_ENCODE)


# --------------------------------------------------------------------------- rules

def lit(n: int) -> dict:
    return {"type": "literal", "value": n}


def dice(equation: str) -> dict:
    return {"type": "dice", "equation": equation}


def prop(target: str, name: str) -> dict:
    return {"type": "prop_ref", "target": target, "property": name}


def change(op: str, target: str, name: str, value: dict) -> dict:
    return {"type": op, "target": target, "property": name, "value": value}


def attack_check(winded_on_failure: bool = False) -> dict:
    """A melee attack: d20 + dexterity against the target's armor.

    Against these worlds' armor (8..22) and dexterity (3..20) all three degrees occur. With
    `winded_on_failure` a miss also tags the actor, so every degree applies two or three
    mutations.
    """
    failure = [change("add_prop", "actor", "xp", lit(1))]
    if winded_on_failure:
        failure.append({"type": "add_tag", "target": "actor", "tag": "winded"})
    return {
        "type": "check",
        "roll": {"type": "math", "op": "add", "left": dice("1d20"),
                 "right": prop("actor", "dexterity")},
        "dc": prop("target", "armor"),
        "degrees": {
            "critical_success": {
                "condition": {"type": "or", "conditions": [
                    {"type": "nat_roll_eq", "value": 20}, {"type": "delta_gte", "value": 10}]},
                "mutations": [
                    change("sub_prop", "target", "hp", dice("2d8+3")),
                    {"type": "add_tag", "target": "target", "tag": "wounded"},
                    change("add_prop", "actor", "xp", lit(10)),
                ],
            },
            "success": {
                "condition": {"type": "delta_gte", "value": 0},
                "mutations": [
                    change("sub_prop", "target", "hp", dice("1d8+3")),
                    change("add_prop", "actor", "xp", lit(5)),
                ],
            },
            "failure": {
                "condition": {"type": "delta_lte", "value": -1},
                "mutations": failure,
            },
        },
    }


if __name__ == "__main__":
    for n in SIZES:
        text = world_json(n)
        assert json.loads(text) == make_world(n), "world_json disagrees with make_world"
        print(f"world {n:>7,} entities: {len(text.encode()):>12,} bytes of UTF-8")
    print(f"regions 1000 x 100:     {len(regions_json().encode()):>12,} bytes of UTF-8")
