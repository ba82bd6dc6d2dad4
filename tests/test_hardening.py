"""The whole surface under stress: threads, repeated calls, hostile texts and random inputs.

Every check here runs across all nineteen entries at once, so that a fault in the shared
binder, the reader or the result conversion shows up wherever it surfaces.
"""

import ctypes
import ctypes.util
import copy
import gc
import hashlib
import hmac
import json
import os
import subprocess
import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import vorn_engine_native as ven
from support import (FUMBLE, I64_MIN, MAX_SAFE, U64, compact, dice, ent, lit, resume_input,
                     SURFACE_ATTACK_TEXT as W, SURFACE_BKEY as BKEY, SURFACE_CASES as CASES,
                     SURFACE_COMMANDS as COMMANDS, SURFACE_KEY as KEY, SURFACE_PLAYERS as PLAYERS,
                     SURFACE_PROPOSALS as PROPOSALS, SURFACE_RULESET as RULESET, SURFACE_TRIGGER as TRIGGER,
                     SURFACE_WORLD as WORLD, SURFACE_WORLD_TEXT as S, calls_for, run_calls)


KNOWN_PREFIXES = (
    "AST: ", "world-epoch: ", "world-frame: ", "world-session: ", "hash: ", "region hash: ",
    "bad ", "invalid payload JSON: ", "non-canonicalizable payload: ", "record missing ",
)
# The engine messages of the small helpers and the entries converter, quoted whole.
EXACT_VALUE_ERRORS = ("floor_div by zero", "floor_div overflow (i64::MIN / -1)")


def known_value_error(message):
    return (message.startswith(KNOWN_PREFIXES) or message in EXACT_VALUE_ERRORS
            or message.startswith("expected tuple of length 4, but got tuple of length "))


ENTRIES = list(CASES)


def outcome(name, args, kwargs):
    """A call's result, or its exception's class and message, as comparable data."""
    try:
        return ("ok", getattr(ven, name)(*args, **kwargs))
    except (TypeError, OverflowError, ValueError, UnicodeEncodeError) as error:
        return (type(error).__name__, str(error))


def all_calls():
    return [(name, kind, args, kwargs)
            for name, kinds in CASES.items() for kind, calls in kinds.items()
            for args, kwargs in calls]


def test_the_table_covers_every_entry():
    assert sorted(ENTRIES) == sorted(ven.__all__[1:])


@pytest.mark.parametrize("name, kind, args, kwargs", all_calls())
def test_case_table_behaves_as_labelled(name, kind, args, kwargs):
    # Keeps the table honest: a "valid" call must succeed and a "failing" one must fail
    # the way this module fails, or the stress tests below would prove little.
    status, value = outcome(name, args, kwargs)
    if kind == "valid":
        assert status == "ok", value
    else:
        assert status != "ok", value
        if status == "ValueError":
            assert known_value_error(value), value


# ---------------------------------------------------------------------------
# keyed hash tables


def _many_entities_tick():
    n = 700  # large enough for the entity index, the side run of new ids and the tag index
    entities = {f"e{i}": {"properties": {"hp": i}, "tags": ["acts_offline", f"t{i % 7}"]} for i in range(n)}
    ruleset = {"poke": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "target", "property": "hp", "value": lit(1)},
        {"type": "add_tag", "target": "target", "tag": "poked"}]}}
    proposals = {f"e{i}": {"actionId": "poke" if i % 5 else "unknown",
                           "targetId": f"e{(13 * i + 1) % n}" if i % 3 else f"new{i}"} for i in range(n)}
    return json.dumps({"worldId": "w", "epochNumber": 1, "ruleset": ruleset, "proposals": proposals,
                       "state": {"entities": entities, "epoch": 0}})


def test_outputs_do_not_depend_on_the_hash_secret():
    # Each process draws its own secret for the tables keyed by ids, tags and action
    # ids; other interpreters must answer byte for byte as this one.
    text = _many_entities_tick()
    here = ven.tick_epoch(text)
    assert json.loads(here)["resolved"] > 0
    code = "import sys, vorn_engine_native as v; sys.stdout.write(v.tick_epoch(sys.stdin.read()))"
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", code], input=text, capture_output=True, text=True,
                              check=True)
        assert done.stdout == here


# ---------------------------------------------------------------------------
# threads


def test_threads_see_serial_results():
    calls = all_calls()
    serial = [outcome(name, args, kwargs) for name, _, args, kwargs in calls]
    rounds = 4
    results = {}
    errors = []
    start = threading.Barrier(8)

    def worker(index):
        try:
            start.wait()
            seen = []
            for r in range(rounds):
                # each thread walks the table from its own offset and direction
                order = list(range(len(calls)))
                order = order[index * 7 % len(order):] + order[:index * 7 % len(order)]
                if (index + r) % 2:
                    order.reverse()
                for i in order:
                    name, _, args, kwargs = calls[i]
                    seen.append((i, outcome(name, args, kwargs)))
            results[index] = seen
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert not errors
    assert len(results) == 8
    for seen in results.values():
        assert len(seen) == rounds * len(calls)
        for i, result in seen:
            assert result == serial[i], calls[i][:2]


# ---------------------------------------------------------------------------
# repeated calls keep memory flat

def _status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _malloc_in_use():
    """Bytes the C allocator has handed out and not had back (glibc), or None."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    mallinfo2 = getattr(libc, "mallinfo2", None)
    if mallinfo2 is None:
        return None
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


CALLS_PER_KIND = 20_000


# The sanitizer runs leave these out: their quarantine grows the heap on purpose.
@pytest.mark.slow
@pytest.mark.plain_allocator
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
class TestRepeatedCalls:

    @pytest.mark.parametrize("kind", ["valid", "failing"])
    @pytest.mark.parametrize("name", ENTRIES)
    def test_memory_stays_flat(self, name, kind):
        calls = calls_for(name, kind, CALLS_PER_KIND)
        run_calls(calls[:500])
        gc.collect()
        rss, blocks, heap = _status_kib("VmRSS"), sys.getallocatedblocks(), _malloc_in_use()
        run_calls(calls)
        gc.collect()
        rss_growth = _status_kib("VmRSS") - rss
        # one leaked object or reference per call would add about CALLS_PER_KIND blocks
        block_growth = sys.getallocatedblocks() - blocks
        assert block_growth < CALLS_PER_KIND // 10, block_growth
        if heap is not None:
            # one leaked native allocation of 64 bytes per call would add 1.25 MiB
            heap_growth = _malloc_in_use() - heap
            assert heap_growth < (1 << 20), heap_growth
        assert rss_growth < 20 * 1024, rss_growth

    def test_big_results_are_released(self):
        # Large texts in and out: the output of each call is dropped before the next.
        text = json.dumps({"worldId": "w", "epochNumber": 1, "state": {
            "entities": {f"e{i}": ent("acts_offline", hp=i) for i in range(2_000)}}})
        ven.tick_epoch(text)
        gc.collect()
        rss = _status_kib("VmRSS")
        for _ in range(300):
            ven.tick_epoch(text)
        gc.collect()
        assert _status_kib("VmRSS") - rss < 20 * 1024


# ---------------------------------------------------------------------------
# a full heap

# Run in a child: caps its address space, then, on the thread named by
# argv[1], mallocs blocks of every size until none is left (one arena for
# every thread, so all of them see the same full heap), calls the entries and
# prints what each call gave, under the full heap and again after the blocks
# are freed.
FULL_HEAP_CHILD = r"""
import ctypes, json, resource, sys, threading
import vorn_engine_native as ven

assert ven.__file__ == sys.argv[2], ven.__file__
who = sys.argv[1]
calls = json.loads(sys.argv[3])
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
under, after = [None] * len(calls), [None] * len(calls)


def run(results):
    for i, (name, args) in enumerate(calls):
        args = [bytes.fromhex(a["hex"]) if isinstance(a, dict) else a for a in args]
        if name == "initiative_order_ids":
            args = [[tuple(row) for row in args[0]]]
        try:
            results[i] = getattr(ven, name)(*args)
        except MemoryError:
            results[i] = "MemoryError"


def fill_the_heap():
    # large blocks first, then every small size (this thread's caches included)
    head, size = None, 1 << 20
    sizes = iter(range(1040, 0, -8))
    while size:
        block = libc.malloc(size)
        if block:
            ctypes.c_void_p.from_address(block).value = head
            head = block
        else:
            size = size // 2 if size > 1040 else next(sizes, 0)
    return head


def calls_on_a_full_heap():
    if who == "entered":
        run([None] * len(calls))
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (32 << 20), resource.RLIM_INFINITY))
    head = fill_the_heap()
    run(under)
    while head:
        block, head = head, ctypes.c_void_p.from_address(head).value
        libc.free(block)


if who == "importing":
    calls_on_a_full_heap()
else:
    thread = threading.Thread(target=calls_on_a_full_heap)
    thread.start()
    thread.join()
run(after)
print(json.dumps({"under": under, "after": after}))
"""

FULL_HEAP_CALLS = [
    ("world_state_hash", ("k", '{"a": 1}')),
    ("global_region_hash", ("k", '{"r": {"a": [1, 2]}, "s": "x"}')),
    ("sign_record", (BKEY, 0, "T", '{"a": 1}', "")),
    ("initiative_order_ids", ([(1, 2, 3, 4), (2, 2, 3, 4)],)),
    ("tick_epoch", (json.dumps({"worldId": "w", "epochNumber": 1, "state": WORLD, "proposals": PROPOSALS,
                                "ruleset": RULESET}),)),
]


def _for_the_child(value):
    if isinstance(value, bytes):
        return {"hex": value.hex()}
    if isinstance(value, (list, tuple)):
        return [_for_the_child(v) for v in value]
    return value


@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the address space of a glibc process")
class TestSlowFullHeap:
    """Named and marked slow: a child process, outside the sanitizer runs (their allocator is not glibc's)."""

    # the importing thread, a thread that called the module before the heap filled,
    # and one whose first call comes with the heap already full
    @pytest.mark.parametrize("who", ["importing", "entered", "fresh"])
    def test_every_allocation_failure_is_a_memory_error(self, who):
        path = [os.path.dirname(ven.__file__), *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
        env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=os.pathsep.join(path))
        done = subprocess.run([sys.executable, "-c", FULL_HEAP_CHILD, who, ven.__file__,
                               json.dumps(_for_the_child(FULL_HEAP_CALLS))],
                              env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        seen = json.loads(done.stdout)
        expected = [getattr(ven, name)(*args) for name, args in FULL_HEAP_CALLS]
        assert seen["after"] == expected
        assert seen["under"][0] == "MemoryError"
        for got, want in zip(seen["under"], expected):
            assert got in ("MemoryError", want)


# ---------------------------------------------------------------------------
# hostile texts

# (site, call with the text in the JSON position, message prefix)
PARSE_SITES = [
    ("sign_record", lambda t: ven.sign_record(BKEY, 0, "t", t, ""), "invalid payload JSON: "),
    ("world_state_hash", lambda t: ven.world_state_hash(KEY, t), "bad state json: "),
    ("global_region_hash", lambda t: ven.global_region_hash(KEY, t), "bad regions json: "),
    ("evaluate_action state", lambda t: ven.evaluate_action(t, W, "a"), "bad state json: "),
    ("evaluate_action check", lambda t: ven.evaluate_action(S, t, "a"), "bad check json: "),
    ("apply_triggered_mutations state", lambda t: ven.apply_triggered_mutations(t, "[]", "a"),
     "bad state json: "),
    ("apply_triggered_mutations mutations", lambda t: ven.apply_triggered_mutations(S, t, "a"),
     "bad mutations json: "),
    ("tick_epoch", ven.tick_epoch, "world-epoch: bad tick input json: "),
    ("catch_up_epochs", ven.catch_up_epochs, "world-epoch: bad catchup input json: "),
    ("resume_session", ven.resume_session, "world-session: bad input json: "),
    ("tick_frame", ven.tick_frame, "world-frame: bad input json: "),
    ("reconcile_frames", ven.reconcile_frames, "world-frame: bad reconcile input json: "),
]
SITE_IDS = [site for site, _, _ in PARSE_SITES]

HOSTILE_TEXTS = [
    ("brackets", "[" * 10_000 + "]" * 10_000, "recursion limit exceeded at line 1 column 128"),
    ("objects", '{"a":' * 10_000 + "1" + "}" * 10_000, "recursion limit exceeded at line 1 column 636"),
    ("mixed", '[{"k":' * 5_000 + "0" + "}]" * 5_000, "recursion limit exceeded at line 1 column 380"),
    ("megabyte deep", "[" * (1 << 20), "recursion limit exceeded at line 1 column 128"),
    ("deep after a line", "\n\n " + "[" * 200, "recursion limit exceeded at line 3 column 129"),
    ("huge exponent", "1e999999", "number out of range at line 1 column 8"),
    ("huge negative exponent", "[-1e999999]", "number out of range at line 1 column 10"),
    ("huge integer", "1" * 100_000, "number out of range at line 1 column 100000"),
    ("huge integer in an object", '{"worldId":' + "9" * 100_000 + "}",
     "number out of range at line 1 column 100011"),
    ("lone high surrogate", '"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ("lone low surrogate", '"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
    ("high then letter", '"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ("two highs", '{"k":"\\udbff\\udbff"}', "lone leading surrogate in hex escape at line 1 column 18"),
    ("high at the end", '["\\ud800', "EOF while parsing a string at line 1 column 8"),
]


@pytest.mark.parametrize("text, message", [(t, m) for _, t, m in HOSTILE_TEXTS],
                         ids=[i for i, _, _ in HOSTILE_TEXTS])
@pytest.mark.parametrize("site, call, prefix", PARSE_SITES, ids=SITE_IDS)
def test_hostile_text_fails_with_its_message(site, call, prefix, text, message):
    with pytest.raises(ValueError) as info:
        call(text)
    assert type(info.value) is ValueError
    assert str(info.value) == prefix + message


# every str parameter of every entry, with a Python string holding a lone surrogate
TEXT_PARAMETERS = [
    ("band_within", lambda s: ven.band_within(s, "far")),
    ("band_within", lambda s: ven.band_within("far", s)),
    ("hmac_sha256_hex", lambda s: ven.hmac_sha256_hex(BKEY, s)),
    ("sign_record", lambda s: ven.sign_record(BKEY, 0, s, "{}", "")),
    ("sign_record", lambda s: ven.sign_record(BKEY, 0, "t", s, "")),
    ("sign_record", lambda s: ven.sign_record(BKEY, 0, "t", "{}", s)),
    ("world_state_hash", lambda s: ven.world_state_hash(s, "{}")),
    ("world_state_hash", lambda s: ven.world_state_hash(KEY, s)),
    ("global_region_hash", lambda s: ven.global_region_hash(s, "{}")),
    ("global_region_hash", lambda s: ven.global_region_hash(KEY, s)),
    ("evaluate_action", lambda s: ven.evaluate_action(s, W, "a")),
    ("evaluate_action", lambda s: ven.evaluate_action(S, s, "a")),
    ("evaluate_action", lambda s: ven.evaluate_action(S, W, s)),
    ("evaluate_action", lambda s: ven.evaluate_action(S, W, "a", s)),
    ("apply_triggered_mutations", lambda s: ven.apply_triggered_mutations(s, "[]", "a")),
    ("apply_triggered_mutations", lambda s: ven.apply_triggered_mutations(S, s, "a")),
    ("apply_triggered_mutations", lambda s: ven.apply_triggered_mutations(S, "[]", s)),
    ("apply_triggered_mutations", lambda s: ven.apply_triggered_mutations(S, "[]", "a", s)),
    ("tick_epoch", ven.tick_epoch),
    ("catch_up_epochs", ven.catch_up_epochs),
    ("resume_session", ven.resume_session),
    ("tick_frame", ven.tick_frame),
    ("reconcile_frames", ven.reconcile_frames),
]


SECRET = "SERVER-SECRET-KEY"


# (text, the character the error must carry): a key or a whole input with a
# surrogate in it must not travel in the exception
@pytest.mark.parametrize("text, character", [
    ('{"worldId": "w\ud800"}', "\ud800"),
    ("\udfff", "\udfff"),
    ("x" * 1000 + "\ud83d", "\ud83d"),
    (SECRET + "\ud800", "\ud800"),
    # a pair split into two str code points is two lone surrogates: the first is reported
    (SECRET + "\ud83d\ude00" + SECRET, "\ud83d"),
    # a player's actionId inside a whole resume input, key included
    (json.dumps({"key": SECRET, "bundle": {}, "currentEpoch": 1, "maxCatchup": 1, "ruleset": {},
                 "proposalsByEpoch": {"1": {"a": {"actionId": "x\udc00"}}}}, ensure_ascii=False), "\udc00"),
    # long and not ASCII, with the surrogate deep inside
    ("\u00e9" + SECRET + "x" * 200_000 + "\udc00" + "y" * 100, "\udc00"),
], ids=["in json", "alone", "after ascii", "after the key", "split pair", "resume input", "long"])
@pytest.mark.parametrize("name, call", TEXT_PARAMETERS, ids=[n for n, _ in TEXT_PARAMETERS])
def test_surrogate_in_a_str_argument_is_an_encode_error(name, call, text, character):
    with pytest.raises(UnicodeEncodeError) as info:
        call(text)
    error = info.value
    assert type(error) is UnicodeEncodeError
    assert (error.encoding, error.object, error.start, error.end, error.reason) == (
        "utf-8", character, 0, 1, "surrogates not allowed")
    for shown in (repr(error), str(error), repr(error.args), error.object):
        assert SECRET not in shown and "x" * 100 not in shown


# Long texts that are not ASCII reach the engine through their own UTF-8
# conversion: every kind of code point, at every offset against its slices.
LONG_TEXT_PIECES = ["a", "\u00e9", "\u0141", "\u4e2d", "\U0001d11e", "\x7f", "\x80", "\uffff",
                    "\U0010ffff", "\ue000", "\u07ff", "\u0800", "abcdefgh"]


@pytest.mark.parametrize("filler", [0, 1, 7, 8, 9, 16_383, 16_384, 16_385])
def test_long_non_ascii_texts_read_exactly(filler):
    body = "".join(LONG_TEXT_PIECES[(i * 7 + i // 3) % len(LONG_TEXT_PIECES)] for i in range(70_000))
    state = {"entities": {"a": {"name": "x" * filler + body, "properties": {}, "tags": []}},
             "z\u00e9": "\U0001d11e" * 5}
    text = json.dumps(state, ensure_ascii=False)
    assert len(text) >= 1 << 16
    expected = json.dumps(state, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    assert ven.apply_triggered_mutations(text, "[]", "a") == expected
    assert ven.world_state_hash(KEY, text) == ven.world_state_hash(KEY, expected)


def _field(text):
    return f"{len(text.encode('utf-16-le')) // 2}:".encode() + text.encode()


def _reference_hash(key, canonical_text):
    return hmac.new(key.encode(), _field("vorn.snapshot/1") + _field(canonical_text),
                    hashlib.sha256).hexdigest()


def test_ten_million_character_string_hash():
    # astral characters count twice in the framing, two-byte ones once
    body = ("x" * 9_999_990) + "é𝄞Ωz" + "ab\u4e2dcd𝄞"
    assert len(body) == 10_000_000
    text = json.dumps(body, ensure_ascii=False)
    assert ven.world_state_hash(KEY, text) == _reference_hash(KEY, text)
    # the same string as a key and a value of a state, and as a region id
    state = {"k": body}
    assert ven.world_state_hash(KEY, json.dumps(state)) == _reference_hash(KEY, compact(state))


def test_ten_thousand_regions():
    regions = {f"region-{i:05d}": {"entities": {f"e{i}": ent("t", hp=i)}, "epoch": i}
               for i in range(10_000)}
    leaves = {rid: _reference_hash(KEY, compact(state)) for rid, state in regions.items()}
    expected = _reference_hash(KEY, compact(leaves))
    assert ven.global_region_hash(KEY, json.dumps(regions)) == expected
    # the first failing region in id order decides, however many come after it
    regions["region-00007"]["x"] = 0.5
    regions["region-09999"]["x"] = -0.0
    with pytest.raises(ValueError, match="^region hash: NonIntegerNumber$"):
        ven.global_region_hash(KEY, json.dumps(regions))


@pytest.mark.parametrize("last, current", [(-MAX_SAFE, MAX_SAFE), (0, MAX_SAFE), (-MAX_SAFE, 0)])
def test_catch_up_with_no_allowance_and_a_huge_backlog(last, current):
    state = {**WORLD, "epoch": last}
    out = json.loads(ven.catch_up_epochs(json.dumps({
        "worldId": "e\u0301", "state": state, "currentEpoch": current, "maxCatchup": 0,
        "ruleset": RULESET, "proposalsByEpoch": {str(last + 1): PROPOSALS}})))
    assert out == {"epochsResolved": 0, "epochsVoided": current - last, "events": [], "state": state}


def test_catch_up_small_allowance_of_a_huge_backlog():
    out = json.loads(ven.catch_up_epochs(json.dumps({
        "worldId": "w", "state": {**WORLD, "epoch": -MAX_SAFE}, "currentEpoch": MAX_SAFE,
        "maxCatchup": 3, "ruleset": RULESET})))
    assert (out["epochsResolved"], out["epochsVoided"]) == (3, 2 * MAX_SAFE - 3)
    assert [e["epoch_number"] for e in out["events"]] == [-MAX_SAFE + 1, -MAX_SAFE + 2, -MAX_SAFE + 3]
    assert out["state"]["epoch"] == -MAX_SAFE + 3


@pytest.mark.parametrize("start", [0, MAX_SAFE - 4096])
def test_reconcile_full_window_without_commands(start):
    output = ven.reconcile_frames(json.dumps({
        "worldId": "vale", "correctedState": {**WORLD, "frame": start}, "toFrame": start + 4096,
        "commandsByFrame": {}, "ruleset": RULESET, "playerEntities": PLAYERS}))
    out = json.loads(output)
    assert out["framesReplayed"] == 4096
    assert out["state"] == {**WORLD, "frame": start + 4096}
    assert [e["frame_number"] for e in out["events"]] == list(range(start + 1, start + 4097))
    assert all(e == {"commands_processed": [], "event_type": "FrameResolved",
                     "frame_number": e["frame_number"], "pcg_steps_consumed": 0}
               for e in out["events"])
    with pytest.raises(ValueError, match="^world-frame: reconcile window exceeds the bound$"):
        ven.reconcile_frames(json.dumps({"worldId": "vale", "correctedState": {"frame": start},
                                         "toFrame": start + 4097, "commandsByFrame": {}})
                             if start == 0 else
                             json.dumps({"worldId": "vale", "correctedState": {"frame": start - 1},
                                         "toFrame": start + 4096, "commandsByFrame": {}}))


def test_reconcile_full_window_with_commands_in_every_frame():
    commands = {str(f): COMMANDS for f in range(1, 4097)}
    out = json.loads(ven.reconcile_frames(json.dumps({
        "worldId": "vale", "correctedState": {**WORLD, "frame": 0}, "toFrame": 4096,
        "commandsByFrame": commands, "ruleset": RULESET, "playerEntities": PLAYERS})))
    assert out["framesReplayed"] == 4096
    assert all(len(e["commands_processed"]) == 4 for e in out["events"])


# ---------------------------------------------------------------------------
# random inputs at the Python surface

def _check_value_error(message):
    assert known_value_error(message), message


def _stable(function, *args):
    """Calls twice: equal outcomes, and any ValueError carries a known prefix."""
    first = outcome_of(function, *args)
    assert outcome_of(function, *args) == first
    if first[0] == "ValueError":
        _check_value_error(first[1])
    return first


def outcome_of(function, *args):
    try:
        return ("ok", function(*args))
    except ValueError as error:
        assert type(error) is ValueError
        return ("ValueError", str(error))


json_leaf = st.one_of(
    st.none(), st.booleans(), st.integers(-(1 << 64), 1 << 64),
    st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=6),
)
json_value = st.recursive(json_leaf, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=4), inner, max_size=4)), max_leaves=12)

def mostly(valid, rare, odds=8):
    """`rare` about once in `odds` draws: random trees should mostly pass validation and run."""
    # a middle value: the generator favours the ends of a range
    return st.integers(1, odds).flatmap(lambda n: rare if n == odds // 2 else valid)


ints = st.one_of(st.integers(-20, 40), st.sampled_from([MAX_SAFE, -MAX_SAFE, MAX_SAFE + 1, 1 << 63, U64]),
                 st.integers(-(1 << 70), 1 << 70))
small_ints = mostly(st.integers(-20, 40), ints)
names = mostly(st.sampled_from(["hp", "xp", "armor", "dexterity", "gold"]),
               st.sampled_from(["", "bad name", "é", "e\u0301", "x" * 65, "__proto__"]))
tags = mostly(st.sampled_from(["goblin", "hero", "wounded", "acts_offline", "Élan"]),
              st.sampled_from(["", "E\u0301lan", "a b", "x" * 65]))
targets = mostly(st.sampled_from(["actor", "target"]), st.sampled_from(["each", "nobody", ""]))
equations = mostly(
    st.sampled_from(["1d20", "2d6+1", "0d6", "2d0+5", "100d6", "1d20-3", "16d1000", "1d4+9007199254740990"]),
    st.one_of(st.sampled_from(["d6", "1d", "x", "99999999999d6", "1d20+9007199254740992"]),
              st.from_regex(r"\A[0-9]{0,3}d[0-9]{0,4}([+-][0-9]{0,17})?\Z")))

expressions = st.recursive(
    mostly(st.one_of(st.builds(lit, small_ints),
                     st.builds(dice, equations),
                     st.builds(lambda t, p: {"type": "prop_ref", "target": t, "property": p}, targets, names)),
           st.one_of(json_leaf, st.builds(lit, ints)), odds=40),
    lambda inner: st.builds(lambda op, left, right: {"type": "math", "op": op, "left": left, "right": right},
                            mostly(st.sampled_from(["add", "sub", "mul", "floor_div"]), st.just("pow"), odds=40),
                            inner, inner),
    max_leaves=8)

operands = mostly(
    st.one_of(st.builds(lambda n: {"type": "literal", "value": n}, small_ints),
              st.builds(lambda t, p: {"type": "prop", "target": t, "property": p}, targets, names),
              st.sampled_from([{"type": t} for t in ("natural", "roll", "dc", "delta")])),
    st.one_of(json_leaf, st.just({"type": "nope"})), odds=40)

conditions = st.recursive(
    mostly(st.one_of(
        st.builds(lambda t, v: {"type": t, "value": v},
                  st.sampled_from(["delta_gte", "delta_lte", "nat_roll_eq", "nat_roll_gte", "nat_roll_lte"]),
                  small_ints),
        st.builds(lambda op, left, right: {"type": "compare", "op": op, "left": left, "right": right},
                  mostly(st.sampled_from(["gte", "lte", "gt", "lt", "eq", "ne"]), st.just("is"), odds=40),
                  operands, operands),
        st.builds(lambda t, g: {"type": "has_tag", "target": t, "tag": g}, targets, tags)), json_leaf, odds=40),
    lambda inner: st.builds(lambda t, cs: {"type": t, "conditions": cs},
                            mostly(st.sampled_from(["and", "or"]), st.just("xor"), odds=40), st.lists(inner, max_size=3)),
    max_leaves=6)

mutation_leaves = mostly(st.one_of(
    st.builds(lambda t, target, p, v: {"type": t, "target": target, "property": p, "value": v},
              st.sampled_from(["set_prop", "add_prop", "sub_prop"]), targets, names, expressions),
    st.builds(lambda t, target, g: {"type": t, "target": target, "tag": g},
              st.sampled_from(["add_tag", "remove_tag"]), targets, tags)), json_leaf, odds=40)


def _body_with_each(inner):
    # inside foreach_target the reference "each" is legal
    each = st.builds(lambda t, p, v: {"type": t, "target": "each", "property": p, "value": v},
                     st.sampled_from(["set_prop", "add_prop", "sub_prop"]), names, expressions)
    return st.lists(st.one_of(inner, each), max_size=3)


mutations = st.recursive(mutation_leaves, lambda inner: st.one_of(
    st.builds(lambda c, then, other: {"type": "if", "condition": c, "then": then, "else": other},
              conditions, st.lists(inner, max_size=3), st.lists(inner, max_size=2)),
    st.builds(lambda n, body: {"type": "repeat", "count": n, "mutations": body},
              mostly(st.integers(1, 16), st.one_of(st.integers(0, 17), ints)), st.lists(inner, max_size=3)),
    st.builds(lambda g, limit, body: {"type": "foreach_target", "select": {"tag": g, "limit": limit},
                                      "mutations": body},
              tags, mostly(st.integers(1, 32), st.one_of(st.integers(0, 33), ints)), _body_with_each(inner))),
    max_leaves=8)
mutation_lists = st.lists(mutations, max_size=4)
# a die is drawn first, so a later failure has generator steps to take back
drawing_lists = st.builds(lambda rest: [FUMBLE[0], *rest], mutation_lists)

checks = st.builds(
    lambda roll, dc, degrees: {"type": "check", "roll": roll, "dc": dc, "degrees": degrees},
    expressions, expressions,
    st.dictionaries(mostly(st.sampled_from(["critical_success", "success", "failure", "critical_failure"]),
                           st.just("other")),
                    st.builds(lambda c, ms: {"condition": c, "mutations": ms}, conditions, mutation_lists),
                    max_size=4))

entity_ids = mostly(st.sampled_from(["a", "b", "t", "10", "9"]), st.sampled_from(["é", "", "zz"]))
entities = st.builds(
    lambda props, tag_list: {"properties": props, "tags": tag_list},
    st.dictionaries(names, mostly(st.integers(-50, 50), st.one_of(ints, json_leaf)), max_size=4),
    st.lists(mostly(tags, json_leaf), max_size=4))
states = mostly(
    st.builds(lambda es, extra: {"entities": es, **extra},
              st.dictionaries(entity_ids, mostly(entities, json_value), max_size=5),
              st.dictionaries(st.sampled_from(["epoch", "frame", "note"]), st.one_of(ints, json_value), max_size=2)),
    json_value)

# a fixed, successful call: whatever failed before it must not change its result
BASELINE = (S, json.dumps(TRIGGER), "a", "t", 11)
BASELINE_OUT = ven.apply_triggered_mutations(*BASELINE)
# The example count comes from the Hypothesis profile (tests/conftest.py): the
# sanitizer and per-interpreter runs, which repeat this suite, ask for fewer.
FUZZ = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])


# the actor, target and seed of a single-action call
call_actors = st.sampled_from(["a", "b", "t", "zz"])
call_targets = st.one_of(st.none(), entity_ids)
call_seeds = st.integers(0, U64)


@FUZZ
@given(states, checks, call_actors, call_targets, call_seeds)
def test_random_checks(state, check, actor, target, seed):
    _stable(ven.evaluate_action, json.dumps(state), json.dumps(check), actor, target, seed)
    assert ven.apply_triggered_mutations(*BASELINE) == BASELINE_OUT


@FUZZ
@given(states, mutation_lists, call_actors, call_targets, call_seeds)
def test_random_trigger_lists(state, mutation_list, actor, target, seed):
    _stable(ven.apply_triggered_mutations, json.dumps(state), json.dumps(mutation_list), actor, target, seed)
    assert ven.apply_triggered_mutations(*BASELINE) == BASELINE_OUT


def _action(mutation_strategy, check_strategy):
    return st.one_of(st.builds(lambda ms: {"kind": "mutations", "mutations": ms}, mutation_strategy),
                     st.builds(lambda c: {"kind": "check", "check": c}, check_strategy))


def _without_trace_world():
    return {"entities": {"a": ent("acts_offline", "goblin", hp=5, xp=1),
                         "b": ent("acts_offline", hp=3),
                         "t": ent("goblin", hp=8, armor=4)}}


@settings(FUZZ, max_examples=600)
@given(_action(drawing_lists, checks), st.one_of(st.none(), entity_ids), st.integers(-5, 50))
def test_a_failed_proposal_leaves_no_trace(action, target, epoch):
    world = _without_trace_world()
    ruleset = {"x": action, "roll": RULESET["trigger"]}
    proposal = {"actionId": "x"} if target is None else {"actionId": "x", "targetId": target}
    both = json.loads(ven.tick_epoch(json.dumps({
        "worldId": "w", "epochNumber": epoch, "state": world, "ruleset": ruleset,
        "proposals": {"a": proposal, "b": {"actionId": "roll"}}})))
    first, second = both["event"]["actions_processed"]
    if "reason" not in first:
        return
    alone = json.loads(ven.tick_epoch(json.dumps({
        "worldId": "w", "epochNumber": epoch, "state": world, "ruleset": ruleset,
        "proposals": {"b": {"actionId": "roll"}}})))
    assert both["state"] == alone["state"]
    assert second == alone["event"]["actions_processed"][0]
    assert both["event"]["pcg_steps_consumed"] == alone["event"]["pcg_steps_consumed"]
    assert (both["resolved"], both["rejected"]) == (alone["resolved"], alone["rejected"] + 1)


@settings(FUZZ, max_examples=600)
@given(_action(drawing_lists, checks), st.one_of(st.none(), entity_ids), st.integers(0, 50))
def test_a_failed_command_leaves_no_trace(action, target, frame):
    world = _without_trace_world()
    ruleset = {"x": action, "roll": RULESET["trigger"]}
    command = {"playerId": "p1", "seq": 1, "actionId": "x"}
    if target is not None:
        command["targetId"] = target
    later = {"playerId": "p2", "seq": 1, "actionId": "roll"}
    players = {"p1": "a", "p2": "b"}
    both = json.loads(ven.tick_frame(json.dumps({
        "worldId": "w", "frameNumber": frame, "state": world, "ruleset": ruleset,
        "commands": [command, later], "playerEntities": players})))
    first, second = both["event"]["commands_processed"]
    if "reason" not in first:
        return
    alone = json.loads(ven.tick_frame(json.dumps({
        "worldId": "w", "frameNumber": frame, "state": world, "ruleset": ruleset,
        "commands": [later], "playerEntities": players})))
    assert both["state"] == alone["state"]
    assert second == alone["event"]["commands_processed"][0]
    assert both["event"]["pcg_steps_consumed"] == alone["event"]["pcg_steps_consumed"]


# entities that act offline, so that epoch ticks examine their proposals
acting_states = mostly(
    st.builds(lambda es: {"entities": es},
              st.dictionaries(entity_ids, st.builds(lambda e: {**e, "tags": ["acts_offline", *e["tags"]]}, entities),
                              min_size=1, max_size=4)),
    states)

tick_fields = st.fixed_dictionaries({
    "worldId": mostly(st.sampled_from(["w", "", "é", "vale"]), st.one_of(st.just("e\u0301"), json_leaf)),
    "epochNumber": mostly(st.integers(-5, 50), st.one_of(ints, json_leaf)),
    "frameNumber": mostly(st.integers(0, 50), st.one_of(ints, json_leaf)),
    "state": acting_states,
    "proposals": mostly(st.dictionaries(entity_ids, mostly(
        st.fixed_dictionaries({"actionId": st.sampled_from(["x", "roll", "strike", "", "none"])},
                              optional={"targetId": mostly(entity_ids, json_leaf)}), json_value),
        max_size=4), json_leaf),
    "commands": mostly(st.lists(st.fixed_dictionaries(
        {"playerId": st.sampled_from(["p1", "p2", "10", "9", ""]), "seq": st.integers(-3, 3)},
        optional={"actionId": mostly(st.sampled_from(["x", "roll", "strike", ""]), json_leaf),
                  "targetId": mostly(entity_ids, json_leaf)}), max_size=5), json_leaf),
    "ruleset": mostly(st.fixed_dictionaries({"strike": st.just(RULESET["strike"]), "roll": st.just(RULESET["roll"])},
                                            optional={"x": mostly(_action(drawing_lists, checks), json_value)}),
                      json_leaf),
    "playerEntities": mostly(st.dictionaries(st.sampled_from(["p1", "p2", "10", "9", ""]),
                                             mostly(entity_ids, json_leaf), max_size=4), json_leaf),
}, optional={
    "maxActions": mostly(st.integers(0, 4), st.one_of(ints, json_leaf)),
    "maxCommands": mostly(st.integers(0, 4), st.one_of(ints, json_leaf)),
    "maxCommandsPerPlayer": mostly(st.integers(0, 4), st.one_of(ints, json_leaf)),
    "actorTags": st.one_of(st.lists(st.one_of(tags, json_leaf), max_size=3), json_leaf),
})


@FUZZ
@given(tick_fields)
def test_random_tick_inputs(fields):
    _stable(ven.tick_epoch, json.dumps(fields))
    _stable(ven.tick_frame, json.dumps(fields))


@FUZZ
@given(tick_fields, st.one_of(ints, json_leaf), st.one_of(st.integers(-2, 6), ints, json_leaf),
       st.integers(-3, 8), st.one_of(ints, st.none()))
def test_random_catch_up_and_reconcile_inputs(fields, last, max_catchup, span, current):
    # small backlogs and windows keep each example quick; the huge ones are tested above
    state = fields.get("state") if isinstance(fields.get("state"), dict) else {}
    epoch_input = {**fields, "state": {**state, "epoch": last},
                   "currentEpoch": current if current is not None else (last if isinstance(last, int) else 0)
                   + span, "maxCatchup": max_catchup,
                   "proposalsByEpoch": {str(e): fields.get("proposals") for e in range(-3, 9)}}
    frame = last if isinstance(last, int) else 0
    frame_input = {**fields, "correctedState": {**state, "frame": last},
                   "toFrame": current if current is not None else frame + span,
                   "commandsByFrame": {str(f): fields.get("commands") for f in range(0, 12)}}
    if isinstance(max_catchup, int) and max_catchup > 8 and current is not None:
        epoch_input["maxCatchup"] = 8
    _stable(ven.catch_up_epochs, json.dumps(epoch_input))
    _stable(ven.reconcile_frames, json.dumps(frame_input))


def _paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for key, item in value.items():
            yield from _paths(item, prefix + (key,))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from _paths(item, prefix + (index,))


RESUME_DOC = resume_input()
RESUME_PATHS = [p for p in _paths(RESUME_DOC) if p]
RESUME_OUT = ven.resume_session(json.dumps(RESUME_DOC))


def _tweak(value, how):
    if isinstance(value, bool) or value is None:
        return not value
    if isinstance(value, int):
        return value + (1 if how % 2 else -1)
    if isinstance(value, str):
        if not value:
            return "0"
        i = how % len(value)
        swap = "0" if value[i] != "0" else "1"
        return value[:i] + swap + value[i + 1:]
    return [] if isinstance(value, dict) else {}


@FUZZ
@given(st.lists(st.tuples(st.sampled_from(RESUME_PATHS), st.sampled_from(["tweak", "replace", "delete"]),
                          st.integers(0, 1000), json_value), min_size=1, max_size=3))
def test_bundle_mutations(changes):
    doc = copy.deepcopy(RESUME_DOC)
    for path, how, number, replacement in changes:
        parent = doc
        try:
            for step in path[:-1]:
                parent = parent[step]
            current = parent[path[-1]]
        except (KeyError, IndexError, TypeError):
            continue
        if how == "tweak":
            parent[path[-1]] = _tweak(current, number)
        elif how == "replace":
            parent[path[-1]] = replacement
        elif isinstance(parent, dict):
            del parent[path[-1]]
        else:
            parent.pop(path[-1])
    status, value = _stable(ven.resume_session, json.dumps(doc))
    if status == "ValueError":
        # a refusal never echoes the secret it was checked with
        assert RESUME_DOC["key"] not in value
    assert ven.resume_session(json.dumps(RESUME_DOC)) == RESUME_OUT


# ---------------------------------------------------------------------------
# random Python arguments against each parameter's kind

def _u(bits):
    def accept(value):
        if isinstance(value, int):
            return None if 0 <= value < (1 << bits) else OverflowError
        return TypeError
    return accept


def _i64(value):
    if isinstance(value, int):
        return None if I64_MIN <= value < (1 << 63) else OverflowError
    return TypeError


def _text(value):
    if not isinstance(value, str):
        return TypeError
    try:
        value.encode()
    except UnicodeEncodeError:
        return UnicodeEncodeError
    return None


def _optional_text(value):
    return None if value is None else _text(value)


def _bytes(value):
    return None if type(value) is bytes else TypeError


KINDS = {"u64": _u(64), "u32": _u(32), "i64": _i64, "text": _text, "opt": _optional_text, "bytes": _bytes}
SIGNATURES = {
    "band_from_distance_ft": [("feet", "i64")],
    "band_within": [("band", "text"), ("max_band", "text")],
    "roll_die": [("seed", "u64"), ("sides", "u32")],
    "roll_dice": [("seed", "u64"), ("count", "u32"), ("sides", "u32")],
    "pcg32_next": [("seed", "u64")],
    "floor_div": [("a", "i64"), ("b", "i64")],
    "hmac_sha256_hex": [("key", "bytes"), ("message", "text")],
    "sign_record": [("key", "bytes"), ("seq", "u64"), ("type_", "text"), ("payload_json", "text"),
                    ("prev_sig", "text")],
    "world_state_hash": [("key", "text"), ("state_json", "text")],
    "global_region_hash": [("key", "text"), ("regions_json", "text")],
    "evaluate_action": [("state_json", "text"), ("check_json", "text"), ("actor", "text"),
                        ("target", "opt"), ("seed", "u64")],
    "apply_triggered_mutations": [("state_json", "text"), ("mutations_json", "text"), ("actor", "text"),
                                  ("target", "opt"), ("seed", "u64")],
    "tick_epoch": [("input_json", "text")],
    "catch_up_epochs": [("input_json", "text")],
    "resume_session": [("input_json", "text")],
    "tick_frame": [("input_json", "text")],
    "reconcile_frames": [("input_json", "text")],
}
any_argument = st.one_of(
    st.integers(-(1 << 66), 1 << 66), st.sampled_from([0, 1, -1, U64, 1 << 32, (1 << 32) - 1, I64_MIN,
                                                      (1 << 63) - 1, 1 << 63, 1 << 64, True, False]),
    st.none(), st.floats(), st.text(max_size=8), st.sampled_from(["\ud800", "x\udfff", "{}", "[]", S, W]),
    st.binary(max_size=8), st.builds(bytearray, st.binary(max_size=4)), st.lists(st.integers(), max_size=2),
    st.just({}))


@FUZZ
@given(st.sampled_from(sorted(SIGNATURES)), st.data())
def test_random_arguments_fail_by_kind(name, data):
    parameters = SIGNATURES[name]
    values = [data.draw(any_argument, label=p) for p, _ in parameters]
    expected = next(((p, error) for (p, kind), v in zip(parameters, values)
                     if (error := KINDS[kind](v)) is not None), None)
    function = getattr(ven, name)
    if name == "roll_dice" and expected is None and values[1] > 10_000_000:
        values[1] = 10_000_000  # the biggest counts belong to the benchmark
    try:
        function(*values)
    except (TypeError, OverflowError, UnicodeEncodeError) as error:
        assert expected is not None, (name, values, error)
        parameter, error_class = expected
        assert type(error) is error_class, (name, values, error)
        if error_class is TypeError:
            assert str(error).startswith(f"argument '{parameter}': "), str(error)
        if error_class is OverflowError and dict(parameters)[parameter] == "u32" and I64_MIN <= values[
                [p for p, _ in parameters].index(parameter)] < (1 << 63):
            assert str(error) == "out of range integral type conversion attempted"
        return
    except ValueError as error:
        assert expected is None, (name, values, error)
        assert type(error) is ValueError
        _check_value_error(str(error))
        return
    assert expected is None, (name, values)


@FUZZ
@given(st.lists(st.one_of(
    st.tuples(st.integers(I64_MIN, (1 << 63) - 1), st.integers(-3, 3), st.integers(-3, 3), st.integers(1, 20)),
    st.tuples(any_argument, any_argument, any_argument, any_argument),
    st.lists(st.integers(), max_size=4).map(tuple), any_argument), max_size=5))
def test_random_initiative_entries(entries):
    try:
        result = ven.initiative_order_ids(entries)
    except (TypeError, OverflowError) as error:
        assert any(not isinstance(e, tuple) or len(e) == 4 and any(_i64(v) for v in e) for e in entries), error
        return
    except ValueError as error:
        assert str(error).startswith("expected tuple of length 4, but got tuple of length ")
        return
    assert sorted(result) == sorted(e[0] for e in entries)
