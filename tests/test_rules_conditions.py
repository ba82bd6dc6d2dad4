"""Degree conditions and compare operands: validation, trigger context and matching."""

import json

import pytest

import vorn_engine_native as ven
from support import MAX_SAFE, NO_TARGET, Pcg32, if_node, lit


def operand(source, **fields):
    return {"source": source, **fields}


def compare(op, left, right):
    return {"type": "compare", "op": op, "left": left, "right": right}


def has_tag(target, tag):
    return {"type": "has_tag", "target": target, "tag": tag}


def any_of(*conditions):
    return {"type": "or", "conditions": list(conditions)}


def all_of(*conditions):
    return {"type": "and", "conditions": list(conditions)}


def quantity(kind, value):
    return {"type": kind, "value": value}


TRUE = any_of(compare("eq", operand("literal", value=0), operand("literal", value=0)))
FALSE = any_of()

STATE = {"entities": {
    "a": {"properties": {"hp": 7, "text": "5"}, "tags": ["hero", 5, "x"]},
    "t": {"properties": {"hp": 40}, "tags": ["foe"]},
    "odd": {"properties": {}, "tags": "hero"},
    "plain": {"properties": {}},
    "scalar": 17,
}}


def check_text(condition, roll=None, dc=None):
    return json.dumps({
        "type": "check",
        "roll": lit(10) if roll is None else roll,
        "dc": lit(10) if dc is None else dc,
        "degrees": {"success": {"condition": condition, "mutations": []}},
    })


def grade(condition, *, roll=None, dc=None, state=STATE, target=None, seed=0):
    out = ven.evaluate_action(json.dumps(state), check_text(condition, roll, dc), "a", target, seed)
    return json.loads(out)["degree"] == "success"


def check_error(condition, **kwargs):
    with pytest.raises(ValueError) as info:
        grade(condition, **kwargs)
    return str(info.value)


def trigger_error(condition, state=STATE, target=None):
    with pytest.raises(ValueError) as info:
        ven.apply_triggered_mutations(json.dumps(state), json.dumps([if_node(condition)]), "a", target)
    return str(info.value)


def trigger_holds(condition, state=STATE, target=None):
    mark = {"type": "set_prop", "target": "actor", "property": "seen", "value": lit(1)}
    before = json.dumps(state, sort_keys=True, separators=(",", ":"))
    out = ven.apply_triggered_mutations(json.dumps(state), json.dumps([if_node(condition, [mark])]), "a", target)
    if out == before:
        return False
    return json.loads(out)["entities"]["a"]["properties"]["seen"] == 1


def deep_or(levels, leaf):
    node = leaf
    for _ in range(levels):
        node = any_of(node)
    return node


# --- validation ---------------------------------------------------------------------

VALIDATION = [
    (None, "AST: malformed degree condition"),
    (3, "AST: malformed degree condition"),
    ([], "AST: malformed degree condition"),
    ({}, "AST: malformed degree condition"),
    ({"type": None}, "AST: malformed degree condition"),
    ({"type": "xor"}, "AST: unknown degree condition: xor"),
    ({"type": "OR", "conditions": []}, "AST: unknown degree condition: OR"),
    # or / and
    ({"type": "or"}, "AST: or condition requires a conditions array"),
    ({"type": "or", "conditions": {}}, "AST: or condition requires a conditions array"),
    ({"type": "and"}, "AST: and requires a non-empty conditions array"),
    ({"type": "and", "conditions": []}, "AST: and requires a non-empty conditions array"),
    ({"type": "and", "conditions": TRUE}, "AST: and requires a non-empty conditions array"),
    (any_of(TRUE, 7), "AST: malformed degree condition"),
    (all_of(TRUE, {"type": "nope"}, 7), "AST: unknown degree condition: nope"),
    # has_tag: target, then tag, then the tag's name
    ({"type": "has_tag", "tag": "x"}, "AST: has_tag target must be a string"),
    (has_tag(["actor"], "x"), "AST: has_tag target must be a string"),
    (has_tag("someone", None), "AST: unknown target ref: someone"),
    (has_tag("each", "x"), "AST: target ref each is only valid inside a foreach_target body"),
    ({"type": "has_tag", "target": "actor"}, "AST: tag must be a string"),
    (has_tag("target", 1), "AST: tag must be a string"),
    (has_tag("actor", "__proto__"), 'AST: tag name "__proto__" is forbidden'),
    (has_tag("actor", ""), "AST: tag name must be a non-empty string"),
    (has_tag("actor", "t" * 257), "AST: tag name exceeds max length 256"),
    (has_tag("actor", "A\u030a"), "AST: tag name is not NFC (normalize first)"),
    # compare: op first, then left, then right
    ({"type": "compare", "left": None, "right": None}, "AST: unknown compare op: "),
    (compare(1, None, None), "AST: unknown compare op: "),
    (compare("ge", None, None), "AST: unknown compare op: ge"),
    (compare("EQ", operand("roll"), operand("roll")), "AST: unknown compare op: EQ"),
    (compare("eq", None, operand("x")), "AST: malformed compare operand"),
    (compare("eq", {"source": 1}, None), "AST: malformed compare operand"),
    (compare("eq", operand("literal", value=1), None), "AST: malformed compare operand"),
    (compare("eq", operand("dice"), None), "AST: unknown compare operand source: dice"),
    (compare("eq", operand("literal"), operand("x")), "AST: compare literal operand must be a JS-safe integer: null"),
    (compare("eq", operand("literal", value=1.5), None), "AST: compare literal operand must be a JS-safe integer: 1.5"),
    (compare("eq", operand("literal", value=MAX_SAFE + 1), None),
     "AST: compare literal operand must be a JS-safe integer: 9007199254740992"),
    (compare("eq", operand("literal", value="1"), None), 'AST: compare literal operand must be a JS-safe integer: "1"'),
    (compare("eq", operand("prop", property="hp"), None), "AST: compare prop operand target must be a string"),
    (compare("eq", operand("prop", target="ACTOR", property=1), None), "AST: unknown target ref: ACTOR"),
    (compare("eq", operand("prop", target="each", property="hp"), None),
     "AST: target ref each is only valid inside a foreach_target body"),
    (compare("eq", operand("prop", target="actor"), None), "AST: compare prop operand property must be a string"),
    (compare("eq", operand("prop", target="self", property="__proto__"), None),
     'AST: property name "__proto__" is forbidden'),
    (compare("eq", operand("prop", target="self", property=""), None), "AST: property name must be a non-empty string"),
    (compare("eq", operand("prop", target="self", property="\U0001F600" * 129), None),
     "AST: property name exceeds max length 256"),
    (compare("eq", operand("prop", target="self", property="\u212b"), None),
     "AST: property name is not NFC (normalize first)"),
    (compare("eq", operand("literal", value=1), operand("sum")), "AST: unknown compare operand source: sum"),
    # quantity tests: their value, labelled with the type
    ({"type": "delta_gte"}, "AST: delta_gte must be a JS-safe integer: null"),
    (quantity("delta_lte", "0"), 'AST: delta_lte must be a JS-safe integer: "0"'),
    (quantity("nat_roll_eq", 20.5), "AST: nat_roll_eq must be a JS-safe integer: 20.5"),
    (quantity("nat_roll_gte", None), "AST: nat_roll_gte must be a JS-safe integer: null"),
    (quantity("nat_roll_lte", -MAX_SAFE - 1), "AST: nat_roll_lte must be a JS-safe integer: -9007199254740992"),
]


@pytest.mark.parametrize("condition, message", VALIDATION)
def test_condition_validation_messages(condition, message):
    assert check_error(condition) == message


@pytest.mark.parametrize("condition, message", [
    (c, m) for c, m in VALIDATION if not isinstance(c, dict) or c.get("type") not in (
        "delta_gte", "delta_lte", "nat_roll_eq", "nat_roll_gte", "nat_roll_lte")
])
def test_trigger_path_validates_conditions_alike(condition, message):
    assert trigger_error(condition) == message


def test_validation_is_not_evaluation():
    # the condition would fail at run time (no target), but validation alone accepts it
    condition = all_of(FALSE, has_tag("target", "x"))
    assert grade(condition) is False


@pytest.mark.parametrize("kind", ["delta_gte", "delta_lte", "nat_roll_eq", "nat_roll_gte", "nat_roll_lte"])
@pytest.mark.parametrize("value", [0, "bad", None])
def test_quantity_tests_are_refused_in_trigger_context(kind, value):
    # refused before the value is looked at
    assert trigger_error(quantity(kind, value)) == f"AST: {kind} is not valid in trigger context"
    assert trigger_error(any_of(FALSE, quantity(kind, value))) == f"AST: {kind} is not valid in trigger context"


@pytest.mark.parametrize("source", ["natural", "roll", "dc", "delta"])
def test_check_operands_are_refused_in_trigger_context(source):
    message = f"AST: compare operand source {source} is not valid in trigger context"
    assert trigger_error(compare("eq", operand(source), operand("literal", value=1))) == message
    assert trigger_error(compare("eq", operand("literal", value=1), operand(source))) == message
    # the left operand is validated first
    assert trigger_error(compare("eq", operand("literal"), operand(source))) == \
        "AST: compare literal operand must be a JS-safe integer: null"


@pytest.mark.parametrize("condition", [
    quantity("delta_gte", 0),
    compare("gte", operand("delta"), operand("literal", value=0)),
    compare("eq", operand("natural"), operand("roll")),
    compare("lte", operand("dc"), operand("roll")),
])
def test_check_quantities_are_accepted_inside_a_checks_if(condition):
    mark = {"type": "set_prop", "target": "actor", "property": "seen", "value": lit(1)}
    check = {"type": "check", "roll": {"type": "dice", "equation": "1d20"}, "dc": lit(1),
             "degrees": {"success": {"condition": TRUE, "mutations": [if_node(condition, [mark])]}}}
    out = json.loads(ven.evaluate_action(json.dumps(STATE), json.dumps(check), "a", None, 4))
    assert out["state"]["entities"]["a"]["properties"]["seen"] == 1


# --- depth and node budget ------------------------------------------------------------

def test_sixteen_nested_conditions_validate():
    assert grade(deep_or(16, TRUE["conditions"][0])) is True
    assert grade(deep_or(16, has_tag("actor", "hero"))) is True


@pytest.mark.parametrize("levels", [17, 30])
def test_deeper_conditions_fail(levels):
    assert check_error(deep_or(levels, TRUE["conditions"][0])) == "AST: degree condition exceeds max depth 16"
    assert trigger_error(deep_or(levels, TRUE["conditions"][0])) == "AST: degree condition exceeds max depth 16"


def test_depth_comes_before_the_type():
    assert check_error(deep_or(17, {"type": "nope"})) == "AST: degree condition exceeds max depth 16"
    assert check_error(deep_or(16, {"type": "nope"})) == "AST: unknown degree condition: nope"


def test_operands_do_not_add_depth():
    # a compare at depth 16 still reads its operands
    assert grade(deep_or(16, compare("eq", operand("roll"), operand("dc")))) is True


def test_node_budget_counts_conditions_and_operands():
    # roll and dc are two nodes; the or and its members fill the rest
    leaf = has_tag("actor", "hero")
    assert grade(any_of(*[leaf] * 253)) is True
    assert check_error(any_of(*[leaf] * 254)) == "AST: node budget exceeded (max 256)"
    # each compare counts itself and its two operands
    cmp = compare("eq", operand("roll"), operand("dc"))
    assert grade(any_of(*[cmp] * 84, leaf)) is True
    assert check_error(any_of(*[cmp] * 84, leaf, leaf)) == "AST: node budget exceeded (max 256)"
    assert check_error(any_of(*[cmp] * 85)) == "AST: node budget exceeded (max 256)"


def test_node_budget_comes_before_depth():
    # 240 nodes come before the chain, so its node at depth 17 is the 257th
    filler = [has_tag("actor", "hero")] * 237
    assert check_error(any_of(*filler, deep_or(17, TRUE))) == "AST: node budget exceeded (max 256)"
    assert check_error(any_of(*filler[:-2], deep_or(17, TRUE))) == "AST: degree condition exceeds max depth 16"


# --- matching ---------------------------------------------------------------------------

@pytest.mark.parametrize("op, a, b, expected", [
    ("gte", 3, 3, True), ("gte", 2, 3, False), ("gte", 4, 3, True),
    ("lte", 3, 3, True), ("lte", 2, 3, True), ("lte", 4, 3, False),
    ("gt", 3, 3, False), ("gt", 4, 3, True), ("gt", 2, 3, False),
    ("lt", 3, 3, False), ("lt", 2, 3, True), ("lt", 4, 3, False),
    ("eq", 3, 3, True), ("eq", 2, 3, False),
    ("ne", 3, 3, False), ("ne", 2, 3, True),
    ("lt", -MAX_SAFE, MAX_SAFE, True), ("gt", MAX_SAFE, -MAX_SAFE, True),
])
def test_compare_ops(op, a, b, expected):
    condition = compare(op, operand("literal", value=a), operand("literal", value=b))
    assert grade(condition) is expected
    assert trigger_holds(condition) is expected


@pytest.mark.parametrize("source, expected", [("roll", 15), ("dc", 9), ("delta", 6)])
def test_compare_reads_check_quantities(source, expected):
    eq = compare("eq", operand(source), operand("literal", value=expected))
    ne = compare("ne", operand(source), operand("literal", value=expected))
    assert grade(eq, roll=lit(15), dc=lit(9)) is True
    assert grade(ne, roll=lit(15), dc=lit(9)) is False


def test_compare_reads_the_natural_roll():
    natural = Pcg32.seeded(11).roll_die(20)
    roll = {"type": "dice", "equation": "1d20+100"}
    assert grade(compare("eq", operand("natural"), operand("literal", value=natural)), roll=roll, seed=11) is True
    assert grade(compare("eq", operand("natural"), operand("roll")), roll=roll, seed=11) is False


@pytest.mark.parametrize("op", ["gte", "lte", "gt", "lt", "eq", "ne"])
def test_an_absent_natural_makes_every_compare_false(op):
    assert grade(compare(op, operand("natural"), operand("literal", value=10))) is False
    assert grade(compare(op, operand("roll"), operand("natural"))) is False
    assert grade(compare(op, operand("natural"), operand("natural"))) is False


def test_an_absent_operand_still_resolves_the_other():
    condition = compare("ne", operand("natural"), operand("prop", target="target", property="hp"))
    assert check_error(condition) == NO_TARGET
    assert grade(condition, target="t") is False


@pytest.mark.parametrize("target, name, target_id, expected", [
    ("actor", "hp", "t", 7),
    ("self", "hp", "t", 7),
    ("target", "hp", "t", 40),
    ("actor", "missing", "t", 0),
    ("target", "hp", "nobody", 0),
    ("target", "hp", "scalar", 0),
])
def test_compare_prop_operand(target, name, target_id, expected):
    condition = compare("eq", operand("prop", target=target, property=name), operand("literal", value=expected))
    assert grade(condition, target=target_id) is True
    assert trigger_holds(condition, target=target_id) is True


def test_compare_prop_operand_errors_at_run_time():
    condition = compare("eq", operand("prop", target="actor", property="text"), operand("literal", value=5))
    assert check_error(condition) == 'AST: property must be a JS-safe integer: "5"'
    condition = compare("eq", operand("literal", value=5), operand("prop", target="target", property="hp"))
    assert check_error(condition) == NO_TARGET


def test_compare_left_error_comes_first():
    condition = compare("eq", operand("prop", target="target", property="hp"),
                        operand("prop", target="actor", property="text"))
    assert check_error(condition) == NO_TARGET


@pytest.mark.parametrize("target, tag, state, expected", [
    ("actor", "hero", STATE, True),
    ("actor", "x", STATE, True),
    ("self", "hero", STATE, True),
    ("actor", "5", STATE, False),       # a number in the tags array is not the string "5"
    ("actor", "her", STATE, False),
    ("actor", "Hero", STATE, False),
    ("target", "foe", STATE, True),
    ("target", "hero", STATE, False),
    ("actor", "hero", {"entities": {"a": {"tags": "hero"}}}, False),
    ("actor", "hero", {"entities": {"a": {"properties": {}}}}, False),
    ("actor", "hero", {"entities": {"a": "hero"}}, False),
    ("actor", "hero", {"entities": {}}, False),
    ("actor", "hero", {"entities": ["a"]}, False),
    ("actor", "hero", {}, False),
    ("actor", "hero", [], False),
])
def test_has_tag(target, tag, state, expected):
    assert grade(has_tag(target, tag), state=state, target="t") is expected
    assert trigger_holds(has_tag(target, tag), state=state, target="t") is expected


@pytest.mark.parametrize("target", ["nobody", "odd", "plain", "scalar"])
def test_has_tag_on_odd_entities_is_false(target):
    assert grade(has_tag("target", "hero"), target=target) is False


def test_has_tag_needs_a_target_when_it_refers_to_one():
    assert check_error(has_tag("target", "foe")) == NO_TARGET
    assert trigger_error(has_tag("target", "foe")) == NO_TARGET


def test_has_tag_compares_bytes_not_normal_forms():
    state = {"entities": {"a": {"tags": ["e\u0301"]}}}
    assert grade(has_tag("actor", "\u00e9"), state=state) is False


@pytest.mark.parametrize("condition, expected", [
    (any_of(), False),
    (any_of(FALSE), False),
    (any_of(FALSE, TRUE), True),
    (all_of(TRUE), True),
    (all_of(TRUE, FALSE), False),
    (all_of(TRUE, TRUE, TRUE), True),
    (any_of(all_of(TRUE, FALSE), all_of(TRUE)), True),
])
def test_and_or(condition, expected):
    assert grade(condition) is expected
    assert trigger_holds(condition) is expected


def test_and_or_stop_at_the_deciding_member():
    failing = has_tag("target", "x")  # no target supplied
    assert grade(any_of(TRUE, failing)) is True
    assert grade(all_of(FALSE, failing)) is False
    assert check_error(any_of(FALSE, failing)) == NO_TARGET
    assert check_error(all_of(TRUE, failing)) == NO_TARGET
    assert trigger_holds(any_of(TRUE, failing)) is True
    assert trigger_error(all_of(TRUE, failing)) == NO_TARGET


@pytest.mark.parametrize("kind, value, roll, dc, expected", [
    ("delta_gte", 0, 10, 10, True),
    ("delta_gte", 0, 9, 10, False),
    ("delta_gte", -1, 9, 10, True),
    ("delta_lte", 0, 10, 10, True),
    ("delta_lte", 0, 11, 10, False),
    ("delta_lte", -MAX_SAFE, -MAX_SAFE, 0, True),
    ("delta_gte", MAX_SAFE, MAX_SAFE, 0, True),
])
def test_delta_tests(kind, value, roll, dc, expected):
    assert grade(quantity(kind, value), roll=lit(roll), dc=lit(dc)) is expected


def natural_of(seed):
    return Pcg32.seeded(seed).roll_die(20)


@pytest.mark.parametrize("kind, offset, expected", [
    ("nat_roll_eq", 0, True), ("nat_roll_eq", 1, False), ("nat_roll_eq", -1, False),
    ("nat_roll_gte", 0, True), ("nat_roll_gte", 1, False), ("nat_roll_gte", -1, True),
    ("nat_roll_lte", 0, True), ("nat_roll_lte", 1, True), ("nat_roll_lte", -1, False),
])
def test_natural_tests(kind, offset, expected):
    seed = 21
    roll = {"type": "math", "op": "add", "left": {"type": "dice", "equation": "1d20"},
            "right": {"type": "dice", "equation": "1d20"}}
    assert grade(quantity(kind, natural_of(seed) + offset), roll=roll, seed=seed) is expected


@pytest.mark.parametrize("kind", ["nat_roll_eq", "nat_roll_gte", "nat_roll_lte"])
@pytest.mark.parametrize("value", [20, 0, -MAX_SAFE, MAX_SAFE])
def test_natural_tests_are_false_without_a_natural(kind, value):
    assert grade(quantity(kind, value), roll=lit(20)) is False
    # dice in the dc do not make a natural roll
    assert grade(quantity(kind, value), roll=lit(20), dc={"type": "dice", "equation": "1d20"}) is False


def test_natural_zero_from_zero_sided_dice_is_a_natural():
    assert grade(quantity("nat_roll_eq", 0), roll={"type": "dice", "equation": "2d0+5"}) is True


def test_conditions_inside_if_see_earlier_mutations():
    tag = {"type": "add_tag", "target": "actor", "tag": "marked"}
    mark = {"type": "set_prop", "target": "actor", "property": "seen", "value": lit(1)}
    body = [tag, if_node(has_tag("actor", "marked"), [mark])]
    out = json.loads(ven.apply_triggered_mutations(json.dumps(STATE), json.dumps(body), "a"))
    assert out["entities"]["a"]["properties"]["seen"] == 1
    bump = {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(1)}
    body = [bump, if_node(compare("eq", operand("prop", target="actor", property="hp"),
                                  operand("literal", value=8)), [mark])]
    out = json.loads(ven.apply_triggered_mutations(json.dumps(STATE), json.dumps(body), "a"))
    assert out["entities"]["a"]["properties"]["seen"] == 1
