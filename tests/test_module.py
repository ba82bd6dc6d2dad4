"""The module object, its entry table and the shared argument binding and conversion."""

import collections
import ctypes
import re

import pytest

import vorn_engine_native as ven

# Registration order, which is also the order of __all__.
TABLE = [
    ("version", "()", None),
    ("band_from_distance_ft", "(feet)", None),
    ("band_within", "(band, max_band)", None),
    ("roll_die", "(seed, sides)", None),
    ("roll_dice", "(seed, count, sides)", None),
    ("pcg32_next", "(seed)", None),
    ("floor_div", "(a, b)", None),
    ("initiative_order_ids", "(entries)", [
        "Order initiative entries and return their ids. Each entry is a",
        "(id, total, modifier, d20) tuple. Same tiebreak as the core: total DESC,",
        "modifier DESC, d20 DESC, id ASC (string compare - see the engine's note on the",
        "id tiebreak; numeric ids round-trip through to_string/parse here).",
    ]),
    ("hmac_sha256_hex", "(key, message)", None),
    ("sign_record", "(key, seq, type_, payload_json, prev_sig)", [
        "Sign one event record. `payload_json` is a JSON string (e.g. json.dumps(...));",
        "raises ValueError if it is not valid JSON or carries a non-canonicalizable",
        "value (e.g. a fractional number - banned from signed event data).",
    ]),
    ("world_state_hash", "(key, state_json)", [
        "HMAC-SHA-256 of the canonical world state (byte-identical to TS/Python worldStateHash).",
    ]),
    ("global_region_hash", "(key, regions_json)", [
        "The global region hash (interest-management Merkle root). `regions_json` is",
        "{ regionId: regionState, ... }. Byte-identical to TS globalRegionHash.",
    ]),
    ("evaluate_action", "(state_json, check_json, actor, target=None, seed=0)", [
        "Resolve a check action (roll vs DC -> degree -> mutations). Returns",
        "{state, degree, roll, natural, dc, delta} as a JSON string.",
    ]),
    ("apply_triggered_mutations", "(state_json, mutations_json, actor, target=None, seed=0)", [
        "Apply a flat mutation list (the trigger path). Returns the new state as a JSON string.",
    ]),
    ("tick_epoch", "(input_json)", [
        "Resolve one offline epoch. Input JSON: {worldId, state, epochNumber, proposals,",
        "ruleset, actorTags?, maxActions?}. Returns {state, event, resolved, rejected}.",
    ]),
    ("catch_up_epochs", "(input_json)", [
        "Replay offline epochs up to currentEpoch, bounded by maxCatchup (excess voided).",
        "Input JSON: {worldId, state, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,",
        "actorTags?, maxActions?}. Returns {state, events, epochsResolved, epochsVoided}.",
    ]),
    ("resume_session", "(input_json)", [
        "Reconstruct + verify + fast-forward a world from a bundle (Phase 4, fail-closed).",
        "Input JSON: {key, bundle, currentEpoch, maxCatchup, ruleset, proposalsByEpoch?,",
        "actorTags?, maxActions?}. Returns {worldId, state, newEvents, epochsResolved,",
        "epochsVoided}. Raises ValueError on a corrupted snapshot, tampered tail, or time-travel.",
    ]),
    ("tick_frame", "(input_json)", [
        "Resolve one server frame (real-time multiplayer). Input JSON: {worldId, state,",
        "frameNumber, commands, ruleset, playerEntities, maxCommandsPerPlayer?,",
        "maxCommands?}. Returns {state, event, resolved, rejected}.",
    ]),
    ("reconcile_frames", "(input_json)", [
        "Client-side rollback reconciliation. Input JSON: {worldId, correctedState,",
        "commandsByFrame, toFrame, ruleset, playerEntities, maxCommandsPerPlayer?,",
        "maxCommands?}. Returns {state, events, framesReplayed}.",
    ]),
]
NAMES = [name for name, _, _ in TABLE]


def entry(name):
    function = getattr(ven, name, None)
    assert function is not None, f"{name} is not registered in this build"
    return function


def call(name, args=(), kwargs=None):
    return entry(name)(*args, **(kwargs or {}))


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    def __int__(self):
        return 1


class Entries:
    """A bare sequence: neither list nor tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


Initiative = collections.namedtuple("Initiative", "id total modifier d20")


class TupleChild(tuple):
    pass


# ---------------------------------------------------------------- module object


def test_module_identity():
    assert ven.__name__ == "vorn_engine_native"
    assert ven.__doc__ == "The module name MUST equal the [lib] name (vorn_engine_native)."


def test_version():
    assert ven.__version__ == "3.1.1"
    assert ven.version() == "3.1.1"
    assert type(ven.version()) is str


def test_unicode_version_is_the_builds_and_not_exported():
    assert ven.UNICODE_VERSION == "15.0.0"
    assert "UNICODE_VERSION" not in ven.__all__


def test_all_lists_version_then_every_entry_in_table_order():
    assert type(ven.__all__) is list
    assert ven.__all__ == ["__version__"] + NAMES
    assert all(callable(getattr(ven, name, None)) for name in NAMES)


@pytest.mark.parametrize("name, signature, summary", TABLE)
def test_docstring_and_signature(name, signature, summary):
    function = entry(name)
    assert function.__text_signature__ == signature
    assert function.__doc__ == (None if summary is None else "\n".join(summary))
    assert function.__module__ == "vorn_engine_native"
    assert function.__name__ == name


def test_internal_error_is_not_an_exception():
    assert isinstance(ven.InternalError, type)
    assert issubclass(ven.InternalError, BaseException)
    assert not issubclass(ven.InternalError, Exception)


def test_second_initialisation_raises_import_error():
    library = ctypes.PyDLL(ven.__file__)
    init = library.PyInit_vorn_engine_native
    init.restype = ctypes.py_object
    init.argtypes = []
    with pytest.raises(ImportError):
        init()
    # The module that is already loaded is unaffected.
    assert ven.roll_die(42, 20) == 3


# ---------------------------------------------------------------- binding


@pytest.mark.parametrize("name, args, kwargs", [
    ("version", (1,), {}),
    ("version", (), {"x": 1}),
    ("roll_die", (), {}),
    ("roll_die", (1,), {}),
    ("roll_die", (), {"seed": 1}),
    ("roll_die", (1, 6, 7), {}),
    ("roll_die", (1, 6), {"extra": 1}),
    ("roll_die", (1,), {"seed": 1, "sides": 6}),
    ("roll_die", (1, 6), {"sides": 6}),
    ("roll_dice", (1, 2), {}),
    ("floor_div", (1, 2), {"a": 1}),
    ("floor_div", (1,), {"A": 2}),
    ("band_within", ("near",), {}),
    ("band_from_distance_ft", (), {"ft": 3}),
    ("initiative_order_ids", (), {}),
    ("initiative_order_ids", ([], []), {}),
    ("hmac_sha256_hex", (b"k",), {"key": b"k", "message": "m"}),
    ("sign_record", (b"k", 0, "t", "{}"), {}),
    ("sign_record", (b"k", 0, "t", "{}", ""), {"type": "t"}),
    ("world_state_hash", ("k",), {}),
    ("global_region_hash", ("k", "{}", "{}"), {}),
    # Binding fails before any argument is converted, so no OverflowError here.
    ("roll_die", (-1, 6, 7), {}),
    ("roll_die", (-1,), {}),
    ("floor_div", (2**64, 1), {"x": 1}),
    ("evaluate_action", ("{}", "{}"), {}),
    ("evaluate_action", ("{}", "{}", "a", None, 0, 0), {}),
    ("evaluate_action", ("{}", "{}", "a"), {"target_id": "b"}),
    ("tick_epoch", (), {}),
    ("tick_epoch", ("{}",), {"input": "{}"}),
])
def test_binding_errors_raise_type_error(name, args, kwargs):
    with pytest.raises(TypeError) as excinfo:
        call(name, args, kwargs)
    assert type(excinfo.value) is TypeError
    signature = dict((n, s) for n, s, _ in TABLE)[name]
    mentioned = [name] + re.findall(r"[a-z_]+", signature)
    assert any(word in str(excinfo.value) for word in mentioned)


@pytest.mark.parametrize("name, args, kwargs, expected", [
    ("version", (), {}, "3.1.1"),
    ("roll_die", (), {"seed": 42, "sides": 20}, 3),
    ("roll_die", (42,), {"sides": 20}, 3),
    ("roll_die", (), {"sides": 20, "seed": 42}, 3),
    ("roll_dice", (), {"seed": 42, "count": 3, "sides": 6}, 9),
    ("roll_dice", (42,), {"sides": 6, "count": 3}, 9),
    ("pcg32_next", (), {"seed": 0}, 174444157),
    ("floor_div", (), {"b": 2, "a": -7}, -4),
    ("band_within", (), {"max_band": "near", "band": "engaged"}, True),
    ("band_from_distance_ft", (), {"feet": 5}, "engaged"),
    ("initiative_order_ids", (), {"entries": [(1, 15, 2, 13), (3, 18, 0, 18)]}, [3, 1]),
    ("hmac_sha256_hex", (), {"message": "", "key": b""},
     "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"),
])
def test_keyword_arguments(name, args, kwargs, expected):
    assert call(name, args, kwargs) == expected


@pytest.mark.parametrize("name, positional, keywords", [
    ("sign_record", (b"k", 7, "t", '{"a":1}', "p"),
     {"key": b"k", "seq": 7, "type_": "t", "payload_json": '{"a":1}', "prev_sig": "p"}),
    ("world_state_hash", ("k", '{"a":1}'), {"key": "k", "state_json": '{"a":1}'}),
    ("global_region_hash", ("k", '{"r":1}'), {"regions_json": '{"r":1}', "key": "k"}),
])
def test_keyword_and_positional_calls_agree(name, positional, keywords):
    assert call(name, positional) == call(name, (), keywords)


def outcome(thunk):
    try:
        return "ok", thunk()
    except ValueError as error:
        return type(error), str(error)


def test_optional_arguments_take_their_defaults():
    evaluate = entry("evaluate_action")
    state = '{"entities":{"a":{"properties":{},"tags":[]}}}'
    check = '{"type":"check","roll":"1d20","dc":10,"degrees":{}}'
    expected = outcome(lambda: evaluate(state, check, "a"))
    assert outcome(lambda: evaluate(state, check, "a", None, 0)) == expected
    assert outcome(lambda: evaluate(state, check, "a", target=None)) == expected
    assert outcome(lambda: evaluate(state_json=state, check_json=check, actor="a")) == expected


# ---------------------------------------------------------------- conversion


@pytest.mark.parametrize("name, args, argument", [
    # integer kinds
    ("roll_die", ("1", 6), "seed"),
    ("roll_die", (1.0, 6), "seed"),
    ("roll_die", (None, 6), "seed"),
    ("roll_die", (IntOnly(), 6), "seed"),
    ("roll_die", (1, "6"), "sides"),
    ("roll_die", (1, 6.0), "sides"),
    ("roll_dice", (1, "3", 6), "count"),
    ("roll_dice", (1, 3, None), "sides"),
    ("pcg32_next", (b"1",), "seed"),
    ("floor_div", (1.5, 1), "a"),
    ("floor_div", (1, "2"), "b"),
    ("band_from_distance_ft", (5.0,), "feet"),
    # text
    ("band_within", (b"near", "far"), "band"),
    ("band_within", ("near", None), "max_band"),
    ("band_within", ("near", 2), "max_band"),
    ("hmac_sha256_hex", (b"k", b"m"), "message"),
    # bytes: only bytes itself
    ("hmac_sha256_hex", ("k", "m"), "key"),
    ("hmac_sha256_hex", (bytearray(b"k"), "m"), "key"),
    ("hmac_sha256_hex", (memoryview(b"k"), "m"), "key"),
    ("hmac_sha256_hex", (None, "m"), "key"),
    ("sign_record", ("k", 0, "t", "{}", ""), "key"),
    ("sign_record", (b"k", "0", "t", "{}", ""), "seq"),
    ("sign_record", (b"k", 0.0, "t", "{}", ""), "seq"),
    ("sign_record", (b"k", 0, None, "{}", ""), "type_"),
    ("sign_record", (b"k", 0, "t", b"{}", ""), "payload_json"),
    ("sign_record", (b"k", 0, "t", {}, ""), "payload_json"),
    ("sign_record", (b"k", 0, "t", "{}", None), "prev_sig"),
    # the hash entries take their key as str
    ("world_state_hash", (b"k", "{}"), "key"),
    ("world_state_hash", ("k", b"{}"), "state_json"),
    ("global_region_hash", (b"k", "{}"), "key"),
    ("global_region_hash", ("k", {}), "regions_json"),
    # entries
    ("initiative_order_ids", ("1234",), "entries"),
    ("initiative_order_ids", ("",), "entries"),
    ("initiative_order_ids", ([[1, 2, 3, 4]],), "entries"),
    ("initiative_order_ids", ([(1, 2, 3, 4), [1, 2, 3, 4]],), "entries"),
    ("initiative_order_ids", (5,), "entries"),
    ("initiative_order_ids", (None,), "entries"),
    ("initiative_order_ids", ({},), "entries"),
    ("initiative_order_ids", ({0: (1, 2, 3, 4)},), "entries"),
    ("initiative_order_ids", ({(1, 2, 3, 4)},), "entries"),
    ("initiative_order_ids", (iter([(1, 2, 3, 4)]),), "entries"),
    ("initiative_order_ids", (b"\x01",), "entries"),
    ("initiative_order_ids", ([(1, 2, 3, "4")],), "entries"),
    ("initiative_order_ids", ([(1.0, 2, 3, 4)],), "entries"),
    ("initiative_order_ids", ([(1, 2, None, 4)],), "entries"),
    ("initiative_order_ids", ([None],), "entries"),
    # a length the argument claims is no reason to reserve room for it
    ("initiative_order_ids", (range(10**17),), "entries"),
    ("initiative_order_ids", (range(10**18),), "entries"),
    ("initiative_order_ids", (range(2**63 - 1),), "entries"),
    # a wrong type is reported before a later argument's range is looked at
    ("roll_die", ("x", -1), "seed"),
    ("sign_record", ("k", -1, "t", "{", ""), "key"),
    ("world_state_hash", (1, "\ud800"), "key"),
    # optional arguments of the later entries
    ("evaluate_action", ("{}", "{}", "a", None, None), "seed"),
    ("evaluate_action", ("{}", "{}", "a", 5, 0), "target"),
    ("evaluate_action", ("{}", "{}", None), "actor"),
    ("tick_epoch", (b"{}",), "input_json"),
])
def test_wrong_type_raises_type_error_naming_the_argument(name, args, argument):
    with pytest.raises(TypeError) as excinfo:
        call(name, args)
    assert type(excinfo.value) is TypeError
    assert f"argument '{argument}'" in str(excinfo.value)


def test_evaluate_action_seed_none_is_refused():
    with pytest.raises(TypeError, match="argument 'seed'"):
        entry("evaluate_action")("{}", "{}", "a", seed=None)


U32_MESSAGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize("name, args", [
    ("roll_die", (-1, 6)),
    ("roll_die", (2**64, 6)),
    ("roll_die", (Index(2**64), 6)),
    ("roll_die", (-2**64, 6)),
    ("roll_die", (1, 2**64)),
    ("roll_dice", (1, 2**100, 6)),
    ("pcg32_next", (-1,)),
    ("pcg32_next", (2**64,)),
    ("floor_div", (2**63, 1)),
    ("floor_div", (1, -2**63 - 1)),
    ("band_from_distance_ft", (2**63,)),
    ("band_from_distance_ft", (-2**63 - 1,)),
    ("sign_record", (b"k", -1, "t", "{}", "")),
    ("sign_record", (b"k", 2**64, "t", "{}", "")),
    ("initiative_order_ids", ([(2**63, 0, 0, 0)],)),
    ("initiative_order_ids", ([(0, 0, 0, -2**63 - 1)],)),
    ("initiative_order_ids", ([(0, 0, 0, 0), (0, 2**64, 0, 0)],)),
    # the first argument's range error wins over a later argument's wrong type
    ("roll_die", (-1, "x")),
    ("evaluate_action", ("{}", "{}", "a", None, -1)),
])
def test_out_of_range_raises_overflow_error(name, args):
    with pytest.raises(OverflowError):
        call(name, args)


@pytest.mark.parametrize("name, args", [
    ("roll_die", (1, 2**32)),
    ("roll_die", (1, -1)),
    ("roll_die", (1, -2**63)),
    ("roll_die", (1, 2**63 - 1)),
    ("roll_die", (1, Index(2**32))),
    ("roll_dice", (1, 2**32, 6)),
    ("roll_dice", (1, 1, -5)),
])
def test_u32_range_error_message(name, args):
    with pytest.raises(OverflowError) as excinfo:
        call(name, args)
    assert str(excinfo.value) == U32_MESSAGE


@pytest.mark.parametrize("name, args", [
    ("band_within", ("\ud800", "near")),
    ("band_within", ("near", "\udfff")),
    ("band_within", ("\ud800", 1)),
    ("hmac_sha256_hex", (b"k", "a\ud800b")),
    ("sign_record", (b"k", 0, "\ud800", "{}", "")),
    ("sign_record", (b"k", 0, "t", '"\ud800"', "")),
    ("sign_record", (b"k", 0, "t", "{", "\udc00")),
    ("world_state_hash", ("\ud800", "")),
    ("world_state_hash", ("k", "{}\udc00")),
    ("global_region_hash", ("\udbff", "{}")),
    ("global_region_hash", ("k", '{"\ud800":1}')),
    ("tick_epoch", ("\ud800",)),
])
def test_lone_surrogate_raises_unicode_encode_error(name, args):
    with pytest.raises(UnicodeEncodeError):
        call(name, args)


@pytest.mark.parametrize("name, args, expected", [
    ("roll_die", (2**64 - 1, 1), 1),
    ("roll_die", (0, 0), 0),
    ("roll_dice", (0, 0, 2**32 - 1), 0),
    ("floor_div", (2**63 - 1, 1), 2**63 - 1),
    ("floor_div", (-2**63, 1), -2**63),
    ("band_from_distance_ft", (-2**63,), "near"),
    ("band_from_distance_ft", (2**63 - 1,), "far"),
    ("initiative_order_ids", ([(-2**63, 2**63 - 1, -2**63, 2**63 - 1)],), [-2**63]),
])
def test_range_boundaries_are_accepted(name, args, expected):
    assert call(name, args) == expected


@pytest.mark.parametrize("name, args, same_as", [
    ("roll_die", (True, 6), (1, 6)),
    ("roll_die", (False, True), (0, 1)),
    ("roll_dice", (1, True, 6), (1, 1, 6)),
    ("pcg32_next", (True,), (1,)),
    ("floor_div", (True, True), (1, 1)),
    ("band_from_distance_ft", (True,), (1,)),
    ("sign_record", (b"k", True, "t", "{}", ""), (b"k", 1, "t", "{}", "")),
    ("initiative_order_ids", ([(True, False, 0, 0), (False, True, 0, 0)],),
     ([(1, 0, 0, 0), (0, 1, 0, 0)],)),
    ("roll_die", (Index(42), Index(20)), (42, 20)),
    ("roll_dice", (Index(42), Index(3), Index(6)), (42, 3, 6)),
    ("floor_div", (Index(-7), Index(2)), (-7, 2)),
    ("band_from_distance_ft", (Index(31),), (31,)),
    ("initiative_order_ids", ([(Index(9), 1, Index(2), 3)],), ([(9, 1, 2, 3)],)),
])
def test_bool_and_index_objects_convert_as_integers(name, args, same_as):
    assert call(name, args) == call(name, same_as)


@pytest.mark.parametrize("entries", [
    [],
    (),
    [(2, 0, 0, 0), (1, 0, 0, 0)],
    ((2, 0, 0, 0), (1, 0, 0, 0)),
    [Initiative(2, 0, 0, 0), Initiative(1, 0, 0, 0)],
    [TupleChild((2, 0, 0, 0)), (1, 0, 0, 0)],
    Entries([(2, 0, 0, 0), (1, 0, 0, 0)]),
])
def test_entries_accept_any_sequence_of_tuples(entries):
    assert ven.initiative_order_ids(entries) == [1, 2][: len(entries)]


@pytest.mark.parametrize("entries, length", [
    ([(1, 2, 3)], 3),
    ([()], 0),
    ([(1, 2, 3, 4, 5)], 5),
    ([(1, 2, 3, 4), (1, 2)], 2),
    ([Initiative(1, 2, 3, 4), TupleChild((1,))], 1),
])
def test_entries_tuple_length(entries, length):
    with pytest.raises(ValueError) as excinfo:
        ven.initiative_order_ids(entries)
    assert type(excinfo.value) is ValueError
    assert str(excinfo.value) == f"expected tuple of length 4, but got tuple of length {length}"


# ---------------------------------------------------------------- engine errors


@pytest.mark.parametrize("name, args, message", [
    ("floor_div", (1, 0), "floor_div by zero"),
    ("floor_div", (-2**63, -1), "floor_div overflow (i64::MIN / -1)"),
    ("world_state_hash", ("k", ""), "bad state json: EOF while parsing a value at line 1 column 0"),
    ("global_region_hash", ("k", "x"), "bad regions json: expected value at line 1 column 1"),
    ("sign_record", (b"k", 0, "t", "1.5", ""), "non-canonicalizable payload: NonIntegerNumber"),
    ("evaluate_action", ("{", "{", "a"), "bad state json: EOF while parsing an object at line 1 column 1"),
    ("evaluate_action", ("{}", "{", "a"), "bad check json: EOF while parsing an object at line 1 column 1"),
    ("apply_triggered_mutations", ("{}", "[", "a"),
     "bad mutations json: EOF while parsing a list at line 1 column 1"),
])
def test_engine_errors_are_value_errors_with_the_message_unchanged(name, args, message):
    with pytest.raises(ValueError) as excinfo:
        call(name, args)
    assert type(excinfo.value) is ValueError
    assert str(excinfo.value) == message


def test_interpreter_usable_after_errors():
    for _ in range(3):
        with pytest.raises(ValueError):
            ven.floor_div(1, 0)
        with pytest.raises(TypeError):
            ven.roll_die("x", 1)
    assert ven.floor_div(7, 2) == 3
