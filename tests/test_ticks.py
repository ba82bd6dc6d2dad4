"""What the epoch and the frame tick share, asserted once over both: one resolution
loop, whoever acts (an actor's proposal or a player's command)."""

import json

import pytest

import vorn_engine_native as ven
from support import (BAD_RULESET, MAX_SAFE, dice, epoch_generator, frame_generator, lit, offline_actor as actor,
                     roll_d20)

NULL = object()  # a targetId written as JSON null; None leaves it out


def target_field(target):
    if target is None:
        return {}
    return {"targetId": None if target is NULL else target}


class Epoch:
    """Each acting entity proposes once; entities act when tagged acts_offline."""

    number_key, list_key = "epoch", "actions_processed"
    generator = staticmethod(epoch_generator)

    @staticmethod
    def text(number, state, ruleset, acts):
        proposals = {entity: {"actionId": action, **target_field(target)} for entity, action, target in acts}
        return json.dumps({"worldId": "w", "epochNumber": number, "state": state, "ruleset": ruleset,
                           "proposals": proposals})

    @staticmethod
    def run(text):
        return ven.tick_epoch(text)

    @staticmethod
    def rejected(entity, action, reason):
        return {"action_id": action, "actor_id": entity, "reason": reason}

    @staticmethod
    def resolved(entity, action, degree, applied):
        return {"action_id": action, "actor_id": entity, "degree": degree, "mutations_applied": applied}


class Frame:
    """Each acting entity is played by its own player, "p-" and the entity's id."""

    number_key, list_key = "frame", "commands_processed"
    generator = staticmethod(frame_generator)

    @staticmethod
    def text(number, state, ruleset, acts):
        commands = [{"playerId": "p-" + entity, "seq": seq, "actionId": action, **target_field(target)}
                    for seq, (entity, action, target) in enumerate(acts)]
        return json.dumps({"worldId": "w", "frameNumber": number, "state": state, "ruleset": ruleset,
                           "playerEntities": {"p-" + entity: entity for entity, _, _ in acts},
                           "commands": commands})

    @staticmethod
    def run(text):
        return ven.tick_frame(text)

    @staticmethod
    def rejected(entity, action, reason):
        return {"action_id": action, "player_id": "p-" + entity, "reason": reason}

    @staticmethod
    def resolved(entity, action, degree, applied):
        return {**Epoch.resolved(entity, action, degree, applied), "player_id": "p-" + entity}


@pytest.fixture(params=[Epoch, Frame], ids=["epoch", "frame"])
def tick(request):
    return request.param


def run_json(tick, number, state, ruleset, acts):
    return json.loads(tick.run(tick.text(number, state, ruleset, acts)))


# "fumble" rolls one die for the actor, then fails without a target.
RULESET = {**BAD_RULESET, "roll": {"kind": "mutations", "mutations": [roll_d20()]}}


def test_determinism(tick):
    state = {"entities": {"a": actor(hp=7), "b": actor(hp=0), "9": actor(hp=2)}}
    text = tick.text(5, state, RULESET, [("a", "roll", None), ("b", "fumble", None), ("9", "roll", None)])
    assert tick.run(text) == tick.run(text)


# ---------------------------------------------------------------------------
# why an action is rejected: it is not defined, its definition is refused, or its
# evaluation fails; nothing changes and no die is drawn

@pytest.mark.parametrize("action, target, reason", [
    ("missing", None, "unknown_action"),
    ("OK", None, "unknown_action"),
    ("nokind", None, "invalid_action"),
    ("numkind", None, "invalid_action"),
    ("upper", None, "invalid_action"),
    ("other", None, "invalid_action"),
    ("nocheck", None, "invalid_action"),
    ("nomuts", None, "invalid_action"),
    ("nullcheck", None, "invalid_action"),
    ("nullmuts", None, "invalid_action"),
    ("objmuts", None, "invalid_action"),
    ("baddice", None, "invalid_action"),
    ("badcheck", None, "invalid_action"),
    ("deltatrigger", None, "invalid_action"),
    ("scalar", None, "invalid_action"),
    ("array", None, "invalid_action"),
    ("bad", None, "invalid_action"),
    ("overflow", None, "eval_error"),
    ("fumble", None, "eval_error"),
    ("fumble", 3, "eval_error"),
    ("needtarget", None, "eval_error"),
    ("needtarget", 5, "eval_error"),
    ("needtarget", NULL, "eval_error"),
    ("checktarget", None, "eval_error"),
])
def test_reason_codes(tick, action, target, reason):
    world = {"entities": {"a": actor(hp=7), "b": actor(hp=0), "c": {"properties": {}, "tags": ["idle"]}}}
    out = run_json(tick, 1, world, BAD_RULESET, [("a", action, target)])
    assert out["event"][tick.list_key] == [tick.rejected("a", action, reason)]
    assert (out["resolved"], out["rejected"]) == (0, 1)
    assert out["state"] == {**world, tick.number_key: 1}
    assert out["event"]["pcg_steps_consumed"] == 0


# ---------------------------------------------------------------------------
# a failed resolution leaves the generator and the state where they were

@pytest.mark.parametrize("failing, target", [
    ({"kind": "mutations", "mutations": [roll_d20(), roll_d20(), roll_d20("target")]}, "fresh"),
    ({"kind": "mutations", "mutations": [
        {"type": "add_tag", "target": "actor", "tag": "dazed"},
        {"type": "add_prop", "target": "target", "property": "hp", "value": lit(1)}]}, "fresh"),
    ({"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp", "value": dice("5d20")},
        {"type": "remove_tag", "target": "actor", "tag": "acts_offline"},
        {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(MAX_SAFE)}]}, "fresh"),
    ({"kind": "mutations", "mutations": [
        {"type": "foreach_target", "select": {"tag": "acts_offline"}, "mutations": [
            {"type": "add_prop", "target": "each", "property": "hp", "value": dice("1d20")},
            {"type": "add_tag", "target": "each", "tag": "marked"}]},
        {"type": "add_tag", "target": "target", "tag": "x"}]}, "fresh"),
    ({"kind": "check", "check": {"type": "check", "roll": dice("1d20"), "dc": lit(11), "degrees": {
        "success": {"condition": {"type": "delta_gte", "value": -100}, "mutations": [
            roll_d20(), {"type": "add_tag", "target": "target", "tag": "x"}]}}}}, "fresh"),
    (RULESET["fumble"], None),
    (RULESET["overflow"], None),
])
def test_failed_resolution_restores_generator_and_state(tick, failing, target):
    ids = ["1", "2", "3"] + [f"m{i}" for i in range(20)]
    state = {"entities": {i: actor(hp=3) for i in ids}}
    state["entities"]["fresh"] = ["not an entity"]
    ruleset = {**RULESET, "failing": failing}
    rolls = [("2", "roll", None), ("3", "roll", None)]
    without = run_json(tick, 8, state, ruleset, rolls)
    with_failure = run_json(tick, 8, state, ruleset, [("1", "failing", target)] + rolls)
    entries = with_failure["event"][tick.list_key]
    assert entries[0] == tick.rejected("1", "failing", "eval_error")
    assert entries[1:] == without["event"][tick.list_key]
    assert with_failure["event"]["pcg_steps_consumed"] == without["event"]["pcg_steps_consumed"]
    assert with_failure["state"] == without["state"]
    g = tick.generator("w", 8)
    assert [e["mutations_applied"][0]["next"] for e in without["event"][tick.list_key]] == \
        [3 + g.roll_die(20), 3 + g.roll_die(20)]


@pytest.mark.parametrize("new_id", ["n", "a-new-entity-whose-id-is-longer-than-any-small-string-buffer" * 2])
def test_failed_resolution_removes_the_entities_it_created(tick, new_id):
    ruleset = {
        "create": {"kind": "mutations", "mutations": [
            {"type": "add_tag", "target": "target", "tag": "new"},
            {"type": "set_prop", "target": "target", "property": "p", "value": lit(1)},
            {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(MAX_SAFE)}]},
        "census": {"kind": "mutations", "mutations": [
            {"type": "foreach_target", "select": {"tag": "new"}, "mutations": [
                {"type": "add_prop", "target": "each", "property": "seen", "value": lit(1)}]}]},
    }
    world = {"entities": {"a": actor(hp=7), "b": actor(hp=0), "c": actor(hp=0)}}
    # a's creation fails (its hp overflows), b finds nothing it created, c's succeeds
    out = run_json(tick, 1, world, ruleset, [("a", "create", new_id), ("b", "census", None), ("c", "create", "b")])
    assert out["event"][tick.list_key] == [
        tick.rejected("a", "create", "eval_error"),
        tick.resolved("b", "census", "none", []),
        tick.resolved("c", "create", "none", [
            {"op": "add_tag", "tag": "new", "target": "b"},
            {"next": 1, "op": "set_prop", "previous": 0, "property": "p", "target": "b"},
            {"next": MAX_SAFE, "op": "add_prop", "previous": 0, "property": "hp", "target": "c"}]),
    ]
    assert out["state"] == {tick.number_key: 1, "entities": {
        "a": actor(hp=7),
        "b": {"properties": {"hp": 0, "p": 1}, "tags": ["acts_offline", "new"]},
        "c": actor(hp=MAX_SAFE)}}
