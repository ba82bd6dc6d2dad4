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


def math_chain(levels):
    expression = lit(1)
    for _ in range(levels):
        expression = {"type": "math", "op": "add", "left": expression, "right": lit(1)}
    return expression


def nested_arrays(levels):
    return "[" * levels + "]" * levels


def extra_key(levels):
    """A ruleset `levels` deep: its one definition carries an unknown key holding arrays."""
    return '{"a": {"kind": "mutations", "mutations": [], "x": ' + nested_arrays(levels - 2) + "}}"


def too_deep(path, column):
    return f":{path}: nested deeper than 126 levels, more than a tick input can carry (line 1 column {column})"


DEEP_3000 = '{"a": ' + nested_arrays(3000) + "}"  # levels 1 and 2 open at columns 1 and 7
TOO_DEEP_BY_ONE = extra_key(127)
EXTRA_KEY_PREFIX = '{"a": {"kind": "mutations", "mutations": [], "x": '
# A definition nested 200 repeats deep: the k-th repeat's list opens level 2k + 1.
REPEAT_PREFIX = '{"deep": {"kind": "mutations", "mutations": '
REPEAT = '[{"type": "repeat", "count": 1, "mutations": '
DEEP_DEFINITION = REPEAT_PREFIX + REPEAT * 200 + json.dumps([sub_hp(lit(1))]) + "}]" * 200 + "}}"
DEEP_EXPRESSION = json.dumps({"deep": mutations_action(sub_hp(math_chain(121)))})
SURROGATE_TAG = json.dumps({"a": mutations_action({"type": "add_tag", "target": "actor", "tag": "\ud800"})})
UNDECOMPOSED = json.dumps({"\u00e9": mutations_action(), "e\u0301": mutations_action()}, ensure_ascii=False)

# (file text, exit status, the first line it prints after the file name): the edge of the
# nesting a tick input carries, and files that once ended in a traceback, in exit 1 for a
# file that could not be read, in "ok" for what the engine refuses, or in a broken line
HOSTILE = [
    (DEEP_3000, 2, too_deep("/a" + "/0" * 125, 7 + 125)),
    (TOO_DEEP_BY_ONE, 2, too_deep("/a/x" + "/0" * 124, len(EXTRA_KEY_PREFIX) + 124 + 1)),
    (extra_key(126), 1, ":/a: Additional properties are not allowed ('x' was unexpected)"),
    (DEEP_DEFINITION, 2, too_deep("/deep" + "/mutations/0" * 62 + "/mutations",
                                  len(REPEAT_PREFIX) + 62 * len(REPEAT) + 1)),
    (DEEP_EXPRESSION, 1, ":/deep: AST: expression exceeds max depth 16"),
    ('{"a": {"kind": "mutations", "mutations": [{"type": "repeat", "count": ' + "9" * 5000 + ', "mutations": []}]}}',
     2, ":/a/mutations/0/count: number 9999999999999999999999999999999999999999... is out of range "
        "(line 1 column 71)"),
    ('{"a": {"kind": "mutations", "mutations": [{"type": "repeat", "count": 1e400, "mutations": []}]}}',
     2, ":/a/mutations/0/count: number 1e400 is out of range (line 1 column 71)"),
    ('{"a": [-1e400]}', 2, ":/a/0: number -1e400 is out of range (line 1 column 8)"),
    ('{"a": {"kind": NaN}}', 2, ":/a/kind: NaN is not JSON (line 1 column 16)"),
    ('[1, -Infinity]', 2, ":/1: -Infinity is not JSON (line 1 column 5)"),
    ('{"a": {"kind": [1, 2,}}', 2, ":/a/kind/1: not JSON: Expecting value: line 1 column 22 (char 21)"),
    (SURROGATE_TAG, 1, ":/a/mutations/0/tag: the engine cannot read this ruleset: "
                       "unexpected end of hex escape at line 1 column 96"),
    ('{"\\ud800": {"kind": "mutations", "mutations": []}}', 1,
     ":/: the engine cannot read this ruleset: unexpected end of hex escape at line 1 column 9"),
    ('{"a": {"kind": "mutations", "mutations": []}, "\\udc00": {"kind": "mutations", "mutations": []}}', 1,
     ":/: the engine cannot read this ruleset: lone leading surrogate in hex escape at line 1 column 53"),
    (UNDECOMPOSED, 1, ":/e\u0301: action id 'e\\u0301' is not in Unicode NFC, so no proposal can name it "
                      "(normalize first)"),
    ('{"\\ud800": 1}', 1, ":/\\ud800: 1 is not of type 'object'"),
    ('{"a\\nb": 1}', 1, ":/a\\u000ab: 1 is not of type 'object'"),
    ('{"a\\u0000b": 1}', 1, ":/a\\u0000b: 1 is not of type 'object'"),
]


@pytest.mark.parametrize("text, status, first_line", HOSTILE)
def test_a_hostile_file_gets_one_clear_line_and_the_right_status(tmp_path, text, status, first_line):
    path = tmp_path / "rules.json"
    path.write_text(text, encoding="utf-8")
    result = run_linter(path)
    shown = result.stderr if status == 2 else result.stdout
    assert "Traceback" not in result.stderr
    assert (result.returncode, shown.splitlines()[0]) == (status, f"{path}{first_line}")
    assert (result.stdout if status == 2 else result.stderr) == ""


def test_a_file_that_is_not_utf8_names_where(tmp_path):
    path = tmp_path / "rules.json"
    path.write_bytes(b'{"a": {"kind": "\xff"}}')
    result = run_linter(path)
    assert (result.returncode, result.stderr) == (2, f"{path}:/a/kind: not UTF-8: byte 16 (invalid start byte)\n")


def test_a_file_name_that_is_not_utf8_prints_escaped(tmp_path):
    path = tmp_path / "r\udcff.json"
    path.write_text(json.dumps({"a": mutations_action()}), encoding="utf-8")
    result = subprocess.run([sys.executable, "-m", "vorn_tools.lint", bytes(path)], capture_output=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, bytes(path).replace(b"\xff", b"\\udcff") + b": ok\n")


def test_a_reader_that_stops_early_cuts_the_output_not_the_status(tmp_path):
    # far more than a pipe holds, so the linter is still writing when the reader goes
    path = tmp_path / "rules.json"
    path.write_text(json.dumps({f"a{i}": {"kind": "spell"} for i in range(5000)}), encoding="utf-8")
    linter = subprocess.Popen([sys.executable, "-m", "vorn_tools.lint", str(path)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = linter.stdout.readline()
    linter.stdout.close()
    errors = linter.stderr.read()
    assert (linter.wait(timeout=120), first, errors) == (
        1, f"{path}:/a0/kind: 'spell' is not one of ['check', 'mutations']\n", "")


def test_a_missing_file_or_no_argument_exits_two(tmp_path):
    assert run_linter(tmp_path / "missing.json").returncode == 2
    assert run_linter().returncode == 2


def test_the_worst_status_of_several_files_wins(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps(BROKEN[2][0]), encoding="utf-8")
    result = run_linter(EXAMPLES / "five_actions.json", broken, tmp_path / "missing.json")
    assert result.returncode == 2
    assert result.stdout.splitlines()[0].endswith("five_actions.json: ok")
