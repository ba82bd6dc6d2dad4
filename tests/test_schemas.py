"""The JSON Schemas and TypedDicts of vorn_tools: shipped, valid, in step with each other
and with docs/schemas.md, and refusing plainly wrong inputs at the place of the fault.

That every input and output of a successful call conforms is checked for the whole
session by conftest.py."""

import json
import re
import typing
from importlib import resources
from pathlib import Path

import jsonschema
import pytest
import vorn_engine_native as ven

from support import MAX_SAFE as MAX, dice, lit
from vorn_tools import schemas, types

DOCS = Path(__file__).resolve().parent.parent / "docs"


def test_every_schema_is_shipped_and_valid_draft_2020_12():
    shipped = sorted(p.name for p in resources.files("vorn_tools").joinpath("schemas").iterdir()
                     if p.name.endswith(".schema.json"))
    assert shipped == sorted(f"{name}.schema.json" for name in schemas.NAMES)
    ids = set()
    for name in schemas.NAMES:
        schema = schemas.load(name)
        assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
        jsonschema.Draft202012Validator.check_schema(schema)
        ids.add(schema["$id"])
    assert len(ids) == len(schemas.NAMES)


def test_every_lint_rule_is_explained_and_listed_in_the_docs():
    rules = schemas.lint_rules()
    assert rules, "no rule is marked as stricter than the engine"
    groups = {}
    for name, where, keywords, why in rules:
        assert why, (name, where)
        groups.setdefault(why, []).append(f"`{name}` {where or '/'} ({', '.join(keywords)})")
    table = ["| Why the engine accepts it | Where (schema, place in the schema, keywords) |", "| --- | --- |"]
    table += [f"| {why} | {'<br>'.join(places)} |" for why, places in groups.items()]
    page = (DOCS / "schemas.md").read_text(encoding="utf-8")
    listed = page.split("<!-- lint-rules:begin -->\n", 1)[1].split("\n<!-- lint-rules:end -->", 1)[0]
    assert listed == "\n".join(table)


def check(**fields):
    return {"type": "check", "roll": dice("1d20"), "dc": lit(10), "degrees": {}, **fields}


def degree(*mutations, condition=None):
    return {"success": {"condition": condition or {"type": "delta_gte", "value": 0}, "mutations": list(mutations)}}


def sub_hp(value):
    return {"type": "sub_prop", "target": "target", "property": "hp", "value": value}


EPOCH = {"worldId": "w", "epochNumber": 1}
FRAME = {"worldId": "w", "frameNumber": 1}
SEAL = {"count": 0, "head": "", "sig": "0" * 64}
BUNDLE = {"snapshot": {"state": {"entities": {}}, "stateHash": "0" * 64, "eventIndex": 0}, "seal": SEAL}
RESUME = {"key": "k", "bundle": BUNDLE, "currentEpoch": 1, "maxCatchup": 1}
RECORD = {"seq": 0, "type": "EpochResolved", "payload": {}, "prevSig": "", "sig": "0" * 64}


# (schema, instance, pointer of the fault, keyword that refuses it)
WRONG = [
    ("check", check(roll=dice("d6")), "/roll/equation", "pattern"),
    ("check", check(roll=dice("101d6")), "/roll/equation", "pattern"),
    ("check", check(roll=dice("2D6")), "/roll/equation", "pattern"),
    ("check", check(roll={"type": "dice", "equaton": "1d6"}), "/roll", "additionalProperties"),
    ("check", check(roll={"type": "dice", "equaton": "1d6"}), "/roll", "required"),
    ("check", check(dc=lit(1.5)), "/dc/value", "type"),
    ("check", check(dc=lit("10")), "/dc/value", "type"),
    ("check", check(dc=lit(MAX + 1)), "/dc/value", "maximum"),
    ("check", check(roll={"type": "math", "op": "div", "left": lit(1), "right": lit(2)}), "/roll/op", "enum"),
    ("check", check(roll={"type": "math", "op": "add", "left": lit(1)}), "/roll", "required"),
    ("check", check(roll={"type": "dicee", "equation": "1d6"}), "/roll/type", "enum"),
    ("check", check(roll={"type": "prop_ref", "target": "Actor", "property": "str"}), "/roll/target", "enum"),
    ("check", check(roll={"type": "prop_ref", "target": "actor", "property": "__proto__"}), "/roll/property", "not"),
    ("check", check(roll={"type": "prop_ref", "target": "actor", "property": ""}), "/roll/property", "minLength"),
    ("check", check(type="chek"), "/type", "const"),
    ("check", {"type": "check", "roll": lit(1), "degrees": {}}, "", "required"),
    ("check", check(degrees=[]), "/degrees", "type"),
    ("check", check(degrees={"sucess": degree()["success"]}), "/degrees", "enum"),
    ("check", check(degrees={"success": {"condition": {"type": "delta_gte", "value": 0}}}), "/degrees/success",
     "required"),
    ("check", check(degrees=degree(condition={"type": "and", "conditions": []})),
     "/degrees/success/condition/conditions", "minItems"),
    ("check", check(degrees=degree(condition={"type": "compare", "op": "ge", "left": {"source": "roll"},
                                              "right": {"source": "literal", "value": 1}})),
     "/degrees/success/condition/op", "enum"),
    ("check", check(degrees=degree(condition={"type": "compare", "op": "gte", "left": {"source": "nat"},
                                              "right": {"source": "literal", "value": 1}})),
     "/degrees/success/condition/left/source", "enum"),
    ("check", check(degrees=degree(condition={"type": "nat_roll_eq", "value": None})),
     "/degrees/success/condition/value", "type"),
    ("check", check(degrees=degree(sub_hp(dice("x")))), "/degrees/success/mutations/0/value/equation", "pattern"),
    ("check", check(degrees=degree({"type": "sub_prop", "target": "target", "propery": "hp", "value": lit(1)})),
     "/degrees/success/mutations/0", "additionalProperties"),
    ("check", check(degrees=degree({"type": "repeat", "count": 17, "mutations": []})),
     "/degrees/success/mutations/0/count", "maximum"),
    ("check", check(degrees=degree({"type": "repeat", "count": 0, "mutations": []})),
     "/degrees/success/mutations/0/count", "minimum"),
    ("check", check(degrees=degree({"type": "foreach_target", "select": {"tag": "enemy", "limit": 33},
                                    "mutations": []})), "/degrees/success/mutations/0/select/limit", "maximum"),
    ("check", check(degrees=degree({"type": "foreach_target", "select": {"limit": 3}, "mutations": []})),
     "/degrees/success/mutations/0/select", "required"),
    ("check", check(degrees=degree({"type": "if", "condition": {"type": "or", "conditions": []}, "then": {}})),
     "/degrees/success/mutations/0/then", "type"),
    ("mutations", {"type": "add_tag", "target": "actor", "tag": "x"}, "", "type"),
    ("mutations", [{"type": "add_tag", "target": "actor"}], "/0", "required"),
    ("mutations", [{"type": "set", "target": "actor"}], "/0/type", "enum"),
    ("ruleset", {"a": {"kind": "chek", "check": check()}}, "/a/kind", "enum"),
    ("ruleset", {"a": {"kind": "mutations", "mutation": []}}, "/a", "additionalProperties"),
    ("ruleset", {"a": {"kind": "mutations", "mutation": []}}, "/a", "required"),
    ("ruleset", {"a": {"kind": "check", "check": check(dc=lit(1.5))}}, "/a/check/dc/value", "type"),
    ("ruleset", {"": {"kind": "mutations", "mutations": []}}, "", "minLength"),
    ("tick_epoch_input", {**EPOCH, "proposal": {}}, "", "additionalProperties"),
    ("tick_epoch_input", {"worldId": "w"}, "", "required"),
    ("tick_epoch_input", {**EPOCH, "epochNumber": "1"}, "/epochNumber", "type"),
    ("tick_epoch_input", {**EPOCH, "epochNumber": MAX + 1}, "/epochNumber", "maximum"),
    ("tick_epoch_input", {**EPOCH, "maxActions": -1}, "/maxActions", "minimum"),
    ("tick_epoch_input", {**EPOCH, "proposals": {"hero": {"actionId": ""}}}, "/proposals/hero/actionId", "minLength"),
    ("tick_epoch_input", {**EPOCH, "proposals": {"hero": {"action": "x"}}}, "/proposals/hero", "additionalProperties"),
    ("tick_epoch_input", {**EPOCH, "actorTags": "acts_offline"}, "/actorTags", "type"),
    ("tick_epoch_input", {**EPOCH, "ruleset": {"a": {"kind": "x"}}}, "/ruleset/a/kind", "enum"),
    ("tick_epoch_input", {**EPOCH, "state": {"entities": {"a": {"tags": "pc"}}}}, "/state/entities/a/tags", "type"),
    ("tick_frame_input", {**FRAME, "commands": {"playerId": "p", "seq": 1, "actionId": "a"}}, "/commands", "type"),
    ("tick_frame_input", {**FRAME, "commands": [{"playerId": "p", "seq": 1.5, "actionId": "a"}]},
     "/commands/0/seq", "type"),
    ("tick_frame_input", {**FRAME, "commands": [{"seq": 1, "actionId": "a"}]}, "/commands/0", "required"),
    ("tick_frame_input", {**FRAME, "commands": [{"playerId": "p", "seq": 1, "actionID": "a"}]}, "/commands/0",
     "additionalProperties"),
    ("tick_frame_input", {**FRAME, "frameNumber": -1}, "/frameNumber", "minimum"),
    ("tick_frame_input", {**FRAME, "maxCommands": 1.5}, "/maxCommands", "type"),
    ("tick_frame_input", {**FRAME, "playerEntities": {"p": 7}}, "/playerEntities/p", "type"),
    ("catch_up_epochs_input", {"worldId": "w", "currentEpoch": 3, "maxCatchup": -1}, "/maxCatchup", "minimum"),
    ("catch_up_epochs_input", {"worldId": "w", "currentEpoch": 3, "maxCatchup": 1, "proposalsByEpoch": {"03": {}}},
     "/proposalsByEpoch", "pattern"),
    ("catch_up_epochs_input", {"worldId": "w", "currentEpoch": 3, "maxCatchup": 1, "state": {"epoch": MAX + 1}},
     "/state/epoch", "not"),
    ("reconcile_frames_input", {"worldId": "w", "toFrame": 3, "correctedState": {}}, "/correctedState", "required"),
    ("reconcile_frames_input", {"worldId": "w", "toFrame": 3, "correctedState": {"frame": -1}},
     "/correctedState/frame", "minimum"),
    ("reconcile_frames_input", {"worldId": "w", "toFrame": 3, "correctedState": {"frame": 1},
                                "commandsByFrame": {"2": {}}}, "/commandsByFrame/2", "type"),
    ("resume_session_input", {k: v for k, v in RESUME.items() if k != "key"}, "", "required"),
    ("resume_session_input", {**RESUME, "bundle": {**BUNDLE, "seal": {"head": "", "sig": "0" * 64}}},
     "/bundle/seal", "required"),
    ("resume_session_input", {**RESUME, "bundle": {**BUNDLE, "chainTail": [{**RECORD, "sig": "ABC"}]}},
     "/bundle/chainTail/0/sig", "pattern"),
    ("resume_session_input", {**RESUME, "bundle": {**BUNDLE, "chainTail": {}}}, "/bundle/chainTail", "type"),
    ("resume_session_input", {**RESUME, "expectedWorldId": 7}, "/expectedWorldId", "type"),
    ("resume_session_input", {**RESUME, "bundle": {**BUNDLE, "snapshot": {"state": {}, "stateHash": "0" * 64,
                                                                          "eventIndex": 0}}},
     "/bundle/snapshot/state", "required"),
]


@pytest.mark.parametrize("name, instance, pointer, keyword", WRONG)
def test_plainly_wrong_inputs_are_refused_where_the_fault_is(name, instance, pointer, keyword):
    found = {(schemas.pointer(e.absolute_path), e.validator)
             for e in schemas.validator(name).iter_errors(instance)}
    assert (pointer, keyword) in found, found


# TypedDict -> the schema (and the place in it) that describes the same object
TYPED = [
    (types.Check, "check", "/$defs/check"),
    (types.PropMutation, "check", "/$defs/prop_mutation"),
    (types.IfMutation, "check", "/$defs/if"),
    (types.RepeatMutation, "check", "/$defs/repeat"),
    (types.ForeachTargetMutation, "check", "/$defs/foreach_target"),
    (types.Selection, "check", "/$defs/foreach_target/properties/select"),
    (types.CompareCondition, "check", "/$defs/compare"),
    (types.DegreeEntry, "check", "/$defs/degree"),
    (types.MathExpr, "check", "/$defs/math"),
    (types.CheckDefinition, "ruleset", "/$defs/check_definition"),
    (types.MutationsDefinition, "ruleset", "/$defs/mutations_definition"),
    (types.TickEpochInput, "tick_epoch_input", ""),
    (types.CatchUpEpochsInput, "catch_up_epochs_input", ""),
    (types.TickFrameInput, "tick_frame_input", ""),
    (types.Command, "tick_frame_input", "/properties/commands/items"),
    (types.ReconcileFramesInput, "reconcile_frames_input", ""),
    (types.ResumeSessionInput, "resume_session_input", ""),
    (types.Bundle, "resume_session_input", "/properties/bundle"),
    (types.ChainSeal, "resume_session_input", "/properties/bundle/properties/seal"),
    (types.EvaluateActionOutput, "evaluate_action_output", ""),
    (types.TickEpochOutput, "tick_epoch_output", ""),
    (types.EpochEvent, "tick_epoch_output", "/$defs/epoch_event"),
    (types.ResolvedAction, "tick_epoch_output", "/$defs/epoch_resolved"),
    (types.AppliedMutation, "tick_epoch_output", "/$defs/applied_mutation"),
    (types.TickFrameOutput, "tick_frame_output", ""),
    (types.FrameEvent, "tick_frame_output", "/$defs/frame_event"),
    (types.ResolvedCommand, "tick_frame_output", "/$defs/frame_resolved"),
    (types.CatchUpEpochsOutput, "catch_up_epochs_output", ""),
    (types.ReconcileFramesOutput, "reconcile_frames_output", ""),
    (types.ResumeSessionOutput, "resume_session_output", ""),
]


def at(schema, pointer):
    for part in filter(None, pointer.split("/")):
        schema = schema[part]
    return schema


@pytest.mark.parametrize("typed, name, pointer", TYPED, ids=lambda v: getattr(v, "__name__", None))
def test_typed_dicts_name_the_keys_their_schema_names(typed, name, pointer):
    schema = at(schemas.load(name), pointer)
    assert set(typed.__annotations__) == set(schema["properties"])
    # A typed dict requires at least what its schema requires.
    assert typed.__required_keys__ >= set(schema.get("required", []))


def test_the_five_action_example_conforms_and_lints_clean():
    from vorn_tools import lint

    path = DOCS.parent / "examples" / "five_actions.json"
    ruleset = json.loads(path.read_text(encoding="utf-8"))
    assert list(schemas.validator("ruleset").iter_errors(ruleset)) == []
    assert lint.lint_ruleset(ruleset) == []
    assert len(ruleset) == 5


# ------------------------------------------------------------------ the rule grammar, one set everywhere

GRAMMAR = json.loads(ven._rule_grammar())
RULE_DEFS = schemas.load("check")["$defs"]


def literal_values(hint):
    """The strings a `Literal[...]` (or a union of TypedDicts' `type`/`source` fields) admits."""
    if typing.get_origin(hint) is typing.Literal:
        return list(typing.get_args(hint))
    names = []
    for member in typing.get_args(hint):
        annotations = member.__annotations__
        names += literal_values(annotations.get("type", annotations.get("source")))
    return names


def docs_section(title):
    page = (DOCS / "rules.md").read_text(encoding="utf-8")
    return page.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def docs_headings(title):
    """The node names of the `### ` headings of a section of docs/rules.md."""
    return [name for line in docs_section(title).splitlines() if line.startswith("### ")
            for name in re.findall(r"`([a-z_]+)`", line)]


def docs_first_column(title):
    """The quoted names opening the rows of a section's tables."""
    return re.findall(r'^ *\| `"([a-z_]+)"` \|', docs_section(title), flags=re.M)


def docs_row_names(title, row):
    """The quoted names in the second cell of the table row of a section that starts with `row`."""
    line = next(line for line in docs_section(title).splitlines() if line.startswith(row))
    return re.findall(r'`"([a-z_]+)"`', line.split("|")[2])


@pytest.mark.parametrize("family, schema_names, type_names, doc_names", [
    ("target_refs", RULE_DEFS["target_ref"]["enum"], literal_values(types.TargetRef),
     docs_first_column("Conventions")),
    ("expression_types", RULE_DEFS["expression"]["properties"]["type"]["enum"], literal_values(types.Expression),
     docs_headings("Expressions")),
    ("math_ops", RULE_DEFS["math"]["properties"]["op"]["enum"], literal_values(types.MathExpr.__annotations__["op"]),
     docs_row_names("Expressions", "| `op` |")),
    ("operand_sources", RULE_DEFS["operand"]["properties"]["source"]["enum"], literal_values(types.Operand),
     docs_first_column("Compare operands")),
    ("condition_types", RULE_DEFS["condition"]["properties"]["type"]["enum"], literal_values(types.Condition),
     docs_first_column("Conditions")),
    ("compare_ops", RULE_DEFS["compare"]["properties"]["op"]["enum"],
     literal_values(types.CompareCondition.__annotations__["op"]),
     docs_row_names("Conditions", '| `"compare"` |')),
    ("mutation_types", RULE_DEFS["mutation"]["properties"]["type"]["enum"], literal_values(types.Mutation),
     docs_headings("Mutations")),
    ("applied_ops", schemas.load("tick_epoch_output")["$defs"]["applied_mutation"]["properties"]["op"]["enum"],
     literal_values(types.AppliedMutation.__annotations__["op"]),
     docs_headings("Mutations")[:len(GRAMMAR["applied_ops"])]),
])
def test_schemas_types_and_docs_name_the_engines_rule_grammar(family, schema_names, type_names, doc_names):
    engine = sorted(GRAMMAR[family])
    assert sorted(schema_names) == engine, "schema"
    assert sorted(type_names) == engine, "vorn_tools.types"
    assert sorted(doc_names) == engine, "docs/rules.md"


def test_every_schema_names_the_same_applied_ops():
    for name in schemas.NAMES:
        applied = schemas.load(name).get("$defs", {}).get("applied_mutation", {})
        if "$ref" in applied:
            assert applied["$ref"] == "tick_epoch_output.schema.json#/$defs/applied_mutation", name
        elif applied:
            assert sorted(applied["properties"]["op"]["enum"]) == sorted(GRAMMAR["applied_ops"]), name
