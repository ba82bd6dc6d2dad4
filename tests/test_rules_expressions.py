"""Expressions, dice equations and integer reading in the rules engine."""

import json

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
from support import MAX_SAFE, Pcg32, dice, error_of, lit, math, prop_ref as prop, tree

RAW = "@raw@"


def nested(levels, leaf=None):
    """`levels` math nodes inside one another; their operands sit at depth `levels`."""
    node = lit(1) if leaf is None else leaf
    for _ in range(levels):
        node = math("add", node, lit(1))
    return node


STATE = {"entities": {
    "a": {"properties": {"hp": 7, "big": MAX_SAFE, "low": -MAX_SAFE, "text": "5", "half": 1.5, "whole": 3.0, "null": None},
          "tags": []},
    "t": {"properties": {"hp": 40}, "tags": []},
    "bare": {"tags": []},
}}


def check_text(roll, dc=None, raw=None):
    text = json.dumps({"type": "check", "roll": roll, "dc": lit(0) if dc is None else dc, "degrees": {}})
    if raw is not None:
        text = text.replace(json.dumps(RAW), raw)
    return text


def evaluate(roll, dc=None, *, raw=None, state=STATE, target=None, seed=0):
    out = ven.evaluate_action(json.dumps(state), check_text(roll, dc, raw), "a", target, seed)
    return json.loads(out)


def reference_dice(seed, *specs):
    """Rolls (count, sides) groups in order on one seeded generator; returns the lists of dice."""
    g = Pcg32.seeded(seed)
    return [[g.roll_die(sides) for _ in range(count)] for count, sides in specs]


# --- integers read from rule JSON -------------------------------------------------

@pytest.mark.parametrize("raw, expected", [
    ("0", 0),
    ("9007199254740991", MAX_SAFE),
    ("-9007199254740991", -MAX_SAFE),
    ("7.0", 7),
    ("7e0", 7),
    ("-0", 0),
    ("-0.0", 0),
    ("1e3", 1000),
    ("9007199254740991.0", MAX_SAFE),
    ("-9.007199254740991e15", -MAX_SAFE),
])
def test_literal_accepts_js_safe_integers(raw, expected):
    result = evaluate(lit(RAW), raw=raw)
    assert result["roll"] == expected
    assert result["delta"] == expected


@pytest.mark.parametrize("raw, shown", [
    ("9007199254740992", "9007199254740992"),
    ("-9007199254740992", "-9007199254740992"),
    ("18446744073709551615", "18446744073709551615"),
    ("-9223372036854775808", "-9223372036854775808"),
    # beyond the integer forms: parsed as doubles and shown as the writer prints them
    ("18446744073709551616", "1.8446744073709552e+19"),
    ("-9223372036854775809", "-9.223372036854776e+18"),
    ("9007199254740992.0", "9007199254740992.0"),
    ("9007199254740993.0", "9007199254740992.0"),
    ("1e16", "1e+16"),
    ("7.5", "7.5"),
    ("-0.5", "-0.5"),
    ("1e-7", "1e-7"),
    ("null", "null"),
    ("true", "true"),
    ('"5"', '"5"'),
    ("[1]", "[1]"),
    ('{"b": 1, "a": 2}', '{"a":2,"b":1}'),
])
def test_literal_rejects_everything_else(raw, shown):
    assert error_of(evaluate, lit(RAW), raw=raw) == "AST: literal must be a JS-safe integer: " + shown


def test_missing_literal_value_reads_as_null():
    assert error_of(evaluate, {"type": "literal"}) == "AST: literal must be a JS-safe integer: null"


# --- validation messages, in validation order -------------------------------------

@pytest.mark.parametrize("roll, message", [
    (None, "AST: malformed expression node"),
    (5, "AST: malformed expression node"),
    ("literal", "AST: malformed expression node"),
    ([lit(1)], "AST: malformed expression node"),
    ({}, "AST: malformed expression node"),
    ({"type": 3}, "AST: malformed expression node"),
    ({"type": "Literal", "value": 1}, "AST: unknown expression node type: Literal"),
    ({"type": "", "value": 1}, "AST: unknown expression node type: "),
    # dice
    ({"type": "dice"}, "AST: dice equation must be a string"),
    ({"type": "dice", "equation": 20}, "AST: dice equation must be a string"),
    (dice("2d6+"), "AST: invalid dice equation: 2d6+"),
    # math: the op is checked before either side
    ({"type": "math", "left": lit(1), "right": lit(1)}, "AST: unknown math op: "),
    ({"type": "math", "op": 1, "left": lit(1), "right": lit(1)}, "AST: unknown math op: "),
    (math("div", lit(1), lit(1)), "AST: unknown math op: div"),
    (math("ADD", None, None), "AST: unknown math op: ADD"),
    ({"type": "math", "op": "add", "right": lit(1)}, "AST: malformed expression node"),
    ({"type": "math", "op": "add", "left": lit(1)}, "AST: malformed expression node"),
    (math("add", lit(1.5), dice("x")), "AST: literal must be a JS-safe integer: 1.5"),
    (math("add", lit(1), dice("x")), "AST: invalid dice equation: x"),
    (math("sub", math("mul", lit(1), {"type": "nope"}), lit(None)), "AST: unknown expression node type: nope"),
    # prop_ref: target before property
    ({"type": "prop_ref", "property": "hp"}, "AST: prop_ref target must be a string"),
    ({"type": "prop_ref", "target": None, "property": 5}, "AST: prop_ref target must be a string"),
    (prop("Actor", "hp"), "AST: unknown target ref: Actor"),
    (prop("", "hp"), "AST: unknown target ref: "),
    (prop("each", "hp"), "AST: target ref each is only valid inside a foreach_target body"),
    (prop("bogus", 5), "AST: unknown target ref: bogus"),
    ({"type": "prop_ref", "target": "actor"}, "AST: prop_ref property must be a string"),
    (prop("actor", ["hp"]), "AST: prop_ref property must be a string"),
    (prop("actor", "__proto__"), 'AST: property name "__proto__" is forbidden'),
    (prop("target", ""), "AST: property name must be a non-empty string"),
    (prop("self", "x" * 257), "AST: property name exceeds max length 256"),
    (prop("actor", "e\u0301"), "AST: property name is not NFC (normalize first)"),
])
def test_expression_validation_messages(roll, message):
    assert error_of(evaluate, roll) == message


def test_roll_is_validated_before_dc():
    assert error_of(evaluate, dice("1d"), lit("x")) == "AST: invalid dice equation: 1d"
    assert error_of(evaluate, lit(1), dice("1d")) == "AST: invalid dice equation: 1d"


def test_validation_comes_before_any_evaluation():
    # the roll would overflow when evaluated, but the dc is rejected first
    overflow = math("mul", lit(MAX_SAFE), lit(2))
    assert error_of(evaluate, overflow, prop("each", "hp")) == \
        "AST: target ref each is only valid inside a foreach_target body"


# --- depth and node budget ---------------------------------------------------------

def test_sixteen_levels_of_math_validate():
    assert evaluate(nested(16))["roll"] == 17


@pytest.mark.parametrize("levels", [17, 18, 40])
def test_deeper_expressions_fail(levels):
    assert error_of(evaluate, nested(levels)) == "AST: expression exceeds max depth 16"


def test_depth_is_checked_before_the_node_type():
    assert error_of(evaluate, nested(17, leaf={"type": "nope"})) == "AST: expression exceeds max depth 16"
    assert error_of(evaluate, nested(16, leaf={"type": "nope"})) == "AST: unknown expression node type: nope"


def test_node_budget_spans_roll_and_dc():
    assert evaluate(tree(255), lit(0))["roll"] == 128
    assert error_of(evaluate, tree(255), tree(3)) == "AST: node budget exceeded (max 256)"
    assert error_of(evaluate, tree(257)) == "AST: node budget exceeded (max 256)"


def test_node_budget_is_checked_before_depth():
    # nodes 240..256 are the math nodes of the dc; its 257th node is also at depth 17
    assert error_of(evaluate, tree(239), nested(17)) == "AST: node budget exceeded (max 256)"
    assert error_of(evaluate, tree(237), nested(17)) == "AST: expression exceeds max depth 16"


def test_dice_budget_spans_roll_and_dc():
    ten = tree(19)  # ten leaves
    def with_dice(node, equation):
        if node["type"] == "literal":
            return dice(equation)
        return math("add", with_dice(node["left"], equation), with_dice(node["right"], equation))
    result = evaluate(with_dice(ten, "100d6"))
    (rolled,) = reference_dice(0, (1000, 6))
    assert result["roll"] == sum(rolled)
    assert result["natural"] == rolled[0]
    assert error_of(evaluate, with_dice(ten, "100d6"), dice("1d6")) == "AST: total dice count exceeds budget 1000"
    # equations that roll nothing cost nothing
    assert evaluate(with_dice(ten, "100d6"), with_dice(tree(9), "0d6+1"))["dc"] == 5


# --- dice equations -----------------------------------------------------------------

@pytest.mark.parametrize("equation, count, sides, modifier", [
    ("1d20", 1, 20, 0),
    ("+2d6-1", 2, 6, -1),
    ("0d6+4", 0, 6, 4),
    ("-0d6+4", 0, 6, 4),
    ("02d006+01", 2, 6, 1),
    ("2d6-0", 2, 6, 0),
    ("2d6+0", 2, 6, 0),
    ("100d100000", 100, 100000, 0),
    ("1d1", 1, 1, 0),
    ("3d0+1", 3, 0, 1),
    ("0d0", 0, 0, 0),
    ("0d0+9007199254740991", 0, 0, MAX_SAFE),
    ("0d0-9007199254740991", 0, 0, -MAX_SAFE),
    ("1d0+9007199254740990", 1, 0, MAX_SAFE - 1),
    ("1d6-9007199254740991", 1, 6, -MAX_SAFE),
    (f"100d100000+{MAX_SAFE - 10_000_000}", 100, 100000, MAX_SAFE - 10_000_000),
])
def test_valid_dice_equations(equation, count, sides, modifier):
    for seed in (0, 42, (1 << 64) - 1):
        result = evaluate(dice(equation), seed=seed)
        (rolled,) = reference_dice(seed, (count, sides))
        assert result["roll"] == modifier + sum(rolled)
        assert result["natural"] == (rolled[0] if count else None)


@pytest.mark.parametrize("equation, message", [
    # the decimal test comes first, whatever else is wrong
    ("1.5d6", "AST: dice equation must be a decimal-free string: 1.5d6"),
    ("1d6.", "AST: dice equation must be a decimal-free string: 1d6."),
    ("x.y", "AST: dice equation must be a decimal-free string: x.y"),
    ("101d6.0", "AST: dice equation must be a decimal-free string: 101d6.0"),
    ("d6", "AST: invalid dice equation: d6"),
    ("2d", "AST: invalid dice equation: 2d"),
    ("2d6+", "AST: invalid dice equation: 2d6+"),
    ("2d6-", "AST: invalid dice equation: 2d6-"),
    ("2 d6", "AST: invalid dice equation: 2 d6"),
    ("2d6 ", "AST: invalid dice equation: 2d6 "),
    (" 2d6", "AST: invalid dice equation:  2d6"),
    ("2D6", "AST: invalid dice equation: 2D6"),
    ("2d6+1+1", "AST: invalid dice equation: 2d6+1+1"),
    ("2d6+-1", "AST: invalid dice equation: 2d6+-1"),
    ("2d6--1", "AST: invalid dice equation: 2d6--1"),
    ("2d+6", "AST: invalid dice equation: 2d+6"),
    ("2d-6", "AST: invalid dice equation: 2d-6"),
    ("2dd6", "AST: invalid dice equation: 2dd6"),
    ("2d6d", "AST: invalid dice equation: 2d6d"),
    ("2d6+1d4", "AST: invalid dice equation: 2d6+1d4"),
    ("-d6", "AST: invalid dice equation: -d6"),
    ("+d6", "AST: invalid dice equation: +d6"),
    ("+-2d6", "AST: invalid dice equation: +-2d6"),
    ("", "AST: invalid dice equation: "),
    ("d", "AST: invalid dice equation: d"),
    ("20", "AST: invalid dice equation: 20"),
    ("1d6x", "AST: invalid dice equation: 1d6x"),
    ("\uff11d6", "AST: invalid dice equation: \uff11d6"),
    ("99999999999999999999d6", "AST: invalid dice equation: 99999999999999999999d6"),
    ("-9223372036854775809d6", "AST: invalid dice equation: -9223372036854775809d6"),
    ("1d9223372036854775808", "AST: invalid dice equation: 1d9223372036854775808"),
    ("1d6+9223372036854775808", "AST: invalid dice equation: 1d6+9223372036854775808"),
    # bounds come after the grammar
    ("101d6", "AST: dice out of bounds: 101d6"),
    ("-1d6", "AST: dice out of bounds: -1d6"),
    ("1d100001", "AST: dice out of bounds: 1d100001"),
    ("9223372036854775807d6", "AST: dice out of bounds: 9223372036854775807d6"),
    ("-9223372036854775808d6", "AST: dice out of bounds: -9223372036854775808d6"),
    ("1d9223372036854775807+9223372036854775807", "AST: dice out of bounds: 1d9223372036854775807+9223372036854775807"),
    # and the safe-integer range last
    ("0d0+9007199254740992", "AST: dice modifier/result out of safe-integer range: 0d0+9007199254740992"),
    ("0d6-9007199254740992", "AST: dice modifier/result out of safe-integer range: 0d6-9007199254740992"),
    ("1d0+9007199254740991", "AST: dice modifier/result out of safe-integer range: 1d0+9007199254740991"),
    ("1d6+9007199254740986", "AST: dice modifier/result out of safe-integer range: 1d6+9007199254740986"),
    (f"100d100000+{MAX_SAFE - 9_999_999}",
     f"AST: dice modifier/result out of safe-integer range: 100d100000+{MAX_SAFE - 9_999_999}"),
    ("1d6+9223372036854775807", "AST: dice modifier/result out of safe-integer range: 1d6+9223372036854775807"),
    ("1d6-9223372036854775808", "AST: dice modifier/result out of safe-integer range: 1d6-9223372036854775808"),
])
def test_invalid_dice_equations(equation, message):
    assert error_of(evaluate, dice(equation)) == message


def test_natural_is_the_first_die_of_the_roll():
    result = evaluate(math("sub", dice("1d6"), dice("2d20")), seed=9)
    d6, d20s = reference_dice(9, (1, 6), (2, 20))
    assert result["roll"] == d6[0] - sum(d20s)
    assert result["natural"] == d6[0]


def test_dice_of_the_dc_never_give_a_natural():
    result = evaluate(lit(5), dice("1d20"), seed=3)
    (d20,) = reference_dice(3, (1, 20))
    assert result["natural"] is None
    assert result["dc"] == d20[0]
    assert result["delta"] == 5 - d20[0]


def test_dc_dice_follow_the_roll_dice_on_one_generator():
    result = evaluate(dice("2d8"), dice("1d20+2"), seed=77)
    roll, dc = reference_dice(77, (2, 8), (1, 20))
    assert (result["roll"], result["dc"], result["natural"]) == (sum(roll), dc[0] + 2, roll[0])


def test_zero_sided_dice_record_natural_zero_without_drawing():
    result = evaluate(math("add", dice("3d0+1"), dice("1d20")), seed=5)
    (d20,) = reference_dice(5, (1, 20))
    assert result["natural"] == 0
    assert result["roll"] == 1 + d20[0]


def test_dice_rolling_nothing_leave_the_natural_to_later_dice():
    result = evaluate(math("add", dice("0d6+1"), dice("1d12")), seed=5)
    (d12,) = reference_dice(5, (1, 12))
    assert result["natural"] == d12[0]
    assert result["roll"] == 1 + d12[0]


# --- math -------------------------------------------------------------------------

@pytest.mark.parametrize("op, a, b, expected", [
    ("add", 2, 3, 5),
    ("add", MAX_SAFE, -MAX_SAFE, 0),
    ("add", MAX_SAFE - 1, 1, MAX_SAFE),
    ("sub", 2, 3, -1),
    ("sub", -MAX_SAFE + 1, 1, -MAX_SAFE),
    ("mul", -4, 5, -20),
    ("mul", MAX_SAFE, 1, MAX_SAFE),
    ("mul", MAX_SAFE, -1, -MAX_SAFE),
    ("mul", 94906265, 94906265, 94906265 * 94906265),
    ("floor_div", 7, 2, 3),
    ("floor_div", -7, 2, -4),
    ("floor_div", 7, -2, -4),
    ("floor_div", -7, -2, 3),
    ("floor_div", -6, 3, -2),
    ("floor_div", 6, -3, -2),
    ("floor_div", 0, -5, 0),
    ("floor_div", 5, 0, 0),
    ("floor_div", -MAX_SAFE, 0, 0),
    ("floor_div", -MAX_SAFE, -1, MAX_SAFE),
    ("floor_div", MAX_SAFE, -1, -MAX_SAFE),
    ("floor_div", -MAX_SAFE, 2, -4503599627370496),
    ("floor_div", MAX_SAFE, MAX_SAFE, 1),
    ("floor_div", -1, MAX_SAFE, -1),
])
def test_math(op, a, b, expected):
    assert evaluate(math(op, lit(a), lit(b)))["roll"] == expected


@pytest.mark.parametrize("op, a, b, shown", [
    ("add", MAX_SAFE, 1, "9007199254740992"),
    ("add", -MAX_SAFE, -MAX_SAFE, "-18014398509481982"),
    ("sub", -MAX_SAFE, 1, "-9007199254740992"),
    ("sub", MAX_SAFE, -MAX_SAFE, "18014398509481982"),
    ("mul", MAX_SAFE, 2, "18014398509481982"),
    ("mul", MAX_SAFE, -MAX_SAFE, "-81129638414606663681390495662081"),
    ("mul", 94906267, 94906267, str(94906267 * 94906267)),
])
def test_math_results_out_of_range(op, a, b, shown):
    assert error_of(evaluate, math(op, lit(a), lit(b))) == "AST: math result must be a JS-safe integer: " + shown


def test_math_evaluates_left_before_right():
    left = math("mul", lit(MAX_SAFE), lit(3))
    right = prop("target", "hp")  # no target supplied
    assert error_of(evaluate, math("add", left, right)) == "AST: math result must be a JS-safe integer: 27021597764222973"
    assert error_of(evaluate, math("add", right, left)) == "AST: action references target but none supplied"


def test_an_intermediate_overflow_fails_even_when_the_total_would_fit():
    assert error_of(evaluate, math("sub", math("add", lit(MAX_SAFE), lit(1)), lit(1))) == \
        "AST: math result must be a JS-safe integer: 9007199254740992"


# --- prop_ref -------------------------------------------------------------------------

@pytest.mark.parametrize("node, target, expected", [
    (prop("actor", "hp"), None, 7),
    (prop("self", "hp"), None, 7),
    (prop("target", "hp"), "t", 40),
    (prop("actor", "big"), None, MAX_SAFE),
    (prop("actor", "low"), None, -MAX_SAFE),
    (prop("actor", "whole"), None, 3),
    (prop("actor", "missing"), None, 0),
    (prop("target", "hp"), "nobody", 0),
    (prop("target", "hp"), "bare", 0),
    (prop("target", "hp"), "", 0),
])
def test_prop_ref_reads_the_state(node, target, expected):
    assert evaluate(node, target=target)["roll"] == expected


@pytest.mark.parametrize("state", [
    {},
    {"entities": []},
    {"entities": "x"},
    {"entities": {"a": "not an entity"}},
    {"entities": {"a": {"properties": []}}},
    {"entities": {"a": {"tags": ["hp"]}}},
    [],
])
def test_prop_ref_reads_zero_through_absent_pieces(state):
    assert evaluate(prop("actor", "hp"), state=state)["roll"] == 0


@pytest.mark.parametrize("name, shown", [
    ("text", '"5"'),
    ("half", "1.5"),
    ("null", "null"),
])
def test_prop_ref_rejects_non_integer_properties(name, shown):
    assert error_of(evaluate, prop("actor", name)) == "AST: property must be a JS-safe integer: " + shown


def test_prop_ref_target_without_target():
    assert error_of(evaluate, prop("target", "hp")) == "AST: action references target but none supplied"


# --- a model of expression evaluation --------------------------------------------------

class ModelError(Exception):
    pass


MODEL_STATE = {"entities": {
    "a": {"properties": {"hp": 12, "big": MAX_SAFE, "low": -MAX_SAFE}, "tags": []},
    "t": {"properties": {"hp": -3, "big": MAX_SAFE - 1}, "tags": []},
}}


def model_value(node, g, ctx):
    kind = node["type"]
    if kind == "literal":
        return node["value"]
    if kind == "dice":
        count, rest = node["equation"].split("d")
        sides, modifier = (rest.split("+") + ["0"])[:2]
        total = int(modifier)
        for _ in range(int(count)):
            die = g.roll_die(int(sides))
            if ctx["natural"] is None:
                ctx["natural"] = die
            total += die
        return total
    if kind == "prop_ref":
        ref = node["target"]
        if ref == "target":
            if ctx["target"] is None:
                raise ModelError("AST: action references target but none supplied")
            who = ctx["target"]
        else:
            who = "a"
        return MODEL_STATE["entities"].get(who, {}).get("properties", {}).get(node["property"], 0)
    left = model_value(node["left"], g, ctx)
    right = model_value(node["right"], g, ctx)
    op = node["op"]
    if op == "floor_div":
        return 0 if right == 0 else (-left if right == -1 else left // right)
    result = {"add": left + right, "sub": left - right, "mul": left * right}[op]
    if abs(result) > MAX_SAFE:
        raise ModelError(f"AST: math result must be a JS-safe integer: {result}")
    return result


def model_check(roll, dc, target, seed):
    g = Pcg32.seeded(seed)
    ctx = {"natural": None, "target": target}
    r = model_value(roll, g, ctx)
    natural = ctx["natural"]
    d = model_value(dc, g, ctx)
    delta = r - d
    if abs(delta) > MAX_SAFE:
        raise ModelError(f"AST: delta must be a JS-safe integer: {delta}")
    return {"dc": d, "degree": "none", "delta": delta, "natural": natural, "roll": r, "state": MODEL_STATE}


leaves = st.one_of(
    st.builds(lit, st.one_of(st.integers(-20, 20), st.sampled_from([MAX_SAFE, -MAX_SAFE, MAX_SAFE - 1, 94906266]))),
    st.builds(lambda c, s, m: dice(f"{c}d{s}" + (f"+{m}" if m else "")),
              st.integers(0, 4), st.sampled_from([0, 1, 2, 6, 20, 100000]), st.integers(0, 9)),
    st.builds(prop, st.sampled_from(["actor", "self", "target"]), st.sampled_from(["hp", "big", "low", "none"])),
)
expressions = st.recursive(
    leaves,
    lambda inner: st.builds(math, st.sampled_from(["add", "sub", "mul", "floor_div"]), inner, inner),
    max_leaves=12,
)


@settings(max_examples=300, deadline=None)
@given(roll=expressions, dc=expressions, target=st.sampled_from([None, "t", "zz"]), seed=st.integers(0, (1 << 64) - 1))
def test_expressions_match_a_model(roll, dc, target, seed):
    try:
        expected = model_check(roll, dc, target, seed)
    except ModelError as e:
        assert error_of(evaluate, roll, dc, state=MODEL_STATE, target=target, seed=seed) == str(e)
    else:
        assert evaluate(roll, dc, state=MODEL_STATE, target=target, seed=seed) == expected
