"""The ruleset linter: schema findings with their JSON pointer, then the engine's own
static validation of each definition at /<action id>, and the exit status."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

import vorn_engine_native as ven
from support import dice, lit
from vorn_tools import lint

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def check_action(**degrees):
    return {"kind": "check", "check": {"type": "check", "roll": dice("1d20"), "dc": lit(10), "degrees": degrees}}


def mutations_action(*mutations):
    return {"kind": "mutations", "mutations": list(mutations)}


def success(*mutations, condition=None):
    return {"condition": condition or {"type": "delta_gte", "value": 0}, "mutations": list(mutations)}


def sub_hp(value, target="target"):
    return {"type": "sub_prop", "target": target, "property": "hp", "value": value}


def nested_repeats(depth):
    body = [sub_hp(lit(1))]
    for _ in range(depth):
        body = [{"type": "repeat", "count": 1, "mutations": body}]
    return body


# (ruleset, [(pointer, message, from the engine)]) -- every problem, in the linter's order
BROKEN = [
    ({"attack": check_action(success=success(sub_hp({"type": "dice", "equation": "d6"})))},
     [("/attack/check/degrees/success/mutations/0/value/equation",
       "'d6' is not a dice equation COUNTdSIDES[+MOD|-MOD] with COUNT 0..100 and SIDES 0..100000 (e.g. 2d6+1)", False),
      ("/attack", "AST: invalid dice equation: d6", True)]),
    ({"attack": check_action(success=success(sub_hp({"type": "dice", "equaton": "1d6"})))},
     [("/attack/check/degrees/success/mutations/0/value", "'equation' is a required property", False),
      ("/attack/check/degrees/success/mutations/0/value",
       "Additional properties are not allowed ('equaton' was unexpected)", False),
      ("/attack", "AST: dice equation must be a string", True)]),
    ({"attack": check_action(sucess=success())},
     [("/attack/check/degrees",
       "'sucess' is not one of ['critical_success', 'success', 'failure', 'critical_failure']", False)]),
    ({"heal": mutations_action({"type": "if", "condition": {"type": "nat_roll_eq", "value": 20}, "then": []})},
     [("/heal", "AST: nat_roll_eq is not valid in trigger context", True)]),
    ({"burn": mutations_action(sub_hp(lit(1), target="each"))},
     [("/burn", "AST: target ref each is only valid inside a foreach_target body", True)]),
    ({"deep": mutations_action(*nested_repeats(17))},
     [("/deep", "AST: mutation structure exceeds max depth 16", True)]),
    ({"storm": mutations_action({"type": "foreach_target", "select": {"tag": "enemy"},
                                 "mutations": [sub_hp(lit(1), target="each")] * 33})},
     [("/storm", "AST: applied-mutation budget exceeded (max 1024)", True)]),
    ({"volley": mutations_action({"type": "repeat", "count": 11,
                                  "mutations": [sub_hp(dice("100d6"))]})},
     [("/volley", "AST: total dice count exceeds budget 1000", True)]),
    ({"odd": {"kind": "spell", "mutations": []}},
     [("/odd/kind", "'spell' is not one of ['check', 'mutations']", False),
      ("/odd", "world-epoch: action has unknown kind", True)]),
    ({"half": {"kind": "mutations", "mutation": []}},
     [("/half", "'mutations' is a required property", False),
      ("/half", "Additional properties are not allowed ('mutation' was unexpected)", False),
      ("/half", "world-epoch: mutations action missing mutations", True)]),
    ({"bad": check_action(success=success(sub_hp(lit(1.5))))},
     [("/bad/check/degrees/success/mutations/0/value/value", "1.5 is not of type 'integer'", False),
      ("/bad", "AST: literal must be a JS-safe integer: 1.5", True)]),
    ([], [("", "[] is not of type 'object'", False)]),
    ({"ok": mutations_action(), "broken": mutations_action({"type": "add_tag", "target": "actor", "tag": ""})},
     [("/broken/mutations/0/tag", "'' should be non-empty", False),
      ("/broken", "AST: tag name must be a non-empty string", True)]),
]


@pytest.mark.parametrize("ruleset, expected", BROKEN)
def test_broken_rulesets_name_each_problem_where_it_is(ruleset, expected):
    assert [(p.pointer, p.message, p.engine) for p in lint.lint_ruleset(ruleset)] == expected


@pytest.mark.parametrize("ruleset, expected", BROKEN)
def test_the_engine_messages_are_what_a_tick_records_as_invalid_action(ruleset, expected):
    if not isinstance(ruleset, dict):
        return
    refused = {p.lstrip("/") for p, _, engine in expected if engine}
    proposals = {f"e{i}": {"actionId": action_id} for i, action_id in enumerate(sorted(ruleset))}
    state = {"entities": {actor: {"properties": {}, "tags": ["acts_offline"]} for actor in proposals}}
    event = json.loads(ven.tick_epoch(json.dumps({"worldId": "w", "epochNumber": 1, "state": state,
                                                   "proposals": proposals, "ruleset": ruleset})))["event"]
    invalid = {entry["action_id"] for entry in event["actions_processed"] if entry.get("reason") == "invalid_action"}
    assert invalid == refused


def test_engine_validation_is_the_engine_s_own():
    assert ven._validate_definition(json.dumps(mutations_action())) is None
    assert ven._validate_definition('{"kind": "check", "check": null}') == "AST: expected a check node"
    assert "_validate_definition" not in ven.__all__
    with pytest.raises(ValueError, match="^bad definition json: EOF while parsing a value at line 1 column 0$"):
        ven._validate_definition("")
    with pytest.raises(TypeError, match="definition_json"):
        ven._validate_definition(b"{}")


def run_linter(*paths):
    return subprocess.run([sys.executable, "-m", "vorn_tools.lint", *map(str, paths)],
                          capture_output=True, text=True, timeout=60)


def test_a_clean_ruleset_exits_zero():
    result = run_linter(EXAMPLES / "five_actions.json")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{EXAMPLES / 'five_actions.json'}: ok\n", "")


def test_a_broken_ruleset_prints_file_pointer_and_message_and_exits_one(tmp_path):
    path = tmp_path / "rules.json"
    path.write_text(json.dumps(BROKEN[0][0]), encoding="utf-8")
    result = run_linter(path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [f"{path}:{pointer}: {message}" for pointer, message, _ in BROKEN[0][1]]


@pytest.mark.parametrize("text, problem", [
    ('{"a": {"kind": "mutations", "mutations": []}, "a": {"kind": "mutations", "mutations": []}}',
     ":/: key 'a' appears twice in one object; the engine keeps only the last"),
])
def test_keys_named_twice_are_reported(tmp_path, text, problem):
    path = tmp_path / "rules.json"
    path.write_text(text, encoding="utf-8")
    result = run_linter(path)
    assert (result.returncode, result.stdout) == (1, f"{path}{problem}\n")


@pytest.mark.parametrize("text", ["{", '{"a": NaN}', "\udcff"])
def test_a_file_that_is_not_json_exits_two(tmp_path, text):
    path = tmp_path / "rules.json"
    path.write_bytes(text.encode("utf-8", "surrogateescape"))
    result = run_linter(path)
    assert result.returncode == 2 and result.stdout == "" and str(path) in result.stderr


def test_a_missing_file_or_no_argument_exits_two(tmp_path):
    assert run_linter(tmp_path / "missing.json").returncode == 2
    assert run_linter().returncode == 2


def test_the_worst_status_of_several_files_wins(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps(BROKEN[2][0]), encoding="utf-8")
    result = run_linter(EXAMPLES / "five_actions.json", broken, tmp_path / "missing.json")
    assert result.returncode == 2
    assert result.stdout.splitlines()[0].endswith("five_actions.json: ok")
