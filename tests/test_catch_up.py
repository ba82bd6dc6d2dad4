"""Catching a world up through the epochs it missed."""

import json

import pytest

import vorn_engine_native as ven
from support import (EPOCH_PREFIX as PREFIX, MAX_SAFE, JsonEntry, compact, epoch_generator, event_text,
                     offline_actor as actor, roll_d20)


RULESET = {
    "roll": {"kind": "mutations", "mutations": [roll_d20()]},
    "tag": {"kind": "mutations", "mutations": [{"type": "add_tag", "target": "actor", "tag": "busy"}]},
    "fumble": {"kind": "mutations", "mutations": [roll_d20(), roll_d20("target")]},
}


def world(epoch=None, **extra):
    state = {"entities": {"a": actor(hp=1), "b": actor(hp=2)}, **extra}
    if epoch is not None:
        state["epoch"] = epoch
    return state


CATCH_UP = JsonEntry(ven.catch_up_epochs)
catch_up, catch_up_json, catch_up_error = CATCH_UP.text, CATCH_UP.json, CATCH_UP.error


def base(**fields):
    return json.dumps({"worldId": "w", "currentEpoch": 3, "maxCatchup": 5, **fields})


# ---------------------------------------------------------------------------
# input messages, in the order they are checked

@pytest.mark.parametrize("text, message", [
    ("", "bad catchup input json: EOF while parsing a value at line 1 column 0"),
    ("{", "bad catchup input json: EOF while parsing an object at line 1 column 1"),
    ('{"worldId": "w",}', "bad catchup input json: trailing comma at line 1 column 17"),
    ('{"worldId": "w"}\n\n  ]', "bad catchup input json: trailing characters at line 3 column 3"),
    ("[1]", "worldId must be a string"),
    ('{"worldId": ["w"], "currentEpoch": "x"}', "worldId must be a string"),
    # currentEpoch
    ('{"worldId": "w"}', "currentEpoch must be an integer"),
    ('{"worldId": "w", "currentEpoch": 3.0, "maxCatchup": -1}', "currentEpoch must be an integer"),
    ('{"worldId": "w", "currentEpoch": "3"}', "currentEpoch must be an integer"),
    ('{"worldId": "w", "currentEpoch": null}', "currentEpoch must be an integer"),
    ('{"worldId": "w", "currentEpoch": 9223372036854775808}', "currentEpoch must be an integer"),
    ('{"worldId": "w", "currentEpoch": 9007199254740992}', "currentEpoch must be a JS-safe integer"),
    ('{"worldId": "w", "currentEpoch": -9007199254740992, "maxCatchup": -1}', "currentEpoch must be a JS-safe integer"),
    # maxCatchup
    ('{"worldId": "w", "currentEpoch": 3}', "maxCatchup must be an integer"),
    ('{"worldId": "w", "currentEpoch": 3, "maxCatchup": 1.0}', "maxCatchup must be an integer"),
    ('{"worldId": "w", "currentEpoch": 3, "maxCatchup": "1"}', "maxCatchup must be an integer"),
    ('{"worldId": "w", "currentEpoch": 3, "maxCatchup": null}', "maxCatchup must be an integer"),
    ('{"worldId": "w", "currentEpoch": 3, "maxCatchup": 18446744073709551615}', "maxCatchup must be an integer"),
    ('{"worldId": "w", "currentEpoch": 3, "maxCatchup": -1}', "maxCatchup must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "currentEpoch": 3, "maxCatchup": 9007199254740992}',
     "maxCatchup must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "currentEpoch": 3, "maxCatchup": -1, "state": {"epoch": 9007199254740992}}',
     "maxCatchup must be a non-negative JS-safe integer"),
    # state.epoch, only when it is an integer that fits 64 bits
    (base(state={"epoch": MAX_SAFE + 1}), "state.epoch must be a JS-safe integer"),
    (base(state={"epoch": -MAX_SAFE - 1}), "state.epoch must be a JS-safe integer"),
    (base(state={"epoch": (1 << 63) - 1}), "state.epoch must be a JS-safe integer"),
    (base(state={"epoch": -(1 << 63)}), "state.epoch must be a JS-safe integer"),
    (base(state={"epoch": MAX_SAFE + 1}, maxActions=-1), "state.epoch must be a JS-safe integer"),
    # maxActions
    (base(maxActions=-1), "maxActions must be a non-negative JS-safe integer"),
    (base(maxActions=1.5), "maxActions must be a non-negative JS-safe integer"),
    (base(maxActions="3"), "maxActions must be a non-negative JS-safe integer"),
    (base(maxActions=MAX_SAFE + 1), "maxActions must be a non-negative JS-safe integer"),
    (base(maxActions=-1, worldId="e\u0301"), "maxActions must be a non-negative JS-safe integer"),
    # the world id, tested by the first epoch tick
    (base(worldId="e\u0301"), "non-NFC world_id (normalize to NFC first)"),
])
def test_input_messages(text, message):
    assert catch_up_error(text) == PREFIX + message


@pytest.mark.parametrize("state", [
    {"epoch": MAX_SAFE},
    {"epoch": -MAX_SAFE},
    {"epoch": 1 << 63},
    {"epoch": (1 << 64) - 1},
    {"epoch": 2.0},
    {"epoch": 1e300},
    {"epoch": "99999999999999999999"},
])
def test_state_epochs_that_pass_validation(state):
    catch_up(worldId="w", currentEpoch=3, maxCatchup=0, state=state)


# ---------------------------------------------------------------------------
# nothing pending

@pytest.mark.parametrize("last, current", [(5, 5), (7, 5), (0, 0), (0, -4), (-2, -3), (MAX_SAFE, -MAX_SAFE)])
def test_nothing_pending(last, current):
    state = world(last, note=[1, {"z": None, "a": 2.5}])
    output = catch_up(worldId="w", currentEpoch=current, maxCatchup=10, state=state, ruleset=RULESET,
                      proposalsByEpoch={str(e): {"a": {"actionId": "roll"}} for e in range(-5, 10)})
    assert output == '{"epochsResolved":0,"epochsVoided":0,"events":[],"state":' + compact(state) + "}"


@pytest.mark.parametrize("state", [None, 5, "s", [1], {"x": 1}])
def test_nothing_pending_returns_the_state_as_given(state):
    out = catch_up_json(worldId="w", currentEpoch=0, maxCatchup=4, state=state)
    assert out == {"epochsResolved": 0, "epochsVoided": 0, "events": [], "state": state}


def test_missing_state_with_nothing_pending_comes_back_null():
    assert catch_up(worldId="w", currentEpoch=-1, maxCatchup=4) == \
        '{"epochsResolved":0,"epochsVoided":0,"events":[],"state":null}'


@pytest.mark.parametrize("last, current", [(5, 5), (7, 5)])
def test_nothing_pending_still_tests_the_world_id(last, current):
    text = json.dumps({"worldId": "A\u030a", "currentEpoch": current, "maxCatchup": 3, "state": {"epoch": last}})
    assert catch_up_error(text) == PREFIX + "non-NFC world_id (normalize to NFC first)"


# ---------------------------------------------------------------------------
# bounds and voided epochs

@pytest.mark.parametrize("last, current, bound, epochs, voided", [
    (2, 10, 3, [3, 4, 5], 5),
    (2, 10, 8, list(range(3, 11)), 0),
    (2, 10, 100, list(range(3, 11)), 0),
    (2, 10, 7, list(range(3, 10)), 1),
    (0, 1, 1, [1], 0),
    (-2, 1, 3, [-1, 0, 1], 0),
    (-2, 1, 2, [-1, 0], 1),
    (-10, -7, 5, [-9, -8, -7], 0),
    (MAX_SAFE - 2, MAX_SAFE, 5, [MAX_SAFE - 1, MAX_SAFE], 0),
    (-MAX_SAFE, -MAX_SAFE + 2, 1, [-MAX_SAFE + 1], 1),
    (3, 1000, 0, [], 997),
    (-MAX_SAFE, MAX_SAFE, 0, [], 2 * MAX_SAFE),
    (-MAX_SAFE, MAX_SAFE, 2, [-MAX_SAFE + 1, -MAX_SAFE + 2], 2 * MAX_SAFE - 2),
])
def test_bounds(last, current, bound, epochs, voided):
    out = catch_up_json(worldId="w", currentEpoch=current, maxCatchup=bound, state=world(last))
    assert [e["epoch_number"] for e in out["events"]] == epochs
    assert out["epochsResolved"] == len(epochs)
    assert out["epochsVoided"] == voided
    assert out["state"]["epoch"] == (epochs[-1] if epochs else last)
    assert all(e["event_type"] == "EpochResolved" for e in out["events"])


def test_max_catchup_zero_runs_no_tick_and_does_not_test_the_world_id():
    state = world(2)
    output = catch_up(worldId="A\u030a", currentEpoch=9, maxCatchup=0, state=state, ruleset=RULESET,
                      proposalsByEpoch={"3": {"a": {"actionId": "roll"}}})
    assert output == '{"epochsResolved":0,"epochsVoided":7,"events":[],"state":' + compact(state) + "}"


def test_a_voided_epoch_is_picked_up_by_a_later_catch_up():
    proposals = {str(e): {"a": {"actionId": "roll"}} for e in range(1, 7)}
    first = catch_up_json(worldId="w", currentEpoch=6, maxCatchup=2, state=world(0), ruleset=RULESET,
                          proposalsByEpoch=proposals)
    second = catch_up_json(worldId="w", currentEpoch=6, maxCatchup=10, state=first["state"], ruleset=RULESET,
                           proposalsByEpoch=proposals)
    whole = catch_up_json(worldId="w", currentEpoch=6, maxCatchup=6, state=world(0), ruleset=RULESET,
                          proposalsByEpoch=proposals)
    assert (first["epochsResolved"], first["epochsVoided"]) == (2, 4)
    assert (second["epochsResolved"], second["epochsVoided"]) == (4, 0)
    assert first["events"] + second["events"] == whole["events"]
    assert second["state"] == whole["state"]


# ---------------------------------------------------------------------------
# the state's epoch

@pytest.mark.parametrize("state", [
    {"entities": {"a": actor()}},
    {"entities": {"a": actor()}, "epoch": 2.0},
    {"entities": {"a": actor()}, "epoch": "2"},
    {"entities": {"a": actor()}, "epoch": None},
    {"entities": {"a": actor()}, "epoch": [2]},
    {"entities": {"a": actor()}, "epoch": 1 << 63},
    {"entities": {"a": actor()}, "epoch": (1 << 64) - 1},
])
def test_epoch_that_is_not_a_64_bit_integer_counts_as_zero(state):
    out = catch_up_json(worldId="w", currentEpoch=3, maxCatchup=5, state=state)
    assert [e["epoch_number"] for e in out["events"]] == [1, 2, 3]
    assert (out["epochsResolved"], out["epochsVoided"]) == (3, 0)
    assert out["state"]["epoch"] == 3


@pytest.mark.parametrize("state, final", [
    (None, {"epoch": 2}),
    (7, {"epoch": 2}),
    ([{"epoch": 1}], {"epoch": 2}),
    ({}, {"epoch": 2}),
])
def test_state_that_is_not_an_object_becomes_an_epoch_object(state, final):
    fields = {"worldId": "w", "currentEpoch": 2, "maxCatchup": 5}
    if state is not None:
        fields["state"] = state
    out = json.loads(ven.catch_up_epochs(json.dumps(fields)))
    assert out["state"] == final
    assert [e["epoch_number"] for e in out["events"]] == [1, 2]


# ---------------------------------------------------------------------------
# proposals by epoch

def test_negative_epochs_look_up_their_decimal_keys():
    proposals = {
        "-1": {"a": {"actionId": "roll"}},
        "0": {"b": {"actionId": "roll"}},
        "1": {"a": {"actionId": "tag"}},
        "-2": {"a": {"actionId": "roll"}},
        "2": {"a": {"actionId": "roll"}},
    }
    out = catch_up_json(worldId="w", currentEpoch=1, maxCatchup=3, state=world(-2), ruleset=RULESET,
                        proposalsByEpoch=proposals)
    assert [(e["epoch_number"], [(p["actor_id"], p["action_id"]) for p in e["actions_processed"]])
            for e in out["events"]] == [(-1, [("a", "roll")]), (0, [("b", "roll")]), (1, [("a", "tag")])]


@pytest.mark.parametrize("key", ["01", "+1", "1.0", " 1", "1 ", "-0", "0x1", "\uff11"])
def test_keys_other_than_plain_decimal_are_not_looked_up(key):
    out = catch_up_json(worldId="w", currentEpoch=1, maxCatchup=1, state=world(0), ruleset=RULESET,
                        proposalsByEpoch={key: {"a": {"actionId": "roll"}}})
    assert out["events"][0]["actions_processed"] == []


def test_minus_zero_is_not_the_key_of_epoch_zero():
    out = catch_up_json(worldId="w", currentEpoch=0, maxCatchup=1, state=world(-1), ruleset=RULESET,
                        proposalsByEpoch={"-0": {"a": {"actionId": "roll"}}})
    assert [e["epoch_number"] for e in out["events"]] == [0]
    assert out["events"][0]["actions_processed"] == []


@pytest.mark.parametrize("by_epoch", [
    None, [], "x", 5,
    {"2": {"a": {"actionId": "roll"}}},
    {"1": None, "2": {"a": {"actionId": "roll"}}},
    {"1": [{"a": {"actionId": "roll"}}], "2": {"a": {"actionId": "roll"}}},
    {"1": "roll", "2": {"a": {"actionId": "roll"}}},
])
def test_epochs_without_a_proposals_object_still_resolve(by_epoch):
    out = catch_up_json(worldId="w", currentEpoch=2, maxCatchup=2, state=world(0), ruleset=RULESET,
                        proposalsByEpoch=by_epoch)
    assert out["epochsResolved"] == 2
    assert [e["epoch_number"] for e in out["events"]] == [1, 2]
    assert out["events"][0]["actions_processed"] == []
    assert out["events"][0]["pcg_steps_consumed"] == 0
    assert out["state"]["epoch"] == 2


# ---------------------------------------------------------------------------
# each epoch resolves exactly as a tick of its own

def tick_alone(state, epoch, proposals, **extra):
    return ven.tick_epoch(json.dumps({"worldId": "w\u00e9", "epochNumber": epoch, "state": state,
                                      "ruleset": RULESET, "proposals": proposals, **extra}))


@pytest.mark.parametrize("last, current, bound, extra", [
    (0, 4, 4, {}),
    (-3, 2, 10, {}),
    (5, 12, 3, {}),
    (0, 4, 4, {"maxActions": 1}),
    (0, 4, 4, {"maxActions": 0}),
    (0, 4, 4, {"actorTags": ["npc"]}),
    (0, 4, 4, {"actorTags": [3]}),
])
def test_each_epoch_equals_a_tick_of_its_own(last, current, bound, extra):
    state = {"entities": {"a": actor(hp=1), "b": actor(hp=2), "10": {"properties": {}, "tags": ["npc"]}},
             "epoch": last}
    by_epoch = {}
    for e in range(last + 1, current + 1):
        by_epoch[str(e)] = {"a": {"actionId": "roll"}, "b": {"actionId": ["fumble", "tag", "roll"][e % 3]},
                            "10": {"actionId": "roll"}}
    by_epoch.pop(str(last + 2), None)

    output = ven.catch_up_epochs(json.dumps({
        "worldId": "w\u00e9", "currentEpoch": current, "maxCatchup": bound, "state": state,
        "ruleset": RULESET, "proposalsByEpoch": by_epoch, **extra}))

    events, working = [], state
    count = min(bound, current - last)
    for e in range(last + 1, last + count + 1):
        alone = tick_alone(working, e, by_epoch.get(str(e), {}), **extra)
        events.append(event_text(alone))
        working = json.loads(alone)["state"]
    assert output == (f'{{"epochsResolved":{count},"epochsVoided":{current - last - count},'
                      f'"events":[{",".join(events)}],"state":{compact(working)}}}')


def test_dice_of_a_caught_up_epoch_follow_its_own_generator():
    out = catch_up_json(worldId="w", currentEpoch=3, maxCatchup=3, state=world(0), ruleset=RULESET,
                        proposalsByEpoch={str(e): {"a": {"actionId": "roll"}} for e in (1, 2, 3)})
    hp = 1
    for event, e in zip(out["events"], (1, 2, 3)):
        g = epoch_generator("w", e)
        roll = g.roll_die(20)
        assert event["actions_processed"][0]["mutations_applied"] == [
            {"next": hp + roll, "op": "add_prop", "previous": hp, "property": "hp", "target": "a"}]
        assert event["pcg_steps_consumed"] == g.steps
        hp += roll
    assert out["state"]["entities"]["a"]["properties"]["hp"] == hp


def test_determinism():
    text = json.dumps({"worldId": "w", "currentEpoch": 6, "maxCatchup": 4, "state": world(-1), "ruleset": RULESET,
                       "proposalsByEpoch": {str(e): {"a": {"actionId": "roll"}, "b": {"actionId": "fumble"}}
                                            for e in range(-1, 7)}})
    assert ven.catch_up_epochs(text) == ven.catch_up_epochs(text)


def test_output_keys_are_in_byte_order():
    output = catch_up(worldId="w", currentEpoch=2, maxCatchup=5, state=world(0, zz=1, A=[{"b": 1, "a": 2}]),
                      ruleset=RULESET, proposalsByEpoch={"1": {"a": {"actionId": "roll"}, "b": {"actionId": "x"}}})
    assert output.startswith('{"epochsResolved":2,"epochsVoided":0,"events":[{"actions_processed":')
    assert output == compact(json.loads(output))
