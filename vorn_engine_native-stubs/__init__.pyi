"""Native rules core of a multiplayer role-playing world engine.

Every function is pure: it keeps nothing between calls, and equal arguments give
byte-identical results. Engine entries take and return JSON text (`str`); the helpers
take and return `int`, `str` and `bool`.

Argument conversion is shared by all functions:

- TypeError: a missing, unknown or repeated argument, or an argument of the wrong type
  (the message names the argument: "argument 'seed': ...").
- OverflowError: an integer outside its parameter's range (unsigned 64-bit, unsigned
  32-bit or signed 64-bit, as each function states).
- UnicodeEncodeError: a `str` argument holding a lone surrogate.

Every error reported by the engine itself is a ValueError whose message is the engine's
text unchanged; its prefix tells which layer refused ("AST: ", "world-epoch: ",
"world-frame: ", "world-session: ", "hash: ", "region hash: ", "bad state json: " ...).
"""

from collections.abc import Sequence
from typing import SupportsIndex, TypeAlias, final

__version__: str
# The Unicode version ("15.0.0") whose data decides which texts are NFC. It is fixed by
# the build, never taken from the host, so every installation of one release agrees.
# Not exported, like InternalError.
UNICODE_VERSION: str
# Registration order; InternalError is reachable but not exported.
__all__ = [
    "__version__",
    "version",
    "band_from_distance_ft",
    "band_within",
    "roll_die",
    "roll_dice",
    "pcg32_next",
    "floor_div",
    "initiative_order_ids",
    "hmac_sha256_hex",
    "sign_record",
    "world_state_hash",
    "global_region_hash",
    "evaluate_action",
    "apply_triggered_mutations",
    "tick_epoch",
    "catch_up_epochs",
    "resume_session",
    "tick_frame",
    "reconcile_frames",
]

# (id, total, modifier, d20), each a signed 64-bit integer.
_InitiativeEntry: TypeAlias = tuple[SupportsIndex, SupportsIndex, SupportsIndex, SupportsIndex]

class InternalError(BaseException):
    """A broken invariant inside the engine, never caused by any input.

    Derives from BaseException so that an `except Exception` around a call does not hide
    it; the interpreter stays usable after it.
    """

def version() -> str:
    """The module version, equal to `__version__`.

    Raises:
        TypeError: if any argument is given.
    """

def band_from_distance_ft(feet: SupportsIndex) -> str:
    """The range band ("engaged", "near" or "far") of a distance in feet.

    Raises:
        TypeError: `feet` is not an integer.
        OverflowError: `feet` is outside the signed 64-bit range.
    """

def band_within(band: str, max_band: str) -> bool:
    """True when `band` is a band no farther than `max_band`; False for unknown names.

    Raises:
        TypeError: an argument is not a `str`.
        UnicodeEncodeError: an argument holds a lone surrogate.
    """

def roll_die(seed: SupportsIndex, sides: SupportsIndex) -> int:
    """One die of `sides` sides (1 ... sides) from a generator seeded with `seed`; 0 when
    `sides` is 0.

    Raises:
        TypeError: an argument is not an integer.
        OverflowError: `seed` is outside 0 ... 2**64 - 1 or `sides` outside 0 ... 2**32 - 1.
    """

def roll_dice(seed: SupportsIndex, count: SupportsIndex, sides: SupportsIndex) -> int:
    """The sum of `count` dice of `sides` sides drawn from one generator seeded with `seed`;
    0 when `count` or `sides` is 0.

    Raises:
        TypeError: an argument is not an integer.
        OverflowError: `seed` is outside 0 ... 2**64 - 1, or `count` or `sides` outside
            0 ... 2**32 - 1.
    """

def pcg32_next(seed: SupportsIndex) -> int:
    """The first 32-bit draw of a generator seeded with `seed`.

    Raises:
        TypeError: `seed` is not an integer.
        OverflowError: `seed` is outside 0 ... 2**64 - 1.
    """

def floor_div(a: SupportsIndex, b: SupportsIndex) -> int:
    """`a` divided by `b`, rounded towards negative infinity.

    Raises:
        TypeError: an argument is not an integer.
        OverflowError: an argument is outside the signed 64-bit range.
        ValueError: "floor_div by zero", or "floor_div overflow (i64::MIN / -1)".
    """

def initiative_order_ids(entries: Sequence[_InitiativeEntry]) -> list[int]:
    """Order initiative entries and return their ids. Each entry is a
    (id, total, modifier, d20) tuple. Same tiebreak as the core: total DESC,
    modifier DESC, d20 DESC, id ASC (string compare - see the engine's note on the
    id tiebreak; numeric ids round-trip through to_string/parse here).

    Raises:
        TypeError: `entries` is a `str` or not a sequence, an item is not a tuple (a list
            is refused), or a tuple item is not an integer.
        ValueError: "expected tuple of length 4, but got tuple of length N".
        OverflowError: a tuple item is outside the signed 64-bit range.
    """

def hmac_sha256_hex(key: bytes, message: str) -> str:
    """HMAC-SHA-256 of the UTF-8 `message` under `key`, as 64 lower-case hex digits.

    Raises:
        TypeError: `key` is not `bytes` (a `str` or `bytearray` is refused) or `message`
            is not a `str`.
        UnicodeEncodeError: `message` holds a lone surrogate.
    """

def sign_record(key: bytes, seq: SupportsIndex, type_: str, payload_json: str, prev_sig: str) -> str:
    """Sign one event record. `payload_json` is a JSON string (e.g. json.dumps(...));
    raises ValueError if it is not valid JSON or carries a non-canonicalizable
    value (e.g. a fractional number - banned from signed event data).

    Raises:
        TypeError: `key` is not `bytes`, `seq` is not an integer, or a text argument is
            not a `str`.
        OverflowError: `seq` is outside 0 ... 2**64 - 1.
        UnicodeEncodeError: a text argument holds a lone surrogate.
        ValueError: "invalid payload JSON: ..." or "non-canonicalizable payload: KIND"
            (NonIntegerNumber, UnsafeInteger, NegativeZero, ForbiddenKey, DepthExceeded,
            NonNfc; NonNfc also for `type_` or `prev_sig`).
    """

def world_state_hash(key: str, state_json: str) -> str:
    """HMAC-SHA-256 of the canonical world state (byte-identical to TS/Python worldStateHash).

    Raises:
        TypeError: an argument is not a `str` (the key is text here, not `bytes`).
        UnicodeEncodeError: an argument holds a lone surrogate.
        ValueError: "bad state json: ..." or "hash: KIND" (a canonicalisation error).
    """

def global_region_hash(key: str, regions_json: str) -> str:
    """The global region hash (interest-management Merkle root). `regions_json` is
    { regionId: regionState, ... }. Byte-identical to TS globalRegionHash.

    Raises:
        TypeError: an argument is not a `str` (the key is text here, not `bytes`).
        UnicodeEncodeError: an argument holds a lone surrogate.
        ValueError: "bad regions json: ..." or "region hash: KIND".
    """

def evaluate_action(
    state_json: str,
    check_json: str,
    actor: str,
    target: str | None = None,
    seed: SupportsIndex = 0,
) -> str:
    """Resolve a check action (roll vs DC -> degree -> mutations). Returns
    {state, degree, roll, natural, dc, delta} as a JSON string.

    Raises:
        TypeError: a text argument is not a `str`, `target` is neither `None` nor a `str`,
            or `seed` is not an integer (`None` included).
        OverflowError: `seed` is outside 0 ... 2**64 - 1.
        UnicodeEncodeError: a text argument holds a lone surrogate.
        ValueError: "bad state json: ...", "bad check json: ..." or "AST: ..." (the
            rules engine refused or failed the check).
    """

def apply_triggered_mutations(
    state_json: str,
    mutations_json: str,
    actor: str,
    target: str | None = None,
    seed: SupportsIndex = 0,
) -> str:
    """Apply a flat mutation list (the trigger path). Returns the new state as a JSON string.

    Raises:
        TypeError: a text argument is not a `str`, `target` is neither `None` nor a `str`,
            or `seed` is not an integer (`None` included).
        OverflowError: `seed` is outside 0 ... 2**64 - 1.
        UnicodeEncodeError: a text argument holds a lone surrogate.
        ValueError: "bad state json: ...", "bad mutations json: ..." or "AST: ...".
    """

def tick_epoch(input_json: str) -> str:
    """Resolve one offline epoch. Input JSON: {worldId, state, epochNumber, proposals,
    ruleset, actorTags?, maxActions?}. Returns {state, event, resolved, rejected}.

    Raises:
        TypeError: `input_json` is not a `str`.
        UnicodeEncodeError: `input_json` holds a lone surrogate.
        ValueError: "world-epoch: ..." (bad input; a bad proposal or action is recorded
            in the event instead).
    """

def catch_up_epochs(input_json: str) -> str:
    """Replay offline epochs up to currentEpoch, bounded by maxCatchup (excess voided).
    Input JSON: {worldId, state, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,
    actorTags?, maxActions?}. Returns {state, events, epochsResolved, epochsVoided}.

    Raises:
        TypeError: `input_json` is not a `str`.
        UnicodeEncodeError: `input_json` holds a lone surrogate.
        ValueError: "world-epoch: ..." (bad input, or a failing epoch, which discards
            the whole catch-up).
    """

def resume_session(input_json: str) -> str:
    """Reconstruct + verify + fast-forward a world from a bundle (Phase 4, fail-closed).
    Input JSON: {key, bundle, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,
    actorTags?, maxActions?}. Returns {worldId, state, newEvents, epochsResolved,
    epochsVoided}. Raises ValueError on a corrupted snapshot, tampered tail, or time-travel.

    Raises:
        TypeError: `input_json` is not a `str`.
        UnicodeEncodeError: `input_json` holds a lone surrogate.
        ValueError: "world-session: ..." (bad input, bundle or chain; time travel),
            "record missing seq" / "type" / "payload" / "prevSig" / "sig" (a malformed
            tail record, no prefix), or "world-epoch: ..." (the catch-up after replay).
    """

def tick_frame(input_json: str) -> str:
    """Resolve one server frame (real-time multiplayer). Input JSON: {worldId, state,
    frameNumber, commands, ruleset, playerEntities, maxCommandsPerPlayer?,
    maxCommands?}. Returns {state, event, resolved, rejected}.

    Raises:
        TypeError: `input_json` is not a `str`.
        UnicodeEncodeError: `input_json` holds a lone surrogate.
        ValueError: "world-frame: ..." (bad input; a bad single command is recorded in
            the event instead).
    """

def reconcile_frames(input_json: str) -> str:
    """Client-side rollback reconciliation. Input JSON: {worldId, correctedState,
    commandsByFrame, toFrame, ruleset, playerEntities, maxCommandsPerPlayer?,
    maxCommands?}. Returns {state, events, framesReplayed}.

    Raises:
        TypeError: `input_json` is not a `str`.
        UnicodeEncodeError: `input_json` holds a lone surrogate.
        ValueError: "world-frame: ..." (bad input or a bad command list in the window;
            checked before any frame is replayed).
    """

# Private: the rule grammar's node types and ops as the engine compiles them (for
# tests that hold the schemas, the TypedDicts and the docs to that set); not in __all__.
def _rule_grammar() -> str:
    """The rule grammar's node types and ops as JSON text (for tests)."""

# Private: the ruleset linter's way into the engine (vorn_tools.lint); not in __all__.
def _validate_definition(definition_json: str) -> str | None:
    """Classify and statically validate one action definition as a tick does. Returns
    None when it is valid, else the engine's message (for the ruleset linter).

    Raises:
        TypeError: `definition_json` is not a `str`.
        UnicodeEncodeError: `definition_json` holds a lone surrogate.
        ValueError: "bad definition json: ..." (the text is not one JSON value).
    """

@final
class World:
    """A world state kept parsed between calls: a frame costs what its commands cost, not
    what the world weighs. Not in `__all__`: the entries stay the module's surface.

    Every method returns exactly what the matching entry returns, as text, without the
    state member, and changes the world as the entry's returned state would be: a sequence
    of calls is byte-identical to chaining the entries, each input holding the previous
    state. A failed call raises what the entry raises and leaves the world unchanged. An
    input that holds the state member ("state", or "correctedState" for
    `reconcile_frames`) is refused with a ValueError naming it. The constructor and
    the methods let other Python threads run while the engine works; threads sharing a
    world take turns (each call whole), worlds on different threads run in parallel.
    Pickles as its state text.
    """

    def __new__(cls, state_json: str) -> World:
        """Parse a state once: any JSON value an entry takes as its state.

        Raises:
            ValueError: "bad state json: ..." with the line and column of the fault.
            TypeError, UnicodeEncodeError: as the entries.
        """

    def tick_frame(self, input_json: str) -> str:
        """`tick_frame` on this world: its input without "state"; returns
        {"event", "rejected", "resolved"}."""

    def tick_epoch(self, input_json: str) -> str:
        """`tick_epoch` on this world: its input without "state"; returns
        {"event", "rejected", "resolved"}."""

    def catch_up_epochs(self, input_json: str) -> str:
        """`catch_up_epochs` on this world: its input without "state"; returns
        {"epochsResolved", "epochsVoided", "events"}."""

    def reconcile_frames(self, input_json: str) -> str:
        """`reconcile_frames` with this world as the corrected state: its input without
        "correctedState"; returns {"events", "framesReplayed"}."""

    def evaluate_action(self, check_json: str, actor: str, target: str | None = None,
                        seed: SupportsIndex = 0) -> str:
        """`evaluate_action` on this world; returns {"dc", "degree", "delta", "natural",
        "roll"}."""

    def apply_triggered_mutations(self, mutations_json: str, actor: str, target: str | None = None,
                                  seed: SupportsIndex = 0) -> str:
        """`apply_triggered_mutations` on this world; returns the mutations applied as a
        JSON array, written as a tick event's "mutations_applied" (a delta to ship)."""

    def state_json(self) -> str:
        """The state, as the entries' "state" member would be."""

    def state_hash(self, key: str) -> str:
        """`world_state_hash(key, self.state_json())`, without writing the text.

        Raises:
            ValueError: "hash: ..." when the state has no canonical form.
        """

    def last_events(self) -> list[str]:
        """The events the last successful `tick_frame`, `tick_epoch` or `catch_up_epochs`
        produced, each as its result writes it (the "event" member, or each element of
        "events"): what a host signs, without cutting it out of the result. Empty after a
        failed call and after any other method that changes the world."""

    def copy(self) -> World:
        """An independent world holding an equal state."""

    def arena_bytes(self) -> int:
        """Bytes the world's tree holds, replaced values included until it compacts."""

    def __reduce__(self) -> tuple[type[World], tuple[str]]: ...
