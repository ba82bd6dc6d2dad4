"""What players choose can never stop a world's chain: whatever a tick records
signs and hashes, and a resumed bundle works on exactly what was signed."""
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import support as host
import vorn_engine_native as vorn

KEY = "hostile-key"
RULESET = {
    "poke": {"kind": "mutations", "mutations": [{"type": "add_tag", "target": "target", "tag": "poked"}]},
    "grow": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp", "value": {"type": "literal", "value": 1}}]},
}
STATE = {"entities": {"hero": {"properties": {"hp": 30}, "tags": ["acts_offline"]},
                      "orc": {"properties": {"hp": 12}, "tags": ["acts_offline"]}}, "epoch": 0, "frame": 0}
PLAYERS = {"p1": "hero", "p2": "orc", "": "orc"}


def epoch(proposals):
    return json.loads(vorn.tick_epoch(json.dumps({"worldId": "w", "epochNumber": 1, "state": STATE,
                                                  "ruleset": RULESET, "proposals": proposals})))


def frame(commands, **caps):
    return json.loads(vorn.tick_frame(json.dumps({"worldId": "w", "frameNumber": 1, "state": STATE,
                                                  "ruleset": RULESET, "playerEntities": PLAYERS,
                                                  "commands": commands, **caps})))


def assert_signable(out):
    vorn.sign_record(KEY.encode(), 0, "EpochResolved", json.dumps(out["event"]), "")
    vorn.world_state_hash(KEY, json.dumps(out["state"]))


@pytest.mark.parametrize("proposal, entry", [
    ({"actionId": "poke", "targetId": "e\u0301"},
     {"action_id": "", "actor_id": "hero", "reason": "malformed_proposal"}),
    ({"actionId": "poke", "targetId": "__proto__"},
     {"action_id": "", "actor_id": "hero", "reason": "malformed_proposal"}),
    ({"actionId": "cafe\u0301"}, {"action_id": "", "actor_id": "hero", "reason": "malformed_proposal"}),
    ({"actionId": "poke\u0301", "targetId": "orc"},
     {"action_id": "", "actor_id": "hero", "reason": "malformed_proposal"}),
    # Still accepted: NFC text that only looks odd, and a key that merely contains the forbidden one.
    ({"actionId": "poke", "targetId": "\u00e9"},
     {"action_id": "poke", "actor_id": "hero", "degree": "none",
      "mutations_applied": [{"op": "add_tag", "tag": "poked", "target": "\u00e9"}]}),
    ({"actionId": "poke", "targetId": "__proto__x"},
     {"action_id": "poke", "actor_id": "hero", "degree": "none",
      "mutations_applied": [{"op": "add_tag", "tag": "poked", "target": "__proto__x"}]}),
])
def test_epoch_proposals_that_could_not_be_signed_are_malformed(proposal, entry):
    out = epoch({"hero": proposal})
    assert out["event"]["actions_processed"] == [entry]
    assert_signable(out)
    created = set(out["state"]["entities"]) - set(STATE["entities"])
    assert created == ({proposal["targetId"]} if "degree" in entry else set())


@pytest.mark.parametrize("commands, caps, entries", [
    ([{"playerId": "p1", "seq": 0, "actionId": "poke", "targetId": "e\u0301"}], {},
     [{"action_id": "", "player_id": "p1", "reason": "malformed_command"}]),
    ([{"playerId": "p1", "seq": 0, "actionId": "poke", "targetId": "__proto__"}], {},
     [{"action_id": "", "player_id": "p1", "reason": "malformed_command"}]),
    ([{"playerId": "p1", "seq": 0, "actionId": "cafe\u0301"}], {},
     [{"action_id": "", "player_id": "p1", "reason": "malformed_command"}]),
    # Over the cap, the entry still records "" for an action id that is not NFC.
    ([{"playerId": "p1", "seq": 0, "actionId": "grow"}, {"playerId": "p1", "seq": 1, "actionId": "cafe\u0301"}],
     {"maxCommandsPerPlayer": 1},
     [{"action_id": "grow", "actor_id": "hero", "degree": "none", "player_id": "p1",
       "mutations_applied": [{"next": 31, "op": "add_prop", "previous": 30, "property": "hp", "target": "hero"}]},
      {"action_id": "", "player_id": "p1", "reason": "rate_limited"}]),
    # A player id that is not NFC is the empty player: ordered, looked up and counted as "".
    ([{"playerId": "p1", "seq": 0, "actionId": "grow"}, {"playerId": "e\u0301", "seq": 5, "actionId": "grow"},
      {"playerId": "", "seq": 1, "actionId": "grow"}],
     {"maxCommandsPerPlayer": 1},
     [{"action_id": "grow", "actor_id": "orc", "degree": "none", "player_id": "",
       "mutations_applied": [{"next": 13, "op": "add_prop", "previous": 12, "property": "hp", "target": "orc"}]},
      {"action_id": "grow", "player_id": "", "reason": "rate_limited"},
      {"action_id": "grow", "actor_id": "hero", "degree": "none", "player_id": "p1",
       "mutations_applied": [{"next": 31, "op": "add_prop", "previous": 30, "property": "hp", "target": "hero"}]}]),
])
def test_frame_commands_that_could_not_be_signed_are_malformed(commands, caps, entries):
    out = frame(commands, **caps)
    assert out["event"]["commands_processed"] == entries
    assert_signable(out)


def test_a_resident_world_refuses_them_alike():
    world = vorn.World(json.dumps(STATE))
    result = json.loads(world.tick_epoch(json.dumps({
        "worldId": "w", "epochNumber": 1, "ruleset": RULESET,
        "proposals": {"hero": {"actionId": "poke", "targetId": "__proto__"}}})))
    assert result["event"]["actions_processed"][0]["reason"] == "malformed_proposal"
    world.state_hash(KEY)


# An entity id in playerEntities that could not be signed counts as a missing one:
# the command is unknown_player and the entity is never created.
@pytest.mark.parametrize("entity", ["e\u0301", "__proto__", "A\u030a", ""])
def test_player_entities_that_could_not_be_signed_are_unknown_players(entity):
    players = {**PLAYERS, "p1": entity}
    commands = [{"playerId": "p1", "seq": 0, "actionId": "grow"},
                {"playerId": "p2", "seq": 0, "actionId": "grow"}]
    fields = {"worldId": "w", "ruleset": RULESET, "playerEntities": players}
    refused = {"action_id": "", "player_id": "p1", "reason": "unknown_player"}

    framed = json.loads(vorn.tick_frame(json.dumps({**fields, "frameNumber": 1, "state": STATE,
                                                    "commands": commands})))
    assert framed["event"]["commands_processed"][0] == refused
    assert set(framed["state"]["entities"]) == set(STATE["entities"])
    assert_signable(framed)

    reconciled = json.loads(vorn.reconcile_frames(json.dumps({**fields, "toFrame": 2, "correctedState": STATE,
                                                              "commandsByFrame": {"1": commands, "2": commands}})))
    assert [e["commands_processed"][0] for e in reconciled["events"]] == [refused, refused]
    assert set(reconciled["state"]["entities"]) == set(STATE["entities"])
    vorn.world_state_hash(KEY, json.dumps(reconciled["state"]))

    world = vorn.World(json.dumps(STATE))
    result = json.loads(world.tick_frame(json.dumps({**fields, "frameNumber": 1, "commands": commands})))
    assert result["event"] == framed["event"]
    assert world.state_hash(KEY) == vorn.world_state_hash(KEY, json.dumps(framed["state"]))


# Texts a hostile player may send: decomposed marks, the forbidden key, odd code points.
player_text = st.one_of(
    st.sampled_from(["poke", "grow", "", "__proto__", "e\u0301", "cafe\u0301", "\u00e9", "\u212b", "\uffff",
                     "\U0001f600", "hero", "orc", "p1", "p2"]),
    st.text(alphabet=st.characters(blacklist_categories=["Cs"]), max_size=6))


@settings(deadline=None)
@given(st.lists(st.tuples(player_text, player_text, player_text), max_size=6),
       st.dictionaries(st.sampled_from(["hero", "orc"]), st.tuples(player_text, player_text), max_size=2))
def test_any_player_input_leaves_a_signable_event_and_a_hashable_state(commands, proposals):
    framed = frame([{"playerId": p, "seq": i, "actionId": a, "targetId": t}
                    for i, (p, a, t) in enumerate(commands)])
    assert_signable(framed)
    epoched = epoch({actor: {"actionId": a, "targetId": t} for actor, (a, t) in proposals.items()})
    assert_signable(epoched)


# --- resume works on what was signed -------------------------------------------

def honest_bundle():
    key = KEY.encode()
    chain = host.Chain(key)
    state = {"entities": {"hero": {"properties": {"hp": 30}, "tags": ["acts_offline"]}}, "epoch": 0}
    snapshot = state
    proposals = {"1": {"hero": {"actionId": "grow"}}, "2": {"hero": {"actionId": "grow"}}}
    state = host.run_epochs(key, "w", state, RULESET, proposals, [1, 2], chain)
    return json.dumps(host.suspend(key, "w", snapshot, chain, 0), separators=(",", ":"))


def resume(bundle_text):
    return vorn.resume_session('{"key":' + json.dumps(KEY) + ',"bundle":' + bundle_text
                               + ',"currentEpoch":3,"maxCatchup":5,"ruleset":' + json.dumps(RULESET)
                               + ',"proposalsByEpoch":{"3":{"hero":{"actionId":"grow"}}}}')


@pytest.mark.parametrize("spelled, respelled", [
    ('"hp":30}', '"hp":30.0}'),            # the snapshot state
    ('"hp":30}', '"hp":3e1}'),
    ('"next":31,', '"next":3.1e1,'),       # a tail payload
    ('"previous":31,', '"previous":31.0,'),
    ('"epoch_number":2,', '"epoch_number":2.0,'),
    ('"epoch":0}', '"epoch":0.0}'),
])
def test_respelled_numbers_resume_as_the_honest_bundle(spelled, respelled):
    honest = honest_bundle()
    assert spelled in honest
    edited = honest.replace(spelled, respelled, 1)
    assert edited != honest
    assert resume(edited) == resume(honest)
