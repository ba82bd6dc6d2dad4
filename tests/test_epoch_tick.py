"""The offline epoch tick."""

import json

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
from support import (BAD_RULESET, CHECK, EPOCH_PREFIX as PREFIX, MAX_SAFE, JsonEntry, compact, epoch_generator,
                     epoch_message, lit, roll_d20)


TICK_EPOCH = JsonEntry(ven.tick_epoch)
tick, tick_json, tick_error = TICK_EPOCH.text, TICK_EPOCH.json, TICK_EPOCH.error


RULESET = {
    "roll": {"kind": "mutations", "mutations": [roll_d20()]},
    "poke": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "pokes", "value": lit(1)}]},
    # rolls one die for the actor, then fails on the missing target
    "fumble": {"kind": "mutations", "mutations": [roll_d20(), roll_d20("target")]},
    "hit": {"kind": "mutations", "mutations": [roll_d20("target", "damage")]},
}


def actor(*tags, **properties):
    return {"properties": properties, "tags": list(tags)}


@pytest.fixture
def world():
    return {"entities": {
        "a": actor("acts_offline", hp=7),
        "b": actor("acts_offline", hp=0),
        "c": actor("idle"),
    }}


# ---------------------------------------------------------------------------
# input messages, in the order they are checked

@pytest.mark.parametrize("text, message", [
    ("", "bad tick input json: EOF while parsing a value at line 1 column 0"),
    ("x", "bad tick input json: expected value at line 1 column 1"),
    ('{"worldId": "w"', "bad tick input json: EOF while parsing an object at line 1 column 15"),
    ('{\n  "worldId": "w",\n}', "bad tick input json: trailing comma at line 3 column 1"),
    ('{"worldId":"w","epochNumber":01}', "bad tick input json: invalid number at line 1 column 31"),
    ('{"worldId":"w"} x', "bad tick input json: trailing characters at line 1 column 17"),
    # worldId first, whatever else is wrong
    ("[]", "worldId must be a string"),
    ("{}", "worldId must be a string"),
    ('{"worldId": 5, "epochNumber": 1.5}', "worldId must be a string"),
    ('{"worldId": null, "epochNumber": 1}', "worldId must be a string"),
    # epochNumber: the integer test, then the range test
    ('{"worldId": "w"}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": null}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": "3"}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": true}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": 1.0}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": 3e0}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": -0}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": 9223372036854775808}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": -9223372036854775809}', "epochNumber must be an integer"),
    ('{"worldId": "w", "epochNumber": 9007199254740992}', "epoch_number must be a JS-safe integer"),
    ('{"worldId": "w", "epochNumber": -9007199254740992}', "epoch_number must be a JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 9223372036854775807}', "epoch_number must be a JS-safe integer"),
    ('{"worldId": "w", "epochNumber": -9223372036854775808}', "epoch_number must be a JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1.5, "maxActions": -1}', "epochNumber must be an integer"),
    # maxActions
    ('{"worldId": "w", "epochNumber": 1, "maxActions": -1}', "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1, "maxActions": 1.5}', "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1, "maxActions": 1.0}', "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1, "maxActions": "3"}', "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1, "maxActions": true}', "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1, "maxActions": []}', "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1, "maxActions": 9007199254740992}',
     "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "epochNumber": 1, "maxActions": 18446744073709551615}',
     "maxActions must be a non-negative JS-safe integer"),
    # the world id's normal form is checked by the tick, after the reader's checks
    ('{"worldId": "e\\u0301", "epochNumber": 1}', "non-NFC world_id (normalize to NFC first)"),
    ('{"worldId": "e\\u0301", "epochNumber": 1, "maxActions": -1}',
     "maxActions must be a non-negative JS-safe integer"),
    ('{"worldId": "e\\u0301", "epochNumber": 1.5}', "epochNumber must be an integer"),
    ('{"worldId": "\\u212b", "epochNumber": 1}', "non-NFC world_id (normalize to NFC first)"),
])
def test_input_messages(text, message):
    assert tick_error(text) == PREFIX + message


@pytest.mark.parametrize("fields", [
    {"worldId": "", "epochNumber": 0},
    {"worldId": "w", "epochNumber": MAX_SAFE},
    {"worldId": "w", "epochNumber": -MAX_SAFE},
    {"worldId": "w", "epochNumber": 1, "maxActions": None},
    {"worldId": "w", "epochNumber": 1, "maxActions": 0},
    {"worldId": "w", "epochNumber": 1, "maxActions": MAX_SAFE},
    {"worldId": "\u00c5", "epochNumber": 1},
])
def test_accepted_inputs(fields):
    out = json.loads(ven.tick_epoch(json.dumps(fields)))
    assert out["event"]["epoch_number"] == fields["epochNumber"]
    assert out["state"] == {"epoch": fields["epochNumber"]}


@pytest.mark.parametrize("fields", [
    {"worldId": "A\u030a", "epochNumber": 3},
    {"worldId": "A\u030a", "epochNumber": 3, "maxActions": 0},
    {"worldId": "A\u030a", "epochNumber": 3, "state": {"entities": {"a": {"tags": ["acts_offline"]}}},
     "proposals": {"a": {}}},
])
def test_non_nfc_world_id_fails_whatever_the_tick_would_do(fields):
    assert tick_error(json.dumps(fields)) == PREFIX + "non-NFC world_id (normalize to NFC first)"


@pytest.mark.parametrize("world_id, nfc", [
    ("\u00e1", True),
    ("a\u0301", False),
    ("\u0915\u093c", True),     # the composed form is excluded from composition
    ("\u0958", False),
    ("\uac00", True),
    ("\u1100\u1161", False),     # conjoining jamo compose to a syllable
    ("\uac00\u11a8", False),
    ("x\u0327\u0301", True),
    ("x\u0301\u0327", False),    # combining marks out of canonical order
    ("a\u0327\u0301", False),    # the acute is not blocked by the cedilla and composes
    ("\u2126", False),
    ("\U0001d15e", False),
    ("<\u0338", False),
    ("\u226e", True),
])
def test_world_id_normal_form(world_id, nfc):
    text = json.dumps({"worldId": world_id, "epochNumber": 1})
    if nfc:
        assert json.loads(ven.tick_epoch(text))["state"] == {"epoch": 1}
    else:
        assert tick_error(text) == PREFIX + "non-NFC world_id (normalize to NFC first)"


# ---------------------------------------------------------------------------
# the generator, derived independently

def test_reference_message_of_a_negative_epoch():
    assert epoch_message("w", -5) == b"w\xfb" + b"\xff" * 7
    assert epoch_message("", 1) == b"\x01" + b"\x00" * 7


WORLD_IDS = ["w1", "", "\u00e9t\u00e9", "\u4e16\u754c", "w\U0001f600", "world-7"]
EPOCHS = [0, 1, -1, -5, 255, 256, 1 << 40, MAX_SAFE, -MAX_SAFE]


@pytest.mark.parametrize("world_id", WORLD_IDS)
@pytest.mark.parametrize("epoch", EPOCHS)
def test_dice_follow_the_derived_generator(world_id, epoch, world):
    g = epoch_generator(world_id, epoch)
    roll_a, roll_b = g.roll_die(20), g.roll_die(20)
    out = tick_json(worldId=world_id, epochNumber=epoch, state=world, ruleset=RULESET,
                    proposals={"a": {"actionId": "roll"}, "b": {"actionId": "roll"}})
    event = out["event"]
    assert event["epoch_number"] == epoch
    assert event["pcg_steps_consumed"] == g.steps
    assert [e["mutations_applied"] for e in event["actions_processed"]] == [
        [{"next": 7 + roll_a, "op": "add_prop", "previous": 7, "property": "hp", "target": "a"}],
        [{"next": roll_b, "op": "add_prop", "previous": 0, "property": "hp", "target": "b"}],
    ]
    assert out["state"]["entities"]["a"]["properties"]["hp"] == 7 + roll_a
    assert out["state"]["epoch"] == epoch


def test_many_dice_follow_the_derived_generator(world):
    ruleset = {"volley": {"kind": "mutations", "mutations": [
        {"type": "repeat", "count": 16, "mutations": [
            {"type": "set_prop", "target": "actor", "property": "last",
             "value": {"type": "dice", "equation": "3d7+2"}}]}]}}
    g = epoch_generator("w1", 12)
    out = tick_json(worldId="w1", epochNumber=12, state=world, ruleset=ruleset,
                    proposals={"a": {"actionId": "volley"}, "b": {"actionId": "volley"}})
    expected = []
    for who in ("a", "b"):
        previous = 0
        for _ in range(16):
            value = sum(g.roll_die(7) for _ in range(3)) + 2
            expected.append((who, previous, value))
            previous = value
    applied = [(m["target"], m["previous"], m["next"])
               for e in out["event"]["actions_processed"] for m in e["mutations_applied"]]
    assert applied == expected
    assert out["event"]["pcg_steps_consumed"] == g.steps




def expected_check(g, target_hp):
    natural = g.roll_die(20)
    if natural == 20:
        return "critical_success", [{"op": "add_tag", "tag": "crit", "target": "c"}]
    if natural >= 11:
        damage = g.roll_die(6)
        return "success", [{"next": target_hp - damage, "op": "sub_prop", "previous": target_hp,
                            "property": "hp", "target": "c"}]
    return "failure", []


@pytest.mark.parametrize("epoch", range(-6, 10))
def test_check_dice_and_degree_follow_the_derived_generator(epoch, world):
    world["entities"]["c"]["properties"]["hp"] = 30
    g = epoch_generator("w1", epoch)
    degree, applied = expected_check(g, 30)
    out = tick_json(worldId="w1", epochNumber=epoch, state=world,
                    ruleset={"strike": {"kind": "check", "check": CHECK}},
                    proposals={"a": {"actionId": "strike", "targetId": "c"}})
    assert out["event"]["actions_processed"] == [
        {"action_id": "strike", "actor_id": "a", "degree": degree, "mutations_applied": applied}]
    assert out["event"]["pcg_steps_consumed"] == g.steps


def test_checks_reach_every_degree_across_epochs():
    # keeps the table above honest: the derived dice do reach all three branches
    degrees = {expected_check(epoch_generator("w1", e), 30)[0] for e in range(200)}
    assert degrees == {"critical_success", "success", "failure"}


def test_world_id_and_epoch_both_change_the_dice(world):
    ruleset = {"volley": {"kind": "mutations", "mutations": [
        {"type": "set_prop", "target": "actor", "property": "v",
         "value": {"type": "dice", "equation": "4d1000"}}]}}

    def value(world_id, epoch):
        out = tick_json(worldId=world_id, epochNumber=epoch, state=world, ruleset=ruleset,
                        proposals={"a": {"actionId": "volley"}})
        return out["state"]["entities"]["a"]["properties"]["v"]

    base = value("w1", 4)
    assert value("w2", 4) != base
    assert value("w1", 5) != base
    assert value("w1", -4) != base


def test_no_resolution_consumes_no_steps(world):
    out = tick_json(worldId="w", epochNumber=1, state=world, ruleset=RULESET,
                    proposals={"a": {"actionId": "poke"}, "b": {"actionId": "nope"}})
    assert out["event"]["pcg_steps_consumed"] == 0


# ---------------------------------------------------------------------------
# actors: selection and order

def test_actor_order_follows_compare_ids():
    ids = ["b", "10", "-1", "9", "a", "010", "-0", "0"]
    state = {"entities": {i: actor("acts_offline") for i in ids}}
    out = tick_json(worldId="w", epochNumber=1, state=state, ruleset=RULESET,
                    proposals={i: {"actionId": "poke"} for i in ids})
    assert [e["actor_id"] for e in out["event"]["actions_processed"]] == \
        ["-1", "-0", "0", "9", "010", "10", "a", "b"]


def test_actors_ten_nine_a():
    state = {"entities": {i: actor("acts_offline") for i in ("10", "9", "a")}}
    out = tick_json(worldId="w", epochNumber=1, state=state, ruleset=RULESET,
                    proposals={i: {"actionId": "poke"} for i in ("a", "10", "9")})
    assert [e["actor_id"] for e in out["event"]["actions_processed"]] == ["9", "10", "a"]


@pytest.mark.parametrize("entity_step, proposal_step, offset", [
    (1, 1, 0),     # every entity proposes
    (1, 7, 3),     # sparse proposals in a dense world
    (5, 1, 0),     # most proposals name no entity
    (3, 2, 1),     # interleaved, some on either side only
    (1, 150, 299),  # one proposal, for the last entity
])
def test_every_proposal_finds_its_entity_in_a_large_world(entity_step, proposal_step, offset):
    # Entity and proposal ids both run in byte order; a proposal may name an
    # entity before, between or after the ones present.
    key = "e{:04d}".format
    entities = {key(i): actor("acts_offline") for i in range(0, 300, entity_step)}
    proposed = [key(i) for i in range(offset, 320, proposal_step)]
    out = tick_json(worldId="w", epochNumber=1, state={"entities": entities}, ruleset=RULESET,
                    proposals={i: {"actionId": "poke"} for i in proposed})
    assert [e["actor_id"] for e in out["event"]["actions_processed"]] == \
        [i for i in proposed if i in entities]


TAGGED = {"entities": {
    "off": actor("acts_offline"),
    "npc": actor("npc"),
    "both": actor("npc", "acts_offline"),
    "none": actor(),
    "odd": {"tags": [1, ["acts_offline"], {"acts_offline": 1}, "Acts_offline", "acts_offline "]},
    "str": {"tags": "acts_offline"},
    "notags": {"properties": {}},
    "scalar": "acts_offline",
    "list": ["acts_offline"],
}}


@pytest.mark.parametrize("tags, actors", [
    (None, ["both", "off"]),
    ([], ["both", "off"]),
    ([1, 2], ["both", "off"]),
    ([None, {"t": "npc"}], ["both", "off"]),
    ("npc", ["both", "off"]),
    ({"npc": True}, ["both", "off"]),
    (["npc"], ["both", "npc"]),
    ([1, "npc"], ["both", "npc"]),
    (["npc", "acts_offline"], ["both", "npc", "off"]),
    (["Acts_offline"], ["odd"]),
    (["acts_offline "], ["odd"]),
    (["ghost"], []),
])
def test_actor_tags(tags, actors):
    fields = {"worldId": "w", "epochNumber": 1, "state": TAGGED, "ruleset": RULESET,
              "proposals": {i: {"actionId": "poke"} for i in TAGGED["entities"]}}
    if tags is not None:
        fields["actorTags"] = tags
    out = json.loads(ven.tick_epoch(json.dumps(fields)))
    assert [e["actor_id"] for e in out["event"]["actions_processed"]] == actors


@pytest.mark.parametrize("proposals", [
    {"b": {"actionId": "poke"}},
    {"a": [], "b": {"actionId": "poke"}},
    {"a": "poke", "b": {"actionId": "poke"}},
    {"a": None, "b": {"actionId": "poke"}},
    {"a": 3, "b": {"actionId": "poke"}},
    {"a": ["actionId", "poke"], "b": {"actionId": "poke"}},
    # proposals of entities that are not actors, or not there at all
    {"b": {"actionId": "poke"}, "c": {"actionId": "poke"}, "zz": {"actionId": "poke"}},
])
def test_actors_without_a_proposal_object_are_skipped(proposals, world):
    out = tick_json(worldId="w", epochNumber=1, state=world, ruleset=RULESET, proposals=proposals)
    assert [e["actor_id"] for e in out["event"]["actions_processed"]] == ["b"]
    assert (out["resolved"], out["rejected"]) == (1, 0)
    assert "pokes" not in out["state"]["entities"]["a"]["properties"]


@pytest.mark.parametrize("proposals", [None, [], ["a"], "a", 1, {}])
def test_no_proposals(proposals, world):
    out = tick_json(worldId="w", epochNumber=1, state=world, ruleset=RULESET, proposals=proposals)
    assert out["event"]["actions_processed"] == []
    assert (out["resolved"], out["rejected"]) == (0, 0)


@pytest.mark.parametrize("state, final", [
    ({}, {"epoch": 4}),
    ({"entities": []}, {"entities": [], "epoch": 4}),
    ({"entities": "a"}, {"entities": "a", "epoch": 4}),
    ({"entities": None, "other": [1]}, {"entities": None, "epoch": 4, "other": [1]}),
    ({"epoch": "old", "x": {"y": 2}}, {"epoch": 4, "x": {"y": 2}}),
    ({"epoch": 99}, {"epoch": 4}),
    (None, {"epoch": 4}),
    (5, {"epoch": 4}),
    ("state", {"epoch": 4}),
    ([{"entities": {}}], {"epoch": 4}),
])
def test_final_state(state, final):
    out = tick_json(worldId="w", epochNumber=4, state=state, ruleset=RULESET,
                    proposals={"a": {"actionId": "poke"}})
    assert out["event"]["actions_processed"] == []
    assert (out["resolved"], out["rejected"]) == (0, 0)
    assert out["state"] == final


def test_missing_state_comes_back_as_epoch_only():
    out = tick_json(worldId="w", epochNumber=-3, proposals={"a": {"actionId": "poke"}})
    assert out["state"] == {"epoch": -3}
    assert out["event"]["epoch_number"] == -3


# ---------------------------------------------------------------------------
# reason codes



@pytest.mark.parametrize("proposal, action_id, reason", [
    ({}, "", "malformed_proposal"),
    ({"actionId": ""}, "", "malformed_proposal"),
    ({"actionId": None}, "", "malformed_proposal"),
    ({"actionId": 5}, "", "malformed_proposal"),
    ({"actionId": ["ok"]}, "", "malformed_proposal"),
    ({"targetId": "a"}, "", "malformed_proposal"),
])
def test_malformed_proposals(proposal, action_id, reason, world):
    # The reasons an action gives, both ticks alike, are tested in test_ticks.py.
    output = tick(worldId="w", epochNumber=1, state=world, ruleset=BAD_RULESET, proposals={"a": proposal})
    out = json.loads(output)
    assert out["event"]["actions_processed"] == [{"action_id": action_id, "actor_id": "a", "reason": reason}]
    assert (out["resolved"], out["rejected"]) == (0, 1)
    assert out["state"] == {**world, "epoch": 1}
    assert out["event"]["pcg_steps_consumed"] == 0


@pytest.mark.parametrize("ruleset", [None, [], "ok", 1, [{"ok": {"kind": "mutations", "mutations": []}}]])
def test_ruleset_that_is_not_an_object_defines_nothing(ruleset, world):
    out = tick_json(worldId="w", epochNumber=1, state=world, ruleset=ruleset, proposals={"a": {"actionId": "ok"}})
    assert out["event"]["actions_processed"] == [{"action_id": "ok", "actor_id": "a", "reason": "unknown_action"}]


def test_string_target_is_passed_to_the_rules(world):
    g = epoch_generator("w", 1)
    out = tick_json(worldId="w", epochNumber=1, state=world, ruleset=BAD_RULESET,
                    proposals={"a": {"actionId": "needtarget", "targetId": "c"},
                               "b": {"actionId": "checktarget", "targetId": "new"}})
    roll = g.roll_die(20)
    assert out["event"]["actions_processed"] == [
        {"action_id": "needtarget", "actor_id": "a", "degree": "none", "mutations_applied": [
            {"next": roll, "op": "add_prop", "previous": 0, "property": "hp", "target": "c"}]},
        {"action_id": "checktarget", "actor_id": "b", "degree": "success", "mutations_applied": [
            {"op": "add_tag", "tag": "x", "target": "new"}]},
    ]
    assert out["state"]["entities"]["new"] == {"properties": {}, "tags": ["x"]}


def test_empty_mutation_list_resolves_with_degree_none(world):
    out = tick_json(worldId="w", epochNumber=1, state=world, ruleset=BAD_RULESET, proposals={"a": {"actionId": "ok"}})
    assert out["event"]["actions_processed"] == [
        {"action_id": "ok", "actor_id": "a", "degree": "none", "mutations_applied": []}]
    assert (out["resolved"], out["rejected"]) == (1, 0)


# ---------------------------------------------------------------------------
# maxActions

@pytest.fixture
def five_actors():
    return {"entities": {str(i): actor("acts_offline") for i in range(1, 6)}}


FIVE_PROPOSALS = {
    "1": {"actionId": "missing"},
    "2": {"actionId": "poke"},
    "3": {},
    "4": {"actionId": "poke"},
    "5": {"actionId": "poke"},
}


@pytest.mark.parametrize("cap, processed", [
    (0, []),
    # rejections before the first resolution do not count
    (1, [("1", "unknown_action"), ("2", None)]),
    (2, [("1", "unknown_action"), ("2", None), ("3", "malformed_proposal"), ("4", None)]),
    (3, [("1", "unknown_action"), ("2", None), ("3", "malformed_proposal"), ("4", None), ("5", None)]),
    (None, [("1", "unknown_action"), ("2", None), ("3", "malformed_proposal"), ("4", None), ("5", None)]),
    (MAX_SAFE, [("1", "unknown_action"), ("2", None), ("3", "malformed_proposal"), ("4", None), ("5", None)]),
])
def test_max_actions(cap, processed, five_actors):
    out = tick_json(worldId="w", epochNumber=1, state=five_actors, ruleset=RULESET,
                    proposals=FIVE_PROPOSALS, maxActions=cap)
    entries = out["event"]["actions_processed"]
    assert [(e["actor_id"], e.get("reason")) for e in entries] == processed
    assert out["resolved"] == sum(1 for _, r in processed if r is None)
    assert out["rejected"] == sum(1 for _, r in processed if r is not None)
    pokes = {k for k, v in out["state"]["entities"].items() if "pokes" in v["properties"]}
    assert pokes == {a for a, r in processed if r is None}


def test_max_actions_stops_before_a_trailing_rejection(five_actors):
    proposals = {"1": {"actionId": "poke"}, "2": {"actionId": "missing"}}
    out = tick_json(worldId="w", epochNumber=1, state=five_actors, ruleset=RULESET,
                    proposals=proposals, maxActions=1)
    assert [e["actor_id"] for e in out["event"]["actions_processed"]] == ["1"]


def test_failed_resolutions_do_not_count_against_max_actions(five_actors):
    proposals = {"1": {"actionId": "fumble"}, "2": {"actionId": "fumble"}, "3": {"actionId": "poke"}}
    out = tick_json(worldId="w", epochNumber=1, state=five_actors, ruleset=RULESET,
                    proposals=proposals, maxActions=1)
    assert [(e["actor_id"], e.get("reason")) for e in out["event"]["actions_processed"]] == [
        ("1", "eval_error"), ("2", "eval_error"), ("3", None)]


# ---------------------------------------------------------------------------
# a failed resolution leaves the generator and the state where they were (see
# test_ticks.py for what both ticks share)

def test_failure_after_a_success_keeps_the_success(world):
    out = tick_json(worldId="w", epochNumber=2, state=world, ruleset=RULESET,
                    proposals={"a": {"actionId": "roll"}, "b": {"actionId": "fumble"}})
    g = epoch_generator("w", 2)
    roll = g.roll_die(20)
    assert out["state"]["entities"]["a"]["properties"]["hp"] == 7 + roll
    assert out["state"]["entities"]["b"]["properties"]["hp"] == 0
    assert out["event"]["pcg_steps_consumed"] == g.steps == 1


# ---------------------------------------------------------------------------
# output form

def test_whole_output_text():
    state = {"zeta": 1, "entities": {
        "9": {"tags": ["acts_offline"], "properties": {"hp": 4}, "note": "x\ny"},
        "10": {"tags": ["acts_offline", 7], "properties": {}},
    }}
    ruleset = {"mix": {"kind": "mutations", "mutations": [
        {"type": "set_prop", "target": "actor", "property": "hp", "value": lit(-2)},
        {"type": "add_tag", "target": "actor", "tag": "b"},
        {"type": "remove_tag", "target": "actor", "tag": "zz"},
    ]}}
    output = tick(worldId="w", epochNumber=-1, state=state, ruleset=ruleset,
                  proposals={"9": {"actionId": "mix"}, "10": {"actionId": "nope"}})
    assert output == (
        '{"event":{"actions_processed":['
        '{"action_id":"mix","actor_id":"9","degree":"none","mutations_applied":['
        '{"next":-2,"op":"set_prop","previous":4,"property":"hp","target":"9"},'
        '{"op":"add_tag","tag":"b","target":"9"},'
        '{"op":"remove_tag","tag":"zz","target":"9"}]},'
        '{"action_id":"nope","actor_id":"10","reason":"unknown_action"}],'
        '"epoch_number":-1,"event_type":"EpochResolved","pcg_steps_consumed":0},'
        '"rejected":1,"resolved":1,'
        '"state":{"entities":{"10":{"properties":{},"tags":["acts_offline",7]},'
        '"9":{"note":"x\\ny","properties":{"hp":-2},"tags":["acts_offline","b"]}},'
        '"epoch":-1,"zeta":1}}'
    )


def test_ids_are_escaped_like_every_json_string():
    odd = 'a"b\\c\n\x1f\x7f\u00e9/\U0001f600'
    state = {"entities": {odd: actor("acts_offline")}}
    ruleset = {odd: {"kind": "mutations", "mutations": [{"type": "add_tag", "target": "actor", "tag": odd}]}}
    output = tick(worldId=odd, epochNumber=1, state=state, ruleset=ruleset, proposals={odd: {"actionId": odd}})
    written = '"a\\"b\\\\c\\n\\u001f\x7f\u00e9/\U0001f600"'
    assert output.startswith('{"event":{"actions_processed":[{"action_id":' + written + ',"actor_id":' + written)
    assert output == compact(json.loads(output))


def test_output_keys_are_in_byte_order_at_every_level(world):
    world["entities"]["\u00e9"] = actor("acts_offline")
    world["entities"]["Z"] = actor("acts_offline")
    output = tick(worldId="w", epochNumber=3, state=world, ruleset={**RULESET, **BAD_RULESET},
                  proposals={"a": {"actionId": "roll"}, "b": {"actionId": "checktarget", "targetId": "c"},
                             "\u00e9": {"actionId": "overflow"}, "Z": {}})
    assert output == compact(json.loads(output))


# ---------------------------------------------------------------------------
# random worlds

ids = st.sampled_from(["1", "2", "10", "a", "b", "-3", "007"])
tags = st.sampled_from(["acts_offline", "npc", "x"])
expressions = st.one_of(
    st.integers(-5, 5).map(lit),
    st.sampled_from(["1d6", "2d4+1", "0d6-2", "1d20"]).map(lambda e: {"type": "dice", "equation": e}),
)
mutations = st.one_of(
    st.builds(lambda op, t, v: {"type": op, "target": t, "property": "hp", "value": v},
              st.sampled_from(["set_prop", "add_prop", "sub_prop"]), st.sampled_from(["actor", "target", "self"]),
              expressions),
    st.builds(lambda op, t, tag: {"type": op, "target": t, "tag": tag},
              st.sampled_from(["add_tag", "remove_tag"]), st.sampled_from(["actor", "target"]), tags),
)
definitions = st.one_of(
    st.builds(lambda m: {"kind": "mutations", "mutations": m}, st.lists(mutations, max_size=3)),
    st.builds(lambda r, d, m: {"kind": "check", "check": {
        "type": "check", "roll": r, "dc": d,
        "degrees": {"success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": m}}}},
        expressions, expressions, st.lists(mutations, max_size=2)),
    st.just({"kind": "nothing"}),
)
entities = st.dictionaries(ids, st.builds(lambda t, hp: {"properties": {"hp": hp}, "tags": t},
                                         st.lists(tags, max_size=2), st.integers(-50, 50)), max_size=5)
proposals = st.dictionaries(ids, st.one_of(
    st.builds(lambda a, t: {"actionId": a, **({"targetId": t} if t else {})},
              st.sampled_from(["p", "q", "r", "", "none"]), st.one_of(st.none(), ids)),
    st.just([]), st.just({})), max_size=6)


@settings(max_examples=150, deadline=None)
@given(entities=entities, proposals=proposals,
       ruleset=st.dictionaries(st.sampled_from(["p", "q", "r"]), definitions, max_size=3),
       epoch=st.integers(-MAX_SAFE, MAX_SAFE), cap=st.one_of(st.none(), st.integers(0, 3)))
def test_random_worlds(entities, proposals, ruleset, epoch, cap):
    text = json.dumps({"worldId": "w", "epochNumber": epoch, "state": {"entities": entities},
                       "proposals": proposals, "ruleset": ruleset, "maxActions": cap})
    output = ven.tick_epoch(text)
    assert ven.tick_epoch(text) == output
    out = json.loads(output)
    entries = out["event"]["actions_processed"]
    assert out["resolved"] + out["rejected"] == len(entries)
    assert out["resolved"] == sum(1 for e in entries if "reason" not in e)
    if cap is not None:
        assert out["resolved"] <= cap
    assert out["state"]["epoch"] == epoch
    assert output == compact(out)


def test_later_selections_see_the_tags_a_failed_resolution_took_back():
    mark = {"kind": "mutations", "mutations": [
        {"type": "foreach_target", "select": {"tag": "acts_offline"}, "mutations": [
            {"type": "remove_tag", "target": "each", "tag": "acts_offline"},
            {"type": "add_tag", "target": "each", "tag": "marked"}]},
        {"type": "add_tag", "target": "target", "tag": "x"}]}
    count = {"kind": "mutations", "mutations": [
        {"type": "foreach_target", "select": {"tag": tag}, "mutations": [
            {"type": "add_prop", "target": "each", "property": tag, "value": lit(1)}]}
        for tag in ("marked", "acts_offline")]}
    state = {"entities": {str(i): actor("acts_offline") for i in range(1, 5)}}
    state["entities"]["bad"] = []
    ruleset = {"mark": mark, "count": count}
    proposals = {"1": {"actionId": "count"}, "3": {"actionId": "count"}}
    without = tick_json(worldId="w", epochNumber=1, state=state, ruleset=ruleset, proposals=proposals)
    with_failure = tick_json(worldId="w", epochNumber=1, state=state, ruleset=ruleset,
                             proposals={**proposals, "2": {"actionId": "mark", "targetId": "bad"}})
    entries = with_failure["event"]["actions_processed"]
    assert entries[1] == {"action_id": "mark", "actor_id": "2", "reason": "eval_error"}
    assert [entries[0], entries[2]] == without["event"]["actions_processed"]
    assert with_failure["state"] == without["state"]
    assert without["state"]["entities"]["1"]["properties"] == {"acts_offline": 2}


# A tick's input as text the engine would write itself (the parts of the state an
# epoch leaves alone are then copied through) and as spaced text (every part
# written afresh) must give the same bytes back.
@pytest.mark.parametrize("state, proposals", [
    ({"entities": {"a": actor("acts_offline", hp=7), "b": actor("acts_offline", hp=0), "c": actor("idle")}},
     {"a": {"actionId": "poke"}, "b": {"actionId": "hit", "targetId": "a"}}),
    ({"entities": {"a": actor("acts_offline", hp=7), "n": actor("npc", hp=-3)}, "epoch": 3, "x": {"y": [1, {}]}},
     {"a": {"actionId": "hit", "targetId": "new"}}),
    ({"entities": {"a": actor("acts_offline"), "z": {"properties": {"hp": 2}}}},
     {"a": {"actionId": "fumble", "targetId": "z"}}),
    (TAGGED, {name: {"actionId": "poke"} for name in TAGGED["entities"]}),
])
def test_plain_and_spaced_inputs_give_the_same_output(state, proposals):
    fields = dict(worldId="w", epochNumber=2, state=state, ruleset=RULESET, proposals=proposals)
    assert ven.tick_epoch(compact(fields)) == ven.tick_epoch(json.dumps(fields, indent=1))
