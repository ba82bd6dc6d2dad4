"""A tour of vorn_engine_native from a game server's point of view.

Run it with the built module on the path:

    PYTHONPATH=<dir of the built module> python examples/demo.py

Everything the module does is deterministic: the same seed gives the same dice, the same
records give the same signatures, on every machine. The demo prints what a server would
log and shows one input that the module refuses.
"""

import json
import os
from typing import Any

import vorn_engine_native as vorn

# A real server loads its signing key from a secret store. This default exists only so
# the demo runs out of the box; never sign a real chain with it.
DEMO_KEY = os.environ.get("VORN_DEMO_KEY", "demo-key-NOT-A-SECRET")
GENESIS = "0" * 64  # prev_sig of the first record of a chain


def heading(title: str) -> None:
    print(f"\n== {title} ==")


def dice() -> None:
    heading("Dice")
    seed = 42
    print(f"one d20 with seed {seed}: {vorn.roll_die(seed, 20)}")
    print(f"3d6 with seed {seed}: {vorn.roll_dice(seed, 3, 6)}")
    print(f"same seed, same result: {vorn.roll_dice(seed, 3, 6) == vorn.roll_dice(seed, 3, 6)}")
    print(f"100d20 with seed 7: {vorn.roll_dice(7, 100, 20)} (expected about 1050)")


def initiative() -> None:
    heading("Initiative")
    # The module orders integer ids; the server keeps the names.
    combatants = {1: ("Aldric", 2), 2: ("Brenna", 3), 3: ("Goblin chief", 1), 4: ("Goblin", 1)}
    entries = []
    for cid, (name, modifier) in combatants.items():
        d20 = vorn.roll_die(1000 + cid, 20)  # one seed per combatant for this round
        total = d20 + modifier
        entries.append((cid, total, modifier, d20))
        print(f"{name:<13} d20={d20:>2} + {modifier} = {total:>2}")
    order = vorn.initiative_order_ids(entries)
    print("turn order:", " -> ".join(combatants[cid][0] for cid in order))


def range_bands() -> None:
    heading("Range bands")
    for feet in (5, 25, 60):
        band = vorn.band_from_distance_ft(feet)
        reachable = vorn.band_within(band, "near")
        print(f"{feet:>3} ft is {band:<8} within a thrown dagger's reach (near): {reachable}")


def event_chain() -> None:
    heading("Signed event chain")
    key = DEMO_KEY.encode()
    events = [
        ("PlayerJoined", {"player": "p-1", "entity": "ent-1", "name": "Aldric"}),
        ("ActionResolved", {"actor": "ent-1", "action": "strike", "target": "ent-9",
                            "roll": 17, "dc": 15, "degree": "success"}),
        ("EpochResolved", {"epoch": 1, "actions_processed": 1}),
    ]
    prev_sig = GENESIS
    for seq, (type_, payload) in enumerate(events):
        sig = vorn.sign_record(key, seq, type_, json.dumps(payload), prev_sig)
        print(f"#{seq} {type_:<15} prev={prev_sig[:12]}...  sig={sig[:12]}...")
        prev_sig = sig  # each record commits to the one before it

    print("a payload with a fraction is refused (signed data holds integers only):")
    try:
        vorn.sign_record(key, 3, "ActionResolved", json.dumps({"damage": 2.5}), prev_sig)
    except ValueError as err:
        print(f"  ValueError: {err}")


def hashes() -> None:
    heading("World and region hashes")
    world: dict[str, Any] = {
        "entities": {
            "ent-1": {"name": "Aldric", "properties": {"hp": 24, "gold": 15}, "tags": ["player"]},
            "ent-9": {"name": "Goblin", "properties": {"hp": 3}, "tags": ["hostile"]},
        },
        "epoch": 1,
    }
    h = vorn.world_state_hash(DEMO_KEY, json.dumps(world))
    print(f"world state hash: {h}")
    # The hash covers the canonical form, so spacing and key order do not matter.
    reordered = json.dumps(dict(reversed(list(world.items()))), indent=2)
    print(f"same world, other layout, same hash: {vorn.world_state_hash(DEMO_KEY, reordered) == h}")

    regions = {
        "north": {"entities": {"ent-1": world["entities"]["ent-1"]}},
        "south": {"entities": {"ent-9": world["entities"]["ent-9"]}},
    }
    print(f"region root:      {vorn.global_region_hash(DEMO_KEY, json.dumps(regions))}")


# A small skirmish for the rules engine: one fighter, four goblins.
SKIRMISH: dict[str, Any] = {
    "entities": {
        "hero": {"name": "Aldric", "properties": {"attack": 5, "hp": 24}, "tags": ["player"]},
        **{f"gob-{i}": {"name": f"Goblin {i}", "properties": {"armor": 13, "hp": 12},
                        "tags": ["goblin", "hostile"]} for i in range(1, 5)},
    },
}

# d20 + attack against the target's armor; a natural 20 is a critical hit.
SWORD_ATTACK = {
    "type": "check",
    "roll": {"type": "math", "op": "add",
             "left": {"type": "dice", "equation": "1d20"},
             "right": {"type": "prop_ref", "target": "actor", "property": "attack"}},
    "dc": {"type": "prop_ref", "target": "target", "property": "armor"},
    "degrees": {
        "critical_success": {
            "condition": {"type": "nat_roll_eq", "value": 20},
            "mutations": [
                {"type": "sub_prop", "target": "target", "property": "hp",
                 "value": {"type": "dice", "equation": "2d8+3"}},
                {"type": "add_tag", "target": "target", "tag": "bleeding"},
            ],
        },
        "success": {
            "condition": {"type": "delta_gte", "value": 0},
            "mutations": [{"type": "sub_prop", "target": "target", "property": "hp",
                           "value": {"type": "dice", "equation": "1d8+3"}}],
        },
        "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": []},
    },
}

# Triggered when a fireball lands: up to three goblins take 3d6 each and catch fire.
FIREBALL = [{
    "type": "foreach_target",
    "select": {"tag": "goblin", "limit": 3},
    "mutations": [
        {"type": "sub_prop", "target": "each", "property": "hp",
         "value": {"type": "dice", "equation": "3d6"}},
        {"type": "add_tag", "target": "each", "tag": "burning"},
    ],
}]


def changes(before: dict[str, Any], after: dict[str, Any]) -> list[str]:
    """One line per entity that changed: property moves and new tags."""
    lines = []
    for eid, new in after["entities"].items():
        old = before["entities"].get(eid, {"properties": {}, "tags": []})
        moved = [f"{k} {old['properties'].get(k, 0)} -> {v}"
                 for k, v in new["properties"].items() if old["properties"].get(k) != v]
        added = [f"+{t}" for t in new["tags"] if t not in old["tags"]]
        if moved or added:
            lines.append(f"  {new.get('name', eid)}: {', '.join(moved + added)}")
    return lines or ["  nothing changed"]


def checks() -> None:
    heading("Rules: an attack check")
    state, check = json.dumps(SKIRMISH), json.dumps(SWORD_ATTACK)
    # The check's first die comes from the same generator as roll_die(seed, 20), so a
    # server (or a test) can find the seed for any opening roll.
    armor = SKIRMISH["entities"]["gob-1"]["properties"]["armor"]
    attack = SKIRMISH["entities"]["hero"]["properties"]["attack"]
    crit = next(s for s in range(1000) if vorn.roll_die(s, 20) == 20)
    hit = next(s for s in range(1000) if armor - attack <= vorn.roll_die(s, 20) < 20)
    miss = next(s for s in range(1000) if vorn.roll_die(s, 20) < armor - attack)
    print(f"roll_die({crit}, 20) = {vorn.roll_die(crit, 20)}: seed {crit} opens with a natural 20")
    for label, seed in (("critical hit", crit), ("hit", hit), ("miss", miss)):
        result = json.loads(vorn.evaluate_action(state, check, "hero", "gob-1", seed))
        print(f"seed {seed:>2} ({label}): natural {result['natural']}, roll {result['roll']} "
              f"vs dc {result['dc']} -> {result['degree']}")
        print("\n".join(changes(SKIRMISH, result["state"])))

    heading("Rules: a triggered fireball")
    after = json.loads(vorn.apply_triggered_mutations(state, json.dumps(FIREBALL), "hero", seed=7))
    print("every goblin is in the blast, but the rule stops at three (ids in sorted order):")
    print("\n".join(changes(SKIRMISH, after)))

    print("a rule that reads the attack roll has nothing to read on the trigger path:")
    peek = [{"type": "if", "condition": {"type": "nat_roll_eq", "value": 20}, "then": []}]
    try:
        vorn.apply_triggered_mutations(state, json.dumps(peek), "hero")
    except ValueError as err:
        print(f"  ValueError: {err}")


if __name__ == "__main__":
    print(f"vorn_engine_native {vorn.version()}")
    dice()
    initiative()
    range_bands()
    event_chain()
    hashes()
    checks()
