"""Mutations on the trigger path: validation, budgets, application, foreach_target and names."""

import json

import pytest

import vorn_engine_native as ven
from support import (MAX_SAFE, NO_TARGET, Pcg32, add_prop, add_tag, error_of, foreach, if_node, lit, prop_ref,
                     remove_tag, repeat, set_prop, sub_prop)


TRUE = {"type": "or", "conditions": [{"type": "has_tag", "target": "actor", "tag": "hero"}]}
FALSE = {"type": "or", "conditions": []}

STATE = {
    "epoch": 3,
    "entities": {
        "a": {"properties": {"hp": 7, "whole": 3.0, "text": "5"}, "tags": ["hero"], "name": "Ada"},
        "t": {"properties": {"hp": 40}, "tags": ["foe"]},
    },
}


def apply(mutations, state=STATE, target=None, seed=0, actor="a"):
    return json.loads(ven.apply_triggered_mutations(json.dumps(state), json.dumps(mutations), actor, target, seed))


def entity(out, id_):
    return out["entities"][id_]


def nest_repeats(levels, body):
    node_list = body
    for _ in range(levels):
        node_list = [repeat(1, node_list)]
    return node_list


# --- validation -----------------------------------------------------------------------

@pytest.mark.parametrize("mutations, message", [
    ({}, "AST: mutations must be an array"),
    (None, "AST: mutations must be an array"),
    ("[]", "AST: mutations must be an array"),
    ([None], "AST: malformed mutation node"),
    ([5], "AST: malformed mutation node"),
    ([{}], "AST: malformed mutation node"),
    ([{"type": ["set_prop"]}], "AST: malformed mutation node"),
    ([{"type": "delete"}], "AST: unknown mutation node type: delete"),
    ([{"type": "Set_prop"}], "AST: unknown mutation node type: Set_prop"),
    # property mutations: target, property, value
    ([{"type": "set_prop", "property": "hp", "value": lit(1)}], "AST: mutation target must be a string"),
    ([{"type": "add_prop", "target": 1, "property": 1, "value": None}], "AST: mutation target must be a string"),
    ([sub_prop("ACTOR", 1, None)], "AST: unknown target ref: ACTOR"),
    ([set_prop("each", "hp", lit(1))], "AST: target ref each is only valid inside a foreach_target body"),
    ([{"type": "set_prop", "target": "actor", "value": lit(1)}], "AST: property must be a string"),
    ([set_prop("actor", 5, None)], "AST: property must be a string"),
    ([set_prop("actor", "__proto__", None)], 'AST: property name "__proto__" is forbidden'),
    ([set_prop("actor", "", None)], "AST: property name must be a non-empty string"),
    ([set_prop("actor", "hp", None)], "AST: malformed expression node"),
    ([{"type": "set_prop", "target": "actor", "property": "hp"}], "AST: malformed expression node"),
    ([add_prop("self", "hp", lit(0.5))], "AST: literal must be a JS-safe integer: 0.5"),
    ([set_prop("actor", "hp", prop_ref("each", "hp"))],
     "AST: target ref each is only valid inside a foreach_target body"),
    # tag mutations: target, tag
    ([{"type": "add_tag", "tag": "x"}], "AST: mutation target must be a string"),
    ([remove_tag("them", None)], "AST: unknown target ref: them"),
    ([remove_tag("each", "x")], "AST: target ref each is only valid inside a foreach_target body"),
    ([{"type": "add_tag", "target": "actor"}], "AST: tag must be a string"),
    ([add_tag("actor", 7)], "AST: tag must be a string"),
    ([add_tag("actor", "__proto__")], 'AST: tag name "__proto__" is forbidden'),
    ([remove_tag("actor", "")], "AST: tag name must be a non-empty string"),
    # if: condition, then, else
    ([{"type": "if", "then": []}], "AST: malformed degree condition"),
    ([if_node({"type": "and", "conditions": []}, None)], "AST: and requires a non-empty conditions array"),
    ([{"type": "if", "condition": TRUE}], "AST: if.then must be a mutation array"),
    ([if_node(TRUE, {})], "AST: if.then must be a mutation array"),
    ([if_node(TRUE, [], {})], "AST: if.else must be a mutation array"),
    ([{"type": "if", "condition": TRUE, "then": [], "else": None}], "AST: if.else must be a mutation array"),
    ([if_node(TRUE, [{"type": "x"}], 5)], "AST: unknown mutation node type: x"),
    ([if_node(TRUE, [], [{"type": "y"}])], "AST: unknown mutation node type: y"),
    ([if_node(TRUE, [add_tag("each", "x")])], "AST: target ref each is only valid inside a foreach_target body"),
    # repeat: count, multiplicity, body
    ([repeat(0, [])], "AST: repeat count must be an integer in 1..16"),
    ([repeat(17, [])], "AST: repeat count must be an integer in 1..16"),
    ([repeat(-1, [])], "AST: repeat count must be an integer in 1..16"),
    ([repeat("3", [])], "AST: repeat count must be an integer in 1..16"),
    ([repeat(1.5, [])], "AST: repeat count must be an integer in 1..16"),
    ([repeat(None, [])], "AST: repeat count must be an integer in 1..16"),
    ([repeat(MAX_SAFE + 1, [])], "AST: repeat count must be an integer in 1..16"),
    ([{"type": "repeat", "mutations": []}], "AST: repeat count must be an integer in 1..16"),
    ([repeat(0, None)], "AST: repeat count must be an integer in 1..16"),
    ([{"type": "repeat", "count": 2}], "AST: repeat.mutations must be an array"),
    ([repeat(2, {})], "AST: repeat.mutations must be an array"),
    ([repeat(2, [add_tag("each", "x")])], "AST: target ref each is only valid inside a foreach_target body"),
    # foreach_target: select, select.tag, its name, limit, multiplicity, body
    ([{"type": "foreach_target", "mutations": []}], "AST: foreach_target.select must be an object"),
    ([{"type": "foreach_target", "select": ["t"], "mutations": []}], "AST: foreach_target.select must be an object"),
    ([{"type": "foreach_target", "select": "t", "mutations": []}], "AST: foreach_target.select must be an object"),
    ([{"type": "foreach_target", "select": {}, "mutations": []}], "AST: tag name must be a non-empty string"),
    ([foreach(5, [])], "AST: tag name must be a non-empty string"),
    ([foreach("", [])], "AST: tag name must be a non-empty string"),
    ([foreach("__proto__", [])], 'AST: tag name "__proto__" is forbidden'),
    ([foreach("o\u0308", [])], "AST: tag name is not NFC (normalize first)"),
    ([foreach("x", [], limit=0)], "AST: foreach_target select.limit must be an integer in 1..32"),
    ([foreach("x", [], limit=33)], "AST: foreach_target select.limit must be an integer in 1..32"),
    ([foreach("x", [], limit=-1)], "AST: foreach_target select.limit must be an integer in 1..32"),
    ([foreach("x", [], limit="5")], "AST: foreach_target select.limit must be an integer in 1..32"),
    ([foreach("x", [], limit=2.5)], "AST: foreach_target select.limit must be an integer in 1..32"),
    ([{"type": "foreach_target", "select": {"tag": "x", "limit": None}, "mutations": []}],
     "AST: foreach_target select.limit must be an integer in 1..32"),
    ([foreach("x", None, limit=0)], "AST: foreach_target select.limit must be an integer in 1..32"),
    ([{"type": "foreach_target", "select": {"tag": "x"}}], "AST: foreach_target.mutations must be an array"),
    ([foreach("x", {"type": "add_tag"})], "AST: foreach_target.mutations must be an array"),
    # the first bad node decides, even when a later one is worse
    ([add_tag("actor", "ok"), {"type": "nope"}, 5], "AST: unknown mutation node type: nope"),
])
def test_mutation_validation_messages(mutations, message):
    assert error_of(apply, mutations) == message


def test_validation_comes_before_any_mutation():
    # the first node would fail when applied (no target); the second is malformed
    assert error_of(apply, [add_tag("target", "x"), {"type": "bad"}]) == "AST: unknown mutation node type: bad"


@pytest.mark.parametrize("body", [
    [set_prop("each", "hp", prop_ref("each", "hp"))],
    [add_tag("each", "x"), remove_tag("each", "x")],
    [if_node({"type": "has_tag", "target": "each", "tag": "foe"}, [add_tag("each", "y")])],
    [if_node({"type": "compare", "op": "eq", "left": {"source": "prop", "target": "each", "property": "hp"},
              "right": {"source": "literal", "value": 40}}, [add_tag("each", "forty")])],
    [repeat(2, [add_prop("each", "n", lit(1))])],
    [foreach("hero", [add_prop("each", "n", lit(1))], limit=1)],
])
def test_each_is_accepted_anywhere_inside_a_foreach_body(body):
    apply([foreach("foe", body)])


# --- depth ----------------------------------------------------------------------------

def test_sixteen_nested_repeats_validate():
    out = apply(nest_repeats(16, [add_prop("actor", "hp", lit(1))]))
    assert entity(out, "a")["properties"]["hp"] == 8


@pytest.mark.parametrize("body", [[add_prop("actor", "hp", lit(1))], []])
def test_a_seventeenth_level_fails(body):
    assert error_of(apply, nest_repeats(17, body)) == "AST: mutation structure exceeds max depth 16"


def test_if_and_foreach_bodies_count_as_levels():
    inner = [add_tag("actor", "x")]
    mixed = inner
    for level in range(16):
        kind = level % 3
        if kind == 0:
            mixed = [if_node(TRUE, [], mixed)]
        elif kind == 1:
            mixed = [foreach("hero", mixed, limit=1)]
        else:
            mixed = [repeat(1, mixed)]
    apply(mixed)
    assert error_of(apply, [repeat(1, mixed)]) == "AST: mutation structure exceeds max depth 16"
    assert error_of(apply, [if_node(TRUE, mixed)]) == "AST: mutation structure exceeds max depth 16"


def test_condition_and_expression_depth_start_again_inside_mutations():
    deep_cond = TRUE
    for _ in range(15):
        deep_cond = {"type": "or", "conditions": [deep_cond]}
    deep_expr = lit(1)
    for _ in range(16):
        deep_expr = {"type": "math", "op": "add", "left": deep_expr, "right": lit(0)}
    out = apply(nest_repeats(15, [if_node(deep_cond, [set_prop("actor", "hp", deep_expr)])]))
    assert entity(out, "a")["properties"]["hp"] == 1


def test_mutation_depth_comes_before_node_budget():
    # the empty list at depth 17 fails before any of its (absent) nodes is counted
    assert error_of(apply, nest_repeats(17, [])) == "AST: mutation structure exceeds max depth 16"


# --- node, dice and applied-mutation budgets ---------------------------------------------

def test_node_budget_counts_mutations_and_their_expressions():
    assert apply([set_prop("actor", "p", lit(1))] * 128)
    assert error_of(apply, [set_prop("actor", "p", lit(1))] * 129) == "AST: node budget exceeded (max 256)"
    assert apply([add_tag("actor", "x")] * 256)
    assert error_of(apply, [add_tag("actor", "x")] * 257) == "AST: node budget exceeded (max 256)"
    # structural nodes and conditions count too
    assert apply([repeat(1, [add_tag("actor", "x")] * 255)])
    assert error_of(apply, [repeat(1, [add_tag("actor", "x")] * 256)]) == "AST: node budget exceeded (max 256)"
    assert apply([if_node(TRUE, [add_tag("actor", "x")] * 253)])
    assert error_of(apply, [if_node(TRUE, [add_tag("actor", "x")] * 254)]) == "AST: node budget exceeded (max 256)"


def test_node_budget_is_counted_before_the_node_is_read():
    assert error_of(apply, [add_tag("actor", "x")] * 256 + [{"type": "bad"}]) == "AST: node budget exceeded (max 256)"


def test_dice_budget_follows_multiplicity():
    d100 = {"type": "dice", "equation": "100d6"}
    assert apply([repeat(10, [set_prop("actor", "r", d100)])])
    assert error_of(apply, [repeat(11, [set_prop("actor", "r", d100)])]) == "AST: total dice count exceeds budget 1000"
    assert apply([foreach("hero", [set_prop("each", "r", d100)], limit=10)])
    assert error_of(apply, [foreach("hero", [set_prop("each", "r", d100)], limit=11)]) == \
        "AST: total dice count exceeds budget 1000"
    # an if keeps the multiplicity and both branches are charged
    assert error_of(apply, [repeat(5, [if_node(FALSE, [set_prop("actor", "r", d100)], [set_prop("actor", "s", d100)]),
                                set_prop("actor", "t", {"type": "dice", "equation": "1d6"})])]) == \
        "AST: total dice count exceeds budget 1000"


def test_dice_are_charged_before_the_applied_mutation():
    body = [set_prop("actor", "p", {"type": "dice", "equation": "0d6"})] * 31
    body.append(set_prop("actor", "q", {"type": "dice", "equation": "31d6"}))
    assert apply([foreach("hero", body)])
    over_both = set_prop("actor", "r", {"type": "dice", "equation": "1d6"})
    assert error_of(apply, [foreach("hero", body + [over_both])]) == "AST: total dice count exceeds budget 1000"


@pytest.mark.parametrize("mutations, message", [
    ([foreach("hero", [set_prop("each", "p", lit(1))] * 33)], "AST: applied-mutation budget exceeded (max 1024)"),
    ([foreach("hero", [add_tag("each", "x")] * 32), add_tag("actor", "y")],
     "AST: applied-mutation budget exceeded (max 1024)"),
    ([foreach("hero", [if_node(TRUE, [add_tag("each", "x")] * 16, [add_tag("each", "y")] * 17)])],
     "AST: applied-mutation budget exceeded (max 1024)"),
    ([repeat(16, [foreach("hero", [repeat(3, [])], limit=32)])],
     "AST: applied-mutation budget exceeded (max 1024): repeat multiplicity 1536"),
    ([repeat(16, [repeat(16, [foreach("hero", [], limit=5)])])],
     "AST: applied-mutation budget exceeded (max 1024): foreach_target multiplicity 1280"),
])
def test_applied_mutation_budget(mutations, message):
    assert error_of(apply, mutations) == message


# Every loop finds 32 entities to visit, so each list applies all the budget lets it.
CROWD = {"entities": {f"e{i:02}": {"properties": {}, "tags": ["foe", "hero"]} for i in range(32)}}


@pytest.mark.parametrize("mutations, applied", [
    ([foreach("hero", [set_prop("each", "p", lit(1))] * 32)], 1024),
    # an "if" is charged for both branches, but only one of them runs
    ([foreach("hero", [if_node(TRUE, [add_tag("each", "x")] * 16, [add_tag("each", "y")] * 16)])], 512),
    ([repeat(16, [foreach("hero", [add_tag("each", "x")])])], 512),
    ([repeat(16, [repeat(2, [foreach("hero", [add_tag("each", "x")])])])], 1024),
    ([repeat(16, [repeat(16, [repeat(4, [add_tag("actor", "x")])])])], 1024),
    ([foreach("hero", [foreach("foe", [add_tag("each", "x")])])], 1024),
])
def test_applied_mutation_budget_up_to_the_cap(mutations, applied):
    world = ven.World(json.dumps(CROWD))
    assert len(json.loads(world.apply_triggered_mutations(json.dumps(mutations), "e00"))) == applied


@pytest.mark.parametrize("mutations, message", [
    ([repeat(16, [repeat(2, [foreach("hero", [add_tag("each", "x")] * 2)])])],
     "AST: applied-mutation budget exceeded (max 1024)"),
    ([repeat(16, [repeat(16, [repeat(5, [])])])],
     "AST: applied-mutation budget exceeded (max 1024): repeat multiplicity 1280"),
    ([foreach("hero", [foreach("foe", [repeat(2, [])])])],
     "AST: applied-mutation budget exceeded (max 1024): repeat multiplicity 2048"),
    ([foreach("hero", [foreach("foe", [add_tag("each", "x")])]), add_tag("actor", "x")],
     "AST: applied-mutation budget exceeded (max 1024)"),
    # the multiplicity is refused before the body is looked at
    ([repeat(16, [repeat(16, [repeat(5, None)])])],
     "AST: applied-mutation budget exceeded (max 1024): repeat multiplicity 1280"),
    ([repeat(16, [foreach("hero", None, limit=32), repeat(1, [])])],
     "AST: foreach_target.mutations must be an array"),
])
def test_applied_mutation_budget_beyond_the_cap(mutations, message):
    assert error_of(apply, mutations) == message


# --- property mutations -------------------------------------------------------------------

@pytest.mark.parametrize("node, expected", [
    (set_prop("actor", "hp", lit(3)), 3),
    (set_prop("actor", "hp", lit(-MAX_SAFE)), -MAX_SAFE),
    (add_prop("actor", "hp", lit(5)), 12),
    (sub_prop("actor", "hp", lit(10)), -3),
    (add_prop("actor", "hp", lit(MAX_SAFE - 7)), MAX_SAFE),
    (sub_prop("actor", "hp", lit(MAX_SAFE)), 7 - MAX_SAFE),
    (add_prop("self", "hp", prop_ref("target", "hp")), 47),
    (set_prop("actor", "hp", prop_ref("actor", "whole")), 3),
])
def test_property_mutations(node, expected):
    out = apply([node], target="t")
    assert entity(out, "a")["properties"]["hp"] == expected
    # everything else is carried through untouched
    assert out["epoch"] == 3 and entity(out, "a")["name"] == "Ada" and entity(out, "t") == STATE["entities"]["t"]


def test_property_written_as_an_integer_and_others_kept_verbatim():
    out = ven.apply_triggered_mutations(json.dumps(STATE), json.dumps([add_prop("actor", "whole", lit(1)),
                                                                       add_prop("actor", "hp", lit(0))]), "a")
    assert '"properties":{"hp":7,"text":"5","whole":4}' in out
    out = ven.apply_triggered_mutations(json.dumps(STATE), json.dumps([add_prop("actor", "new", lit(0))]), "a")
    assert '"properties":{"hp":7,"new":0,"text":"5","whole":3.0}' in out


@pytest.mark.parametrize("node, message", [
    (add_prop("actor", "hp", lit(MAX_SAFE - 6)), "AST: mutated property must be a JS-safe integer: 9007199254740992"),
    (sub_prop("actor", "hp", lit(-MAX_SAFE)), "AST: mutated property must be a JS-safe integer: 9007199254740998"),
    (sub_prop("actor", "fresh", lit(MAX_SAFE)), None),
    (add_prop("actor", "low", lit(-MAX_SAFE)), None),
])
def test_property_mutation_range(node, message):
    if message is None:
        out = apply([node])
        assert -MAX_SAFE in entity(out, "a")["properties"].values()
    else:
        assert error_of(apply, [node]) == message


def test_sub_prop_below_the_range():
    state = {"entities": {"a": {"properties": {"hp": -MAX_SAFE}, "tags": []}}}
    assert error_of(apply, [sub_prop("actor", "hp", lit(1))], state=state) == \
        "AST: mutated property must be a JS-safe integer: -9007199254740992"
    assert error_of(apply, [add_prop("actor", "hp", lit(-MAX_SAFE))], state=state) == \
        "AST: mutated property must be a JS-safe integer: -18014398509481982"


@pytest.mark.parametrize("node", [
    set_prop("actor", "text", lit(1)),
    add_prop("actor", "text", lit(1)),
    sub_prop("actor", "text", lit(1)),
])
def test_every_property_mutation_reads_the_old_value(node):
    assert error_of(apply, [node]) == 'AST: property must be a JS-safe integer: "5"'


@pytest.mark.parametrize("node", [
    add_prop("actor", "hp", lit(1)),
    add_tag("actor", "x"),
    remove_tag("actor", "x"),
])
@pytest.mark.parametrize("state, message", [
    ({}, "AST: state.entities must be an object"),
    ({"entities": []}, "AST: state.entities must be an object"),
    ({"entities": None}, "AST: state.entities must be an object"),
    ([], "AST: state.entities must be an object"),
    ({"entities": {"a": "Ada"}}, "AST: entity must be an object"),
    ({"entities": {"a": ["x"]}}, "AST: entity must be an object"),
])
def test_writing_needs_an_entities_object_and_an_entity_object(node, state, message):
    assert error_of(apply, [node], state=state) == message


@pytest.mark.parametrize("properties", [None, [], 5, "x"])
def test_property_write_needs_a_properties_object(properties):
    state = {"entities": {"a": {"tags": []}}}
    if properties is not None:
        state["entities"]["a"]["properties"] = properties
    assert error_of(apply, [set_prop("actor", "hp", lit(1))], state=state) == "AST: entity.properties must be an object"
    # tags can still be written
    assert entity(apply([add_tag("actor", "x")], state=state), "a")["tags"] == ["x"]


def test_target_is_resolved_before_the_value_is_evaluated():
    overflow = {"type": "math", "op": "mul", "left": lit(MAX_SAFE), "right": lit(2)}
    assert error_of(apply, [set_prop("target", "hp", overflow)]) == NO_TARGET
    assert error_of(apply, [set_prop("actor", "hp", overflow)]) == \
        "AST: math result must be a JS-safe integer: 18014398509481982"


def test_value_is_evaluated_before_the_old_value_is_read():
    state = {"entities": {"a": {"properties": {"hp": "x", "mp": "y"}, "tags": []}}}
    assert error_of(apply, [set_prop("actor", "hp", prop_ref("actor", "mp"))], state=state) == \
        'AST: property must be a JS-safe integer: "y"'


def test_old_value_is_read_before_the_entity_is_checked():
    state = {"entities": {"a": {"properties": {"hp": "x"}}}}
    assert error_of(apply, [add_prop("actor", "hp", lit(1))], state=state) == 'AST: property must be a JS-safe integer: "x"'


@pytest.mark.parametrize("node, created", [
    (set_prop("target", "hp", lit(5)), {"properties": {"hp": 5}, "tags": []}),
    (add_prop("target", "hp", lit(5)), {"properties": {"hp": 5}, "tags": []}),
    (sub_prop("target", "hp", lit(5)), {"properties": {"hp": -5}, "tags": []}),
    (add_tag("target", "x"), {"properties": {}, "tags": ["x"]}),
    (remove_tag("target", "x"), {"properties": {}, "tags": []}),
])
def test_writing_creates_missing_entities(node, created):
    out = apply([node], target="new")
    assert entity(out, "new") == created
    assert entity(out, "a") == STATE["entities"]["a"]


def test_created_entity_text():
    out = ven.apply_triggered_mutations('{"entities":{}}', json.dumps([remove_tag("actor", "x")]), "")
    assert out == '{"entities":{"":{"properties":{},"tags":[]}}}'


def test_repeat_applies_its_body_count_times_in_order():
    body = [add_prop("actor", "n", lit(1)), set_prop("actor", "last", prop_ref("actor", "n"))]
    out = apply([repeat(3, body)])
    assert entity(out, "a")["properties"]["n"] == 3 and entity(out, "a")["properties"]["last"] == 3


def test_each_repetition_rolls_new_dice():
    out = apply([repeat(4, [add_prop("actor", "sum", {"type": "dice", "equation": "2d6"})])], seed=99)
    g = Pcg32.seeded(99)
    assert entity(out, "a")["properties"]["sum"] == sum(g.roll_die(6) for _ in range(8))


def test_dice_are_drawn_in_mutation_order():
    d = lambda eq: {"type": "dice", "equation": eq}
    out = apply([set_prop("actor", "x", d("1d6")), set_prop("target", "y", d("1d100")),
                 set_prop("actor", "z", d("1d4"))], target="t", seed=5)
    g = Pcg32.seeded(5)
    assert (entity(out, "a")["properties"]["x"], entity(out, "t")["properties"]["y"],
            entity(out, "a")["properties"]["z"]) == (g.roll_die(6), g.roll_die(100), g.roll_die(4))


@pytest.mark.parametrize("condition, then, otherwise, expected", [
    (TRUE, [add_prop("actor", "hp", lit(1))], [add_prop("actor", "hp", lit(-1))], 8),
    (FALSE, [add_prop("actor", "hp", lit(1))], [add_prop("actor", "hp", lit(-1))], 6),
    (FALSE, [add_prop("actor", "hp", lit(1))], None, 7),
    (TRUE, [], [add_prop("actor", "hp", lit(-1))], 7),
])
def test_if(condition, then, otherwise, expected):
    assert entity(apply([if_node(condition, then, otherwise)]), "a")["properties"]["hp"] == expected


def test_an_if_without_else_does_nothing_and_creates_nothing():
    out = apply([if_node(FALSE, [add_tag("target", "x")])], target="ghost")
    assert out == STATE


def test_the_first_failing_mutation_ends_the_list():
    overflow = add_prop("actor", "hp", lit(MAX_SAFE))
    assert error_of(apply, [add_prop("actor", "hp", lit(1)), add_tag("target", "x"), overflow]) == NO_TARGET
    assert error_of(apply, [add_prop("actor", "hp", lit(1)), overflow, add_tag("target", "x")]) == \
        "AST: mutated property must be a JS-safe integer: 9007199254740999"


# --- tags -----------------------------------------------------------------------------

@pytest.mark.parametrize("tags, node, expected", [
    (["c", 7, "a", "c"], add_tag("actor", "b"), ["a", "b", "c"]),
    (["c", 7, "a", "c"], remove_tag("actor", "a"), ["c", "c"]),
    (["b", "a"], add_tag("actor", "a"), ["a", "b"]),
    (["b", "a"], remove_tag("actor", "z"), ["b", "a"]),
    (["b", None, "a", {"x": 1}], remove_tag("actor", "z"), ["b", "a"]),
    (["b", "A", "a", "b"], add_tag("actor", "a"), ["A", "a", "b"]),
    ([], add_tag("actor", "a"), ["a"]),
    ([], remove_tag("actor", "a"), []),
    (["a", "a"], remove_tag("actor", "a"), []),
    (["\uff5e"], add_tag("actor", "\U0001F600"), ["\U0001F600", "\uff5e"]),
    (["\U0001F600", "\uff5e", "\ue000", "z"], remove_tag("actor", "z"), ["\U0001F600", "\uff5e", "\ue000"]),
    (["\ue000", "z", "\U00010000"], add_tag("actor", "\u00e9"), ["z", "\u00e9", "\U00010000", "\ue000"]),
    (["ab", "a", "abc", ""], add_tag("actor", "b"), ["", "a", "ab", "abc", "b"]),
    ("hero", add_tag("actor", "x"), ["x"]),
    ({"0": "a"}, remove_tag("actor", "x"), []),
    (None, add_tag("actor", "x"), ["x"]),
])
def test_tag_mutations(tags, node, expected):
    ent = {"properties": {}}
    if tags is not None:
        ent["tags"] = tags
    out = apply([node], state={"entities": {"a": ent}})
    assert entity(out, "a")["tags"] == expected


def test_tag_mutations_keep_the_rest_of_the_entity():
    out = apply([add_tag("actor", "x"), remove_tag("actor", "hero")])
    assert entity(out, "a") == {"properties": STATE["entities"]["a"]["properties"], "tags": ["x"], "name": "Ada"}


# --- foreach_target -----------------------------------------------------------------------

def visit_order(ids_and_tags, node_tag="t", limit=None, actor="zz"):
    """Each visited entity gets its visit number in property `order`."""
    state = {"entities": {id_: {"properties": {}, "tags": tags} for id_, tags in ids_and_tags}}
    body = [add_prop("actor", "n", lit(1)), set_prop("each", "order", prop_ref("actor", "n"))]
    out = apply([foreach(node_tag, body, limit)], state=state, actor=actor)
    visited = {id_: e["properties"]["order"] for id_, e in out["entities"].items()
               if "order" in e.get("properties", {})}
    return [id_ for id_, _ in sorted(visited.items(), key=lambda kv: kv[1])]


def test_foreach_visits_in_utf16_order_of_ids():
    ids = ["10", "9", "a", "\uff5e", "\U0001F600", "B", "", "a\u0000"]
    assert visit_order([(i, ["t"]) for i in ids]) == ["", "10", "9", "B", "a", "a\u0000", "\U0001F600", "\uff5e"]


@pytest.mark.parametrize("limit, expected", [
    (None, ["10", "9", "a"]),
    (1, ["10"]),
    (2, ["10", "9"]),
    (3, ["10", "9", "a"]),
    (32, ["10", "9", "a"]),
])
def test_foreach_limit(limit, expected):
    assert visit_order([("9", ["t"]), ("a", ["t"]), ("10", ["t"])], limit=limit) == expected


def test_foreach_keeps_at_most_32_by_default():
    ids = [f"e{i:02d}" for i in range(40)]
    assert visit_order([(i, ["t"]) for i in reversed(ids)]) == ids[:32]


def test_foreach_selects_only_entities_carrying_the_tag_string():
    entries = [("a", ["t"]), ("b", ["T"]), ("c", "t"), ("d", [["t"]]), ("e", ["x", "t", "t"]), ("f", [])]
    assert visit_order(entries) == ["a", "e"]
    state = {"entities": {"a": {"tags": ["t"]}, "s": "t", "n": None, "x": {"properties": {}, "tags": ["t"]}}}
    out = apply([foreach("t", [add_tag("each", "seen")])], state=state)
    assert out["entities"]["s"] == "t" and out["entities"]["n"] is None
    assert out["entities"]["x"]["tags"] == ["seen", "t"]


def test_foreach_with_no_match_does_nothing():
    assert apply([foreach("nobody", [add_tag("actor", "x")])]) == STATE


def test_foreach_selection_is_made_once_before_the_body_runs():
    state = {"entities": {"a": {"properties": {}, "tags": ["t"]}, "b": {"properties": {}, "tags": []},
                          "c": {"properties": {}, "tags": ["t"]}}}
    body = [add_tag("target", "t"), remove_tag("actor", "t"), add_prop("each", "visits", lit(1))]
    out = apply([foreach("t", body)], state=state, target="b", actor="c")
    assert out["entities"]["b"] == {"properties": {}, "tags": ["t"]}
    assert out["entities"]["a"]["properties"]["visits"] == 1
    assert out["entities"]["c"]["properties"]["visits"] == 1
    assert out["entities"]["c"]["tags"] == []
    # a second loop sees the changes of the first
    out = apply([foreach("t", body), foreach("t", [add_prop("each", "second", lit(1))])],
                state=state, target="b", actor="c")
    assert [i for i, e in sorted(out["entities"].items()) if "second" in e["properties"]] == ["a", "b"]


def test_foreach_selection_ignores_entities_created_by_its_body():
    state = {"entities": {"a": {"properties": {}, "tags": ["t"]}}}
    out = apply([foreach("t", [add_tag("target", "t"), add_prop("each", "visits", lit(1))])],
                state=state, target="new")
    assert out["entities"]["new"] == {"properties": {}, "tags": ["t"]}
    assert out["entities"]["a"]["properties"] == {"visits": 1}


def test_nested_foreach_restores_each_binding():
    state = {"entities": {
        "o1": {"properties": {}, "tags": ["outer"]},
        "o2": {"properties": {}, "tags": ["outer"]},
        "i1": {"properties": {}, "tags": ["inner"]},
        "i2": {"properties": {}, "tags": ["inner"]},
    }}
    inner = foreach("inner", [add_prop("each", "inner_hits", lit(1)),
                              add_prop("actor", "log", {"type": "math", "op": "mul", "left": lit(10),
                                                        "right": lit(1)})], limit=2)
    body = [add_prop("each", "before", lit(1)), inner, add_prop("each", "after", lit(1)),
            foreach("outer", [add_prop("each", "innermost", lit(1))], limit=1),
            add_prop("each", "last", lit(1))]
    out = apply([foreach("outer", body, limit=2)], state=state, actor="zz")["entities"]
    for o in ("o1", "o2"):
        assert out[o]["properties"]["before"] == 1
        assert out[o]["properties"]["after"] == 1
        assert out[o]["properties"]["last"] == 1
    assert out["o1"]["properties"]["innermost"] == 2 and "innermost" not in out["o2"]["properties"]
    for i in ("i1", "i2"):
        assert out[i]["properties"] == {"inner_hits": 2}
    assert out["zz"]["properties"]["log"] == 40


def test_each_refers_to_the_visited_entity_in_expressions_and_conditions():
    state = {"entities": {"x": {"properties": {"hp": 3}, "tags": ["t", "weak"]},
                          "y": {"properties": {"hp": 9}, "tags": ["t"]}}}
    body = [if_node({"type": "has_tag", "target": "each", "tag": "weak"},
                    [set_prop("each", "hp", lit(0))],
                    [set_prop("each", "hp", {"type": "math", "op": "mul", "left": prop_ref("each", "hp"),
                                             "right": lit(2)})])]
    out = apply([foreach("t", body)], state=state)["entities"]
    assert out["x"]["properties"]["hp"] == 0 and out["y"]["properties"]["hp"] == 18


def test_foreach_needs_an_entities_object():
    for state in ({}, {"entities": []}, {"entities": "x"}):
        assert error_of(apply, [foreach("t", [add_tag("actor", "x")])], state=state) == \
            "AST: state.entities must be an object"
        assert error_of(apply, [foreach("t", [])], state=state) == "AST: state.entities must be an object"


def big_world(n):
    return '{"entities":{' + ",".join(f'"e{i}":{{}}' for i in range(n - 1)) + ',"hit":{"tags":["t"]}}}'


@pytest.fixture(scope="module")
def world_65536():
    return big_world(65536)


@pytest.fixture(scope="module")
def world_65537():
    return big_world(65537)


TOO_MANY = "AST: world entity count 65537 exceeds MAX_WORLD_ENTITIES (65536) at foreach_target select"


def test_foreach_accepts_65536_entities(world_65536):
    out = json.loads(ven.apply_triggered_mutations(world_65536, json.dumps([foreach("t", [add_tag("each", "x")])]),
                                                   "a"))
    assert out["entities"]["hit"]["tags"] == ["t", "x"]
    assert len(out["entities"]) == 65536


@pytest.mark.parametrize("mutations", [
    [foreach("t", [add_tag("each", "x")])],
    [foreach("t", [])],
    [foreach("nothing-tagged", [add_tag("each", "x")], limit=1)],
    [add_tag("actor", "x"), foreach("t", [])],
])
def test_foreach_refuses_65537_entities(world_65537, mutations):
    with pytest.raises(ValueError) as info:
        ven.apply_triggered_mutations(world_65537, json.dumps(mutations), "e0")
    assert str(info.value) == TOO_MANY


def test_entity_count_is_taken_at_selection_time(world_65536):
    grow = add_tag("actor", "x")  # "new" does not exist yet
    assert json.loads(ven.apply_triggered_mutations(world_65536, json.dumps([grow]), "new"))["entities"]["new"]
    with pytest.raises(ValueError) as info:
        ven.apply_triggered_mutations(world_65536, json.dumps([grow, foreach("t", [])]), "new")
    assert str(info.value) == TOO_MANY
    # the same list works while the actor already exists
    ven.apply_triggered_mutations(world_65536, json.dumps([grow, foreach("t", [])]), "e0")


def test_a_large_world_without_foreach_is_fine(world_65537):
    out = ven.apply_triggered_mutations(world_65537, json.dumps([add_tag("actor", "x")]), "e0")
    assert '"e0":{"tags":["x"]}' in out


# --- names ---------------------------------------------------------------------------------

ACCEPTED_NAMES = [
    "hp",
    "a" * 256,
    "\u00e9" * 256,                 # 512 bytes, 256 units
    "\uff5e" * 256,                 # 768 bytes, 256 units
    "\U0001F600" * 128,             # 512 bytes, 256 units
    "a" * 254 + "\U0001F600",
    "\u00e9",
    "\u00c5",
    "\uac00",                        # a precomposed Hangul syllable
    "\u0301",                        # a lone combining mark has nothing to compose with
    "\u1ea1\u0301",                 # precomposed base, then a mark that does not compose with it
    "proto",
    "__proto",
    "__PROTO__",
    " ",
    "constructor",
]

REJECTED_NAMES = [
    ("__proto__", 'name "__proto__" is forbidden'),
    ("", "name must be a non-empty string"),
    ("a" * 257, "name exceeds max length 256"),
    ("\u00e9" * 257, "name exceeds max length 256"),
    ("\U0001F600" * 129, "name exceeds max length 256"),
    ("a" * 255 + "\U0001F600", "name exceeds max length 256"),
    # length is checked before normal form
    ("e\u0301" * 129, "name exceeds max length 256"),
    ("e\u0301", "name is not NFC (normalize first)"),
    ("A\u030a", "name is not NFC (normalize first)"),
    ("\u212b", "name is not NFC (normalize first)"),              # Angstrom sign
    ("\u1100\u1161", "name is not NFC (normalize first)"),        # conjoining jamo
    ("a\u0301\u0323", "name is not NFC (normalize first)"),       # marks out of canonical order
    ("\u0958", "name is not NFC (normalize first)"),              # composition exclusion
    ("\u0340", "name is not NFC (normalize first)"),              # singleton
    ("\u037e", "name is not NFC (normalize first)"),              # singleton to ";"
    ("x" * 255 + "\u2126", "name is not NFC (normalize first)"),  # Ohm sign, 256 units
]


def property_sites(name):
    return [
        [set_prop("actor", name, lit(1))],
        [set_prop("actor", "hp", prop_ref("actor", name))],
        [if_node({"type": "compare", "op": "eq", "left": {"source": "prop", "target": "actor", "property": name},
                  "right": {"source": "literal", "value": 0}}, [])],
    ]


def tag_sites(name):
    return [
        [add_tag("actor", name)],
        [remove_tag("actor", name)],
        [if_node({"type": "has_tag", "target": "actor", "tag": name}, [])],
        [foreach(name, [])],
    ]


@pytest.mark.parametrize("name", ACCEPTED_NAMES)
def test_accepted_names(name):
    for mutations in property_sites(name) + tag_sites(name):
        apply(mutations)
    out = apply([set_prop("actor", name, lit(1)), add_tag("actor", name)])
    assert entity(out, "a")["properties"][name] == 1
    assert name in entity(out, "a")["tags"]


@pytest.mark.parametrize("name, reason", REJECTED_NAMES)
def test_rejected_names(name, reason):
    for mutations in property_sites(name):
        assert error_of(apply, mutations) == "AST: property " + reason
    for mutations in tag_sites(name):
        assert error_of(apply, mutations) == "AST: tag " + reason
