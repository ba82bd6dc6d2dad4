"""A five-action ruleset (five_actions.json) played through one epoch and one frame.

Run it with the module installed:

    python examples/five_actions.py

The inputs are built with the TypedDicts of vorn_tools.types, so mypy flags a misspelled
key before the engine would quietly ignore it; the results are cast back to typed dicts.
Lint the ruleset with `python -m vorn_tools.lint examples/five_actions.json`.
"""

import json
from pathlib import Path
from typing import cast

import vorn_engine_native as vorn
from vorn_tools.types import Command, Entity, Ruleset, TickEpochInput, TickEpochOutput, TickFrameInput, \
    TickFrameOutput, WorldState

RULESET = cast(Ruleset, json.loads((Path(__file__).parent / "five_actions.json").read_text(encoding="utf-8")))


def entity(tags: list[str], **properties: int) -> Entity:
    return {"properties": properties, "tags": tags}


WORLD: WorldState = {"entities": {
    "aldric": entity(["pc", "ally", "leader", "acts_offline"], hp=24, max_hp=30, str=3, wis=1, int=0),
    "brenna": entity(["pc", "ally", "acts_offline"], hp=12, max_hp=18, str=0, wis=3, int=4, rations=0, stamina=3),
    "goblin": entity(["enemy"], hp=9, ac=12),
    "goblin_chief": entity(["enemy", "leader"], hp=16, ac=14),
}}


def epoch() -> WorldState:
    """Offline: Aldric rallies his allies and Brenna forages."""
    request: TickEpochInput = {
        "worldId": "vale-of-ash", "epochNumber": 1, "state": WORLD, "ruleset": RULESET,
        "proposals": {"aldric": {"actionId": "rally"}, "brenna": {"actionId": "forage"}},
    }
    result = cast(TickEpochOutput, json.loads(vorn.tick_epoch(json.dumps(request))))
    print(f"epoch {result['event']['epoch_number']}: {result['resolved']} resolved, {result['rejected']} rejected")
    for entry in result["event"]["actions_processed"]:
        print(f"  {entry['actor_id']} {entry['action_id']}: {entry.get('degree', entry.get('reason'))}")
    return result["state"]


def frame(state: WorldState) -> WorldState:
    """Real time: Aldric strikes the chief, Brenna casts a fireball and then mends Aldric."""
    commands: list[Command] = [
        {"playerId": "p-aldric", "seq": 1, "actionId": "strike", "targetId": "goblin_chief"},
        {"playerId": "p-brenna", "seq": 1, "actionId": "fireball"},
        {"playerId": "p-brenna", "seq": 2, "actionId": "mend", "targetId": "aldric"},
    ]
    request: TickFrameInput = {
        "worldId": "vale-of-ash", "frameNumber": 1, "state": state, "ruleset": RULESET, "commands": commands,
        "playerEntities": {"p-aldric": "aldric", "p-brenna": "brenna"}, "maxCommandsPerPlayer": 2,
    }
    result = cast(TickFrameOutput, json.loads(vorn.tick_frame(json.dumps(request))))
    print(f"frame {result['event']['frame_number']}: {result['resolved']} resolved, {result['rejected']} rejected")
    for entry in result["event"]["commands_processed"]:
        if "reason" in entry:
            print(f"  {entry['player_id']} {entry['action_id']}: rejected, {entry['reason']}")
        else:
            print(f"  {entry['player_id']} {entry['action_id']}: {entry['degree']}"
                  f" ({len(entry['mutations_applied'])} mutations)")
    return result["state"]


def main() -> None:
    state = frame(epoch())
    for name, body in sorted(state.get("entities", {}).items()):
        print(f"{name}: {body.get('properties')} {body.get('tags')}")


if __name__ == "__main__":
    main()
