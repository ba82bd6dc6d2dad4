"""Writes small seed corpora for the harnesses: the reader cases of the test
fixtures, and a few well-formed inputs per engine entry."""

import json
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
out = pathlib.Path(sys.argv[1])

STATE = {"entities": {"a": {"properties": {"hp": 10, "ac": 12}, "tags": ["acts_offline", "goblin"]},
                      "b": {"properties": {"hp": 7, "ac": 11}, "tags": ["acts_offline"]}}, "epoch": 1, "frame": 2}
CHECK = {"type": "check", "roll": {"type": "dice", "equation": "1d20"},
         "dc": {"type": "prop_ref", "target": "target", "property": "ac"},
         "degrees": {"critical_success": {"condition": {"type": "nat_roll_eq", "value": 20},
                                          "mutations": [{"type": "sub_prop", "target": "target", "property": "hp",
                                                         "value": {"type": "dice", "equation": "2d6"}}]},
                     "success": {"condition": {"type": "delta_gte", "value": 0},
                                 "mutations": [{"type": "add_tag", "target": "target", "tag": "hurt"}]}}}
MUTATIONS = [{"type": "foreach_target", "select": {"tag": "goblin", "limit": 3},
              "mutations": [{"type": "sub_prop", "target": "each", "property": "hp",
                             "value": {"type": "math", "op": "add", "left": {"type": "literal", "value": 1},
                                       "right": {"type": "dice", "equation": "1d4"}}}]},
             {"type": "repeat", "count": 2, "mutations": [{"type": "remove_tag", "target": "self", "tag": "x"}]}]
RULESET = {"attack": {"kind": "check", "check": CHECK}, "blast": {"kind": "mutations", "mutations": MUTATIONS}}
PROPOSALS = {"a": {"actionId": "attack", "targetId": "b"}, "b": {"actionId": "blast"}}
COMMANDS = [{"playerId": "p1", "seq": 1, "actionId": "attack", "targetId": "b"},
            {"playerId": "p2", "seq": 0, "actionId": "blast"}]


def dumps(value):
    return json.dumps(value, separators=(",", ":"))


seeds = {
    "tick_epoch": [dumps({"worldId": "w", "state": STATE, "epochNumber": 2, "proposals": PROPOSALS,
                          "ruleset": RULESET})],
    "catch_up_epochs": [dumps({"worldId": "w", "state": STATE, "currentEpoch": 4, "maxCatchup": 2,
                               "ruleset": RULESET, "proposalsByEpoch": {"2": PROPOSALS}})],
    "tick_frame": [dumps({"worldId": "w", "state": STATE, "frameNumber": 3, "commands": COMMANDS,
                          "ruleset": RULESET, "playerEntities": {"p1": "a", "p2": "b"}, "maxCommands": 5})],
    "reconcile_frames": [dumps({"worldId": "w", "correctedState": STATE, "toFrame": 4,
                                "commandsByFrame": {"3": COMMANDS}, "ruleset": RULESET,
                                "playerEntities": {"p1": "a", "p2": "b"}})],
    "resume_session": [dumps({"key": "k", "bundle": {"worldId": "w", "snapshot": {"state": STATE, "stateHash": "0",
                                                                                 "eventIndex": 0},
                                                     "chainTail": [], "tailGenesis": "", "seal": {"count": 0,
                                                                                                  "head": "",
                                                                                                  "sig": ""}},
                              "currentEpoch": 3, "maxCatchup": 2, "ruleset": RULESET})],
    "evaluate_action": [dumps(STATE) + "\0" + dumps(CHECK) + "\0a\0\x01\0\0\0\0\0\0\0"],
    "apply_triggered_mutations": [dumps(STATE) + "\0" + dumps(MUTATIONS) + "\0a\0\x00\0\0\0\0\0\0\0"],
    "sign_record": ["key\0" + dumps({"epoch_number": 1, "actions_processed": []}) + "\0prev"],
    # and texts on both sides of the reader's nesting limit, where the one-pass path must agree with it
    "world_state_hash": ["key\0" + dumps(STATE), "key\0" + json.dumps(STATE, indent=1),
                         *["key\0" + '{"a":' * n + "[1]" + "}" * n for n in (126, 127)]],
    "global_region_hash": ["key\0" + dumps({"r1": STATE, "r2": {}}),
                           *["key\0" + '{"r":' + "[" * n + "]" * n + "}" for n in (126, 127)]],
}
WORLD_ID = {"worldId": "w", "ruleset": RULESET}
PLAYERS = {"playerEntities": {"p1": "a", "p2": "b"}}
seeds["world"] = ["\0".join([
    dumps(STATE),
    "\x00" + dumps({**WORLD_ID, "epochNumber": 2, "proposals": PROPOSALS}),
    "\x02" + dumps({**WORLD_ID, **PLAYERS, "frameNumber": 3, "commands": COMMANDS}),
    "\x01" + dumps({**WORLD_ID, "currentEpoch": 5, "maxCatchup": 2, "proposalsByEpoch": {"3": PROPOSALS}}),
    "\x03" + dumps({**WORLD_ID, **PLAYERS, "toFrame": 5, "commandsByFrame": {"4": COMMANDS}}),
    "\x04" + dumps(CHECK) + "\0a\0\x01",
    "\x05" + dumps(MUTATIONS) + "\0b\0\x02",
    "\x06",
    "\x02" + dumps({**WORLD_ID, **PLAYERS, "frameNumber": -1}),
])]
reader = [json.loads(line)["input"] for line in (ROOT / "tests/fixtures/json_reader_cases.jsonl").open()]
seeds["json"] = reader + [dumps(STATE), dumps(CHECK)]

for name, texts in seeds.items():
    folder = out / name
    folder.mkdir(parents=True, exist_ok=True)
    for i, text in enumerate(texts):
        (folder / f"seed{i:04d}").write_bytes(text.encode("utf-8", "surrogatepass"))
