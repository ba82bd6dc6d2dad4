"""World state hash and the region root."""

import hashlib
import hmac
import json

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
from support import MAX_SAFE, canonical, error_of, field

pytestmark = pytest.mark.fast

KEY = "world-key"


def reference_hash(key, canonical_text):
    message = field("vorn.snapshot/1") + field(canonical_text)
    return hmac.new(key.encode(), message, hashlib.sha256).hexdigest()


def reference_region_hash(key, regions):
    leaves = {}
    if isinstance(regions, dict):
        leaves = {rid: reference_hash(key, canonical(state)) for rid, state in regions.items()}
    return reference_hash(key, canonical(leaves))


# ---------------------------------------------------------------- world_state_hash


def test_empty_state_message_layout():
    expected = hmac.new(KEY.encode(), b"15:vorn.snapshot/12:{}", hashlib.sha256).hexdigest()
    assert ven.world_state_hash(KEY, "{}") == expected


@pytest.mark.parametrize("state_json, canonical_text", [
    ("{}", "{}"),
    ("[]", "[]"),
    ("7", "7"),
    ("null", "null"),
    ('"x"', '"x"'),
    ("false", "false"),
    ('{"entities":{"a":{"properties":{"hp":5},"tags":["x"]}},"epoch":3}',
     '{"entities":{"a":{"properties":{"hp":5},"tags":["x"]}},"epoch":3}'),
    ('{ "b" : 1 ,\n "a" : [ true , null , "x" ] }', '{"a":[true,null,"x"],"b":1}'),
    ('{"hp":1.0,"mp":1e2,"z":0.0}', '{"hp":1,"mp":100,"z":0}'),
    ('{"n":9007199254740991,"m":-9007199254740991}', '{"m":-9007199254740991,"n":9007199254740991}'),
    ('{"\\uff61":1,"\\ud83d\\ude00":2}', '{"😀":2,"｡":1}'),
    ('"\\u0001\\u001f\\u007f\\u2028/"', '"\\u0001\\u001f\x7f\u2028/"'),
    ('{"a":1,"a":2}', '{"a":2}'),
    ('{"name":"😀 é 日本"}', '{"name":"😀 é 日本"}'),
    ("[" * 127 + "]" * 127, "[" * 127 + "]" * 127),
])
def test_world_state_hash(state_json, canonical_text):
    assert ven.world_state_hash(KEY, state_json) == reference_hash(KEY, canonical_text)


def test_large_state():
    state = {"entities": {str(i): {"properties": {"hp": i}, "tags": ["a", "b"]} for i in range(5000)}}
    assert ven.world_state_hash(KEY, json.dumps(state)) == reference_hash(KEY, canonical(state))
    regions = {f"r{i}": {"n": i} for i in range(500)}
    assert ven.global_region_hash(KEY, json.dumps(regions)) == reference_region_hash(KEY, regions)


@pytest.mark.parametrize("key", ["", "k", "ключ", "😀", "a" * 64, "a" * 65, "x" * 200, "\x00k"])
def test_key_is_the_utf8_of_the_text(key):
    assert ven.world_state_hash(key, '{"a":[1,2]}') == reference_hash(key, '{"a":[1,2]}')
    assert ven.global_region_hash(key, '{"r":1}') == reference_region_hash(key, {"r": 1})


def test_hash_depends_on_the_key_and_the_state():
    base = ven.world_state_hash(KEY, '{"a":1}')
    assert ven.world_state_hash(KEY + "!", '{"a":1}') != base
    assert ven.world_state_hash(KEY, '{"a":2}') != base
    assert ven.world_state_hash(KEY, '{"a":"1"}') != base


@pytest.mark.parametrize("state_json, message", [
    ("1.5", "hash: NonIntegerNumber"),
    ('{"entities":{"a":{"properties":{"hp":2.5}}}}', "hash: NonIntegerNumber"),
    ("9007199254740992", "hash: UnsafeInteger"),
    ('{"a":[-9007199254740992]}', "hash: UnsafeInteger"),
    ("18446744073709551615", "hash: UnsafeInteger"),
    ("-0", "hash: NegativeZero"),
    ('{"a":-0.0}', "hash: NegativeZero"),
    ('{"__proto__":{}}', "hash: ForbiddenKey"),
    ('{"a":{"__proto__":1}}', "hash: ForbiddenKey"),
    ('"e\\u0301"', "hash: NonNfc"),
    ('{"e\\u0301":1}', "hash: NonNfc"),
    ('{"b":1.5,"a":-0.0}', "hash: NegativeZero"),
    ('{"\\uff61":1.5,"\\ud83d\\ude00":-0.0}', "hash: NegativeZero"),
    ("", "bad state json: EOF while parsing a value at line 1 column 0"),
    ("x", "bad state json: expected value at line 1 column 1"),
    ("{", "bad state json: EOF while parsing an object at line 1 column 1"),
    ('{"a":1,}', "bad state json: trailing comma at line 1 column 8"),
    ('{"é":1\n,"é" 2}', "bad state json: expected `:` at line 2 column 7"),
    ("[" * 128 + "]" * 128, "bad state json: recursion limit exceeded at line 1 column 128"),
])
def test_world_state_hash_errors(state_json, message):
    assert error_of(ven.world_state_hash, KEY, state_json) == message


# ---------------------------------------------------------------- global_region_hash


@pytest.mark.parametrize("regions_json", ["{}", "[]", "7", "null", '"s"', "true", "[1,2]",
                                          # not an object: its content is never hashed
                                          "1.5", "-0", "[1.5]", '["e\\u0301"]'])
def test_no_regions_hash_like_an_empty_state(regions_json):
    assert ven.global_region_hash(KEY, regions_json) == ven.world_state_hash(KEY, "{}")


@pytest.mark.parametrize("state_json", ["{}", '{"entities":{"a":{"properties":{"hp":5}}}}', "[]", "3"])
def test_one_region_is_the_hash_of_its_leaf(state_json):
    leaf = ven.world_state_hash(KEY, state_json)
    expected = ven.world_state_hash(KEY, json.dumps({"a": leaf}))
    assert ven.global_region_hash(KEY, json.dumps({"a": json.loads(state_json)})) == expected


@pytest.mark.parametrize("regions", [
    {"a": {}, "b": {"x": 1}},
    {"north": {"entities": {"1": {"tags": ["t"]}}}, "south": [1, 2], "east": None},
    {"\uff61": 1, "😀": 2},
    {"\ue000": {}, "\U00010000": {}, "a": {}},
    {str(i): {"n": i} for i in range(30)},
])
def test_global_region_hash(regions):
    assert ven.global_region_hash(KEY, json.dumps(regions)) == reference_region_hash(KEY, regions)


def test_region_root_sorts_ids_by_utf16():
    leaf1 = ven.world_state_hash(KEY, "1")
    leaf2 = ven.world_state_hash(KEY, "2")
    expected = reference_hash(KEY, '{"😀":"%s","｡":"%s"}' % (leaf2, leaf1))
    assert ven.global_region_hash(KEY, '{"\\uff61":1,"\\ud83d\\ude00":2}') == expected


@pytest.mark.parametrize("regions_json, message", [
    # region "a" is hashed first
    ('{"b":1.5,"a":-0.0}', "region hash: NegativeZero"),
    ('{"a":1.5,"b":-0.0}', "region hash: NonIntegerNumber"),
    # regions go in byte order: U+FF61 before U+1F600
    ('{"\\uff61":1.5,"\\ud83d\\ude00":-0.0}', "region hash: NonIntegerNumber"),
    ('{"__proto__":{}}', "region hash: ForbiddenKey"),
    ('{"a":{"__proto__":1}}', "region hash: ForbiddenKey"),
    ('{"a":{},"b":"e\\u0301"}', "region hash: NonNfc"),
    ('{"a":9007199254740992}', "region hash: UnsafeInteger"),
    # the region ids are checked only after every region state hashed
    ('{"__proto__":1.5}', "region hash: NonIntegerNumber"),
    ('{"e\\u0301":{}}', "region hash: NonNfc"),
    ('{"e\\u0301":{},"z":1.5}', "region hash: NonIntegerNumber"),
    ('{"__proto__":{},"z":-0}', "region hash: NegativeZero"),
    ("", "bad regions json: EOF while parsing a value at line 1 column 0"),
    ("{", "bad regions json: EOF while parsing an object at line 1 column 1"),
    ('{"a":1,}', "bad regions json: trailing comma at line 1 column 8"),
    ('{"a":1} x', "bad regions json: trailing characters at line 1 column 9"),
])
def test_global_region_hash_errors(regions_json, message):
    assert error_of(ven.global_region_hash, KEY, regions_json) == message


def nested(levels, inner="1"):
    return '{"a":' * levels + inner + "}" * levels


def outcome(function, text):
    try:
        return "hash", function(KEY, text)
    except ValueError as error:
        return "error", str(error).split(" at line ")[0]


# Canonical text takes a one-pass path; the same text with one key spelled
# as an escape takes the reader's path. Both must give the same outcome.
@pytest.mark.parametrize("function, text, succeeds", [
    (ven.world_state_hash, nested(1), True),
    (ven.world_state_hash, nested(127), True),
    (ven.world_state_hash, nested(128), False),
    (ven.world_state_hash, nested(126, "[1]"), True),
    (ven.world_state_hash, nested(127, "[1]"), False),
    # the regions object itself is the first level
    (ven.global_region_hash, nested(1), True),
    (ven.global_region_hash, nested(127), True),
    (ven.global_region_hash, nested(128), False),
    (ven.global_region_hash, nested(1, "[" * 126 + "]" * 126), True),
    (ven.global_region_hash, nested(1, "[" * 127 + "]" * 127), False),
    (ven.global_region_hash, '{"a":' + nested(126) + ',"b":' + nested(127) + "}", False),
])
def test_canonical_and_escaped_spellings_agree(function, text, succeeds):
    escaped = text.replace('"a"', '"\\u0061"', 1)
    assert escaped != text
    first, second = outcome(function, text), outcome(function, escaped)
    assert first == second
    assert (first[0] == "hash") == succeeds, first
    if not succeeds:
        assert first[1].endswith("json: recursion limit exceeded")


SECRET = "S3CR3T-K3Y-d0-not-leak"


@pytest.mark.parametrize("function, text", [
    (ven.world_state_hash, "1.5"),
    (ven.world_state_hash, ""),
    (ven.world_state_hash, '{"__proto__":1}'),
    (ven.global_region_hash, '{"a":-0}'),
    (ven.global_region_hash, "{"),
])
def test_errors_do_not_carry_the_key(function, text):
    message = error_of(function, SECRET, text)
    assert "S3CR3T" not in message


# ---------------------------------------------------------------- properties

characters = st.one_of(st.sampled_from(["a", "é", "😀", "\uff61", "\ue000", "\n", '"', "\\", "\x01"]),
                       st.characters(max_codepoint=0x2FF, exclude_categories=("Cs", "Cn", "Mn")))
texts = st.text(characters, max_size=5)
keys = texts.filter(lambda k: k != "__proto__")
states = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(-MAX_SAFE, MAX_SAFE), texts),
    lambda children: st.one_of(st.lists(children, max_size=4),
                               st.dictionaries(keys, children, max_size=5)),
    max_leaves=25,
)


def spell(value, data):
    """JSON text for value with drawn key order, escapes and whitespace."""
    space = lambda: data.draw(st.sampled_from(["", " ", "\n", "\t", "\r\n  "]))  # noqa: E731
    if isinstance(value, dict):
        order = data.draw(st.permutations(list(value)))
        return "{" + ",".join(space() + json.dumps(k, ensure_ascii=data.draw(st.booleans())) + space()
                              + ":" + space() + spell(value[k], data) + space()
                              for k in order) + space() + "}"
    if isinstance(value, list):
        return "[" + ",".join(space() + spell(v, data) + space() for v in value) + space() + "]"
    return json.dumps(value, ensure_ascii=data.draw(st.booleans()))


@settings(max_examples=200, deadline=None)
@given(state=states, data=st.data())
def test_hash_ignores_key_order_and_whitespace(state, data):
    first, second = spell(state, data), spell(state, data)
    expected = reference_hash(KEY, canonical(state))
    assert ven.world_state_hash(KEY, first) == expected
    assert ven.world_state_hash(KEY, second) == expected


@settings(max_examples=100, deadline=None)
@given(regions=st.dictionaries(keys, states, max_size=5), data=st.data())
def test_region_hash_matches_reference(regions, data):
    assert ven.global_region_hash(KEY, spell(regions, data)) == reference_region_hash(KEY, regions)
