"""The two action entries: check resolution and grading, the trigger path, output form and determinism."""

import json

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import vorn_engine_native as ven
from support import MAX_SAFE, NO_TARGET, Pcg32, compact, dice, lit, tree


def delta_gte(value):
    return {"type": "delta_gte", "value": value}


def delta_lte(value):
    return {"type": "delta_lte", "value": value}


TRUE = {"type": "or", "conditions": [{"type": "delta_gte", "value": -MAX_SAFE}]}
FALSE = {"type": "or", "conditions": []}


def mark(name, target="actor"):
    return {"type": "add_prop", "target": target, "property": name, "value": lit(1)}


def degree(condition, mutations=()):
    return {"condition": condition, "mutations": list(mutations)}


def check(roll, dc, degrees):
    return {"type": "check", "roll": roll, "dc": dc, "degrees": degrees}


STATE = {"entities": {"a": {"properties": {"hp": 10}, "tags": ["hero"]}, "t": {"properties": {}, "tags": []}}}


def run(chk, state=STATE, target=None, seed=0, actor="a"):
    return json.loads(ven.evaluate_action(json.dumps(state), json.dumps(chk), actor, target, seed))


def run_error(chk, state=STATE, target=None, seed=0):
    with pytest.raises(ValueError) as info:
        run(chk, state, target, seed)
    assert type(info.value) is ValueError
    return str(info.value)


# --- output form -----------------------------------------------------------------------

def test_output_form_with_a_die():
    text = ven.evaluate_action(json.dumps(STATE), json.dumps(check(dice("1d20"), lit(5), {})), "a")
    d20 = Pcg32.seeded(0).roll_die(20)
    expected_state = compact(STATE)
    assert text == ('{"dc":5,"degree":"none","delta":%d,"natural":%d,"roll":%d,"state":%s}'
                    % (d20 - 5, d20, d20, expected_state))


def test_output_form_without_a_die():
    text = ven.evaluate_action('{ "z": [1, 2.50, 3.0], "entities": {} }', json.dumps(check(lit(-3), lit(4), {})), "a")
    assert text == ('{"dc":4,"degree":"none","delta":-7,"natural":null,"roll":-3,'
                    '"state":{"entities":{},"z":[1,2.5,3.0]}}')


def test_output_state_may_be_any_json_value():
    text = ven.evaluate_action("[1, 2]", json.dumps(check(lit(1), lit(1), {})), "a")
    assert text == '{"dc":1,"degree":"none","delta":0,"natural":null,"roll":1,"state":[1,2]}'


def test_argument_forms_agree():
    s, c = json.dumps(STATE), json.dumps(check(dice("2d6"), lit(7), {"success": degree(delta_gte(0), [mark("w")])}))
    first = ven.evaluate_action(s, c, "a")
    assert ven.evaluate_action(s, c, "a", None, 0) == first
    assert ven.evaluate_action(state_json=s, check_json=c, actor="a") == first
    assert ven.evaluate_action(s, c, "a", seed=0, target=None) == first
    with pytest.raises(TypeError):
        ven.evaluate_action(s, c, "a", seed=None)


# --- grading ----------------------------------------------------------------------------

@pytest.mark.parametrize("roll, expected", [(10, "success"), (11, "success"), (9, "none")])
def test_success_at_equal_roll_and_dc(roll, expected):
    out = run(check(lit(roll), lit(10), {"success": degree(delta_gte(0), [mark("won")])}))
    assert out["degree"] == expected
    assert ("won" in out["state"]["entities"]["a"]["properties"]) is (expected == "success")


GRADED = ["critical_success", "success", "failure", "critical_failure"]


@pytest.mark.parametrize("holding, expected", [
    ({"critical_success", "success"}, "critical_success"),
    ({"success", "failure", "critical_failure"}, "success"),
    ({"failure", "critical_failure"}, "failure"),
    ({"critical_failure"}, "critical_failure"),
    ({"critical_failure", "critical_success"}, "critical_success"),
    (set(), "none"),
])
def test_grading_order(holding, expected):
    degrees = {name: degree(TRUE if name in holding else FALSE, [mark(name)]) for name in GRADED}
    out = run(check(lit(1), lit(1), degrees))
    assert out["degree"] == expected
    applied = set(out["state"]["entities"]["a"]["properties"]) - {"hp"}
    assert applied == (set() if expected == "none" else {expected})


def test_only_the_four_names_are_graded():
    degrees = {"partial": degree(TRUE, [mark("partial")]), "Success": degree(TRUE, [mark("x")]),
               "success ": degree(TRUE, [mark("y")])}
    out = run(check(lit(1), lit(1), degrees))
    assert out["degree"] == "none"
    assert out["state"] == STATE


def test_ungraded_degrees_are_still_validated():
    degrees = {"success": degree(TRUE), "partial": degree({"type": "bogus"})}
    assert run_error(check(lit(1), lit(1), degrees)) == "AST: unknown degree condition: bogus"
    degrees = {"success": degree(TRUE), "partial": {"condition": TRUE}}
    assert run_error(check(lit(1), lit(1), degrees)) == "AST: mutations must be an array"


def test_graded_conditions_are_evaluated_in_grading_order():
    needs_target = {"type": "has_tag", "target": "target", "tag": "x"}
    # critical_success is consulted first, so its run-time error wins over a success that holds
    degrees = {"success": degree(TRUE), "critical_success": degree(needs_target)}
    assert run_error(check(lit(1), lit(1), degrees)) == NO_TARGET
    # conditions after the chosen degree, and ungraded ones, are never evaluated
    degrees = {"success": degree(TRUE), "failure": degree(needs_target), "partial": degree(needs_target)}
    assert run(check(lit(1), lit(1), degrees))["degree"] == "success"


def test_chosen_mutations_run_in_order_each_seeing_the_last():
    muts = [
        {"type": "set_prop", "target": "actor", "property": "hp", "value": lit(3)},
        {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "prop_ref", "target": "actor",
                                                                          "property": "hp"}},
        {"type": "if", "condition": {"type": "compare", "op": "eq",
                                     "left": {"source": "prop", "target": "self", "property": "hp"},
                                     "right": {"source": "delta"}},
         "then": [mark("matched")]},
    ]
    out = run(check(lit(16), lit(10), {"success": degree(delta_gte(0), muts)}))
    assert out["state"]["entities"]["a"]["properties"] == {"hp": 6, "matched": 1}


def test_degree_mutations_see_the_check_quantities():
    seed = 8
    g = Pcg32.seeded(seed)
    natural = g.roll_die(20)
    inside = [
        {"type": "if", "condition": {"type": "nat_roll_eq", "value": natural}, "then": [mark("nat")]},
        {"type": "if", "condition": delta_lte(natural + 3 - 10), "then": [mark("delta")]},
        {"type": "if", "condition": {"type": "compare", "op": "eq", "left": {"source": "roll"},
                                     "right": {"source": "literal", "value": natural + 3}}, "then": [mark("roll")]},
        {"type": "if", "condition": {"type": "compare", "op": "eq", "left": {"source": "dc"},
                                     "right": {"source": "literal", "value": 10}}, "then": [mark("dc")]},
        {"type": "if", "condition": {"type": "compare", "op": "eq", "left": {"source": "natural"},
                                     "right": {"source": "literal", "value": natural}}, "then": [mark("natural")]},
    ]
    out = run(check(dice("1d20+3"), lit(10), {"failure": degree(TRUE, inside)}), seed=seed)
    assert set(out["state"]["entities"]["a"]["properties"]) == {"hp", "nat", "delta", "roll", "dc", "natural"}


def test_degree_dice_continue_the_generator():
    muts = [{"type": "set_prop", "target": "actor", "property": "dmg", "value": dice("2d8")}]
    out = run(check(dice("1d20"), dice("1d12"), {"success": degree(TRUE, muts)}), seed=31)
    g = Pcg32.seeded(31)
    d20, d12, dmg = g.roll_die(20), g.roll_die(12), g.roll_die(8) + g.roll_die(8)
    assert (out["roll"], out["dc"], out["natural"]) == (d20, d12, d20)
    assert out["state"]["entities"]["a"]["properties"]["dmg"] == dmg


def test_a_non_array_mutations_value_cannot_pass_validation():
    assert run_error(check(lit(1), lit(1), {"success": {"condition": TRUE, "mutations": {}}})) == \
        "AST: mutations must be an array"


# --- check validation order --------------------------------------------------------------

@pytest.mark.parametrize("chk, message", [
    ({}, "AST: expected a check node"),
    ([], "AST: expected a check node"),
    (None, "AST: expected a check node"),
    ({"type": "Check", "roll": lit(1), "dc": lit(1), "degrees": {}}, "AST: expected a check node"),
    ({"type": ["check"], "roll": None}, "AST: expected a check node"),
    ({"type": "check", "dc": None, "degrees": None}, "AST: malformed expression node"),
    ({"type": "check", "roll": lit(1), "degrees": None}, "AST: malformed expression node"),
    (check(dice("1d"), dice("2d"), None), "AST: invalid dice equation: 1d"),
    (check(lit(1), dice("2d"), None), "AST: invalid dice equation: 2d"),
    ({"type": "check", "roll": lit(1), "dc": lit(1)}, "AST: check.degrees must be an object"),
    (check(lit(1), lit(1), []), "AST: check.degrees must be an object"),
    (check(lit(1), lit(1), "success"), "AST: check.degrees must be an object"),
    (check(lit(1), lit(1), {"success": 5}), "AST: malformed degree condition"),
    (check(lit(1), lit(1), {"success": {}}), "AST: malformed degree condition"),
    (check(lit(1), lit(1), {"success": {"mutations": []}}), "AST: malformed degree condition"),
    (check(lit(1), lit(1), {"success": {"condition": FALSE}}), "AST: mutations must be an array"),
    (check(lit(1), lit(1), {"success": {"condition": {"type": "x"}}}), "AST: unknown degree condition: x"),
    (check(lit(1), lit(1), {"success": degree(TRUE, [{"type": "x"}])}), "AST: unknown mutation node type: x"),
    # degrees in UTF-16 order of their names
    (check(lit(1), lit(1), {"b": degree({"type": "from b"}), "a": {"condition": TRUE}}),
     "AST: mutations must be an array"),
    (check(lit(1), lit(1), {"success": degree({"type": "from success"}),
                            "failure": degree({"type": "from failure"}),
                            "critical_success": degree({"type": "from critical_success"}),
                            "critical_failure": degree({"type": "from critical_failure"})}),
     "AST: unknown degree condition: from critical_failure"),
    (check(lit(1), lit(1), {"\uff5e": degree({"type": "from ff5e"}),
                            "\U0001F600": degree({"type": "from 1f600"})}),
     "AST: unknown degree condition: from 1f600"),
    (check(lit(1), lit(1), {"\ue000": degree({"type": "from e000"}),
                            "\U00010000": degree({"type": "from 10000"}),
                            "\u00e9": degree({"type": "from e9"})}),
     "AST: unknown degree condition: from e9"),
    (check(lit(1), lit(1), {"ab": degree({"type": "from ab"}), "a": degree({"type": "from a"})}),
     "AST: unknown degree condition: from a"),
    (check(lit(1), lit(1), {"": degree({"type": "from empty"}), "a": degree({"type": "from a"})}),
     "AST: unknown degree condition: from empty"),
])
def test_check_validation_order(chk, message):
    assert run_error(chk) == message


def test_validation_comes_before_evaluation():
    chk = check(lit(MAX_SAFE), lit(-1), {"success": degree(TRUE, [{"type": "add_tag", "target": "each", "tag": "x"}])})
    assert run_error(chk) == "AST: target ref each is only valid inside a foreach_target body"


def test_one_node_budget_spans_the_whole_check():
    # roll 253 + dc 1 + condition 1 + mutation 1
    degrees = {"success": degree(FALSE, [{"type": "add_tag", "target": "actor", "tag": "x"}])}
    assert run(check(tree(253), lit(0), degrees))["roll"] == 127
    degrees["failure"] = degree(FALSE)
    assert run_error(check(tree(253), lit(0), degrees)) == "AST: node budget exceeded (max 256)"


def test_one_dice_budget_spans_the_whole_check():
    body = [{"type": "repeat", "count": 8,
             "mutations": [{"type": "set_prop", "target": "actor", "property": "d", "value": dice("100d6")}]}]
    degrees = {"success": degree(FALSE, body)}
    assert run(check(dice("100d6"), dice("100d6"), degrees))["degree"] == "none"
    degrees["partial"] = degree(FALSE, [{"type": "set_prop", "target": "actor", "property": "d",
                                         "value": dice("1d6")}])
    assert run_error(check(dice("100d6"), dice("100d6"), degrees)) == "AST: total dice count exceeds budget 1000"


def test_one_applied_budget_spans_the_whole_check():
    half = [{"type": "foreach_target", "select": {"tag": "hero"},
             "mutations": [{"type": "add_tag", "target": "each", "tag": "x"}] * 16}]
    degrees = {"success": degree(TRUE, half), "failure": degree(TRUE, half)}
    assert run(check(lit(1), lit(1), degrees))["degree"] == "success"
    degrees["partial"] = degree(FALSE, [mark("one")])
    assert run_error(check(lit(1), lit(1), degrees)) == "AST: applied-mutation budget exceeded (max 1024)"


# --- evaluation order and ranges -----------------------------------------------------------

@pytest.mark.parametrize("roll, dc, message", [
    (lit(MAX_SAFE), lit(-1), "AST: delta must be a JS-safe integer: 9007199254740992"),
    (lit(-MAX_SAFE), lit(1), "AST: delta must be a JS-safe integer: -9007199254740992"),
    (lit(MAX_SAFE), lit(-MAX_SAFE), "AST: delta must be a JS-safe integer: 18014398509481982"),
    ({"type": "math", "op": "mul", "left": lit(MAX_SAFE), "right": lit(2)}, {"type": "prop_ref", "target": "target",
                                                                       "property": "x"},
     "AST: math result must be a JS-safe integer: 18014398509481982"),
    (lit(1), {"type": "prop_ref", "target": "target", "property": "x"}, NO_TARGET),
])
def test_evaluation_order_and_delta_range(roll, dc, message):
    needs_target = {"type": "has_tag", "target": "target", "tag": "x"}
    # the grading that would follow needs a target: the earlier error must win
    assert run_error(check(roll, dc, {"success": degree(needs_target)})) == message


def test_delta_at_the_edge_of_the_range():
    out = run(check(lit(MAX_SAFE - 1), lit(-1), {}))
    assert out["delta"] == MAX_SAFE
    out = run(check(lit(-MAX_SAFE), lit(0), {}))
    assert out["delta"] == -MAX_SAFE


@pytest.mark.parametrize("where", ["roll", "condition", "chosen"])
def test_target_is_needed_only_when_its_reference_is_evaluated(where):
    ref_expr = {"type": "prop_ref", "target": "target", "property": "hp"}
    ref_mut = {"type": "add_tag", "target": "target", "tag": "hit"}
    ref_cond = {"type": "has_tag", "target": "target", "tag": "x"}
    roll = ref_expr if where == "roll" else lit(1)
    degrees = {
        "critical_success": degree(ref_cond if where == "condition" else FALSE),
        "success": degree(TRUE, [ref_mut] if where == "chosen" else []),
        "failure": degree(TRUE, [ref_mut]),  # never chosen: needs no target
    }
    assert run_error(check(roll, lit(0), degrees)) == NO_TARGET
    out = run(check(roll, lit(0), degrees), target="t")
    assert out["degree"] in ("critical_success", "success")


def test_unchosen_references_to_target_need_none():
    degrees = {"success": degree(TRUE, [mark("ok")]),
               "failure": degree({"type": "has_tag", "target": "target", "tag": "x"},
                                 [{"type": "add_tag", "target": "target", "tag": "hit"}])}
    assert run(check(lit(1), lit(1), degrees))["degree"] == "success"


@pytest.mark.parametrize("ref", ["actor", "self"])
def test_actor_and_self_are_the_same_entity(ref):
    muts = [{"type": "add_prop", "target": ref, "property": "hp", "value": {"type": "prop_ref", "target": ref,
                                                                           "property": "hp"}}]
    out = run(check(lit(1), lit(1), {"success": degree(TRUE, muts)}))
    assert out["state"]["entities"]["a"]["properties"]["hp"] == 20


def test_target_may_be_the_actor_or_a_new_entity():
    muts = [{"type": "add_tag", "target": "target", "tag": "hit"}]
    out = run(check(lit(1), lit(1), {"success": degree(TRUE, muts)}), target="a")
    assert out["state"]["entities"]["a"]["tags"] == ["hero", "hit"]
    out = run(check(lit(1), lit(1), {"success": degree(TRUE, muts)}), target="\U0001F600")
    assert out["state"]["entities"]["\U0001F600"] == {"properties": {}, "tags": ["hit"]}


def test_a_failing_check_returns_no_state():
    muts = [mark("first"), {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(MAX_SAFE)}]
    assert run_error(check(lit(1), lit(1), {"success": degree(TRUE, muts)})) == \
        "AST: mutated property must be a JS-safe integer: 9007199254741001"


# --- the trigger path --------------------------------------------------------------------

def test_trigger_path_needs_an_array():
    for text in ("{}", "null", "5", '"[]"', '{"0": {"type": "add_tag"}}'):
        with pytest.raises(ValueError) as info:
            ven.apply_triggered_mutations(json.dumps(STATE), text, "a")
        assert str(info.value) == "AST: mutations must be an array"


@pytest.mark.parametrize("state_text, expected", [
    ('{ "b" : 1, "a" : [1, 2.50, 3.0, {"y": null, "x": "\\u00e9/"}] }',
     '{"a":[1,2.5,3.0,{"x":"\u00e9/","y":null}],"b":1}'),
    ('5', '5'),
    ('"\\u001f"', '"\\u001f"'),
    ('{"entities": {"z": {}, "a": {"tags": ["b", "a", "b"]}}}', '{"entities":{"a":{"tags":["b","a","b"]},"z":{}}}'),
])
def test_empty_trigger_list_returns_the_state_reserialised(state_text, expected):
    assert ven.apply_triggered_mutations(state_text, "[]", "a") == expected
    assert ven.apply_triggered_mutations(state_text, " [ ] ", "nobody", "t", 99) == expected


def test_trigger_path_rejects_check_quantities_but_a_check_accepts_them():
    node = {"type": "if", "condition": delta_gte(0), "then": [mark("hit")]}
    with pytest.raises(ValueError) as info:
        ven.apply_triggered_mutations(json.dumps(STATE), json.dumps([node]), "a")
    assert str(info.value) == "AST: delta_gte is not valid in trigger context"
    out = run(check(lit(12), lit(10), {"success": degree(TRUE, [node])}))
    assert out["state"]["entities"]["a"]["properties"]["hit"] == 1
    out = run(check(lit(8), lit(10), {"success": degree(TRUE, [node])}))
    assert "hit" not in out["state"]["entities"]["a"]["properties"]


def test_trigger_path_arguments():
    muts = json.dumps([{"type": "add_tag", "target": "target", "tag": "hit"},
                       {"type": "set_prop", "target": "self", "property": "r", "value": dice("1d100")}])
    s = json.dumps(STATE)
    out = json.loads(ven.apply_triggered_mutations(s, muts, "a", "t", 12))
    assert out["entities"]["t"]["tags"] == ["hit"]
    assert out["entities"]["a"]["properties"]["r"] == Pcg32.seeded(12).roll_die(100)
    assert ven.apply_triggered_mutations(state_json=s, mutations_json=muts, actor="a", target="t", seed=12) == \
        ven.apply_triggered_mutations(s, muts, "a", "t", 12)
    with pytest.raises(ValueError) as info:
        ven.apply_triggered_mutations(s, muts, "a")
    assert str(info.value) == NO_TARGET


# --- JSON argument labels ---------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda: ven.evaluate_action("{", "{", "a"), "bad state json: EOF while parsing an object at line 1 column 1"),
    (lambda: ven.evaluate_action("", "[", "a"), "bad state json: EOF while parsing a value at line 1 column 0"),
    (lambda: ven.evaluate_action("{}", "{", "a"), "bad check json: EOF while parsing an object at line 1 column 1"),
    (lambda: ven.evaluate_action("{}", "{} x", "a"), "bad check json: trailing characters at line 1 column 4"),
    (lambda: ven.evaluate_action("{}", "[1,]", "a"), "bad check json: trailing comma at line 1 column 4"),
    (lambda: ven.apply_triggered_mutations("{", "{", "a"),
     "bad state json: EOF while parsing an object at line 1 column 1"),
    (lambda: ven.apply_triggered_mutations("{}", "[1,]", "a"), "bad mutations json: trailing comma at line 1 column 4"),
    (lambda: ven.apply_triggered_mutations("{}", "\n[", "a"),
     "bad mutations json: EOF while parsing a list at line 2 column 1"),
    (lambda: ven.apply_triggered_mutations("[1] x", "{}", "a"),
     "bad state json: trailing characters at line 1 column 5"),
])
def test_bad_json_names_the_argument(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


# --- determinism --------------------------------------------------------------------------

DETERMINISM_CHECK = check(
    {"type": "math", "op": "add", "left": dice("3d20"), "right": {"type": "prop_ref", "target": "self",
                                                                "property": "hp"}},
    dice("2d12+5"),
    {
        "success": degree(delta_gte(0), [
            {"type": "foreach_target", "select": {"tag": "t"}, "mutations": [
                {"type": "sub_prop", "target": "each", "property": "hp", "value": dice("2d6")},
                {"type": "add_tag", "target": "each", "tag": "hit"},
            ]},
        ]),
        "failure": degree(TRUE, [{"type": "repeat", "count": 3, "mutations": [
            {"type": "add_prop", "target": "actor", "property": "hp", "value": dice("1d4-5")}]}]),
    },
)
DETERMINISM_STATE = {"entities": {
    "a": {"properties": {"hp": 10}, "tags": ["t"]},
    **{str(i): {"properties": {"hp": 20}, "tags": ["t", "m"]} for i in range(12)},
    "\U0001F600": {"properties": {"hp": 20}, "tags": ["t"]},
    "\uff5e": {"properties": {"hp": 20}, "tags": ["t"]},
}}


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 42, (1 << 64) - 1])
def test_same_inputs_give_identical_bytes(seed):
    s, c = json.dumps(DETERMINISM_STATE), json.dumps(DETERMINISM_CHECK)
    first = ven.evaluate_action(s, c, "a", None, seed)
    assert all(ven.evaluate_action(s, c, "a", None, seed) == first for _ in range(3))
    assert first.startswith('{"dc":')
    # the same action written with other whitespace and key order
    assert ven.evaluate_action(json.dumps(DETERMINISM_STATE, indent=2), json.dumps(DETERMINISM_CHECK, sort_keys=True),
                               "a", None, seed) == first
    out = json.loads(first)
    assert compact(out) == first


@pytest.mark.parametrize("seed", range(8))
def test_foreach_in_a_check_follows_utf16_order_with_its_dice(seed):
    out = run(DETERMINISM_CHECK, state=DETERMINISM_STATE, seed=seed)
    g = Pcg32.seeded(seed)
    roll = sum(g.roll_die(20) for _ in range(3)) + 10
    dc = g.roll_die(12) + g.roll_die(12) + 5
    assert (out["roll"], out["dc"]) == (roll, dc)
    ents = out["state"]["entities"]
    if roll >= dc:
        order = sorted([str(i) for i in range(12)] + ["a"]) + ["\U0001F600", "\uff5e"]
        for id_ in order:
            assert ents[id_]["properties"]["hp"] == (10 if id_ == "a" else 20) - g.roll_die(6) - g.roll_die(6)
            assert "hit" in ents[id_]["tags"]
    else:
        assert ents["a"]["properties"]["hp"] == 10 + sum(g.roll_die(4) - 5 for _ in range(3))


# --- random rule trees ------------------------------------------------------------------

def grammar(messy):
    """Strategies for rule trees; with `messy`, broken pieces are mixed in among the good ones."""
    def pick(good, bad):
        return st.sampled_from(good + bad if messy else good)

    names = pick(["hp", "mp", "t", "m", "\U0001F600", "\u00e9"], ["", "__proto__", "e\u0301", "x" * 257])
    targets = pick(["actor", "self", "target"], ["each", "Actor", 5])
    numbers = st.one_of(st.integers(-30, 30), st.integers(1, 16),
                        pick([MAX_SAFE, -MAX_SAFE, 3.0, 0], [MAX_SAFE + 1, 1.5, "3", None, 33]))
    equations = pick(["1d20", "2d6+1", "0d6", "3d0+1", "1d1", "40d6", "1d6-9007199254740991", "0d0+9007199254740991"],
                     ["d6", "101d6", "1.5d6", "2D6"])
    expr_leaves = st.one_of(
        st.builds(lambda v: {"type": "literal", "value": v}, numbers),
        st.builds(lambda e: {"type": "dice", "equation": e}, equations),
        st.builds(lambda t, p: {"type": "prop_ref", "target": t, "property": p}, targets, names),
        pick([{"type": "literal", "value": 2}], [None, 5, {}, {"type": "pow"}, {"type": "dice"}]),
    )
    exprs = st.recursive(expr_leaves, lambda e: st.builds(
        lambda op, left, right: {"type": "math", "op": op, "left": left, "right": right},
        pick(["add", "sub", "mul", "floor_div"], ["pow"]), e, e), max_leaves=4)
    operands = st.one_of(
        st.builds(lambda v: {"source": "literal", "value": v}, numbers),
        st.builds(lambda t, p: {"source": "prop", "target": t, "property": p}, targets, names),
        st.builds(lambda s: {"source": s}, pick(["natural", "roll", "dc", "delta"], ["dice"])),
        pick([{"source": "roll"}], [None, {}]),
    )
    cond_leaves = st.one_of(
        st.builds(lambda op, l, r: {"type": "compare", "op": op, "left": l, "right": r},
                  pick(["gte", "lte", "gt", "lt", "eq", "ne"], ["ge"]), operands, operands),
        st.builds(lambda t, g: {"type": "has_tag", "target": t, "tag": g}, targets, names),
        st.builds(lambda k, v: {"type": k, "value": v},
                  st.sampled_from(["delta_gte", "delta_lte", "nat_roll_eq", "nat_roll_gte", "nat_roll_lte"]), numbers),
        pick([{"type": "or", "conditions": []}], [None, {"type": "xor"}, {"type": "and", "conditions": []}]),
    )
    conds = st.recursive(cond_leaves, lambda c: st.builds(
        lambda k, members: {"type": k, "conditions": members}, st.sampled_from(["and", "or"]),
        st.lists(c, min_size=0 if messy else 1, max_size=3)), max_leaves=4)
    mut_leaves = st.one_of(
        st.builds(lambda k, t, p, v: {"type": k, "target": t, "property": p, "value": v},
                  st.sampled_from(["set_prop", "add_prop", "sub_prop"]), targets, names, exprs),
        st.builds(lambda k, t, g: {"type": k, "target": t, "tag": g},
                  st.sampled_from(["add_tag", "remove_tag"]), targets, names),
        pick([{"type": "add_tag", "target": "actor", "tag": "t"}], [None, {"type": "delete"}]),
    )
    counts = st.integers(1, 4) if not messy else numbers
    limits = st.one_of(st.none(), st.integers(1, 3)) if not messy else st.one_of(st.none(), numbers)
    muts = st.recursive(mut_leaves, lambda m: st.one_of(
        st.builds(lambda c, t, e: {"type": "if", "condition": c, "then": t, **({} if e is None else {"else": e})},
                  conds, st.lists(m, max_size=3), st.one_of(st.none(), st.lists(m, max_size=2))),
        st.builds(lambda n, b: {"type": "repeat", "count": n, "mutations": b}, counts, st.lists(m, max_size=3)),
        st.builds(lambda g, n, b: {"type": "foreach_target",
                                   "select": {"tag": g, **({} if n is None else {"limit": n})}, "mutations": b},
                  pick(["t", "m", "hero"], [""]), limits, st.lists(m, max_size=3)),
    ), max_leaves=6)
    checks = st.builds(
        lambda r, d, degrees: {"type": "check", "roll": r, "dc": d, "degrees": degrees},
        exprs, exprs,
        st.dictionaries(st.sampled_from(["critical_success", "success", "failure", "critical_failure", "partial"]),
                        st.builds(lambda c, m: {"condition": c, "mutations": m}, conds, st.lists(muts, max_size=3)),
                        max_size=4),
    )
    return muts, checks


CLEAN_MUTS, CLEAN_CHECKS = grammar(messy=False)
MESSY_MUTS, MESSY_CHECKS = grammar(messy=True)
FUZZ_STATE = json.dumps({"entities": {
    "a": {"properties": {"hp": 5, "mp": MAX_SAFE}, "tags": ["t", "hero"]},
    "b": {"properties": {"hp": -MAX_SAFE}, "tags": ["t", "m", 1]},
    "10": {"properties": {}, "tags": ["m"]},
    "odd": {"tags": "t"},
}})


def outcome(call):
    try:
        return "ok", call()
    except ValueError as e:
        assert type(e) is ValueError
        return "error", str(e)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(chk=st.one_of(CLEAN_CHECKS, MESSY_CHECKS), target=st.sampled_from([None, "b", "new"]),
       seed=st.integers(0, (1 << 64) - 1))
def test_random_checks(chk, target, seed):
    text = json.dumps(chk)
    first = outcome(lambda: ven.evaluate_action(FUZZ_STATE, text, "a", target, seed))
    assert outcome(lambda: ven.evaluate_action(FUZZ_STATE, text, "a", target, seed)) == first
    kind, value = first
    if kind == "error":
        assert value.startswith("AST: ")
    else:
        assert value.startswith('{"dc":')
        out = json.loads(value)
        assert list(out) == ["dc", "degree", "delta", "natural", "roll", "state"]
        assert compact(out) == value
        assert out["degree"] in ("critical_success", "success", "failure", "critical_failure", "none")


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(mutations=st.lists(st.one_of(CLEAN_MUTS, MESSY_MUTS), max_size=4), target=st.sampled_from([None, "b", "new"]),
       seed=st.integers(0, (1 << 64) - 1))
def test_random_trigger_lists(mutations, target, seed):
    text = json.dumps(mutations)
    first = outcome(lambda: ven.apply_triggered_mutations(FUZZ_STATE, text, "a", target, seed))
    assert outcome(lambda: ven.apply_triggered_mutations(FUZZ_STATE, text, "a", target, seed)) == first
    kind, value = first
    if kind == "error":
        assert value.startswith("AST: ")
    else:
        assert compact(json.loads(value)) == value


# The same world as text the engine would write itself (its parts are then copied
# through unchanged) and as spaced text (written afresh): every change an action
# makes must show the same in both.
PLAIN_STATE = compact(json.loads(FUZZ_STATE))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(chk=st.one_of(CLEAN_CHECKS, MESSY_CHECKS), target=st.sampled_from([None, "b", "new"]),
       seed=st.integers(0, (1 << 64) - 1))
def test_random_checks_on_plain_text(chk, target, seed):
    text = json.dumps(chk)
    assert outcome(lambda: ven.evaluate_action(PLAIN_STATE, text, "a", target, seed)) == \
        outcome(lambda: ven.evaluate_action(FUZZ_STATE, text, "a", target, seed))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(mutations=st.lists(st.one_of(CLEAN_MUTS, MESSY_MUTS), max_size=4), target=st.sampled_from([None, "b", "new"]),
       seed=st.integers(0, (1 << 64) - 1))
def test_random_trigger_lists_on_plain_text(mutations, target, seed):
    text = json.dumps(mutations)
    assert outcome(lambda: ven.apply_triggered_mutations(PLAIN_STATE, text, "a", target, seed)) == \
        outcome(lambda: ven.apply_triggered_mutations(FUZZ_STATE, text, "a", target, seed))
