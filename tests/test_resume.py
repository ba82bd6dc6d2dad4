"""Session resume: the input reader, the fail-closed bundle checks in their order,
the tail replay and the catch-up that follows it."""

import copy
import hashlib
import hmac
import json
import re

import pytest

import vorn_engine_native as vorn
from support import (GENESIS, RESUME_CURRENT as CURRENT, RESUME_INITIAL as INITIAL, RESUME_KEY as KEY,
                     RESUME_PROPOSALS as PROPOSALS, RESUME_RULESET as RULESET, RESUME_WORLD as WORLD,
                     TAIL_EPOCHS, Chain, binding, field, make_bundle, resume_history, resume_input, seal,
                     suspend)

OTHER_KEY = b"resume-key-Qz7w-K3z"


def resume(doc):
    return json.loads(vorn.resume_session(json.dumps(doc)))


def resume_error(doc_or_text, key=KEY):
    text = doc_or_text if isinstance(doc_or_text, str) else json.dumps(doc_or_text)
    with pytest.raises(ValueError) as excinfo:
        vorn.resume_session(text)
    assert type(excinfo.value) is ValueError
    message = str(excinfo.value)
    # A refusal must never echo the secret it was checked with.
    assert key.decode() not in message
    return message


def resign_seal(bundle, count=None, head=None, key=KEY):
    """Seal and bind again after a deliberate change, so only the change is wrong."""
    old = bundle["seal"]
    bundle["seal"] = seal(key, old["count"] if count is None else count,
                          old["head"] if head is None else head)
    rebind(bundle, key=key)


def rebind(bundle, key=KEY):
    bundle["binding"] = binding(key, bundle["worldId"], bundle["snapshot"]["stateHash"],
                                     bundle["snapshot"]["eventIndex"], bundle["tailGenesis"],
                                     bundle["seal"]["count"], bundle["seal"]["head"])


def signed_tail_bundle(snapshot_state, payloads, event_index=0, key=KEY, world=WORLD):
    """A bundle whose tail holds the given payloads, each properly signed."""
    chain = Chain(key)
    for payload in payloads:
        chain.append("EpochResolved", payload)
    return suspend(key, world, snapshot_state, chain, event_index)


def tick_direct(state, epochs):
    """Ticks epochs as a server that never suspended would; returns raw output texts."""
    texts = []
    for n in epochs:
        text = vorn.tick_epoch(json.dumps({
            "worldId": WORLD, "state": state, "epochNumber": n,
            "proposals": PROPOSALS.get(str(n), {}), "ruleset": RULESET}))
        texts.append(text)
        state = json.loads(text)["state"]
    return texts


TICK_OUTPUT = re.compile(r'\{"event":(.*),"rejected":\d+,"resolved":\d+,"state":(.*)\}', re.S)

# ----------------------------------------------------------------------- messages

SESSION = "world-session: "
M_KEY = SESSION + "missing key"
M_BUNDLE = SESSION + "missing bundle"
M_CURRENT = SESSION + "missing currentEpoch"
M_CURRENT_SAFE = SESSION + "currentEpoch must be a JS-safe integer"
M_CATCHUP = SESSION + "missing maxCatchup"
M_CATCHUP_SAFE = SESSION + "maxCatchup must be a non-negative JS-safe integer"
M_MAX_ACTIONS = SESSION + "maxActions must be a non-negative JS-safe integer"
M_WORLD = SESSION + ("bundle worldId does not match expectedWorldId "
                     "(cross-world or cross-path bundle rejected)")
M_NO_SNAPSHOT = SESSION + "bundle missing snapshot"
M_NO_STATE = SESSION + "snapshot missing state"
M_NO_HASH = SESSION + "snapshot missing stateHash"
M_TAIL_TYPE = SESSION + "chainTail must be an array"
M_ENTITIES = SESSION + ("snapshot.state.entities must be an object "
                        "(malformed WorldState rejected fail-closed)")
M_HASH = SESSION + "corrupted snapshot (state hash mismatch)"
M_NO_SEAL = SESSION + ("bundle carries no chain seal (pre-seal bundle format rejected; "
                       "re-suspend with the current engine)")
M_SEAL = SESSION + "chain seal signature invalid (forged seal or wrong key)"
M_INDEX = SESSION + "snapshot.eventIndex must be a JS-safe integer >= 0"
M_BINDING = SESSION + ("bundle binding invalid (worldId / eventIndex / tailGenesis rewritten, "
                       "or cross-world splice - forge detected)")
M_HEAD = SESSION + ("chain tail head does not match the seal "
                    "(trailing records dropped or replaced - end-truncation detected)")
M_TAMPER = SESSION + "chain tamper detected in tail"
M_TIME = SESSION + "time travel detected (currentEpoch < state.epoch)"


def m_length(count, index, tail):
    return (SESSION + f"chain tail length does not match the seal "
            f"(sealed count {count} != eventIndex {index} + tail {tail})")


# ----------------------------------------------------------------------- a good bundle


def test_fixture_bundle_resumes_and_catches_up():
    out = resume(resume_input())
    assert out["worldId"] == WORLD
    assert (out["epochsResolved"], out["epochsVoided"]) == (2, 0)
    assert [e["epoch_number"] for e in out["newEvents"]] == [5, 6]
    assert out["state"]["epoch"] == CURRENT
    # The history must exercise every kind of replayed mutation, or the
    # equality with direct ticking below proves little.
    ops = {m["op"] for r in make_bundle()["chainTail"]
           for a in r["payload"]["actions_processed"] for m in a.get("mutations_applied", [])}
    assert ops >= {"sub_prop", "add_prop", "set_prop", "add_tag", "remove_tag"}


def test_resume_equals_ticking_the_same_epochs_directly():
    texts = tick_direct(copy.deepcopy(INITIAL), range(1, CURRENT + 1))
    parts = [TICK_OUTPUT.fullmatch(t).groups() for t in texts]
    expected = ('{"epochsResolved":2,"epochsVoided":0,"newEvents":['
                + ",".join(event for event, _ in parts[-2:]) + '],"state":' + parts[-1][1]
                + ',"worldId":' + json.dumps(WORLD) + "}")
    assert vorn.resume_session(json.dumps(resume_input())) == expected


def test_output_keys_and_compact_form():
    text = vorn.resume_session(json.dumps(resume_input(currentEpoch=4)))
    assert text.startswith('{"epochsResolved":0,"epochsVoided":0,"newEvents":[],"state":{')
    assert text.endswith(',"worldId":"vale-of-ash"}')
    assert " " not in text.replace("Élan", "")


def test_equal_inputs_give_identical_text():
    doc = json.dumps(resume_input())
    assert vorn.resume_session(doc) == vorn.resume_session(doc[:-1] + doc[-1:])


# ----------------------------------------------------------------------- input reader


def test_bad_input_json_carries_the_parser_message():
    text = '{"key": "x", "bundle": }'
    message = resume_error(text)
    assert message == "world-session: bad input json: expected value at line 1 column 24"
    # The same parser wording the other entries report.
    with pytest.raises(ValueError, match="^world-epoch: bad tick input json: (.*)$") as tick:
        vorn.tick_epoch(text)
    assert message.removeprefix("world-session: bad input json: ") == \
        str(tick.value).removeprefix("world-epoch: bad tick input json: ")


def test_bad_input_json_right_after_the_key_does_not_echo_it():
    assert resume_error('{"key": "%s", "bundle": ,}' % KEY.decode()).startswith(
        "world-session: bad input json: ")


def _without(*keys):
    def change(doc):
        for k in keys:
            doc.pop(k, None)
    return change


def _setting(**values):
    def change(doc):
        doc.update(values)
    return change


@pytest.mark.parametrize("change, message", [
    (_without("key"), M_KEY),
    (_setting(key=7), M_KEY),
    (_setting(key=None), M_KEY),
    (_setting(key=["k"]), M_KEY),
    (_without("bundle"), M_BUNDLE),
    (_without("currentEpoch"), M_CURRENT),
    (_setting(currentEpoch=5.0), M_CURRENT),
    (_setting(currentEpoch="5"), M_CURRENT),
    (_setting(currentEpoch=None), M_CURRENT),
    (_setting(currentEpoch=True), M_CURRENT),
    (_setting(currentEpoch=2**63), M_CURRENT),
    (_setting(currentEpoch=2**53), M_CURRENT_SAFE),
    (_setting(currentEpoch=-2**53), M_CURRENT_SAFE),
    (_setting(currentEpoch=-2**63), M_CURRENT_SAFE),
    (_without("maxCatchup"), M_CATCHUP),
    (_setting(maxCatchup=2.5), M_CATCHUP),
    (_setting(maxCatchup="1"), M_CATCHUP),
    (_setting(maxCatchup=2**63), M_CATCHUP),
    (_setting(maxCatchup=-1), M_CATCHUP_SAFE),
    (_setting(maxCatchup=2**53), M_CATCHUP_SAFE),
    (_setting(maxActions=-1), M_MAX_ACTIONS),
    (_setting(maxActions=1.5), M_MAX_ACTIONS),
    (_setting(maxActions=1.0), M_MAX_ACTIONS),
    (_setting(maxActions="3"), M_MAX_ACTIONS),
    (_setting(maxActions=True), M_MAX_ACTIONS),
    (_setting(maxActions={}), M_MAX_ACTIONS),
    (_setting(maxActions=2**53), M_MAX_ACTIONS),
    (_setting(expectedWorldId=7), M_WORLD),
    (_setting(expectedWorldId=[WORLD]), M_WORLD),
    (_setting(expectedWorldId=False), M_WORLD),
])
def test_input_rules(change, message):
    doc = resume_input()
    change(doc)
    assert resume_error(doc) == message


@pytest.mark.parametrize("faults, message", [
    # Two faults at once: the key read first wins, so the order is the reader's.
    ({"key": None, "bundle": None}, M_KEY),
    ({"bundle": None, "currentEpoch": None}, M_BUNDLE),
    ({"currentEpoch": None, "maxCatchup": None}, M_CURRENT),
    ({"currentEpoch": 2**53, "maxCatchup": -1}, M_CURRENT_SAFE),
    ({"maxCatchup": None, "maxActions": -1}, M_CATCHUP),
    ({"maxCatchup": -1, "maxActions": -1}, M_CATCHUP_SAFE),
    ({"maxActions": -1, "expectedWorldId": 7}, M_MAX_ACTIONS),
])
def test_input_rules_in_reading_order(faults, message):
    doc = resume_input()
    for k, v in faults.items():
        if v is None:
            del doc[k]
        else:
            doc[k] = v
    assert resume_error(doc) == message


@pytest.mark.parametrize("input_fault, message", [
    ({"currentEpoch": 1.0}, M_CURRENT),
    ({"maxActions": -1}, M_MAX_ACTIONS),
    ({"expectedWorldId": 7}, M_WORLD),
])
def test_input_is_read_before_the_bundle_is_looked_at(input_fault, message):
    assert resume_error(resume_input(bundle=[], **input_fault)) == message


@pytest.mark.parametrize("overrides", [
    {"maxActions": None},
    {"maxActions": 0},
    {"expectedWorldId": None},
    {"unknownKey": {"anything": [1.5]}},
])
def test_accepted_input_values(overrides):
    assert resume(resume_input(**overrides))["worldId"] == WORLD


def test_negative_current_epoch_is_accepted_by_the_reader():
    # Refused only later, by the time-travel test against the replayed epoch 4.
    assert resume_error(resume_input(currentEpoch=-3)) == M_TIME
    bundle = _empty_tail_bundle({"entities": {}, "epoch": -5})
    out = resume(resume_input(bundle, currentEpoch=-3))
    assert [e["epoch_number"] for e in out["newEvents"]] == [-4, -3]


def test_optional_inputs_may_be_absent():
    doc = resume_input()
    for k in ("ruleset", "proposalsByEpoch", "actorTags", "maxActions", "expectedWorldId"):
        doc.pop(k, None)
    out = resume(doc)
    assert out["epochsResolved"] == 2
    assert all(e["actions_processed"] == [] for e in out["newEvents"])


@pytest.mark.parametrize("tags, actors", [
    ([1, "merchant", None], {"3"}),
    ("merchant", {"1", "2"}),          # not an array: no tags, the tick's default applies
    ([], {"1", "2"}),
    (["merchant", "scout"], {"1", "3"}),
])
def test_actor_tags_reach_the_catch_up(tags, actors):
    out = resume(resume_input(actorTags=tags))
    for event in out["newEvents"]:
        assert {a["actor_id"] for a in event["actions_processed"]} == actors


@pytest.mark.parametrize("bound, entries", [(0, 0), (1, 1), (None, 3)])
def test_max_actions_reaches_the_catch_up(bound, entries):
    out = resume(resume_input(maxActions=bound, actorTags=["acts_offline", "merchant"]))
    assert [len(e["actions_processed"]) for e in out["newEvents"]] == [entries, entries]


# ----------------------------------------------------------------------- bundle steps in order
# Each fault breaks exactly one thing of an otherwise valid bundle.

DROP = object()


def at(path, new):
    """An edit of the resume input: the bundle's value at `path` (keys and list
    indexes, dot-separated) becomes `new`, or `new(old)` when `new` is a function,
    or goes when `new` is DROP."""
    *parents, last = path.split(".")

    def edit(doc):
        node = doc["bundle"]
        for key in parents:
            node = node[int(key)] if isinstance(node, list) else node[key]
        key = int(last) if isinstance(node, list) else last
        if new is DROP:
            del node[key]
        else:
            node[key] = new(node[key]) if callable(new) else new
    return edit


def swap_first_two_records(doc):
    bundle = doc["bundle"]
    tail = bundle["chainTail"]
    tail[0], tail[1] = tail[1], tail[0]
    resign_seal(bundle, head=tail[-1]["sig"])


FAULTS = {
    "world": (at("worldId", "elsewhere"), M_WORLD),
    "world_missing": (at("worldId", DROP), M_WORLD),
    "world_not_string": (at("worldId", 7), M_WORLD),
    "bundle_not_object": (lambda doc: doc["bundle"].clear(), M_WORLD),
    "snapshot": (at("snapshot", DROP), M_NO_SNAPSHOT),
    "snapshot_not_object": (at("snapshot", lambda snapshot: [snapshot]), M_NO_STATE),
    "state": (at("snapshot.state", DROP), M_NO_STATE),
    "hash_missing": (at("snapshot.stateHash", DROP), M_NO_HASH),
    "hash_not_string": (at("snapshot.stateHash", 5), M_NO_HASH),
    "tail_object": (at("chainTail", {}), M_TAIL_TYPE),
    "tail_string": (at("chainTail", "records"), M_TAIL_TYPE),
    "entities_missing": (at("snapshot.state.entities", DROP), M_ENTITIES),
    "entities_array": (at("snapshot.state.entities", []), M_ENTITIES),
    "state_edited": (at("snapshot.state.entities.1.properties.hp", lambda hp: hp + 1), M_HASH),
    "state_fraction": (at("snapshot.state.morale", 1.5), SESSION + "hash: NonIntegerNumber"),
    "state_unsafe": (at("snapshot.state.morale", 2**53), SESSION + "hash: UnsafeInteger"),
    "seal_missing": (at("seal", DROP), M_NO_SEAL),
    "seal_not_object": (at("seal", lambda old: [old]), M_NO_SEAL),
    "seal_forged": (at("seal.sig", "f" * 64), M_SEAL),
    "seal_count_fraction": (at("seal.count", 4.0), M_SEAL),
    "seal_count_negative": (at("seal.count", -4), M_SEAL),
    "seal_count_string": (at("seal.count", "4"), M_SEAL),
    "seal_head_missing": (at("seal.head", DROP), M_SEAL),
    "seal_sig_not_string": (at("seal.sig", None), M_SEAL),
    "seal_count_changed": (at("seal.count", 5), M_SEAL),
    "index_negative": (at("snapshot.eventIndex", -1), M_INDEX),
    "index_fraction": (at("snapshot.eventIndex", 2.0), M_INDEX),
    "index_missing": (at("snapshot.eventIndex", DROP), M_INDEX),
    "index_string": (at("snapshot.eventIndex", "2"), M_INDEX),
    "index_unsafe": (at("snapshot.eventIndex", 2**53), M_INDEX),
    "index_changed": (at("snapshot.eventIndex", 3), M_BINDING),
    "binding_forged": (at("binding", "0" * 64), M_BINDING),
    "binding_missing": (at("binding", DROP), M_BINDING),
    "binding_not_string": (at("binding", 1), M_BINDING),
    "genesis_rewritten": (at("tailGenesis", "1" * 64), M_BINDING),
    "drop_last": (at("chainTail.-1", DROP), M_HEAD),
    "last_sig_removed": (at("chainTail.-1.sig", DROP), M_HEAD),
    "last_sig_not_string": (at("chainTail.-1.sig", 0), M_HEAD),
    "drop_first": (at("chainTail.0", DROP), m_length(4, 2, 1)),
    "first_sig_removed": (at("chainTail.0.sig", DROP), "record missing sig"),
    "first_type_removed": (at("chainTail.0.type", DROP), "record missing type"),
    "last_type_removed": (at("chainTail.-1.type", DROP), "record missing type"),
    "payload_edited": (at("chainTail.0.payload.pcg_steps_consumed", lambda steps: steps + 1), M_TAMPER),
    "last_payload_edited": (at("chainTail.-1.payload.event_type", "EpochResolveD"), M_TAMPER),
    "swapped": (swap_first_two_records, M_TAMPER),
    "relinked": (at("chainTail.1.prevSig", "2" * 64), M_TAMPER),
    "fraction_payload": (at("chainTail.0.payload.morale", 0.5), M_TAMPER),
    "type_renamed": (at("chainTail.0.type", "EpochVoided"), M_TAMPER),
    "seq_changed": (at("chainTail.0.seq", 7), M_TAMPER),
    # Not the bundle: epoch 3 is ahead of the snapshot (2) but behind the replayed tail (4).
    "time_travel": (lambda doc: doc.update(currentEpoch=3), M_TIME),
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_bundle_fault(fault):
    edit, message = FAULTS[fault]
    doc = resume_input()
    edit(doc)
    assert resume_error(doc) == message


ORDERED_PAIRS = [
    # (earlier step's fault, later step's fault): the earlier message wins.
    ("world", "snapshot"),
    ("snapshot", "tail_object"),
    ("state", "hash_missing"),
    ("hash_missing", "tail_object"),
    ("tail_object", "entities_missing"),
    ("entities_array", "seal_missing"),
    ("state_edited", "seal_missing"),
    ("state_fraction", "seal_forged"),
    ("seal_missing", "index_negative"),
    ("seal_forged", "index_negative"),
    ("index_negative", "binding_forged"),
    ("binding_forged", "drop_last"),
    ("drop_last", "drop_first"),
    ("drop_first", "payload_edited"),
    ("drop_first", "first_sig_removed"),
    # Every record is converted before any is verified.
    ("last_type_removed", "payload_edited"),
    ("payload_edited", "time_travel"),
]


@pytest.mark.parametrize("earlier, later", ORDERED_PAIRS, ids=[f"{a}-before-{b}" for a, b in ORDERED_PAIRS])
def test_the_earlier_step_wins(earlier, later):
    doc = resume_input()
    FAULTS[later][0](doc)
    FAULTS[earlier][0](doc)
    assert resume_error(doc) == FAULTS[earlier][1]


def test_expected_world_id_absent_means_no_check():
    bundle = make_bundle()
    bundle["worldId"] = "elsewhere"
    doc = resume_input(bundle)
    del doc["expectedWorldId"]
    # Still caught: the binding covers the world id.
    assert resume_error(doc) == M_BINDING


def test_non_string_world_id_binds_as_empty_text():
    bundle = make_bundle()
    bundle["worldId"] = ""
    rebind(bundle)
    bundle["worldId"] = 7
    out = resume(resume_input(bundle, expectedWorldId=None))
    assert out["worldId"] == ""
    assert out["epochsResolved"] == 2


def test_a_bundle_value_that_is_not_an_object_lacks_a_snapshot():
    for bundle in (None, 7, [], "bundle"):
        doc = resume_input(expectedWorldId=None)
        doc["bundle"] = bundle
        assert resume_error(doc) == M_NO_SNAPSHOT


def test_wrong_key_is_caught_first_by_the_state_hash():
    doc = resume_input()
    doc["key"] = OTHER_KEY.decode()
    assert resume_error(doc, key=OTHER_KEY) == M_HASH


def test_wrong_key_with_a_state_that_hashes_alike_fails_at_the_seal():
    # A bundle rehashed under the caller's key, everything else signed by another.
    bundle = make_bundle()
    bundle["snapshot"]["stateHash"] = vorn.world_state_hash(
        OTHER_KEY.decode(), json.dumps(bundle["snapshot"]["state"]))
    doc = resume_input(bundle, key=OTHER_KEY.decode())
    assert resume_error(doc, key=OTHER_KEY) == M_SEAL


def test_seal_count_has_no_js_safe_limit():
    bundle = make_bundle()
    resign_seal(bundle, count=2**64 - 1)
    assert resume_error(resume_input(bundle)) == m_length(2**64 - 1, 2, 2)


def test_seal_count_above_u64_is_mistyped():
    bundle = make_bundle()
    bundle["seal"]["count"] = 2**64
    assert resume_error(resume_input(bundle)) == M_SEAL


def test_largest_event_index_passes_its_own_check():
    bundle = make_bundle()
    bundle["snapshot"]["eventIndex"] = 2**53 - 1
    rebind(bundle)
    assert resume_error(resume_input(bundle)) == m_length(4, 2**53 - 1, 2)


@pytest.mark.parametrize("where, expected", [
    ("worldId", M_BINDING),
    ("tailGenesis", M_BINDING),
    ("sealHead", M_SEAL),
])
def test_non_nfc_bundle_text_fails_its_signature_check(where, expected):
    decomposed = "Cafe\u0301"
    bundle = make_bundle()
    if where == "worldId":
        bundle["worldId"] = decomposed
        rebind(bundle)
    elif where == "tailGenesis":
        bundle["tailGenesis"] = decomposed
        rebind(bundle)
    else:
        resign_seal(bundle, head=decomposed)
    doc = resume_input(bundle)
    del doc["expectedWorldId"]
    assert resume_error(doc) == expected


def test_length_mismatch_with_a_consistent_seal():
    # The head still matches, but the seal claims one record more than there is.
    bundle = make_bundle()
    resign_seal(bundle, count=5)
    assert resume_error(resume_input(bundle)) == m_length(5, 2, 2)


# ----------------------------------------------------------------------- empty tails


def _empty_tail_bundle(state, genesis=GENESIS, event_index=0):
    chain = Chain(KEY, genesis=genesis)
    return suspend(KEY, WORLD, state, chain, event_index)


def test_empty_tail_resumes_with_the_snapshot_plus_catch_up():
    chain, snapshot = resume_history()
    latest = json.loads(tick_direct(copy.deepcopy(snapshot), TAIL_EPOCHS)[-1])["state"]
    bundle = suspend(KEY, WORLD, copy.deepcopy(latest), copy.deepcopy(chain), 4)
    assert bundle["chainTail"] == [] and bundle["tailGenesis"] == bundle["seal"]["head"]
    out = resume(resume_input(bundle, currentEpoch=4))
    assert (out["state"], out["newEvents"]) == (latest, [])
    assert vorn.resume_session(json.dumps(resume_input(bundle))) == \
        vorn.resume_session(json.dumps(resume_input()))


@pytest.mark.parametrize("tail", [None, "absent"])
def test_null_or_absent_chain_tail_is_empty(tail):
    bundle = _empty_tail_bundle({"entities": {}, "epoch": 1})
    if tail == "absent":
        del bundle["chainTail"]
    else:
        bundle["chainTail"] = None
    out = resume(resume_input(bundle, currentEpoch=1))
    assert out["state"] == {"entities": {}, "epoch": 1}


def test_empty_tail_needs_the_tail_genesis_member_itself():
    # Genesis "" is also the default, so the binding still verifies without
    # the member; the head step does not take the default.
    bundle = _empty_tail_bundle({"entities": {}}, genesis="")
    assert resume(resume_input(bundle, currentEpoch=0))["state"] == {"entities": {}}
    del bundle["tailGenesis"]
    assert resume_error(resume_input(bundle, currentEpoch=0)) == M_HEAD


def test_empty_tail_with_a_non_string_tail_genesis():
    bundle = _empty_tail_bundle({"entities": {}}, genesis="")
    bundle["tailGenesis"] = 0
    assert resume_error(resume_input(bundle, currentEpoch=0)) == M_HEAD


# ----------------------------------------------------------------------- record parsing


def _record_change(index, key, value=...):
    def change(bundle):
        record = bundle["chainTail"][index]
        if value is ...:
            del record[key]
        else:
            record[key] = value
    return change


def _replace_record(index, value):
    def change(bundle):
        bundle["chainTail"][index] = value
    return change


@pytest.mark.parametrize("change, message", [
    (_record_change(0, "seq"), "record missing seq"),
    (_record_change(0, "seq", -1), "record missing seq"),
    (_record_change(0, "seq", 2.0), "record missing seq"),
    (_record_change(0, "seq", 1e0), "record missing seq"),
    (_record_change(0, "seq", "2"), "record missing seq"),
    (_record_change(0, "seq", 2**64), "record missing seq"),
    (_record_change(0, "seq", None), "record missing seq"),
    (_replace_record(0, [1, 2]), "record missing seq"),
    (_replace_record(0, "record"), "record missing seq"),
    (_replace_record(0, None), "record missing seq"),
    (_record_change(0, "type"), "record missing type"),
    (_record_change(0, "type", 3), "record missing type"),
    (_record_change(0, "payload"), "record missing payload"),
    (_record_change(0, "prevSig"), "record missing prevSig"),
    (_record_change(0, "prevSig", None), "record missing prevSig"),
    (_record_change(0, "sig"), "record missing sig"),
    (_record_change(0, "sig", 12), "record missing sig"),
    (_record_change(-1, "payload"), "record missing payload"),
    (_record_change(-1, "prevSig"), "record missing prevSig"),
])
def test_record_parse_messages(change, message):
    bundle = make_bundle()
    change(bundle)
    assert resume_error(resume_input(bundle)) == message


def test_record_fields_are_checked_in_table_order():
    bundle = make_bundle()
    record = bundle["chainTail"][0]
    for k in ("type", "payload", "prevSig", "sig"):
        del record[k]
    assert resume_error(resume_input(bundle)) == "record missing type"
    record["type"] = "EpochResolved"
    assert resume_error(resume_input(bundle)) == "record missing payload"


def test_first_failing_record_ends_the_conversion():
    bundle = make_bundle()
    del bundle["chainTail"][0]["prevSig"]
    del bundle["chainTail"][1]["type"]
    assert resume_error(resume_input(bundle)) == "record missing prevSig"


def test_null_payload_parses_and_replays_as_nothing():
    state = {"entities": {"a": {"properties": {"hp": 1}, "tags": []}}, "epoch": 1}
    bundle = signed_tail_bundle(copy.deepcopy(state), [None])
    out = resume(resume_input(bundle, currentEpoch=1))
    assert out["state"] == state


def test_largest_seq_signs_and_verifies():
    chain = Chain(KEY)
    sig = vorn.sign_record(KEY, 2**64 - 1, "Note", "{}", chain.genesis)
    chain.records.append({"seq": 2**64 - 1, "type": "Note", "payload": {},
                          "prevSig": chain.genesis, "sig": sig})
    bundle = suspend(KEY, WORLD, {"entities": {}}, chain, 0)
    assert resume(resume_input(bundle, currentEpoch=0))["state"] == {"entities": {}}


# ----------------------------------------------------------------------- replay


def replay(snapshot_state, mutations, extra_payload=None, current=0):
    """Resumes a bundle whose single tail record applied `mutations`; no epoch is pending."""
    payload = {"actions_processed": [{"action_id": "x", "actor_id": "a", "degree": "none",
                                      "mutations_applied": mutations}]}
    payload.update(extra_payload or {})
    bundle = signed_tail_bundle(snapshot_state, [payload])
    return resume(resume_input(bundle, currentEpoch=current))["state"]


def _world(**entities):
    return {"entities": entities}


@pytest.mark.parametrize("tags, tag, expected", [
    (["z", 1, "b", "a", None, "b"], "b", ["z", 1, "a", None]),
    (["b", "a"], "c", ["b", "a"]),
    ([{"b": 1}, "b", ["b"]], "b", [{"b": 1}, ["b"]]),
])
def test_replayed_remove_tag_keeps_everything_else_in_order(tags, tag, expected):
    state = replay(_world(a={"properties": {}, "tags": tags}),
                   [{"op": "remove_tag", "target": "a", "tag": tag}])
    assert state["entities"]["a"]["tags"] == expected


@pytest.mark.parametrize("entity, mutation, expected", [
    ({"tags": "x"}, {"op": "remove_tag", "target": "a", "tag": "x"}, {"tags": "x"}),
    ({"tags": ["x"]}, {"op": "remove_tag", "target": "a", "tag": 5}, {"tags": ["x"]}),
    ({"tags": ["x"]}, {"op": "remove_tag", "target": "a"}, {"tags": ["x"]}),
    ({"tags": ["z", 1, "b", "b"]}, {"op": "add_tag", "target": "a", "tag": "a"},
     {"tags": ["a", "b", "z"]}),
    ({"tags": ["b"]}, {"op": "add_tag", "target": "a", "tag": "b"}, {"tags": ["b"]}),
    ({}, {"op": "add_tag", "target": "a", "tag": "x"}, {"tags": ["x"]}),
    ({"tags": {"k": "v"}}, {"op": "add_tag", "target": "a", "tag": "x"}, {"tags": ["x"]}),
    ({"tags": "y"}, {"op": "add_tag", "target": "a", "tag": "x"}, {"tags": ["x"]}),
    ({"tags": ["\U0001F600"]}, {"op": "add_tag", "target": "a", "tag": "\uff5e"},
     {"tags": ["\U0001F600", "\uff5e"]}),
    ({"tags": ["\uff5e"]}, {"op": "add_tag", "target": "a", "tag": "\U0001F600"},
     {"tags": ["\U0001F600", "\uff5e"]}),
    ({"tags": ["x"]}, {"op": "add_tag", "target": "a", "tag": None}, {"tags": ["x"]}),
    ({"properties": {"hp": 3}}, {"op": "sub_prop", "target": "a", "property": "hp",
                                 "previous": 3, "next": 1}, {"properties": {"hp": 1}}),
    ({"properties": {}}, {"op": "anything", "target": "a", "property": "hp", "next": 9},
     {"properties": {"hp": 9}}),
    ({"properties": {}}, {"target": "a", "property": "hp", "next": 9},
     {"properties": {"hp": 9}}),
    ({"properties": {}}, {"op": 4, "target": "a", "property": "hp", "next": 9},
     {"properties": {"hp": 9}}),
    ({"properties": {}}, {"op": "", "target": "a", "property": "hp", "next": None},
     {"properties": {"hp": None}}),
    ({"properties": {}}, {"op": "set_prop", "target": "a", "property": "bag",
                          "next": {"gold": [1, 2]}}, {"properties": {"bag": {"gold": [1, 2]}}}),
    ({}, {"op": "set_prop", "target": "a", "property": "hp", "next": 4},
     {"properties": {"hp": 4}}),
    ({"properties": 7}, {"op": "set_prop", "target": "a", "property": "hp", "next": 4},
     {"properties": 7}),
    ({"properties": {"hp": 3}}, {"op": "set_prop", "target": "a", "property": "hp"},
     {"properties": {"hp": 3}}),
    ({"properties": {"hp": 3}}, {"op": "set_prop", "target": "a", "property": 1, "next": 4},
     {"properties": {"hp": 3}}),
    ({"properties": {"hp": 3}}, {"op": "add_tag", "target": "a", "property": "hp", "next": 4},
     {"properties": {"hp": 3}}),
])
def test_replayed_mutation(entity, mutation, expected):
    state = replay(_world(a=entity), [mutation])
    assert state["entities"]["a"] == expected


@pytest.mark.parametrize("mutation", [
    {"op": "add_tag", "target": "ghost", "tag": "Wraith"},
    {"op": "remove_tag", "target": "ghost", "tag": "x"},
    {"op": "set_prop", "target": "ghost", "property": "hp"},
    {"op": "add_tag", "target": "ghost"},
])
def test_replay_creates_an_absent_entity_even_when_the_mutation_does_nothing(mutation):
    state = replay(_world(), [mutation])
    tags = [mutation["tag"]] if mutation["op"] == "add_tag" and "tag" in mutation else []
    assert state["entities"] == {"ghost": {"properties": {}, "tags": tags}}


@pytest.mark.parametrize("mutation", [
    {"op": "add_tag", "target": 5, "tag": "x"},
    {"op": "add_tag", "tag": "x"},
    "add_tag",
])
def test_replay_skips_a_mutation_without_a_string_target(mutation):
    assert replay(_world(), [mutation])["entities"] == {}


def test_replay_skips_an_entity_that_is_not_an_object():
    state = replay(_world(a=[1], b=None), [
        {"op": "add_tag", "target": "a", "tag": "x"},
        {"op": "set_prop", "target": "b", "property": "hp", "next": 1},
    ])
    assert state["entities"] == {"a": [1], "b": None}


def test_replay_applies_mutations_in_order_across_entries():
    state = replay(_world(a={"properties": {}, "tags": []}), [
        {"op": "set_prop", "target": "a", "property": "hp", "next": 1},
        {"op": "add_tag", "target": "a", "tag": "t"},
        {"op": "set_prop", "target": "a", "property": "hp", "next": 2},
        {"op": "remove_tag", "target": "a", "tag": "t"},
    ])
    assert state["entities"]["a"] == {"properties": {"hp": 2}, "tags": []}


@pytest.mark.parametrize("payload", [
    {"actions_processed": {"0": {"mutations_applied": []}}},
    {"actions_processed": [{"action_id": "x", "actor_id": "a", "reason": "unknown_action"}]},
    {"actions_processed": [{"mutations_applied": {"op": "add_tag", "target": "a", "tag": "x"}}]},
    {"actions_processed": [5, None, "x"]},
    [],
    "EpochResolved",
    7,
])
def test_payloads_without_applicable_mutations_change_nothing(payload):
    state = {"entities": {"a": {"properties": {}, "tags": []}}, "epoch": 1}
    bundle = signed_tail_bundle(copy.deepcopy(state), [payload])
    assert resume(resume_input(bundle, currentEpoch=1))["state"] == state


@pytest.mark.parametrize("epoch_number", ["4", {"n": 4}, [4], None, True])
def test_replay_copies_epoch_number_whatever_its_type(epoch_number):
    state = replay(_world(), [], {"epoch_number": epoch_number})
    assert state["epoch"] == epoch_number


def test_a_non_integer_replayed_epoch_counts_as_zero():
    bundle = signed_tail_bundle({"entities": {}, "epoch": 4}, [{"epoch_number": "9"}])
    out = resume(resume_input(bundle, currentEpoch=2, maxCatchup=5))
    # Not time travel: "9" counts as 0, so epochs 1 and 2 are resolved.
    assert [e["epoch_number"] for e in out["newEvents"]] == [1, 2]
    assert out["state"]["epoch"] == 2


def test_replay_keeps_the_epoch_when_the_payload_has_none():
    state = replay({"entities": {}, "epoch": 3}, [], current=3)
    assert state["epoch"] == 3


def test_the_replayed_tail_is_not_repeated_in_new_events():
    out = resume(resume_input(currentEpoch=4))
    assert out["newEvents"] == [] and out["epochsResolved"] == 0


def test_current_epoch_equal_to_the_replayed_epoch_resolves_nothing():
    chain, snapshot = resume_history()
    expected = json.loads(tick_direct(copy.deepcopy(snapshot), TAIL_EPOCHS)[-1])["state"]
    out = resume(resume_input(currentEpoch=4))
    assert (out["epochsResolved"], out["epochsVoided"], out["state"]) == (0, 0, expected)


@pytest.mark.parametrize("max_catchup, resolved, voided", [(0, 0, 4), (1, 1, 3), (4, 4, 0), (9, 4, 0)])
def test_max_catchup_voids_the_newest_epochs(max_catchup, resolved, voided):
    out = resume(resume_input(currentEpoch=8, maxCatchup=max_catchup))
    assert (out["epochsResolved"], out["epochsVoided"]) == (resolved, voided)
    assert [e["epoch_number"] for e in out["newEvents"]] == list(range(5, 5 + resolved))
    assert out["state"]["epoch"] == 4 + resolved


# ----------------------------------------------------------------------- re-spelled epochs
# Canonical text prints a whole double as an integer, so 4 and 4.0 sign alike:
# a signed epoch may come back re-spelled and must still count as the integer.


def _respell_last_epoch(spelling):
    doc = resume_input()
    text = json.dumps(doc)
    last = doc["bundle"]["chainTail"][-1]
    assert last["payload"]["epoch_number"] == 4
    record_text = json.dumps(last)
    respelled = record_text.replace('"epoch_number": 4,', f'"epoch_number": {spelling},')
    assert respelled != record_text and text.count(record_text) == 1
    return text.replace(record_text, respelled)


@pytest.mark.parametrize("spelling", ["4.0", "4e0", "4.000", "0.4e1", "40E-1"])
def test_respelled_last_tail_epoch_still_verifies_and_counts_as_4(spelling):
    text = _respell_last_epoch(spelling)
    assert resume_error(text.replace('"currentEpoch": 6', '"currentEpoch": 3')) == M_TIME

    same = vorn.resume_session(text.replace('"currentEpoch": 6', '"currentEpoch": 4'))
    out = json.loads(same)
    assert (out["epochsResolved"], out["newEvents"]) == (0, [])
    assert '"epoch":4,' in same or '"epoch":4}' in same

    out = json.loads(vorn.resume_session(text))
    assert [e["epoch_number"] for e in out["newEvents"]] == [5, 6]
    assert vorn.resume_session(text) == vorn.resume_session(json.dumps(resume_input()))


def _respelled_snapshot(spelling, payloads=()):
    state = {"entities": {"1": {"properties": {"hp": 5}, "tags": ["acts_offline"]}}, "epoch": 3}
    bundle = signed_tail_bundle(copy.deepcopy(state), list(payloads))
    text = json.dumps(resume_input(bundle))
    assert text.count('"epoch": 3}') == 1
    return text.replace('"epoch": 3}', f'"epoch": {spelling}}}')


@pytest.mark.parametrize("payloads", [(), ({"note": "no epoch here"},)],
                         ids=["empty-tail", "tail-without-epoch"])
@pytest.mark.parametrize("spelling", ["3.0", "3e0", "30e-1"])
def test_respelled_snapshot_epoch_still_hashes_and_counts_as_3(spelling, payloads):
    text = _respelled_snapshot(spelling, payloads)
    assert resume_error(text.replace('"currentEpoch": 6', '"currentEpoch": 2')) == M_TIME

    same = vorn.resume_session(text.replace('"currentEpoch": 6', '"currentEpoch": 3'))
    assert json.loads(same)["epochsResolved"] == 0
    assert same.endswith('"epoch":3},"worldId":"vale-of-ash"}')

    out = json.loads(vorn.resume_session(text))
    assert [e["epoch_number"] for e in out["newEvents"]] == [4, 5, 6]
    assert out["state"]["epoch"] == 6


def test_whole_negative_double_epoch_counts_as_that_integer():
    state = {"entities": {}, "epoch": -2}
    bundle = signed_tail_bundle(copy.deepcopy(state), [])
    text = json.dumps(resume_input(bundle, currentEpoch=0)).replace('"epoch": -2}', '"epoch": -2.0}')
    out = json.loads(vorn.resume_session(text))
    assert [e["epoch_number"] for e in out["newEvents"]] == [-1, 0]


# ----------------------------------------------------------------------- the key and pass-through inputs


@pytest.mark.parametrize("key", [b"a\x00b", "clé-ключ-鍵".encode(), b"k" * 200, b""],
                         ids=["nul", "non-ascii", "longer-than-a-block", "empty"])
def test_the_key_is_the_utf8_of_the_json_string(key):
    state = {"entities": {}}
    chain = Chain(key)
    chain.append("EpochResolved", {"epoch_number": 1})
    state_hash = hmac.new(key, field("vorn.snapshot/1") + field('{"entities":{}}'),
                          hashlib.sha256).hexdigest()
    chain_seal = seal(key, 1, chain.head)
    bundle = {"worldId": WORLD, "chainTail": chain.records, "tailGenesis": chain.genesis,
              "snapshot": {"state": state, "stateHash": state_hash, "eventIndex": 0}, "seal": chain_seal,
              "binding": binding(key, WORLD, state_hash, 0, chain.genesis, 1, chain.head)}
    doc = resume_input(bundle, key=key.decode(), currentEpoch=1)
    assert resume(doc)["state"] == {"entities": {}, "epoch": 1}
    # The same key written with escapes in the JSON text.
    escaped = json.dumps(doc, ensure_ascii=True)
    assert json.loads(vorn.resume_session(escaped))["state"]["epoch"] == 1


@pytest.mark.parametrize("last", [None, 7, ["sig"], {"seq": 3}])
def test_a_last_element_without_a_string_sig_fails_at_the_head(last):
    bundle = make_bundle()
    bundle["chainTail"][-1] = last
    assert resume_error(resume_input(bundle)) == M_HEAD


@pytest.mark.parametrize("ruleset, proposals, reasons", [
    ("not rules", PROPOSALS, {"unknown_action"}),
    (RULESET, ["not", "by", "epoch"], set()),
    (RULESET, {"5": "not proposals", "6": []}, set()),
])
def test_ruleset_and_proposals_are_taken_as_they_are(ruleset, proposals, reasons):
    out = resume(resume_input(ruleset=ruleset, proposalsByEpoch=proposals))
    assert out["epochsResolved"] == 2
    for event in out["newEvents"]:
        assert {a.get("reason") for a in event["actions_processed"]} == reasons
