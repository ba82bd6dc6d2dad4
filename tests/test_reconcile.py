"""Client-side frame reconciliation: roll back to the server's state and replay."""

import json

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
from support import (FRAME_PREFIX as PREFIX, FRAME_RULESET as RULESET, MAX_SAFE, JsonEntry, command, compact,
                     event_text, frame_generator)

PLAYERS = {"p1": "ea", "p2": "eb"}


def server_state(frame):
    return {"entities": {"ea": {"properties": {"hp": 5}, "tags": []},
                         "eb": {"properties": {"hp": 0}, "tags": ["x"]}},
            "frame": frame, "note": "server"}


RECONCILE = JsonEntry(ven.reconcile_frames)
reconcile, reconcile_json, reconcile_error = RECONCILE.text, RECONCILE.json, RECONCILE.error


def base(**fields):
    return json.dumps({"worldId": "w", "toFrame": 12, "correctedState": {"frame": 10}, **fields})


BAD_LIST = [{"playerId": "p1", "seq": 1.5}]
STATE_FRAME = "correctedState.frame must be a non-negative JS-safe integer"

# ---------------------------------------------------------------------------
# input messages, in the order they are checked


@pytest.mark.parametrize("text, message", [
    ("", "bad reconcile input json: EOF while parsing a value at line 1 column 0"),
    ("{]", "bad reconcile input json: key must be a string at line 1 column 2"),
    ('{"worldId": "w\\q"}', "bad reconcile input json: invalid escape at line 1 column 16"),
    ("true", "worldId must be a string"),
    ('{"worldId": {}, "toFrame": -1}', "worldId must be a string"),
    # toFrame
    ('{"worldId": "w"}', "toFrame must be an integer"),
    ('{"worldId": "w", "toFrame": 12.0}', "toFrame must be an integer"),
    ('{"worldId": "w", "toFrame": "12"}', "toFrame must be an integer"),
    ('{"worldId": "w", "toFrame": null}', "toFrame must be an integer"),
    ('{"worldId": "w", "toFrame": 9223372036854775808}', "toFrame must be an integer"),
    ('{"worldId": "w", "toFrame": -1}', "toFrame must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "toFrame": 9007199254740992}', "toFrame must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "toFrame": 9223372036854775807}', "toFrame must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "toFrame": -1, "correctedState": 5}', "toFrame must be a non-negative JS-safe integer"),
    # correctedState and its frame
    ('{"worldId": "w", "toFrame": 1}', STATE_FRAME),
    (base(correctedState=None), STATE_FRAME),
    (base(correctedState=5), STATE_FRAME),
    (base(correctedState=[{"frame": 10}]), STATE_FRAME),
    (base(correctedState={}), STATE_FRAME),
    (base(correctedState={"frame": None}), STATE_FRAME),
    (base(correctedState={"frame": -1}), STATE_FRAME),
    (base(correctedState={"frame": 10.0}), STATE_FRAME),
    (base(correctedState={"frame": "10"}), STATE_FRAME),
    (base(correctedState={"frame": MAX_SAFE + 1}), STATE_FRAME),
    (base(correctedState={"frame": 1 << 63}), STATE_FRAME),
    (base(correctedState={"frame": -1}, toFrame=20000), STATE_FRAME),
    # the window
    (base(toFrame=9), "toFrame must be >= correctedState.frame"),
    (base(toFrame=0), "toFrame must be >= correctedState.frame"),
    (base(toFrame=9, commandsByFrame={"11": BAD_LIST}), "toFrame must be >= correctedState.frame"),
    (base(correctedState={"frame": 0}, toFrame=4097), "reconcile window exceeds the bound"),
    (base(correctedState={"frame": 5}, toFrame=4102), "reconcile window exceeds the bound"),
    (base(correctedState={"frame": 0}, toFrame=MAX_SAFE), "reconcile window exceeds the bound"),
    (base(correctedState={"frame": 0}, toFrame=4097, commandsByFrame={"1": BAD_LIST}),
     "reconcile window exceeds the bound"),
    # the command lists of the window, each as in a frame tick
    (base(commandsByFrame={"11": BAD_LIST}), "every command needs a JS-safe-integer seq"),
    (base(commandsByFrame={"12": [{"seq": 1}]}), "every command needs a string playerId"),
    (base(commandsByFrame={"11": [{"playerId": "p1", "seq": 0}], "12": [7]}),
     "every command needs a string playerId"),
    # the first failing frame of the window decides
    (base(commandsByFrame={"11": BAD_LIST, "12": [{"seq": 1}]}), "every command needs a JS-safe-integer seq"),
    (base(commandsByFrame={"11": [{"seq": 1}], "12": BAD_LIST}), "every command needs a string playerId"),
    (base(commandsByFrame={"11": BAD_LIST}, maxCommands=-1), "every command needs a JS-safe-integer seq"),
    (base(commandsByFrame={"11": BAD_LIST}, worldId="e\u0301"), "every command needs a JS-safe-integer seq"),
    # a bad list deep inside a full window fails the call
    (base(correctedState={"frame": 0}, toFrame=4096, commandsByFrame={"4096": BAD_LIST}),
     "every command needs a JS-safe-integer seq"),
    (base(correctedState={"frame": 0}, toFrame=4096, commandsByFrame={"3000": BAD_LIST}),
     "every command needs a JS-safe-integer seq"),
    # the caps
    (base(maxCommandsPerPlayer=-1), "maxCommandsPerPlayer must be a non-negative JS-safe integer"),
    (base(maxCommandsPerPlayer="1", maxCommands=-1), "maxCommandsPerPlayer must be a non-negative JS-safe integer"),
    (base(maxCommands=1.5), "maxCommands must be a non-negative JS-safe integer"),
    (base(maxCommands=MAX_SAFE + 1), "maxCommands must be a non-negative JS-safe integer"),
    (base(maxCommands=-1, worldId="e\u0301"), "maxCommands must be a non-negative JS-safe integer"),
    # the world id last, even when nothing is replayed
    (base(worldId="e\u0301"), "non-NFC world_id (normalize to NFC first)"),
    (base(worldId="e\u0301", toFrame=10), "non-NFC world_id (normalize to NFC first)"),
])
def test_input_messages(text, message):
    assert reconcile_error(text) == PREFIX + message


@pytest.mark.parametrize("key", ["10", "9", "0", "13", "4097", "-1", "011", "+11", "11.0", "x"])
def test_bad_lists_outside_the_window_are_ignored(key):
    out = reconcile_json(worldId="w", toFrame=12, correctedState={"frame": 10},
                         commandsByFrame={key: BAD_LIST, "11": [command("p1", 0)]},
                         ruleset=RULESET, playerEntities=PLAYERS)
    assert out["framesReplayed"] == 2


@pytest.mark.parametrize("by_frame", [None, [BAD_LIST], "x", {"11": {"playerId": 3}}, {"11": "bad"}, {"11": None}])
def test_lists_that_are_not_arrays_are_not_checked(by_frame):
    out = reconcile_json(worldId="w", toFrame=12, correctedState={"frame": 10}, commandsByFrame=by_frame)
    assert [e["commands_processed"] for e in out["events"]] == [[], []]


# ---------------------------------------------------------------------------
# the window

def test_empty_window_returns_the_corrected_state():
    state = {"frame": 10, "entities": {"b": {"tags": ["y", 1]}, "a": {}}, "f": 1.5}
    output = reconcile(worldId="w", toFrame=10, correctedState=state,
                       commandsByFrame={"11": [command("p1", 0)]}, ruleset=RULESET, playerEntities=PLAYERS)
    assert output == '{"events":[],"framesReplayed":0,"state":' + compact(state) + "}"


def test_frames_eleven_to_thirteen():
    out = reconcile_json(worldId="w", toFrame=13, correctedState=server_state(10))
    assert out["framesReplayed"] == 3
    assert [e["frame_number"] for e in out["events"]] == [11, 12, 13]
    assert all(e["event_type"] == "FrameResolved" and e["commands_processed"] == [] for e in out["events"])
    assert out["state"] == server_state(13)


@pytest.mark.parametrize("start, end", [(0, 4096), (5, 4101), (MAX_SAFE - 4096, MAX_SAFE)])
def test_full_window_is_accepted(start, end):
    output = reconcile(worldId="w", toFrame=end, correctedState={"frame": start},
                       commandsByFrame={str(end): [command("p1", 0)]},
                       ruleset=RULESET, playerEntities=PLAYERS)
    out = json.loads(output)
    assert out["framesReplayed"] == 4096
    assert [e["frame_number"] for e in out["events"]] == list(range(start + 1, end + 1))
    assert out["state"]["frame"] == end
    assert out["events"][-1]["commands_processed"][0]["action_id"] == "poke"


def test_frames_without_commands_still_advance():
    out = reconcile_json(worldId="w", toFrame=14, correctedState=server_state(10), ruleset=RULESET,
                         playerEntities=PLAYERS, commandsByFrame={"12": [command("p1", 0)], "14": []})
    assert [len(e["commands_processed"]) for e in out["events"]] == [0, 1, 0, 0]
    assert out["state"]["frame"] == 14
    assert out["state"]["entities"]["ea"]["properties"]["pokes"] == 1


# ---------------------------------------------------------------------------
# replay equals the server's own ticks

def server_ticks(world_id, state, first, last, by_frame, **extra):
    events = []
    for f in range(first, last + 1):
        fields = {"worldId": world_id, "frameNumber": f, "state": state, "ruleset": RULESET,
                  "playerEntities": PLAYERS, **extra}
        if str(f) in by_frame:
            fields["commands"] = by_frame[str(f)]
        output = ven.tick_frame(json.dumps(fields))
        events.append(event_text(output))
        state = json.loads(output)["state"]
    return events, state


BY_FRAME = {
    "21": [command("p1", 2, "roll"), command("p2", 1, "roll"), command("p1", 1, "fumble")],
    "22": [command("p2", 0, "roll", targetId="ea"), command("p1", 0, "poke"), command("p1", 1, "poke")],
    "24": [command("ghost", 0, "roll"), {"playerId": "p1", "seq": 0}, command("p1", 1, "overflow")],
    "25": [command("p1", i, "roll") for i in range(4)],
    "20": [command("p1", 0, "roll")],
    "27": [command("p1", 0, "roll")],
}


@pytest.mark.parametrize("world_id, extra", [
    ("w", {}),
    ("w\U0001f600", {}),
    ("w", {"maxCommandsPerPlayer": 1}),
    ("w", {"maxCommands": 2}),
    ("w", {"maxCommandsPerPlayer": 2, "maxCommands": 0}),
])
def test_replay_matches_the_servers_ticks(world_id, extra):
    output = reconcile(worldId=world_id, toFrame=26, correctedState=server_state(20), commandsByFrame=BY_FRAME,
                       ruleset=RULESET, playerEntities=PLAYERS, **extra)
    events, state = server_ticks(world_id, server_state(20), 21, 26, BY_FRAME, **extra)
    assert output == '{"events":[' + ",".join(events) + '],"framesReplayed":6,"state":' + compact(state) + "}"


def test_replayed_dice_follow_each_frames_generator():
    out = reconcile_json(worldId="w", toFrame=3, correctedState={"frame": 0, "entities": {"ea": {"properties": {}}}},
                         ruleset=RULESET, playerEntities=PLAYERS,
                         commandsByFrame={str(f): [command("p1", 0, "roll")] for f in (1, 2, 3)})
    hp = 0
    for event, f in zip(out["events"], (1, 2, 3)):
        g = frame_generator("w", f)
        roll = g.roll_die(20)
        assert event["commands_processed"][0]["mutations_applied"] == [
            {"next": hp + roll, "op": "add_prop", "previous": hp, "property": "hp", "target": "ea"}]
        assert event["pcg_steps_consumed"] == g.steps
        hp += roll


def test_allowances_start_afresh_every_frame():
    by_frame = {str(f): [command("p1", 0), command("p1", 1)] for f in (1, 2, 3)}
    out = reconcile_json(worldId="w", toFrame=3, correctedState=server_state(0), ruleset=RULESET,
                         playerEntities=PLAYERS, commandsByFrame=by_frame, maxCommandsPerPlayer=1)
    assert [[e.get("reason") for e in ev["commands_processed"]] for ev in out["events"]] == \
        [[None, "rate_limited"]] * 3


def test_determinism():
    text = json.dumps({"worldId": "w", "toFrame": 27, "correctedState": server_state(20), "ruleset": RULESET,
                       "playerEntities": PLAYERS, "commandsByFrame": BY_FRAME})
    assert ven.reconcile_frames(text) == ven.reconcile_frames(text)


command_lists = st.lists(st.builds(
    lambda p, s, a: {"playerId": p, "seq": s, "actionId": a},
    st.sampled_from(["p1", "p2", "p3"]), st.integers(-2, 2),
    st.sampled_from(["roll", "poke", "fumble", "overflow", "missing", ""])), max_size=4)


@settings(max_examples=60, deadline=None)
@given(start=st.integers(0, 50), length=st.integers(0, 5),
       lists=st.dictionaries(st.integers(0, 60).map(str), command_lists, max_size=6),
       per_player=st.one_of(st.none(), st.integers(0, 2)))
def test_random_replays_match_the_servers_ticks(start, length, lists, per_player):
    extra = {} if per_player is None else {"maxCommandsPerPlayer": per_player}
    output = reconcile(worldId="w", toFrame=start + length, correctedState=server_state(start),
                       commandsByFrame=lists, ruleset=RULESET, playerEntities=PLAYERS, **extra)
    events, state = server_ticks("w", server_state(start), start + 1, start + length, lists, **extra)
    assert output == ('{"events":[' + ",".join(events) + f'],"framesReplayed":{length},"state":'
                      + compact(state) + "}")
