"""Record signing and the keyed digest."""

import hashlib
import hmac
import json
import math
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
import support
from support import MAX_SAFE, canonical, field
from vorn_tools import signing

pytestmark = pytest.mark.fast

KEY = b"chain-key"


def reference_sign(key, seq, type_, canonical_text, prev_sig):
    message = (field("vorn.chain.rec/1") + field(str(seq)) + field(type_)
               + field(canonical_text) + field(prev_sig))
    return hmac.new(key, message, hashlib.sha256).hexdigest()


def sign_error(*args):
    with pytest.raises(ValueError) as excinfo:
        ven.sign_record(*args)
    assert type(excinfo.value) is ValueError
    return str(excinfo.value)


# ---------------------------------------------------------------- hmac_sha256_hex


@pytest.mark.parametrize("key, message, expected", [
    (b"\x0b" * 20, "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
    (b"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    (b"\xaa" * 131, "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"),
    (b"\xaa" * 131,
     "This is a test using a larger than block-size key and a larger than block-size data. "
     "The key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"),
    (b"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"),
])
def test_hmac_published_vectors(key, message, expected):
    assert ven.hmac_sha256_hex(key, message) == expected


def test_hmac_truncated_vector_prefix():
    digest = ven.hmac_sha256_hex(b"\x0c" * 20, "Test With Truncation")
    assert digest[:32] == "a3b6167473100ee06e0c796c2955552b"


@pytest.mark.parametrize("key, message", [
    (b"", ""),
    (b"", "m"),
    (b"k", ""),
    (b"\x00", "\x00"),
    (b"\x00" * 3, "x"),
    (b"k" * 63, "block"),
    (b"k" * 64, "block"),
    (b"k" * 65, "block"),
    (b"\xff\x80\x00binary", "é€😀"),
    (b"k", "a" * 10000),
])
def test_hmac_matches_python(key, message):
    expected = hmac.new(key, message.encode(), hashlib.sha256).hexdigest()
    assert ven.hmac_sha256_hex(key, message) == expected


@settings(max_examples=100, deadline=None)
@given(key=st.binary(max_size=200), message=st.text(max_size=200))
def test_hmac_property(key, message):
    expected = hmac.new(key, message.encode(), hashlib.sha256).hexdigest()
    assert ven.hmac_sha256_hex(key, message) == expected


# ---------------------------------------------------------------- framing


@pytest.mark.parametrize("seq, type_, prev_sig", [
    (0, "t", ""),
    (1, "EpochResolved", "0" * 64),
    ((1 << 64) - 1, "t", "p"),
    (1 << 63, "t", "p"),
    (10, "", ""),
    # UTF-16 length, not bytes: 1 unit for é and €, 2 for an astral character
    (3, "é", "p"),
    (3, "€", "p"),
    (3, "😀", "p"),
    (3, "😀é€a", "𝄞x"),
    (3, "日本語", "日本"),
    (3, "12:ab", ":"),
    # embedded NUL characters are part of the text
    (3, "a\x00b", "\x00"),
])
def test_record_framing(seq, type_, prev_sig):
    payload = {"k": "😀😀", "n": 1}
    expected = reference_sign(KEY, seq, type_, canonical(payload), prev_sig)
    assert ven.sign_record(KEY, seq, type_, json.dumps(payload), prev_sig) == expected


def test_signature_form():
    sig = ven.sign_record(b"", 0, "t", "{}", "")
    assert type(sig) is str
    assert len(sig) == 64
    assert sig == sig.lower()
    int(sig, 16)


@pytest.mark.parametrize("first, second", [
    ((KEY, 1, "ab", "{}", ""), (KEY, 1, "a", "{}", "b")),
    ((KEY, 1, "t", "{}", ""), (KEY, 2, "t", "{}", "")),
    ((KEY, 1, "t", "{}", ""), (b"other", 1, "t", "{}", "")),
    ((KEY, 1, "t", "{}", ""), (KEY, 1, "t", "[]", "")),
    ((KEY, 11, "t", "{}", ""), (KEY, 1, "1t", "{}", "")),
])
def test_every_field_is_signed(first, second):
    assert ven.sign_record(*first) != ven.sign_record(*second)


# ---------------------------------------------------------------- canonical payload


@pytest.mark.parametrize("payload_json, canonical_text", [
    ('{ "b": 1, "a": [true, null, "x"] }', '{"a":[true,null,"x"],"b":1}'),
    (' \t\n\r{"a" : [ 1 , 2 ] }\n', '{"a":[1,2]}'),
    ("true", "true"),
    ("null", "null"),
    ('"x"', '"x"'),
    ("[[],{},[{}]]", "[[],{},[{}]]"),
    ('{"a":{"b":{"c":[1,{"d":null}]}}}', '{"a":{"b":{"c":[1,{"d":null}]}}}'),
    # numbers: whole doubles print as integers
    ("1.0", "1"),
    ("1e3", "1000"),
    ("2E1", "20"),
    ("1.5e1", "15"),
    ("0.0", "0"),
    ("0e5", "0"),
    ("-1.0", "-1"),
    ("-5", "-5"),
    ("100000000000000000000e-5", "1000000000000000"),
    ("9007199254740991", "9007199254740991"),
    ("-9007199254740991", "-9007199254740991"),
    ("9007199254740991.0", "9007199254740991"),
    ("-9.007199254740991e15", "-9007199254740991"),
    # string escapes
    ('"\\u0001"', '"\\u0001"'),
    ('"\\u001F"', '"\\u001f"'),
    ('"\\u0000"', '"\\u0000"'),
    ('"\\u000b"', '"\\u000b"'),
    ('"\\u0008\\u0009\\u000a\\u000c\\u000d"', '"\\b\\t\\n\\f\\r"'),
    ('"\\b\\f\\n\\r\\t"', '"\\b\\f\\n\\r\\t"'),
    ('"\\"\\\\"', '"\\"\\\\"'),
    ('"\\/"', '"/"'),
    ('"\\u007f"', '"\x7f"'),
    ('"\\u2028\\u2029"', '"\u2028\u2029"'),
    ('"\\u00e9"', '"é"'),
    ('"\\ud83d\\ude00"', '"😀"'),
    ('{"\\n":1}', '{"\\n":1}'),
    # keys sort by UTF-16 code units
    ('{"\\uff61":1,"\\ud83d\\ude00":2}', '{"😀":2,"｡":1}'),
    ('{"｡":1,"😀":2}', '{"😀":2,"｡":1}'),
    ('{"\\ue000":1,"\\ud800\\udc00":2}', '{"\U00010000":2,"\ue000":1}'),
    ('{"b":1,"a":2,"aa":3,"":0,"B":4}', '{"":0,"B":4,"a":2,"aa":3,"b":1}'),
    ('{"é":1,"z":2}', '{"z":2,"é":1}'),
    # the last of a repeated key wins
    ('{"a":1,"a":2}', '{"a":2}'),
    # only the exact key is forbidden
    ('{"__proto__ ":1,"__PROTO__":2}', '{"__PROTO__":2,"__proto__ ":1}'),
    ('{"proto":{"__prot":1}}', '{"proto":{"__prot":1}}'),
    ("[" * 127 + "1" + "]" * 127, "[" * 127 + "1" + "]" * 127),
])
def test_canonical_payload(payload_json, canonical_text):
    expected = reference_sign(KEY, 5, "t", canonical_text, "prev")
    assert ven.sign_record(KEY, 5, "t", payload_json, "prev") == expected


def test_large_payload():
    payload = {"entities": {str(i): {"properties": {"hp": i, "mp": -i}, "tags": ["t%d" % (i % 7), "é😀"]}
                            for i in range(3000)}, "epoch": 12}
    text = json.dumps(payload)
    assert ven.sign_record(KEY, 9, "Snapshot", text, "p") == \
        reference_sign(KEY, 9, "Snapshot", canonical(payload), "p")


@pytest.mark.parametrize("first, second", [
    ('{"a":1}', '{"a":1.0}'),
    ('{"a":1}', '{"a":1e0}'),
    ('{"a":1000}', '{"a":1e3}'),
    ('{"a":0}', '{"a":0.0}'),
    ('{"a":1,"b":[2,3]}', '{"b":[2,3],"a":1}'),
    ('{"x":{"q":1,"p":2},"a":null}', '{ "a" : null , "x" : { "p" : 2 , "q" : 1 } }'),
    ('"é"', '"\\u00e9"'),
])
def test_equivalent_payloads_sign_alike(first, second):
    assert ven.sign_record(KEY, 1, "t", first, "p") == ven.sign_record(KEY, 1, "t", second, "p")


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("payload_json, kind", [
    ("0.5", "NonIntegerNumber"),
    ("1.5", "NonIntegerNumber"),
    ("-1.5", "NonIntegerNumber"),
    ("1e-7", "NonIntegerNumber"),
    ("[1, 2.5]", "NonIntegerNumber"),
    ('{"a":0.1}', "NonIntegerNumber"),
    ("1e300", "NonIntegerNumber"),
    ("1e20", "NonIntegerNumber"),
    ("-1e19", "NonIntegerNumber"),
    ("9007199254740992", "UnsafeInteger"),
    ("-9007199254740992", "UnsafeInteger"),
    ("9007199254740993", "UnsafeInteger"),
    ("9223372036854775807", "UnsafeInteger"),
    ("9223372036854775808", "UnsafeInteger"),
    ("18446744073709551615", "UnsafeInteger"),
    ("-9223372036854775808", "UnsafeInteger"),
    ("9007199254740992.0", "UnsafeInteger"),
    ("1e16", "UnsafeInteger"),
    ("1e19", "UnsafeInteger"),
    ("-9223372036854775808.0", "UnsafeInteger"),
    ("18446744073709551616", "UnsafeInteger"),
    ('{"a":[9007199254740992]}', "UnsafeInteger"),
    ("-0", "NegativeZero"),
    ("-0.0", "NegativeZero"),
    ("-0e3", "NegativeZero"),
    ("[0, -0]", "NegativeZero"),
    ('{"a":-0.0}', "NegativeZero"),
    ('{"__proto__":1}', "ForbiddenKey"),
    ('{"\\u005f_proto__":1}', "ForbiddenKey"),
    ('{"a":{"__proto__":null}}', "ForbiddenKey"),
    ('[{"__proto__":[]}]', "ForbiddenKey"),
    # the key test precedes every member, even one earlier in key order
    ('{"0":1.5,"__proto__":1}', "ForbiddenKey"),
    ('{"__proto__":-0,"a":1}', "ForbiddenKey"),
    # a nested forbidden key is reached only when no earlier member fails
    ('{"0":{"__proto__":1},"1":1.5}', "ForbiddenKey"),
    ('{"0":1.5,"1":{"__proto__":1}}', "NonIntegerNumber"),
    ('"e\\u0301"', "NonNfc"),
    ('"\\u212b"', "NonNfc"),
    ('"A\\u030a"', "NonNfc"),
    ('"\\u1100\\u1161"', "NonNfc"),
    ('"x\\u0300\\u0317"', "NonNfc"),
    ('["ok","e\\u0301"]', "NonNfc"),
    ('{"e\\u0301":1}', "NonNfc"),
    # a key's NFC test comes before its value
    ('{"e\\u0301":1.5}', "NonNfc"),
    ('{"a":"e\\u0301","b":1.5}', "NonNfc"),
    ('{"a":1.5,"b":"e\\u0301"}', "NonIntegerNumber"),
    # first failure in UTF-16 key order (byte order would see the U+FF61 key first)
    ('{"\\uff61":1.5,"\\ud83d\\ude00":-0.0}', "NegativeZero"),
    ('{"b":1.5,"a":-0.0}', "NegativeZero"),
    ("[1.5, -0.0]", "NonIntegerNumber"),
    ("[-0.0, 1.5]", "NegativeZero"),
])
def test_non_canonicalizable_payload(payload_json, kind):
    assert sign_error(KEY, 1, "t", payload_json, "p") == "non-canonicalizable payload: " + kind


@pytest.mark.parametrize("payload_json", [
    '"x\\u0317\\u0300"',
    '"\\u00c5"',
    '"\\uac00"',
    '{"\\u00e9":"\\u00e9"}',
])
def test_nfc_text_is_accepted(payload_json):
    expected = reference_sign(KEY, 1, "t", canonical(json.loads(payload_json)), "p")
    assert ven.sign_record(KEY, 1, "t", payload_json, "p") == expected


@pytest.mark.parametrize("type_, payload_json, prev_sig", [
    ("e\u0301", "{}", ""),
    ("t", "{}", "e\u0301"),
    ("\u212b", "{}", "p"),
    # type and prev_sig are checked before the payload
    ("e\u0301", "1.5", "p"),
    ("t", "1.5", "\u212b"),
    ("t", '{"__proto__":1}', "e\u0301"),
])
def test_non_nfc_type_or_prev_sig(type_, payload_json, prev_sig):
    assert sign_error(KEY, 1, type_, payload_json, prev_sig) == "non-canonicalizable payload: NonNfc"


@pytest.mark.parametrize("payload_json, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("x", "expected value at line 1 column 1"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a":1,}', "trailing comma at line 1 column 8"),
    ("{a:1}", "key must be a string at line 1 column 2"),
    ("[1] x", "trailing characters at line 1 column 5"),
    ("01", "invalid number at line 1 column 2"),
    ("NaN", "expected value at line 1 column 1"),
    ("-1e309", "number out of range at line 1 column 6"),
    ('"\\udfff"', "lone leading surrogate in hex escape at line 1 column 7"),
    ('"\r"', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"),
    ('{"a"\n1}', "expected `:` at line 2 column 1"),
    ('["é", x]', "expected value at line 1 column 8"),
    ('["😀",]', "trailing comma at line 1 column 9"),
    ('["é",\n"éé" ,\n"\\q"]', "invalid escape at line 3 column 3"),
    ("[" * 128, "recursion limit exceeded at line 1 column 128"),
    ("[" * 128 + "]" * 128, "recursion limit exceeded at line 1 column 128"),
])
def test_invalid_payload_json(payload_json, message):
    assert sign_error(KEY, 1, "t", payload_json, "p") == "invalid payload JSON: " + message


def test_parse_error_comes_before_nfc_checks():
    assert sign_error(KEY, 1, "e\u0301", "x", "e\u0301") == \
        "invalid payload JSON: expected value at line 1 column 1"


SECRET = b"S3CR3T-K3Y-d0-not-leak"


@pytest.mark.parametrize("type_, payload_json, prev_sig", [
    ("t", "1.5", "p"),
    ("t", "", "p"),
    ("t", '{"S3CR3T-K3Y-d0-not-leak"', "p"),
    ("e\u0301", "{}", "p"),
    ("t", '{"__proto__":1}', "p"),
])
def test_errors_do_not_carry_the_key(type_, payload_json, prev_sig):
    with pytest.raises(ValueError) as excinfo:
        ven.sign_record(SECRET, 1, type_, payload_json, prev_sig)
    text = str(excinfo.value) + repr(excinfo.value.args)
    if "S3CR3T" in payload_json:
        text = text.replace(payload_json, "")
    assert "S3CR3T" not in text
    assert SECRET.hex() not in text


# ---------------------------------------------------------------- property

MARKS = ["e", "\u0301", "\u00e9", "\u212b", "A", "\u030a", "\u1100", "\u1161", "x", "\u0300",
         "\u0317", "😀", "\uff61", "\ue000", "\x00", "\x01", "\x1f", "\x7f", "\u2028", '"', "\\",
         "/", "\n", "\t"]
characters = st.one_of(
    st.sampled_from(MARKS),
    # only characters the local Unicode tables know, so both sides agree on NFC
    st.characters(exclude_categories=("Cs", "Cn")),
)
texts = st.text(characters, max_size=6)
keys = texts.filter(lambda k: k != "__proto__")
integers = st.one_of(st.integers(-MAX_SAFE, MAX_SAFE), st.sampled_from([0, 1, -1, MAX_SAFE, -MAX_SAFE]))
payloads = st.recursive(
    st.one_of(st.none(), st.booleans(), integers, texts),
    lambda children: st.one_of(st.lists(children, max_size=4),
                               st.dictionaries(keys, children, max_size=4)),
    max_leaves=20,
)


def all_nfc(value):
    if isinstance(value, dict):
        return all(unicodedata.is_normalized("NFC", k) and all_nfc(v) for k, v in value.items())
    if isinstance(value, list):
        return all(all_nfc(v) for v in value)
    if isinstance(value, str):
        return unicodedata.is_normalized("NFC", value)
    return True


def spell(value, data):
    """Some JSON text for value, with drawn key order, number spelling, escapes and spacing."""
    space = lambda: data.draw(st.sampled_from(["", " ", "\n", "\t ", "\r\n"]))  # noqa: E731
    if isinstance(value, dict):
        order = data.draw(st.permutations(list(value)))
        members = [space() + json.dumps(k, ensure_ascii=data.draw(st.booleans())) + space() + ":"
                   + space() + spell(value[k], data) + space() for k in order]
        return "{" + ",".join(members) + space() + "}"
    if isinstance(value, list):
        return "[" + ",".join(space() + spell(v, data) + space() for v in value) + space() + "]"
    if isinstance(value, int) and not isinstance(value, bool):
        suffix = data.draw(st.sampled_from(["", ".0", "e0", ".00E+0"]))
        return str(value) + suffix
    return json.dumps(value, ensure_ascii=data.draw(st.booleans()))


@settings(max_examples=300, deadline=None)
@given(payload=payloads, seq=st.integers(0, (1 << 64) - 1), type_=texts, prev_sig=texts,
       data=st.data())
def test_sign_record_matches_reference(payload, seq, type_, prev_sig, data):
    text = spell(payload, data)
    if all_nfc(payload) and unicodedata.is_normalized("NFC", type_) and \
            unicodedata.is_normalized("NFC", prev_sig):
        expected = reference_sign(KEY, seq, type_, canonical(payload), prev_sig)
        assert ven.sign_record(KEY, seq, type_, text, prev_sig) == expected
    else:
        assert sign_error(KEY, seq, type_, text, prev_sig) == "non-canonicalizable payload: NonNfc"


def classify(number):
    """Canonical text of a parsed double, or the kind that refuses it."""
    if number == 0 and math.copysign(1.0, number) < 0:
        return "NegativeZero"
    if not number.is_integer() or not -2**63 <= number <= 2**64:
        return "NonIntegerNumber"
    if abs(int(number)) > MAX_SAFE:
        return "UnsafeInteger"
    return str(int(number))


# At most 15 significant digits, so every conversion of the literal yields the same double.
number_literals = st.one_of(
    st.builds(lambda m, e: f"{m}e{e}", st.integers(-10**15 + 1, 10**15 - 1), st.integers(-20, 25)),
    st.builds(lambda m, k: f"{m / 10**k:.{k}f}", st.integers(-10**15 + 1, 10**15 - 1),
              st.integers(0, 6)),
    st.sampled_from(["-0.0", "0.0", "-0e0", "9007199254740991.0", "9007199254740992.0",
                     "9.2233720368547758e18", "-9.2233720368547758e18", "1.8446744073709552e19",
                     "1.8446744073709550e19", "-9.2233720368547760e18"]),
)


@settings(max_examples=300, deadline=None)
@given(literal=number_literals)
def test_number_classification_matches_reference(literal):
    expected = classify(float(literal))
    if expected[0].isdigit() or expected[0] == "-":
        assert ven.sign_record(KEY, 1, "t", "[" + literal + "]", "p") == \
            reference_sign(KEY, 1, "t", "[" + expected + "]", "p")
    else:
        assert sign_error(KEY, 1, "t", "[" + literal + "]", "p") == \
            "non-canonicalizable payload: " + expected


# The test server's seal and binding are written independently of vorn_tools.signing, so
# that each checks the other: a framing slip in either shows here.
@pytest.mark.parametrize("world_id, state_hash, event_index, count, head", [
    ("w", "0" * 64, 0, 0, ""),
    ("vale-of-ash", "ab" * 32, 2, 4, "cd" * 32),
    ("caf\u00e9 \U0001F600", "12" * 32, 9_007_199_254_740_991, 10, "ef" * 32),
])
def test_the_test_servers_seal_and_binding_match_vorn_tools(world_id, state_hash, event_index, count, head):
    tools_seal = signing.seal(KEY, count, head)
    assert support.seal(KEY, count, head) == {"count": count, "head": head, "sig": tools_seal.sig}
    assert (support.binding(KEY, world_id, state_hash, event_index, signing.GENESIS, count, head)
            == signing.binding(KEY, world_id, state_hash, event_index, signing.GENESIS, tools_seal))
