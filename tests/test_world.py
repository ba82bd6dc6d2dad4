"""Resident worlds: every call equals the JSON entry run on the world's state,
byte for byte, and a failed call leaves the world as it was."""
import copy as copy_module
import json
import pickle
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vorn_engine_native as vorn
from support import ATTACK, FUMBLE, compact, dice, ent, lit

KEY = "world-key"


RALLY = [
    {"type": "add_prop", "target": "actor", "property": "hp", "value": dice("1d4")},
    {"type": "foreach_target", "select": {"tag": "goblin"}, "mutations": [
        {"type": "sub_prop", "target": "each", "property": "hp", "value": lit(1)},
        {"type": "remove_tag", "target": "each", "tag": "goblin"}]},
]
MARK = [{"type": "add_tag", "target": "target", "tag": "goblin"},
        {"type": "set_prop", "target": "target", "property": "armor", "value": lit(9)}]
RULESET = {
    "strike": {"kind": "check", "check": ATTACK},
    "rally": {"kind": "mutations", "mutations": RALLY},
    "fumble": {"kind": "mutations", "mutations": FUMBLE},
    "mark": {"kind": "mutations", "mutations": MARK},
    "broken": {"kind": "check", "check": {"type": "check"}},
}
ACTIONS = [*RULESET, "nothing", ""]
STATE = {
    "entities": {
        "1": ent("acts_offline", hp=12, dexterity=2, armor=11),
        "2": ent("acts_offline", "goblin", hp=7, armor=10),
        "g": ent("goblin", hp=4, armor=8),
        "hero": ent("acts_offline", hp=20, dexterity=4, armor=14),
    },
    "epoch": 0,
    "frame": 0,
}
PLAYERS = {"p1": "1", "p2": "hero", "p3": "ghost"}
IDS = ["1", "2", "g", "hero", "new", "10"]


def entry_input(state_text, member, fields):
    """The entry's input: the method's fields plus the state text, spliced in
    as it stands so that no byte of it changes on the way."""
    rest = compact(fields)
    return "{" + json.dumps(member) + ":" + state_text + ("," + rest[1:] if rest != "{}" else "}")


def outcome(call):
    try:
        return "ok", call()
    except ValueError as error:
        return "error", str(error)


def with_state(result, state_text):
    """A method's result with the state member the entry adds (its last key)."""
    return result[:-1] + ',"state":' + state_text + "}"


# --- operations: each runs on the world and on the entry, and compares -----

def check_tick(world, entry, method, member, fields):
    before = world.state_json()
    text = compact(fields)
    expected = outcome(lambda: entry(entry_input(before, member, fields)))
    got = outcome(lambda: method(text))
    if expected[0] == "ok":
        assert got[0] == "ok", got
        assert with_state(got[1], world.state_json()) == expected[1]
        check_last_events(world, method.__name__, got[1])
    else:
        assert got == expected
        assert world.state_json() == before
        assert world.last_events() == []


def check_last_events(world, name, result):
    """The events handed over are the result's own texts, whole and in order."""
    events = world.last_events()
    if name in ("tick_epoch", "tick_frame"):
        assert len(events) == 1 and result.startswith('{"event":' + events[0] + ',"rejected":')
    elif name == "catch_up_epochs":
        assert result.endswith('"events":[' + ",".join(events) + "]}")
        assert len(events) == json.loads(result)["epochsResolved"]
    else:
        assert events == []


def check_action(world, op, rules, actor, target, seed):
    before = world.state_json()
    rules_text = compact(rules)
    if op == "evaluate":
        expected = outcome(lambda: vorn.evaluate_action(before, rules_text, actor, target, seed))
        got = outcome(lambda: world.evaluate_action(rules_text, actor, target, seed))
        if expected[0] == "ok":
            assert got[0] == "ok", got
            assert with_state(got[1], world.state_json()) == expected[1]
    else:
        expected = outcome(lambda: vorn.apply_triggered_mutations(before, rules_text, actor, target, seed))
        got = outcome(lambda: world.apply_triggered_mutations(rules_text, actor, target, seed))
        if expected[0] == "ok":
            assert got[0] == "ok", got
            assert world.state_json() == expected[1]
            assert isinstance(json.loads(got[1]), list)
    if expected[0] == "error":
        assert got == expected
        assert world.state_json() == before
    assert world.last_events() == []


proposal = st.fixed_dictionaries({"actionId": st.sampled_from(ACTIONS)},
                                  optional={"targetId": st.sampled_from(IDS)})
proposals = st.dictionaries(st.sampled_from(IDS), proposal, max_size=4)
command = st.fixed_dictionaries(
    {"playerId": st.sampled_from(["p1", "p2", "p3", "p4"]), "seq": st.integers(-2, 5)},
    optional={"actionId": st.sampled_from(ACTIONS), "targetId": st.sampled_from(IDS)})
commands = st.lists(command, max_size=5)
world_ids = st.sampled_from(["w", "w", "w", "e\u0301"])  # the last is not NFC: the whole call fails
caps = st.one_of(st.none(), st.integers(0, 3))


def optional(fields, **maybe):
    return {**fields, **{k: v for k, v in maybe.items() if v is not None}}


epoch_tick = st.builds(lambda w, n, p, m: ("tick_epoch", optional(
    {"worldId": w, "epochNumber": n, "proposals": p, "ruleset": RULESET}, maxActions=m)),
    world_ids, st.integers(-3, 40), proposals, caps)
catch_up = st.builds(lambda w, c, m, p: ("catch_up_epochs", {
    "worldId": w, "currentEpoch": c, "maxCatchup": m, "ruleset": RULESET,
    "proposalsByEpoch": {str(c): p, str(c - 1): p}}),
    world_ids, st.integers(-2, 60), st.integers(0, 4), proposals)
frame_tick = st.builds(lambda w, n, c, per, total: ("tick_frame", optional(
    {"worldId": w, "frameNumber": n, "commands": c, "ruleset": RULESET, "playerEntities": PLAYERS},
    maxCommandsPerPlayer=per, maxCommands=total)),
    world_ids, st.integers(-1, 30), commands, caps, caps)
reconcile = st.builds(lambda w, t, c: ("reconcile_frames", {
    "worldId": w, "toFrame": t, "ruleset": RULESET, "playerEntities": PLAYERS,
    "commandsByFrame": {str(t): c, str(t - 1): c}}),
    world_ids, st.integers(-1, 40), commands)
action = st.builds(lambda op, rules, actor, target, seed: (op, rules, actor, target, seed),
                   st.sampled_from(["evaluate", "apply"]),
                   st.sampled_from([ATTACK, {"type": "check"}, RALLY, FUMBLE, MARK, {"not": "a list"}]),
                   st.sampled_from(IDS), st.sampled_from([None, *IDS]), st.integers(0, 2**64 - 1))
operation = st.one_of(epoch_tick, catch_up, frame_tick, reconcile, action)

TICKS = {
    "tick_epoch": (vorn.tick_epoch, "state"),
    "catch_up_epochs": (vorn.catch_up_epochs, "state"),
    "tick_frame": (vorn.tick_frame, "state"),
    "reconcile_frames": (vorn.reconcile_frames, "correctedState"),
}


def run(world, op):
    if op[0] in TICKS:
        entry, member = TICKS[op[0]]
        check_tick(world, entry, getattr(world, op[0]), member, op[1])
    else:
        check_action(world, *op)


@settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(operation, min_size=1, max_size=12))
def test_any_sequence_equals_chaining_the_entries(ops):
    world = vorn.World(compact(STATE))
    for op in ops:
        run(world, op)
    assert world.state_hash(KEY) == vorn.world_state_hash(KEY, world.state_json())


# --- the cases that matter, one by one ----------------------------------------

@pytest.mark.parametrize("state", [
    STATE, {}, [], None, 5, "text", {"entities": []}, {"entities": {"a": 1}},
    {"entities": {"x": ent("acts_offline", hp=1)}, "note": [1.5, -0.0, 1e300, "\u00e9\n"]},
], ids=repr)
@pytest.mark.parametrize("op", [
    ("tick_epoch", {"worldId": "w", "epochNumber": 3, "proposals": {"x": {"actionId": "rally"}}, "ruleset": RULESET}),
    ("catch_up_epochs", {"worldId": "w", "currentEpoch": 2, "maxCatchup": 5, "ruleset": RULESET}),
    ("tick_frame", {"worldId": "w", "frameNumber": 1, "commands": [{"playerId": "p", "seq": 0, "actionId": "rally"}],
                    "playerEntities": {"p": "x"}, "ruleset": RULESET}),
    ("reconcile_frames", {"worldId": "w", "toFrame": 2, "ruleset": RULESET, "playerEntities": {}}),
    ("apply", RALLY, "x", None, 7),
    ("evaluate", ATTACK, "x", "new", 7),
], ids=lambda op: op[0])
def test_states_of_every_shape(state, op):
    world = vorn.World(compact(state))
    assert world.state_json() == vorn.apply_triggered_mutations(compact(state), "[]", "a")
    run(world, op)


@pytest.mark.parametrize("method, text, message", [
    ("tick_epoch", '{"state": {}, "worldId": "w"}',
     'world-epoch: a World\'s input must not hold "state": the world is that state'),
    ("catch_up_epochs", '{"state": null}',
     'world-epoch: a World\'s input must not hold "state": the world is that state'),
    ("tick_frame", '{"worldId": "w", "state": {}}',
     'world-frame: a World\'s input must not hold "state": the world is that state'),
    ("reconcile_frames", '{"correctedState": {"frame": 0}}',
     'world-frame: a World\'s input must not hold "correctedState": the world is that state'),
    ("tick_frame", '{\n  "worldId": "w",\n  "frameNumber": 1,,\n}',
     "world-frame: bad input json: key must be a string at line 3 column 20"),
    ("tick_epoch", '{"worldId": "w", "epochNumber": 1.5}', "world-epoch: epochNumber must be an integer"),
    ("catch_up_epochs", '{"worldId": "w", "currentEpoch": 1, "maxCatchup": -1}',
     "world-epoch: maxCatchup must be a non-negative JS-safe integer"),
    ("reconcile_frames", '{"worldId": "w", "toFrame": 9000}', "world-frame: reconcile window exceeds the bound"),
])
def test_refused_inputs_change_nothing(method, text, message):
    world = vorn.World(compact(STATE))
    before = world.state_json()
    with pytest.raises(ValueError) as raised:
        getattr(world, method)(text)
    assert str(raised.value) == message
    assert world.state_json() == before


def test_a_refused_input_reports_positions_in_the_text_given():
    world = vorn.World(compact(STATE))
    with pytest.raises(ValueError) as from_world:
        world.tick_frame('{"worldId": "w", "frameNumber": }')
    with pytest.raises(ValueError) as from_entry:
        vorn.tick_frame('{"worldId": "w", "frameNumber": }')
    assert str(from_world.value) == str(from_entry.value)


@pytest.mark.parametrize("text, message", [
    ("{", "bad state json: EOF while parsing an object at line 1 column 1"),
    ("", "bad state json: EOF while parsing a value at line 1 column 0"),
    ("[1] 2", "bad state json: trailing characters at line 1 column 5"),
])
def test_bad_state_text(text, message):
    with pytest.raises(ValueError) as raised:
        vorn.World(text)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as from_entry:
        vorn.apply_triggered_mutations(text, "[]", "a")
    assert str(raised.value) == str(from_entry.value)


# A world whose root is wide: a failed call that rebuilt the root, or left its
# garbage until the next good call, would grow it by megabytes each time.
WIDE_STATE = {**STATE, **{f"k{i:05}": i for i in range(20000)}}
GROW = {"kind": "mutations", "mutations": [
    {"type": "add_tag", "target": "target", "tag": "seen"},
    {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(1)}]}
FAILING_CALLS = [
    ("tick_frame", "{"),
    ("tick_epoch", '{"worldId": "w", "epochNumber": 1, "state": {}}'),
    ("evaluate_action", ("[", "1")),
    # refused by the engine itself, after the input was read and the ruleset taken in
    ("reconcile_frames", compact({
        "worldId": "e\u0301", "toFrame": 2, "ruleset": {"grow": GROW}, "playerEntities": {"p": "1"},
        "commandsByFrame": {"1": [{"playerId": "p", "seq": i, "actionId": "grow", "targetId": f"new-{i}"}
                                  for i in range(50)]}})),
    ("catch_up_epochs", compact({"worldId": "w", "currentEpoch": 3, "maxCatchup": -2})),
]


@pytest.mark.parametrize("method, args", FAILING_CALLS, ids=[f"{m}-{i}" for i, (m, _) in enumerate(FAILING_CALLS)])
def test_failed_calls_keep_the_arena_flat(method, args):
    world = vorn.World(compact(WIDE_STATE))
    before = world.state_json()
    start = world.arena_bytes()
    args = args if isinstance(args, tuple) else (args,)
    most = 0
    for _ in range(300):
        with pytest.raises(ValueError):
            getattr(world, method)(*args)
        most = max(most, world.arena_bytes())
    assert world.state_json() == before
    # what compaction lets garbage reach before it copies the tree afresh
    assert most <= start + start // 4 + (2 << 20)


def test_a_world_holds_what_a_tick_input_can_carry():
    def nested(levels):  # a state whose deepest array opens at `levels`
        return '{"entities":{},"deep":' + "[" * (levels - 1) + "]" * (levels - 1) + "}"

    deepest = 126  # the reader admits 127 levels, the input's top being one
    vorn.World(nested(deepest))
    vorn.tick_epoch('{"worldId":"w","epochNumber":1,"state":' + nested(deepest) + "}")

    too_deep = nested(deepest + 1)
    with pytest.raises(ValueError) as in_input:
        vorn.tick_epoch('{"worldId":"w","epochNumber":1,"state":' + too_deep + "}")
    assert "recursion limit exceeded" in str(in_input.value)
    with pytest.raises(ValueError) as alone:
        vorn.World(too_deep)
    opener = too_deep.index("[" * (deepest - 1)) + deepest - 1  # the bracket opening one level too many
    assert str(alone.value) == f"bad state json: recursion limit exceeded at line 1 column {opener + 1}"


def test_ids_and_tags_from_the_input_are_owned_by_the_world():
    world = vorn.World(compact(STATE))
    for i in range(50):
        ruleset = {"mark": {"kind": "mutations", "mutations": [
            {"type": "add_tag", "target": "target", "tag": f"tag-{i}-" + "x" * 40},
            {"type": "set_prop", "target": "target", "property": f"prop-{i}-" + "y" * 40, "value": lit(i)}]}}
        text = compact({"worldId": "w", "frameNumber": i + 1, "ruleset": ruleset, "playerEntities": {"p": "1"},
                        "commands": [{"playerId": "p", "seq": 0, "actionId": "mark", "targetId": f"new-{i}-" + "z" * 40}]})
        world.tick_frame(text)
        del text, ruleset
    state = json.loads(world.state_json())
    assert state["entities"][f"new-49-{'z' * 40}"] == {"properties": {f"prop-49-{'y' * 40}": 49},
                                                        "tags": [f"tag-49-{'x' * 40}"]}
    assert len(state["entities"]) == 4 + 50


def test_copy_and_pickle_make_independent_equal_worlds():
    world = vorn.World(compact(STATE))
    world.apply_triggered_mutations(compact(RALLY), "1", None, 3)
    twins = [world.copy(), pickle.loads(pickle.dumps(world)), copy_module.copy(world), copy_module.deepcopy(world)]
    for twin in twins:
        assert type(twin) is vorn.World
        assert twin.state_json() == world.state_json()
    twins[0].apply_triggered_mutations(compact(RALLY), "1", None, 4)
    assert twins[0].state_json() != world.state_json()
    assert twins[1].state_json() == world.state_json()


def test_state_hash_fails_as_the_entry_does():
    world = vorn.World(compact({"entities": {}, "ratio": 1.5}))
    with pytest.raises(ValueError) as from_world:
        world.state_hash(KEY)
    with pytest.raises(ValueError) as from_entry:
        vorn.world_state_hash(KEY, world.state_json())
    assert str(from_world.value) == str(from_entry.value) == "hash: NonIntegerNumber"


def test_apply_returns_the_applied_mutations_as_a_tick_records_them():
    world = vorn.World(compact(STATE))
    applied = world.apply_triggered_mutations(compact(MARK), "1", "g")
    assert applied == ('[{"op":"add_tag","tag":"goblin","target":"g"},'
                       '{"next":9,"op":"set_prop","previous":8,"property":"armor","target":"g"}]')
    tick = json.loads(vorn.tick_frame(compact({
        "worldId": "w", "frameNumber": 1, "state": STATE, "ruleset": RULESET, "playerEntities": {"p": "1"},
        "commands": [{"playerId": "p", "seq": 0, "actionId": "mark", "targetId": "g"}]})))
    assert json.loads(applied) == tick["event"]["commands_processed"][0]["mutations_applied"]


def test_threads_sharing_a_world_take_turns():
    world = vorn.World(compact({"entities": {"c": ent(n=0)}}))
    bump = compact([{"type": "add_prop", "target": "self", "property": "n", "value": lit(1)}])
    per_thread, threads = 300, 4

    def work():
        for _ in range(per_thread):
            world.apply_triggered_mutations(bump, "c")
            world.state_json()

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert json.loads(world.state_json())["entities"]["c"]["properties"]["n"] == per_thread * threads


@pytest.mark.parametrize("call, error", [
    (lambda: vorn.World(), TypeError),
    (lambda: vorn.World(b"{}"), TypeError),
    (lambda: vorn.World("{}").tick_frame(1), TypeError),
    (lambda: vorn.World("{}").evaluate_action("{}", "a", seed=-1), OverflowError),
    (lambda: vorn.World("{}").state_hash(b"k"), TypeError),
    (lambda: vorn.World("{}").tick_frame("\ud800"), UnicodeEncodeError),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_world_stays_outside_the_pinned_surface():
    assert "World" not in vorn.__all__
    assert len(vorn.__all__) == 20


# --- a ruleset repeated frame after frame is recognised by its bytes -------

def poke(value, tag="poked"):
    return ('{"poke":{"kind":"mutations","mutations":[{"type":"add_prop","target":"actor","property":"hp",'
            '"value":{"type":"literal","value":' + str(value) + '}},{"type":"add_tag","target":"actor","tag":'
            + json.dumps(tag) + '}]}}')


# Each step's ruleset member, as raw text, sent to one world in turn: a stale cache shows
# as a frame that differs from the entry given the same text.
RULESET_STEPS = [
    ('"ruleset":' + poke(1)),
    ('"ruleset":' + poke(1)),                                  # the same bytes
    ('"ruleset":' + poke(2)),                                  # same length, one byte changed
    ('"ruleset":' + json.dumps(json.loads(poke(2)), indent=1)),  # the same rules spelled otherwise
    ('"ruleset":' + poke(3)),
    ('"rule\\u0073et":' + poke(4)),                            # a key the reader had to copy
    ('"ruleset":' + poke(5, '}"{')),                          # brackets and a quote inside a string
    ('"ruleset":' + poke(5, '}"{')),
    ('"ruleset":' + poke(6) + ',"ruleset":' + poke(7)),       # the last of two wins
    ('"ruleset":' + poke(7)),
    ('"ruleset":[' + poke(8) + "]"),                          # not an object: every action is unknown
    ('"ruleset":' + poke(8)[:-1] + ',"spare":{"kind":"mutations","mutations":[]}}'),  # a longer one
    ('"ruleset":' + poke(8)),                                  # a prefix of the one before
    ('"ruleset":null'),
    ('"ruleset":' + poke(8)),
    ('"rule\\u0073et":' + poke(8)),                            # known bytes under a copied key
    ('"ruleset":' + poke(9)),
    ('"ruleset":' + poke(9) + ',"ruleset":' + poke(10)),      # known bytes, then a later one wins
    ('"ruleset":' + poke(10) + ',"ruleset":' + poke(9)),
    ('"nested":{"ruleset":' + poke(9) + '},"ruleset":' + poke(11)),  # known bytes one level down
]


@pytest.mark.parametrize("after", [
    ',"worldId":"w",}',                   # a fault after the ruleset
    ',"worldId":"w"',                     # the text ends early
    '}',                                  # the ruleset's bytes, then a second closing bracket
    ',"worldId":"w"} x',
])
def test_a_known_ruleset_leaves_the_reader_errors_as_they_were(after):
    frame = ('{"commands":[],"frameNumber":1,"playerEntities":{},"ruleset":' + poke(1))
    cold = vorn.World(compact({"entities": {}}))
    warm = vorn.World(compact({"entities": {}}))
    warm.tick_frame(frame + ',"worldId":"w"}')
    messages = []
    for world in (cold, warm):
        with pytest.raises(ValueError) as caught:
            world.tick_frame(frame + after)
        messages.append(str(caught.value))
    assert messages[0] == messages[1]


def test_a_repeated_ruleset_is_recognised_by_its_bytes_and_a_changed_one_is_not():
    state = compact({"entities": {"1": {"properties": {"hp": 0}, "tags": []}}})
    world = vorn.World(state)
    for frame, member in enumerate(RULESET_STEPS, start=1):
        fields = ('"commands":[{"playerId":"p","seq":1,"actionId":"poke"}],"frameNumber":' + str(frame)
                  + ',"playerEntities":{"p":"1"},' + member + ',"worldId":"w"}')
        expected = vorn.tick_frame('{"state":' + world.state_json() + "," + fields)
        got = world.tick_frame("{" + fields)
        assert with_state(got, world.state_json()) == expected, member


# The same for the player map, which the world keeps once the same bytes came twice.
PLAYER_STEPS = [
    '"playerEntities":{"p":"1"}',
    '"playerEntities":{"p":"1"}',
    '"playerEntities":{"p":"1"}',                              # read from the kept copy
    '"playerEntities":{"p":"2"}',                              # same length, one byte changed
    '"playerEntities":{"p":"2"}',
    '"playerEntities":{"p":"2"}',
    '"player\\u0045ntities":{"p":"1"}',                        # a key the reader had to copy
    '"playerEntities":{"p":"2"},"playerEntities":{"p":"1"}',   # the kept bytes, then a later map wins
    '"playerEntities":{"p":"1"}',
    '"playerEntities":{"p":"1"},"playerEntities":{"p":"2"}',
    '"playerEntities":{"p":"2","q":"1"}',                      # a longer one
    '"playerEntities":{"p":"2","q":"1"}',
    '"playerEntities":{"p":"2"}',                              # a prefix of the one before
    '"playerEntities":[{"p":"2"}]',                            # not an object: every player is unknown
    '"playerEntities":[{"p":"2"}]',
    '"playerEntities":[{"p":"2"}]',
    '"nested":{"playerEntities":{"p":"1"}},"playerEntities":{"p":"2"}',
    '"playerEntities":null',
    '"playerEntities":{"p":"2"}',
]


def test_a_repeated_player_map_is_read_from_the_world_and_a_changed_one_is_not():
    state = compact({"entities": {"1": {"properties": {"hp": 0}, "tags": []},
                                  "2": {"properties": {"hp": 0}, "tags": []}}})
    world = vorn.World(state)
    for frame, member in enumerate(PLAYER_STEPS, start=1):
        fields = ('"commands":[{"playerId":"p","seq":1,"actionId":"poke"}],"frameNumber":' + str(frame)
                  + ',' + member + ',"ruleset":' + poke(frame) + ',"worldId":"w"}')
        expected = vorn.tick_frame('{"state":' + world.state_json() + "," + fields)
        got = world.tick_frame("{" + fields)
        assert with_state(got, world.state_json()) == expected, (frame, member)
