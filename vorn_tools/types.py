"""TypedDicts for every JSON object the engine reads or writes.

Build inputs with them and `mypy` flags a misspelled key; cast a parsed result to get
typed access::

    result = cast(TickFrameOutput, json.loads(vorn_engine_native.tick_frame(json.dumps(frame))))

They describe the documented shapes (docs/rules.md, docs/ticks.md, docs/signing.md) and
match the JSON Schemas of `vorn_tools.schemas`. Like those schemas they are stricter than
the engine where the engine quietly ignores something (a key it does not know, a tag that
is not a string); the engine's behaviour is unchanged.
"""

from typing import Any, Literal, NotRequired, TypeAlias, TypedDict, Union, final

TargetRef: TypeAlias = Literal["actor", "self", "target", "each"]
Degree: TypeAlias = Literal["critical_success", "success", "failure", "critical_failure", "none"]

# ------------------------------------------------------------------ expressions


class LiteralExpr(TypedDict):
    type: Literal["literal"]
    value: int


class DiceExpr(TypedDict):
    type: Literal["dice"]
    equation: str


class MathExpr(TypedDict):
    type: Literal["math"]
    op: Literal["add", "sub", "mul", "floor_div"]
    left: "Expression"
    right: "Expression"


class PropRefExpr(TypedDict):
    type: Literal["prop_ref"]
    target: TargetRef
    property: str


Expression: TypeAlias = Union[LiteralExpr, DiceExpr, MathExpr, PropRefExpr]

# ------------------------------------------------------------------ compare operands


class LiteralOperand(TypedDict):
    source: Literal["literal"]
    value: int


class PropOperand(TypedDict):
    source: Literal["prop"]
    target: TargetRef
    property: str


class QuantityOperand(TypedDict):
    source: Literal["natural", "roll", "dc", "delta"]


Operand: TypeAlias = Union[LiteralOperand, PropOperand, QuantityOperand]

# ------------------------------------------------------------------ conditions


class AndCondition(TypedDict):
    type: Literal["and"]
    conditions: "list[Condition]"


class OrCondition(TypedDict):
    type: Literal["or"]
    conditions: "list[Condition]"


class CompareCondition(TypedDict):
    type: Literal["compare"]
    op: Literal["gte", "lte", "gt", "lt", "eq", "ne"]
    left: "Operand"
    right: "Operand"


class HasTagCondition(TypedDict):
    type: Literal["has_tag"]
    target: TargetRef
    tag: str


class ValueCondition(TypedDict):
    type: Literal["delta_gte", "delta_lte", "nat_roll_eq", "nat_roll_gte", "nat_roll_lte"]
    value: int


Condition: TypeAlias = Union[AndCondition, OrCondition, CompareCondition, HasTagCondition, ValueCondition]

# ------------------------------------------------------------------ mutations


class PropMutation(TypedDict):
    type: Literal["set_prop", "add_prop", "sub_prop"]
    target: TargetRef
    property: str
    value: "Expression"


class TagMutation(TypedDict):
    type: Literal["add_tag", "remove_tag"]
    target: TargetRef
    tag: str


# "else" is a keyword, so this one is spelled the functional way.
IfMutation = TypedDict("IfMutation", {
    "type": Literal["if"],
    "condition": Condition,
    "then": "list[Mutation]",
    "else": NotRequired["list[Mutation]"],
})


class RepeatMutation(TypedDict):
    type: Literal["repeat"]
    count: int
    mutations: "list[Mutation]"


class Selection(TypedDict):
    tag: str
    limit: NotRequired[int]


class ForeachTargetMutation(TypedDict):
    type: Literal["foreach_target"]
    select: Selection
    mutations: "list[Mutation]"


Mutation: TypeAlias = Union[PropMutation, TagMutation, IfMutation, RepeatMutation, ForeachTargetMutation]

# ------------------------------------------------------------------ checks and rulesets


class DegreeEntry(TypedDict):
    condition: "Condition"
    mutations: "list[Mutation]"


class Degrees(TypedDict, total=False):
    critical_success: DegreeEntry
    success: DegreeEntry
    failure: DegreeEntry
    critical_failure: DegreeEntry


class Check(TypedDict):
    type: Literal["check"]
    roll: "Expression"
    dc: "Expression"
    degrees: Degrees


class CheckDefinition(TypedDict):
    kind: Literal["check"]
    check: Check
    description: NotRequired[str]


class MutationsDefinition(TypedDict):
    kind: Literal["mutations"]
    mutations: "list[Mutation]"
    description: NotRequired[str]


ActionDefinition: TypeAlias = Union[CheckDefinition, MutationsDefinition]
Ruleset: TypeAlias = dict[str, ActionDefinition]

# ------------------------------------------------------------------ world state


class Entity(TypedDict, total=False):
    properties: dict[str, int]
    tags: list[str]


class WorldState(TypedDict, total=False):
    """The engine carries any other key through untouched; a TypedDict cannot say so, so
    a host that keeps its own keys in the state builds it as a plain dict."""

    entities: dict[str, Entity]
    epoch: int
    frame: int


# ------------------------------------------------------------------ tick inputs


class Proposal(TypedDict):
    actionId: str
    targetId: NotRequired[str]


class TickEpochInput(TypedDict):
    worldId: str
    epochNumber: int
    state: NotRequired[WorldState]
    proposals: NotRequired[dict[str, Proposal]]
    ruleset: NotRequired[Ruleset]
    actorTags: NotRequired[list[str]]
    maxActions: NotRequired[int | None]


class CatchUpEpochsInput(TypedDict):
    worldId: str
    currentEpoch: int
    maxCatchup: int
    state: NotRequired[WorldState]
    ruleset: NotRequired[Ruleset]
    proposalsByEpoch: NotRequired[dict[str, dict[str, Proposal]]]
    actorTags: NotRequired[list[str]]
    maxActions: NotRequired[int | None]


class Command(TypedDict):
    playerId: str
    seq: int
    actionId: str
    targetId: NotRequired[str]


class TickFrameInput(TypedDict):
    worldId: str
    frameNumber: int
    state: NotRequired[WorldState]
    commands: NotRequired[list[Command]]
    ruleset: NotRequired[Ruleset]
    playerEntities: NotRequired[dict[str, str]]
    maxCommandsPerPlayer: NotRequired[int | None]
    maxCommands: NotRequired[int | None]


class ReconcileFramesInput(TypedDict):
    worldId: str
    toFrame: int
    correctedState: WorldState
    commandsByFrame: NotRequired[dict[str, list[Command]]]
    ruleset: NotRequired[Ruleset]
    playerEntities: NotRequired[dict[str, str]]
    maxCommandsPerPlayer: NotRequired[int | None]
    maxCommands: NotRequired[int | None]


class ChainedRecord(TypedDict):
    seq: int
    type: str
    payload: Any
    prevSig: str
    sig: str


class ChainSeal(TypedDict):
    count: int
    head: str
    sig: str


class Snapshot(TypedDict):
    state: WorldState
    stateHash: str
    eventIndex: int


class Bundle(TypedDict):
    worldId: NotRequired[str]
    snapshot: Snapshot
    chainTail: NotRequired[list[ChainedRecord] | None]
    tailGenesis: NotRequired[str]
    seal: ChainSeal
    binding: NotRequired[str]


class ResumeSessionInput(TypedDict):
    key: str
    bundle: Bundle
    currentEpoch: int
    maxCatchup: int
    ruleset: NotRequired[Ruleset]
    proposalsByEpoch: NotRequired[dict[str, dict[str, Proposal]]]
    actorTags: NotRequired[list[str]]
    maxActions: NotRequired[int | None]
    expectedWorldId: NotRequired[str | None]


# ------------------------------------------------------------------ outputs


class AppliedMutation(TypedDict):
    """Property mutations carry property, previous and next; tag mutations carry tag."""

    op: Literal["set_prop", "add_prop", "sub_prop", "add_tag", "remove_tag"]
    target: str
    property: NotRequired[str]
    tag: NotRequired[str]
    previous: NotRequired[int]
    next: NotRequired[int]


class EvaluateActionOutput(TypedDict):
    dc: int
    degree: Degree
    delta: int
    natural: int | None
    roll: int
    state: WorldState


@final  # final: `"reason" in entry` tells a rejected entry from a resolved one
class ResolvedAction(TypedDict):
    action_id: str
    actor_id: str
    degree: Degree
    mutations_applied: list[AppliedMutation]


@final  # final: `"reason" in entry` tells a rejected entry from a resolved one
class RejectedAction(TypedDict):
    action_id: str
    actor_id: str
    reason: Literal["malformed_proposal", "unknown_action", "invalid_action", "eval_error"]


class EpochEvent(TypedDict):
    actions_processed: list[ResolvedAction | RejectedAction]
    epoch_number: int
    event_type: Literal["EpochResolved"]
    pcg_steps_consumed: int


class TickEpochOutput(TypedDict):
    event: EpochEvent
    rejected: int
    resolved: int
    state: WorldState


class CatchUpEpochsOutput(TypedDict):
    epochsResolved: int
    epochsVoided: int
    events: list[EpochEvent]
    state: WorldState


@final  # final: `"reason" in entry` tells a rejected entry from a resolved one
class ResolvedCommand(TypedDict):
    action_id: str
    actor_id: str
    degree: Degree
    mutations_applied: list[AppliedMutation]
    player_id: str


@final  # final: `"reason" in entry` tells a rejected entry from a resolved one
class RejectedCommand(TypedDict):
    action_id: str
    player_id: str
    reason: Literal["unknown_player", "rate_limited", "malformed_command", "unknown_action", "invalid_action",
                    "eval_error"]


class FrameEvent(TypedDict):
    commands_processed: list[ResolvedCommand | RejectedCommand]
    event_type: Literal["FrameResolved"]
    frame_number: int
    pcg_steps_consumed: int


class TickFrameOutput(TypedDict):
    event: FrameEvent
    rejected: int
    resolved: int
    state: WorldState


class ReconcileFramesOutput(TypedDict):
    events: list[FrameEvent]
    framesReplayed: int
    state: WorldState


class ResumeSessionOutput(TypedDict):
    epochsResolved: int
    epochsVoided: int
    newEvents: list[EpochEvent]
    state: WorldState
    worldId: str
