"""The real-time frame tick."""

import json

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
from support import (FRAME_PREFIX as PREFIX, FRAME_RULESET as RULESET, MAX_SAFE, JsonEntry, command, compact,
                     event_text, frame_generator, frame_message, lit)


@pytest.fixture
def world():
    return {"entities": {"ea": {"properties": {"hp": 5}, "tags": []},
                         "eb": {"properties": {"hp": 0}, "tags": []}}}


PLAYERS = {"p1": "ea", "p2": "eb", "9": "ea", "10": "eb", "a": "ea", "": "ea"}


TICK_FRAME = JsonEntry(ven.tick_frame)
tick, tick_json, tick_error = TICK_FRAME.text, TICK_FRAME.json, TICK_FRAME.error


def base(**fields):
    return json.dumps({"worldId": "w", "frameNumber": 1, **fields})


# ---------------------------------------------------------------------------
# input messages, in the order they are checked

SEQ = "every command needs a JS-safe-integer seq"
PLAYER = "every command needs a string playerId"
PER_PLAYER = "maxCommandsPerPlayer must be a non-negative JS-safe integer"
TOTAL = "maxCommands must be a non-negative JS-safe integer"


@pytest.mark.parametrize("text, message", [
    ("", "bad input json: EOF while parsing a value at line 1 column 0"),
    ('{"worldId": "w", "frameNumber": 1, "commands": [}', "bad input json: expected value at line 1 column 49"),
    ('{"worldId": \'w\'}', "bad input json: expected value at line 1 column 13"),
    ('{\n"worldId": "w"\n"x": 1}', "bad input json: expected `,` or `}` at line 3 column 1"),
    ("null", "worldId must be a string"),
    ('{"frameNumber": -1}', "worldId must be a string"),
    ('{"worldId": 1}', "worldId must be a string"),
    # frameNumber
    ('{"worldId": "w"}', "frameNumber must be an integer"),
    ('{"worldId": "w", "frameNumber": 1.0}', "frameNumber must be an integer"),
    ('{"worldId": "w", "frameNumber": 1e2}', "frameNumber must be an integer"),
    ('{"worldId": "w", "frameNumber": "1"}', "frameNumber must be an integer"),
    ('{"worldId": "w", "frameNumber": false}', "frameNumber must be an integer"),
    ('{"worldId": "w", "frameNumber": -0}', "frameNumber must be an integer"),
    ('{"worldId": "w", "frameNumber": 9223372036854775808}', "frameNumber must be an integer"),
    ('{"worldId": "w", "frameNumber": -1}', "frameNumber must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "frameNumber": -9223372036854775808}', "frameNumber must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "frameNumber": 9007199254740992}', "frameNumber must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "frameNumber": 9223372036854775807}', "frameNumber must be a non-negative JS-safe integer"),
    ('{"worldId": "w", "frameNumber": -1, "commands": [1]}', "frameNumber must be a non-negative JS-safe integer"),
    # commands: per element, playerId before seq; the first bad element decides
    (base(commands=[{"seq": 1}]), PLAYER),
    (base(commands=[{"playerId": 5, "seq": 1}]), PLAYER),
    (base(commands=[{"playerId": None, "seq": 1}]), PLAYER),
    (base(commands=[5]), PLAYER),
    (base(commands=[["p1", 1]]), PLAYER),
    (base(commands=[None]), PLAYER),
    (base(commands=[{"playerId": "p"}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": None}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": "1"}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": 1.5}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": 1.0}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": MAX_SAFE + 1}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": -MAX_SAFE - 1}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": 1 << 63}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": (1 << 64) - 1}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": 1}, {"seq": 1.5}]), PLAYER),
    (base(commands=[{"playerId": "p"}, {"seq": 1}]), SEQ),
    (base(commands=[{"playerId": "p", "seq": 1}, {"playerId": "q", "seq": 2}, {"playerId": 3, "seq": 3}]), PLAYER),
    (base(commands=[{"seq": 1}], maxCommandsPerPlayer=-1), PLAYER),
    (base(commands=[{"seq": 1}], worldId="e\u0301"), PLAYER),
    # the caps: per player first
    (base(maxCommandsPerPlayer=-1), PER_PLAYER),
    (base(maxCommandsPerPlayer=1.5), PER_PLAYER),
    (base(maxCommandsPerPlayer=1.0), PER_PLAYER),
    (base(maxCommandsPerPlayer="2"), PER_PLAYER),
    (base(maxCommandsPerPlayer=True), PER_PLAYER),
    (base(maxCommandsPerPlayer={}), PER_PLAYER),
    (base(maxCommandsPerPlayer=MAX_SAFE + 1), PER_PLAYER),
    (base(maxCommandsPerPlayer=-1, maxCommands=-1), PER_PLAYER),
    (base(maxCommands=-1), TOTAL),
    (base(maxCommands=0.5), TOTAL),
    (base(maxCommands="1"), TOTAL),
    (base(maxCommands=[1]), TOTAL),
    (base(maxCommands=MAX_SAFE + 1), TOTAL),
    (base(maxCommands=(1 << 64) - 1), TOTAL),
    (base(maxCommands=-1, worldId="e\u0301"), TOTAL),
    # the world id last
    (base(worldId="e\u0301"), "non-NFC world_id (normalize to NFC first)"),
    (base(worldId="\u212b", commands=[]), "non-NFC world_id (normalize to NFC first)"),
    (base(worldId="\u212b", maxCommands=0), "non-NFC world_id (normalize to NFC first)"),
])
def test_input_messages(text, message):
    assert tick_error(text) == PREFIX + message


@pytest.mark.parametrize("fields", [
    {"worldId": "", "frameNumber": 0},
    {"worldId": "w", "frameNumber": MAX_SAFE},
    {"worldId": "w", "frameNumber": 1, "commands": {"playerId": 5}},
    {"worldId": "w", "frameNumber": 1, "commands": "x"},
    {"worldId": "w", "frameNumber": 1, "commands": None},
    {"worldId": "w", "frameNumber": 1, "commands": []},
    {"worldId": "w", "frameNumber": 1, "maxCommandsPerPlayer": None, "maxCommands": None},
    {"worldId": "w", "frameNumber": 1, "maxCommandsPerPlayer": MAX_SAFE, "maxCommands": 0},
])
def test_accepted_inputs(fields):
    out = json.loads(ven.tick_frame(json.dumps(fields)))
    assert out["event"] == {"commands_processed": [], "event_type": "FrameResolved",
                            "frame_number": fields["frameNumber"], "pcg_steps_consumed": 0}
    assert out["state"] == {"frame": fields["frameNumber"]}


@pytest.mark.parametrize("seq", [-4, 0, MAX_SAFE, -MAX_SAFE])
def test_accepted_seq(seq, world):
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET, playerEntities=PLAYERS,
                    commands=[command("p1", seq)])
    assert out["resolved"] == 1


# ---------------------------------------------------------------------------
# the generator, derived independently

def test_reference_message_of_w1_frame_0():
    message = frame_message("w1", 0)
    assert message == b"12:vorn.frame/1" + b"2:w1" + b"\x00" * 8
    assert len(message) == 27


def test_reference_message_counts_utf16_units():
    assert frame_message("\u00e9", 1) == b"12:vorn.frame/11:\xc3\xa9\x01" + b"\x00" * 7
    assert frame_message("w\U0001f600", 0).startswith(b"12:vorn.frame/13:w\xf0\x9f\x98\x80")
    assert frame_message("", 256) == b"12:vorn.frame/10:\x00\x01" + b"\x00" * 6


WORLD_IDS = ["w1", "", "\u00e9t\u00e9", "\u4e16\u754c", "w\U0001f600", "\U0001f600\U0001f600x", "a" * 300]
FRAMES = [0, 1, 255, 256, 1 << 32, MAX_SAFE]


@pytest.mark.parametrize("world_id", WORLD_IDS)
@pytest.mark.parametrize("frame", FRAMES)
def test_dice_follow_the_derived_generator(world_id, frame, world):
    g = frame_generator(world_id, frame)
    rolls = [g.roll_die(20) for _ in range(3)]
    out = tick_json(worldId=world_id, frameNumber=frame, state=world, ruleset=RULESET, playerEntities=PLAYERS,
                    commands=[command("p2", 1, "roll"), command("p1", 2, "roll"), command("p1", 1, "roll")])
    applied = [(e["player_id"], e["mutations_applied"]) for e in out["event"]["commands_processed"]]
    assert applied == [
        ("p1", [{"next": 5 + rolls[0], "op": "add_prop", "previous": 5, "property": "hp", "target": "ea"}]),
        ("p1", [{"next": 5 + rolls[0] + rolls[1], "op": "add_prop", "previous": 5 + rolls[0],
                 "property": "hp", "target": "ea"}]),
        ("p2", [{"next": rolls[2], "op": "add_prop", "previous": 0, "property": "hp", "target": "eb"}]),
    ]
    assert out["event"]["pcg_steps_consumed"] == g.steps
    assert out["event"]["frame_number"] == frame
    assert out["state"]["frame"] == frame


def test_frame_generator_is_not_the_epoch_generator(world):
    ruleset = {"v": {"kind": "mutations", "mutations": [
        {"type": "set_prop", "target": "actor", "property": "v", "value": {"type": "dice", "equation": "4d1000"}}]}}
    frame = tick_json(worldId="w", frameNumber=3, state=world, ruleset=ruleset, playerEntities={"p": "ea"},
                      commands=[command("p", 0, "v")])
    epoch = json.loads(ven.tick_epoch(json.dumps({
        "worldId": "w", "epochNumber": 3, "ruleset": ruleset, "proposals": {"ea": {"actionId": "v"}},
        "state": {"entities": {"ea": {"properties": {}, "tags": ["acts_offline"]}}}})))
    assert frame["state"]["entities"]["ea"]["properties"]["v"] != epoch["state"]["entities"]["ea"]["properties"]["v"]


# ---------------------------------------------------------------------------
# order

@pytest.mark.parametrize("commands, order", [
    ([("p2", 1), ("p1", 5), ("p1", 2)], [("p1", 2), ("p1", 5), ("p2", 1)]),
    ([("10", 0), ("9", 0), ("a", 0)], [("9", 0), ("10", 0), ("a", 0)]),
    ([("a", 0), ("10", 0), ("9", 0), ("", 0)], [("9", 0), ("10", 0), ("", 0), ("a", 0)]),
    ([("p1", 0), ("p1", -4), ("p1", MAX_SAFE), ("p1", -MAX_SAFE)],
     [("p1", -MAX_SAFE), ("p1", -4), ("p1", 0), ("p1", MAX_SAFE)]),
    ([("p1", 10), ("p1", 9), ("p1", 100)], [("p1", 9), ("p1", 10), ("p1", 100)]),
])
def test_order(commands, order, world):
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET, playerEntities=PLAYERS,
                    commands=[command(p, s) for p, s in commands])
    entries = out["event"]["commands_processed"]
    assert [e["player_id"] for e in entries] == [p for p, _ in order]
    assert out["resolved"] == len(order)


def test_equal_keys_keep_input_order(world):
    ruleset = {f"a{i}": RULESET["poke"] for i in range(6)}
    commands = [command("p1", 3, "a0"), command("p2", 3, "a1"), command("p1", 3, "a2"),
                command("p1", 1, "a3"), command("p1", 3, "a4"), command("p2", 3, "a5")]
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=ruleset, playerEntities=PLAYERS,
                    commands=commands)
    assert [e["action_id"] for e in out["event"]["commands_processed"]] == ["a3", "a0", "a2", "a4", "a1", "a5"]


# ---------------------------------------------------------------------------
# reasons and players

@pytest.mark.parametrize("cmd, action_id, reason", [
    (command("p1", 0, None), "", "malformed_command"),
    ({"playerId": "p1", "seq": 0}, "", "malformed_command"),
    (command("p1", 0, ""), "", "malformed_command"),
    (command("p1", 0, 7), "", "malformed_command"),
    (command("nobody", 0), "", "unknown_player"),
    (command("nobody", 0, "missing"), "", "unknown_player"),
    (command("blank", 0), "", "unknown_player"),
    (command("number", 0), "", "unknown_player"),
    (command("object", 0), "", "unknown_player"),
    (command("EA", 0), "", "unknown_player"),
])
def test_malformed_commands_and_unknown_players(cmd, action_id, reason, world):
    # The reasons an action gives, both ticks alike, are tested in test_ticks.py.
    players = {**PLAYERS, "blank": "", "number": 1, "object": {"id": "ea"}}
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET, playerEntities=players,
                    commands=[cmd])
    assert out["event"]["commands_processed"] == [
        {"action_id": action_id, "player_id": cmd["playerId"], "reason": reason}]
    assert (out["resolved"], out["rejected"]) == (0, 1)
    assert out["state"] == {**world, "frame": 1}
    assert out["event"]["pcg_steps_consumed"] == 0


@pytest.mark.parametrize("players", [None, [], "ea", {"p2": "eb"}])
def test_player_entities_that_do_not_map_the_player(players, world):
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET, playerEntities=players,
                    commands=[command("p1", 0)])
    assert out["event"]["commands_processed"] == [{"action_id": "", "player_id": "p1", "reason": "unknown_player"}]


def test_resolved_entry_names_the_players_entity(world):
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET,
                    playerEntities={"p1": "ghost"}, commands=[command("p1", 0, "poke", targetId="ea")])
    assert out["event"]["commands_processed"] == [
        {"action_id": "poke", "actor_id": "ghost", "degree": "none",
         "mutations_applied": [{"next": 1, "op": "add_prop", "previous": 0, "property": "pokes", "target": "ghost"}],
         "player_id": "p1"}]
    assert out["state"]["entities"]["ghost"] == {"properties": {"pokes": 1}, "tags": []}


# ---------------------------------------------------------------------------
# the caps

def outcomes(out):
    return [(e["player_id"], e["action_id"], e.get("reason")) for e in out["event"]["commands_processed"]]


@pytest.mark.parametrize("commands, cap, expected", [
    ([command("p1", 1), command("p1", 2)], 1,
     [("p1", "poke", None), ("p1", "poke", "rate_limited")]),
    # a malformed command uses up one unit of the allowance
    ([{"playerId": "p1", "seq": 1}, command("p1", 2)], 1,
     [("p1", "", "malformed_command"), ("p1", "poke", "rate_limited")]),
    # so do unknown and invalid actions and failed resolutions
    ([command("p1", 1, "missing"), command("p1", 2, "nokind"), command("p1", 3, "fumble"), command("p1", 4)], 3,
     [("p1", "missing", "unknown_action"), ("p1", "nokind", "invalid_action"), ("p1", "fumble", "eval_error"),
      ("p1", "poke", "rate_limited")]),
    # an unknown player's command does not touch anyone's allowance
    ([command("nobody", 1), command("p1", 2), command("nobody", 3)], 1,
     [("nobody", "", "unknown_player"), ("nobody", "", "unknown_player"), ("p1", "poke", None)]),
    # a rate-limited command carries its actionId when it is a string, even an empty one
    ([command("p1", 1), command("p1", 2, ""), command("p1", 3, 5), {"playerId": "p1", "seq": 4},
      command("p1", 5, "missing")], 1,
     [("p1", "poke", None), ("p1", "", "rate_limited"), ("p1", "", "rate_limited"), ("p1", "", "rate_limited"),
      ("p1", "missing", "rate_limited")]),
    ([command("p1", 1), command("p1", 2)], 0,
     [("p1", "poke", "rate_limited"), ("p1", "poke", "rate_limited")]),
    # allowances are per player
    ([command("p1", 1), command("p2", 1), command("p1", 2), command("p2", 2)], 1,
     [("p1", "poke", None), ("p1", "poke", "rate_limited"), ("p2", "poke", None), ("p2", "poke", "rate_limited")]),
    # per player id, even when two players control the same entity
    ([command("p1", 1), command("a", 1)], 1, [("a", "poke", None), ("p1", "poke", None)]),
    ([command("p1", i) for i in range(4)], 3,
     [("p1", "poke", None)] * 3 + [("p1", "poke", "rate_limited")]),
    ([command("p1", i) for i in range(4)], None, [("p1", "poke", None)] * 4),
])
def test_max_commands_per_player(commands, cap, expected, world):
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET, playerEntities=PLAYERS,
                    commands=commands, maxCommandsPerPlayer=cap)
    assert outcomes(out) == expected
    assert out["resolved"] == sum(1 for *_, r in expected if r is None)
    assert out["rejected"] == sum(1 for *_, r in expected if r is not None)


@pytest.mark.parametrize("cap, expected", [
    (0, []),
    (1, [("p1", "missing", "unknown_action"), ("p1", "poke", None)]),
    (2, [("p1", "missing", "unknown_action"), ("p1", "poke", None), ("p1", "", "malformed_command"),
         ("p2", "poke", None)]),
    (3, [("p1", "missing", "unknown_action"), ("p1", "poke", None), ("p1", "", "malformed_command"),
         ("p2", "poke", None), ("p2", "fumble", "eval_error"), ("p2", "poke", None)]),
    (None, [("p1", "missing", "unknown_action"), ("p1", "poke", None), ("p1", "", "malformed_command"),
            ("p2", "poke", None), ("p2", "fumble", "eval_error"), ("p2", "poke", None)]),
])
def test_max_commands(cap, expected, world):
    commands = [command("p2", 3), command("p1", 1, "missing"), command("p2", 2, "fumble"), command("p1", 2),
                {"playerId": "p1", "seq": 3}, command("p2", 1)]
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET, playerEntities=PLAYERS,
                    commands=commands, maxCommands=cap)
    assert outcomes(out) == expected


def test_both_caps_together(world):
    commands = [command("p1", i) for i in range(3)] + [command("p2", i) for i in range(3)]
    out = tick_json(worldId="w", frameNumber=1, state=world, ruleset=RULESET, playerEntities=PLAYERS,
                    commands=commands, maxCommandsPerPlayer=1, maxCommands=2)
    assert outcomes(out) == [("p1", "poke", None), ("p1", "poke", "rate_limited"), ("p1", "poke", "rate_limited"),
                             ("p2", "poke", None)]


# ---------------------------------------------------------------------------
# commands absent and state forms (test_ticks.py restores the generator, for both ticks)

@pytest.mark.parametrize("commands", ["absent", None, {}, {"0": command("p1", 0)}, "p1", 3])
def test_no_commands(commands, world):
    fields = {"worldId": "w", "frameNumber": 7, "state": world, "ruleset": RULESET, "playerEntities": PLAYERS}
    if commands != "absent":
        fields["commands"] = commands
    out = json.loads(ven.tick_frame(json.dumps(fields)))
    assert out["event"]["commands_processed"] == []
    assert (out["resolved"], out["rejected"]) == (0, 0)
    assert out["state"] == {**world, "frame": 7}


@pytest.mark.parametrize("state, final", [
    ("absent", {"frame": 2}),
    (None, {"frame": 2}),
    ([1], {"frame": 2}),
    ("s", {"frame": 2}),
    ({"frame": "old", "x": 1}, {"frame": 2, "x": 1}),
])
def test_final_state(state, final):
    fields = {"worldId": "w", "frameNumber": 2, "playerEntities": PLAYERS, "ruleset": RULESET,
              "commands": [command("p1", 0)]}
    if state != "absent":
        fields["state"] = state
    out = json.loads(ven.tick_frame(json.dumps(fields)))
    assert out["state"] == final
    assert outcomes(out) == [("p1", "poke", "eval_error")]


def test_whole_output_text():
    state = {"entities": {"e1": {"properties": {"hp": 2}, "tags": ["z"]}}, "b": True}
    ruleset = {"hit": {"kind": "mutations", "mutations": [
        {"type": "sub_prop", "target": "actor", "property": "hp", "value": lit(3)},
        {"type": "remove_tag", "target": "actor", "tag": "z"},
        {"type": "add_tag", "target": "actor", "tag": "hurt"}]}}
    output = tick(worldId="w", frameNumber=0, state=state, ruleset=ruleset, playerEntities={"p": "e1"},
                  commands=[command("q", 1, "hit"), command("p", 1, "hit"), command("p", 2, "hit")],
                  maxCommandsPerPlayer=1)
    assert output == (
        '{"event":{"commands_processed":['
        '{"action_id":"hit","actor_id":"e1","degree":"none","mutations_applied":['
        '{"next":-1,"op":"sub_prop","previous":2,"property":"hp","target":"e1"},'
        '{"op":"remove_tag","tag":"z","target":"e1"},'
        '{"op":"add_tag","tag":"hurt","target":"e1"}],"player_id":"p"},'
        '{"action_id":"hit","player_id":"p","reason":"rate_limited"},'
        '{"action_id":"","player_id":"q","reason":"unknown_player"}],'
        '"event_type":"FrameResolved","frame_number":0,"pcg_steps_consumed":0},'
        '"rejected":2,"resolved":1,'
        '"state":{"b":true,"entities":{"e1":{"properties":{"hp":-1},"tags":["hurt"]}},"frame":0}}'
    )


# ---------------------------------------------------------------------------
# random frames

players = st.sampled_from(["p1", "p2", "9", "10", "x", ""])
expressions = st.one_of(
    st.integers(-5, 5).map(lit),
    st.sampled_from(["1d6", "2d4+1", "1d20"]).map(lambda e: {"type": "dice", "equation": e}),
)
mutations = st.one_of(
    st.builds(lambda op, t, v: {"type": op, "target": t, "property": "hp", "value": v},
              st.sampled_from(["set_prop", "add_prop", "sub_prop"]), st.sampled_from(["actor", "target"]),
              expressions),
    st.builds(lambda op, t, tag: {"type": op, "target": t, "tag": tag},
              st.sampled_from(["add_tag", "remove_tag"]), st.sampled_from(["actor", "target"]),
              st.sampled_from(["t1", "t2"])),
)
definitions = st.one_of(
    st.builds(lambda m: {"kind": "mutations", "mutations": m}, st.lists(mutations, max_size=3)),
    st.builds(lambda r, m: {"kind": "check", "check": {
        "type": "check", "roll": r, "dc": lit(3),
        "degrees": {"success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": m},
                    "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": []}}}},
        expressions, st.lists(mutations, max_size=2)),
    st.just({"kind": "check"}),
)
commands = st.lists(st.builds(
    lambda p, s, a, t: {"playerId": p, "seq": s, **({"actionId": a} if a is not None else {}),
                        **({"targetId": t} if t else {})},
    players, st.integers(-3, 3), st.one_of(st.none(), st.sampled_from(["r", "s", "u", ""])),
    st.one_of(st.none(), st.sampled_from(["ea", "eb", "new"]))), max_size=8)
caps = st.one_of(st.none(), st.integers(0, 3))


@settings(max_examples=150, deadline=None)
@given(cmds=commands, ruleset=st.dictionaries(st.sampled_from(["r", "s", "u"]), definitions, max_size=3),
       frame=st.integers(0, MAX_SAFE), per_player=caps, total=caps,
       hp=st.integers(-20, 20))
def test_random_frames(cmds, ruleset, frame, per_player, total, hp):
    state = {"entities": {"ea": {"properties": {"hp": hp}, "tags": ["t1"]}, "eb": {"properties": {}, "tags": []}}}
    text = json.dumps({"worldId": "w", "frameNumber": frame, "state": state, "ruleset": ruleset,
                       "playerEntities": {"p1": "ea", "p2": "eb", "9": "ea", "10": "new"},
                       "commands": cmds, "maxCommandsPerPlayer": per_player, "maxCommands": total})
    output = ven.tick_frame(text)
    assert ven.tick_frame(text) == output
    out = json.loads(output)
    entries = out["event"]["commands_processed"]
    assert out["resolved"] + out["rejected"] == len(entries) <= len(cmds)
    assert out["resolved"] == sum(1 for e in entries if "reason" not in e)
    if total is not None:
        assert out["resolved"] <= total
    if per_player is not None:
        for p in {e["player_id"] for e in entries}:
            assert sum(1 for e in entries if e["player_id"] == p and "reason" not in e) <= per_player
    assert out["state"]["frame"] == frame
    assert output == compact(out)
    assert event_text(output) == compact(out["event"])
