"""Rules-engine benchmarks: checks, trigger lists and the largest rule trees validation admits.

Each figure is printed next to a peer measured in the same run:

- the JSON round trip (`apply_triggered_mutations` with an empty list: parse the world,
  copy nothing, write it back) against the standard library's `json.loads` + sorted
  `json.dumps`, which is what a host pays to load and re-emit a world without the module;
- a check (`evaluate_action`) against that round trip, so the figure is what the rules
  themselves add on top of moving the world in and out;
- the worst admitted rule trees (node, dice and applied-mutation budgets all at their
  limits) against the round trip of the same world, with their peak memory measured in a
  fresh interpreter;
- the validation of a 256-node check against `json.loads` of its text.

    python bench/bench_rules.py            full sizes (100 000 and 65 536 entities)
    python bench/bench_rules.py --quick    small sizes, a smoke run of a few seconds
    python bench/bench_rules.py --strict   exit 1 when a figure misses its target
"""

from __future__ import annotations

import json
import os
import sys

import worlds
from common import (Row, answer_probe, banner, best_of, best_on_text, best_per_call, canonical,
                    conclude, fmt_time, fresh, measure_peak, parse_args, peak_note, peak_row,
                    report, run_probe, speed_row, vorn)
from worlds import change, dice, lit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from support import foreach, repeat  # noqa: E402  (the rule builders the tests use)

ACTOR = worlds.entity_id(7)      # dexterity 5: hits armor 14 on a 9 or better
TARGET = worlds.entity_id(4242)  # armor 14
MARK = "marked"  # the tag every entity of the worst-case world carries
MAX_NODES = 256


# --------------------------------------------------------------------------- rule trees

ATTACK = worlds.attack_check()


def worst_mutations() -> list:
    """1 024 applied mutations and 1 000 dice, the two budgets exactly full.

    Sixteen selections of 31 entities each gain two dice-valued properties (992 mutations,
    992 dice); the actor takes 8 dice; one more selection of 31 entities is tagged.
    """
    return [
        repeat(16, [foreach(MARK, limit=31, body=[
            change("add_prop", "each", "hp", dice("1d6")),
            change("add_prop", "each", "gold", dice("1d6")),
        ])]),
        change("add_prop", "actor", "hp", dice("8d6")),
        foreach(MARK, limit=31, body=[{"type": "add_tag", "target": "each", "tag": "scorched"}]),
    ]


def selection_mutations(body: list, per_node: int) -> list:
    """repeat 16 / repeat 16 / repeat 4 around as many foreach_target nodes as the node budget
    leaves room for; each runs 1 024 times with limit 1."""
    loops = (MAX_NODES - 3) // per_node
    return [repeat(16, [repeat(16, [repeat(4, [foreach(MARK, limit=1, body=body) for _ in range(loops)])])])]


EMPTY_BODY: list = []
# A body the engine cannot skip: a repeat of nothing costs one node and no applied mutation.
IDLE_BODY = [repeat(1, [])]


def validation_check() -> dict:
    """A check of exactly 256 nodes whose evaluation is cheap: the bulk sits in a degree that
    is validated but never graded."""
    compares = [{"type": "compare", "op": "eq", "left": {"source": "literal", "value": i},
                 "right": {"source": "literal", "value": -i}} for i in range(84)]
    return {
        "type": "check",
        "roll": lit(12),
        "dc": lit(10),
        "degrees": {
            "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": []},
            "ungraded": {"condition": {"type": "or", "conditions": compares}, "mutations": []},
        },
    }


def small_check() -> dict:
    return {"type": "check", "roll": lit(12), "dc": lit(10), "degrees": {
        "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": []}}}


# Node counting as the validators charge it, so the benchmark can state its tree sizes.

def _expr_nodes(e) -> int:
    if isinstance(e, dict) and e.get("type") == "math":
        return 1 + _expr_nodes(e.get("left")) + _expr_nodes(e.get("right"))
    return 1


def _cond_nodes(c) -> int:
    if c.get("type") in ("and", "or"):
        return 1 + sum(_cond_nodes(m) for m in c["conditions"])
    return 3 if c.get("type") == "compare" else 1


def _mutation_nodes(items: list) -> int:
    total = 0
    for m in items:
        total += 1
        t = m["type"]
        if t in ("set_prop", "add_prop", "sub_prop"):
            total += _expr_nodes(m["value"])
        elif t == "if":
            total += _cond_nodes(m["condition"])
            total += _mutation_nodes(m["then"]) + _mutation_nodes(m.get("else", []))
        elif t in ("repeat", "foreach_target"):
            total += _mutation_nodes(m["mutations"])
    return total


def check_nodes(check: dict) -> int:
    return (_expr_nodes(check["roll"]) + _expr_nodes(check["dc"])
            + sum(_cond_nodes(d["condition"]) + _mutation_nodes(d["mutations"])
                  for d in check["degrees"].values()))


# --------------------------------------------------------------------------- worlds

def tagged_world_json(n: int) -> str:
    """worlds.world_json(n) with MARK added to every entity (tags stay sorted)."""
    encode = dict(ensure_ascii=False, separators=(",", ":"))
    members = []
    for i in range(n):
        entity = worlds.make_entity(i)
        entity["tags"] = sorted(entity["tags"] + [MARK])
        members.append(f'"{worlds.entity_id(i)}":{json.dumps(entity, **encode)}')
    return '{"entities":{' + ",".join(members) + '},"epoch":0}'


def peer_round_trip(state_json: str) -> str:
    return canonical(json.loads(state_json))


def round_trip(state_json: str) -> str:
    return vorn.apply_triggered_mutations(state_json, "[]", ACTOR)


def outcome(call) -> str:
    """'accepted' or the ValueError the module raised."""
    try:
        call()
        return "accepted"
    except ValueError as err:
        return f"rejected: {err}"


# --------------------------------------------------------------------------- workloads

def bench_check(n: int) -> list[Row]:
    print(f"attack check and JSON round trip, {n:,} entities")
    text = worlds.world_json(n)
    mib = len(text.encode()) / 2**20
    check_json = json.dumps(ATTACK)

    expected = peer_round_trip(fresh(text))
    assert round_trip(fresh(text)) == expected, "round trip differs from sorted json.dumps"

    # Pick the seed whose attack applies the most mutations, and check what it did.
    by_degree = {}
    for seed in range(64):
        out = json.loads(vorn.evaluate_action(fresh(text), check_json, ACTOR, TARGET, seed))
        by_degree.setdefault(out["degree"], (seed, out))
        if {"critical_success", "success", "failure"} <= by_degree.keys():
            break
    assert {"critical_success", "success", "failure"} <= by_degree.keys(), by_degree.keys()
    seed, result = by_degree["critical_success"]
    world = json.loads(expected)
    actor, target = world["entities"][ACTOR], world["entities"][TARGET]
    assert result["dc"] == target["properties"]["armor"]
    assert result["roll"] == result["natural"] + actor["properties"]["dexterity"]
    hit = target["properties"]["hp"] - result["state"]["entities"][TARGET]["properties"]["hp"]
    assert 5 <= hit <= 19, f"2d8+3 damage out of range: {hit}"
    # Everything else must come back exactly as it went in.
    actor["properties"]["xp"] += 10
    target["properties"]["hp"] -= hit
    target["tags"] = sorted(target["tags"] + ["wounded"])
    assert result["state"] == world, "evaluate_action changed more than the attack's mutations"
    print(f"  seed {seed}: critical_success (natural {result['natural']}, roll {result['roll']} "
          f"vs dc {result['dc']}), {hit} damage; the state matches the three mutations")
    del world, result, by_degree

    evaluate = best_of(vorn.evaluate_action,
                       lambda: (fresh(text), fresh(check_json), ACTOR, TARGET, seed))
    ours_rt = best_on_text(round_trip, text)
    peer_rt = best_on_text(peer_round_trip, text)
    return [
        speed_row(f"round trip, {n:,} entities ({mib:.1f} MiB), peer/ours",
                  ours_rt, peer_rt, 6, aim=10),
        report(Row(f"evaluate_action attack / round trip, {n:,} entities",
                    fmt_time(evaluate), fmt_time(ours_rt) + " (round trip)",
                    evaluate / ours_rt, "<= 1.3", evaluate / ours_rt <= 1.3)),
    ]


WORST_CASES = {
    # name: (mutation list, what it exercises)
    "round_trip": (lambda: [], "the same world through an empty list"),
    "applied": (worst_mutations, "1 024 applied mutations, 1 000 dice, 17 selections"),
    "empty_foreach": (lambda: selection_mutations(EMPTY_BODY, 1),
                      "253 empty foreach_target x 1 024 runs"),
    "idle_foreach": (lambda: selection_mutations(IDLE_BODY, 2),
                     "126 foreach_target with an idle body x 1 024 runs"),
}


def worst_probe(name: str, n: int) -> None:
    """Runs in a fresh interpreter: validation outcome, peak RSS growth and best time of one
    worst-case trigger list on a world where every entity carries the selected tag."""
    mutations = json.dumps(WORST_CASES[name][0]())
    text = tagged_world_json(n)
    probe, result = measure_peak(
        lambda t: vorn.apply_triggered_mutations(t, mutations, ACTOR), text)
    probe["best_s"] = min(probe["first_s"], best_of(
        vorn.apply_triggered_mutations, lambda: (fresh(text), fresh(mutations), ACTOR), rounds=4))
    probe["effect"] = _effect(text, result)
    answer_probe(probe)


def _effect(before_json: str, after_json: str) -> str:
    """What a worst-case list did to the world, in a few words (checked, not timed)."""
    before = json.loads(before_json)["entities"]
    after = json.loads(after_json)["entities"]
    changed = [i for i in before if before[i] != after[i]]
    scorched = sum("scorched" in e["tags"] for e in after.values())
    if changed:
        # Each of the 31 selected entities gained 16 x 1d6 hp and gold; the actor (one of
        # them) 8d6 hp more.
        assert len(changed) == 31 and ACTOR in changed, changed
        for i in changed:
            for name in ("hp", "gold"):
                gain = after[i]["properties"][name] - before[i]["properties"][name]
                low, high = (24, 144) if (i == ACTOR and name == "hp") else (16, 96)
                assert low <= gain <= high, f"{i}.{name} gained {gain}"
    return f"{len(changed)} entities changed, {scorched} tagged scorched"


def bench_worst_trees(n: int) -> list[Row]:
    print(f"worst admitted trigger lists, {n:,} entities all tagged {MARK!r}, "
          "one fresh interpreter per list")
    tiny = json.dumps({"entities": {"x": {"properties": {}, "tags": [MARK]}}})

    def validate(mutations) -> str:
        return outcome(lambda: vorn.apply_triggered_mutations(tiny, json.dumps(mutations), "x"))

    # Each list must be admitted, and one step past it must not be.
    worst = worst_mutations()
    one_more_die = worst_mutations()
    one_more_die[1]["value"] = dice("9d6")
    one_more_write = worst_mutations() + [change("set_prop", "actor", "hp", lit(0))]
    empty = selection_mutations(EMPTY_BODY, 1)
    one_more_node = selection_mutations(EMPTY_BODY, 1)
    one_more_node[0]["mutations"][0]["mutations"][0]["mutations"].append(foreach(MARK, limit=1, body=[]))
    for label, mutations in (
        ("applied list (1 024 applied, 1 000 dice)", worst),
        ("  same with 9d6 for 8d6", one_more_die),
        ("  same with one more set_prop", one_more_write),
        (f"empty-foreach list ({_mutation_nodes(empty)} nodes)", empty),
        ("  same with a 254th foreach_target", one_more_node),
        (f"idle-foreach list ({_mutation_nodes(selection_mutations(IDLE_BODY, 2))} nodes)",
         selection_mutations(IDLE_BODY, 2)),
    ):
        print(f"  validation, {label}: {validate(mutations)}")

    probes = {name: run_probe(__file__, name, n) for name in WORST_CASES}
    base = probes["round_trip"]
    rows = []
    for name, probe in probes.items():
        growth = (probe["peak_after_kib"] - probe["peak_before_kib"]) * 1024
        print(f"  {name}: {WORST_CASES[name][1]}: best {fmt_time(probe['best_s'])}, "
              f"peak RSS +{growth / 2**20:.1f} MiB for {probe['utf8_bytes'] / 2**20:.1f} MiB "
              f"of input{peak_note(probe)}; {probe['effect']}")
        if name == "round_trip":
            continue
        rows.append(report(Row(
            f"worst list '{name}', {n:,} entities, time / round trip",
            fmt_time(probe["best_s"]), fmt_time(base["best_s"]) + " (round trip)",
            probe["best_s"] / base["best_s"], "< 1 s", probe["best_s"] < 1)))
        rows.append(peak_row(f"worst list '{name}', peak RSS growth / input", probe))
    return rows


def bench_validation(calls: int) -> list[Row]:
    big, small = validation_check(), small_check()
    assert check_nodes(big) == MAX_NODES and check_nodes(small) == 3
    big_json, small_json = json.dumps(big), json.dumps(small)
    print(f"validation of a {MAX_NODES}-node check ({len(big_json):,} bytes), "
          f"tiny state, {calls:,} calls per round")
    state = json.dumps({"entities": {"a": {"properties": {}, "tags": []}}})
    assert json.loads(vorn.evaluate_action(state, big_json, "a"))["degree"] == "success"
    bigger = validation_check()
    bigger["degrees"]["success"]["condition"] = {"type": "or", "conditions": [
        {"type": "delta_gte", "value": 0}]}
    print(f"  one node more: {outcome(lambda: vorn.evaluate_action(state, json.dumps(bigger), 'a'))}")

    def ours(check_text):
        vorn.evaluate_action(state, check_text, "a")

    big_call = best_per_call(ours, big_json, calls)
    small_call = best_per_call(ours, small_json, calls)
    peer = best_per_call(json.loads, big_json, calls)
    validation = big_call - small_call
    return [
        report(Row(f"evaluate_action, {MAX_NODES}-node check, tiny state, per call; "
                    "peer json.loads of the check",
                    fmt_time(big_call), fmt_time(peer), peer / big_call, "reported", None)),
        report(Row(f"  of which parsing + validating the {MAX_NODES - 3} extra nodes "
                    "(vs a 3-node check)",
                    fmt_time(validation), fmt_time(small_call) + " (3-node call)",
                    validation / small_call, "reported", None)),
    ]


# --------------------------------------------------------------------------- main

def main() -> int:
    args = parse_args(__doc__, WORST_CASES)
    if args.probe is not None:
        worst_probe(args.probe, args.entities)
        return 0

    if args.quick:
        check_n, worst_n, calls = 10_000, 4_096, 500
    else:
        check_n, worst_n, calls = 100_000, 65_536, 5_000

    banner(args.quick)
    rows = []
    rows += bench_check(check_n)
    rows += bench_worst_trees(worst_n)
    rows += bench_validation(calls)
    return conclude(rows, "the ratio named in the workload: peer/ours, ours/round trip, "
                          "or growth/input", args.strict)


if __name__ == "__main__":
    sys.exit(main())
