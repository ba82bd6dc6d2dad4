"""Writes the conformance vectors: every case below is run through the
installed vorn_engine_native (the reference) and its result or error is
recorded next to its arguments, one JSON file per area.

    python conformance/generate.py           # rewrite the files
    python conformance/generate.py --check   # fail if a file would change

Inputs are fixed here, keys included, so two runs write the same bytes.
After writing, every known message is matched against the recorded errors;
a message that no case reaches fails the run unless it is listed in
UNREACHABLE with the reason."""

import argparse
import copy
import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import support as host  # noqa: E402  (needs the path above; the server side of suspend and resume)
from support import add_prop, add_tag, remove_tag, set_prop, sub_prop  # noqa: E402
import vorn_engine_native as vorn  # noqa: E402

MAX_SAFE = (1 << 53) - 1
U64_MAX = (1 << 64) - 1
I64_MIN = -(1 << 63)
I64_MAX = (1 << 63) - 1


# ---------------------------------------------------------------------------
# recording

def encode(value):
    if isinstance(value, bytes):
        return {"bytes_hex": value.hex()}
    if isinstance(value, tuple):
        return {"tuple": [encode(v) for v in value]}
    if isinstance(value, list):
        return [encode(v) for v in value]
    if isinstance(value, dict):
        raise TypeError("a dict argument has no encoding; pass JSON text instead")
    return value


class Area:
    def __init__(self, name, description):
        self.name = name
        self.description = description
        self.cases = []
        self.ids = set()

    def attr(self, case_id, name):
        """A module attribute, read rather than called."""
        self._add(case_id, {"entry": name}, {"result": getattr(vorn, name)})

    def call(self, case_id, entry, *args, **kwargs):
        try:
            result = getattr(vorn, entry)(*args, **kwargs)
        except Exception as error:  # noqa: BLE001  (every class is recorded)
            expect = {"error": {"class": type(error).__name__, "message": str(error)}}
        else:
            expect = {"result": result}
        case = {"entry": entry, "args": [encode(a) for a in args]}
        if kwargs:
            case["kwargs"] = {k: encode(v) for k, v in kwargs.items()}
        self._add(case_id, case, expect)
        return expect

    def ok(self, case_id, entry, *args, **kwargs):
        """A case that must succeed; its decoded JSON result is returned."""
        expect = self.call(case_id, entry, *args, **kwargs)
        if "error" in expect:
            raise AssertionError(f"{self.name}/{case_id} failed: {expect['error']}")
        return expect["result"]

    def err(self, case_id, entry, *args, **kwargs):
        """A case that must fail."""
        expect = self.call(case_id, entry, *args, **kwargs)
        if "result" in expect:
            raise AssertionError(f"{self.name}/{case_id} did not fail")
        return expect["error"]["message"]

    def _add(self, case_id, case, expect):
        if case_id in self.ids:
            raise AssertionError(f"duplicate case id {self.name}/{case_id}")
        self.ids.add(case_id)
        self.cases.append({"id": case_id, **case, "expect": expect})

    def text(self):
        lines = [json.dumps(case, ensure_ascii=True, separators=(", ", ": ")) for case in self.cases]
        head = json.dumps({"area": self.name, "description": self.description}, ensure_ascii=True)[:-1]
        return head + ', "cases": [\n' + ",\n".join(lines) + "\n]}\n"


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def lit(n):
    return {"type": "literal", "value": n}


def dice(equation):
    return {"type": "dice", "equation": equation}


def prop(target, name):
    return {"type": "prop_ref", "target": target, "property": name}


def math(op, left, right):
    return {"type": "math", "op": op, "left": left, "right": right}


def check(roll, dc, degrees):
    return {"type": "check", "roll": roll, "dc": dc, "degrees": degrees}


def degree(condition, mutations):
    return {"condition": condition, "mutations": mutations}


ALWAYS = {"type": "delta_gte", "value": -MAX_SAFE}


# ---------------------------------------------------------------------------
# module surface

def module_area():
    a = Area("module", "The module object, argument binding and conversion, and the JSON text rules "
                       "shared by every JSON argument.")
    a.attr("version-attribute", "__version__")
    a.attr("all-attribute", "__all__")
    a.ok("version", "version")

    # binding
    a.err("version-takes-no-arguments", "version", 1)
    a.err("version-takes-no-keywords", "version", x=1)
    a.err("too-many-positional", "roll_die", 1, 6, 7)
    a.err("missing-required", "roll_die", 1)
    a.err("missing-required-by-keyword-call", "roll_die", sides=6)
    a.err("unknown-keyword", "roll_die", 1, 6, side=2)
    a.err("given-by-name-and-position", "roll_die", 1, 6, seed=2)
    a.ok("all-by-keyword", "roll_die", sides=6, seed=1)
    a.err("evaluate-too-many", "evaluate_action", "{}", "{}", "a", None, 0, 1)

    # conversions, by kind
    a.err("u64-from-str", "roll_die", "1", 6)
    a.err("u64-from-float", "roll_die", 1.0, 6)
    a.err("u64-from-none", "pcg32_next", None)
    a.err("u64-negative", "roll_die", -1, 6)
    a.err("u64-too-large", "pcg32_next", U64_MAX + 1)
    a.ok("u64-largest", "pcg32_next", U64_MAX)
    a.ok("u64-bool-true-is-one", "roll_die", True, 6)
    a.ok("u64-one", "roll_die", 1, 6)
    a.err("u32-too-large-fits-i64", "roll_die", 1, 4294967296)
    a.err("u32-negative", "roll_die", 1, -1)
    a.err("u32-beyond-i64", "roll_die", 1, 1 << 64)
    a.ok("u32-largest", "roll_die", 1, 4294967295)
    a.err("i64-from-str", "floor_div", "7", 2)
    a.err("i64-too-large", "floor_div", I64_MAX + 1, 1)
    a.err("i64-too-small", "floor_div", I64_MIN - 1, 1)
    a.err("text-from-bytes", "band_within", b"near", "far")
    a.err("text-from-int", "tick_epoch", 5)
    a.err("text-lone-surrogate", "band_within", "\ud800", "far")
    a.err("optional-text-from-int", "evaluate_action", "{}", "{}", "a", 5)
    a.err("bytes-from-str", "hmac_sha256_hex", "key", "message")
    a.err("bytes-from-list", "hmac_sha256_hex", [1, 2], "message")
    a.err("str-key-from-bytes", "world_state_hash", b"key", "{}")
    a.err("seed-none", "evaluate_action", "{}", "{}", "a", seed=None)
    a.err("entries-from-str", "initiative_order_ids", "1234")
    a.err("entries-from-int", "initiative_order_ids", 5)
    a.err("entries-item-list", "initiative_order_ids", [[1, 2, 3, 4]])
    a.err("entries-tuple-of-three", "initiative_order_ids", [(1, 2, 3)])
    a.err("entries-tuple-of-five", "initiative_order_ids", [(1, 2, 3, 4, 5)])
    a.err("entries-item-str", "initiative_order_ids", [(1, "2", 3, 4)])
    a.err("entries-item-too-large", "initiative_order_ids", [(1, 2, 3, I64_MAX + 1)])
    a.ok("entries-tuple-of-tuples", "initiative_order_ids", ((1, 2, 3, 4), (2, 3, 3, 4)))

    # the JSON argument labels, in parameter order
    a.err("empty-state-text", "world_state_hash", "k", "")
    a.err("state-reported-before-check", "evaluate_action", "{", "{", "a")
    a.err("check-label", "evaluate_action", "{}", "[1,]", "a")
    a.err("mutations-label", "apply_triggered_mutations", "{}", "nul", "a")
    a.err("regions-label", "global_region_hash", "k", "{\"a\" 1}")

    # one text per reader message, through the state argument
    seen = set()
    fixture = HERE.parent / "tests" / "fixtures" / "json_reader_cases.jsonl"
    for line in fixture.read_text(encoding="utf-8").splitlines():
        if not line.strip():
            continue
        case = json.loads(line)
        if case["ok"]:
            continue
        kind = case["error"].rsplit(" at line ", 1)[0]
        if kind in seen:
            continue
        seen.add(kind)
        named = kind.replace("]", " bracket").replace("}", " brace").replace(":", " colon")
        slug = re.sub(r"[^a-z0-9]+", "-", named.lower()).strip("-")
        a.err(f"reader-{slug}", "world_state_hash", "k", case["input"])
    a.ok("reader-nesting-127", "world_state_hash", "k", "[" * 127 + "]" * 127)
    a.err("reader-lone-trailing-surrogate", "world_state_hash", "k", '"\\udc00"')
    a.err("reader-raw-control-character", "world_state_hash", "k", "\"\x01\"")

    # number forms and writing
    state = '{"entities":{"a":{"properties":{"hp":1e3,"mp":-0,"big":9007199254740991},"tags":[]}}}'
    a.ok("number-forms-are-kept", "apply_triggered_mutations", state, "[]", "a")
    a.ok("escapes-and-key-order", "apply_triggered_mutations",
         '{"z":"\\u00e9\\u0001\\"\\\\/\\ud83d\\ude00","a":[1.5,-2,0.1,1e300,123456789012345680000]}', "[]", "a")
    a.ok("whitespace-around-values", "apply_triggered_mutations", ' \n\t{ "entities" : { } }\r\n', "[]", "a")
    a.ok("duplicate-key", "apply_triggered_mutations", '{"a":1,"a":2}', "[]", "a")
    return a


# ---------------------------------------------------------------------------
# dice and numerics

def dice_area():
    a = Area("dice", "The seeded generator, die and dice rolls, and floor division.")
    for seed in (0, 1, 42, 0xDEADBEEF, MAX_SAFE, U64_MAX):
        a.ok(f"pcg32-next-{seed}", "pcg32_next", seed)
    for seed, sides in ((0, 6), (1, 6), (1, 20), (7, 1), (7, 0), (99, 100), (12345, 100000),
                        (U64_MAX, 4294967295), (3, 2), (5, 3)):
        a.ok(f"roll-die-{seed}-d{sides}", "roll_die", seed, sides)
    for seed, count, sides in ((0, 0, 6), (1, 1, 6), (1, 3, 6), (42, 10, 20), (7, 5, 0), (7, 5, 1),
                               (9, 100, 100000), (U64_MAX, 4, 4294967295), (2, 1000, 6)):
        a.ok(f"roll-dice-{seed}-{count}d{sides}", "roll_dice", seed, count, sides)
    for x, y in ((7, 2), (-7, 2), (7, -2), (-7, -2), (6, 3), (-6, 3), (0, 5), (1, I64_MAX),
                 (I64_MIN, 1), (I64_MIN, 2), (I64_MAX, -1), (-1, I64_MIN), (I64_MIN, I64_MIN)):
        a.ok(f"floor-div-{x}-{y}", "floor_div", x, y)
    a.err("floor-div-by-zero", "floor_div", 1, 0)
    a.err("floor-div-zero-by-zero", "floor_div", 0, 0)
    a.err("floor-div-overflow", "floor_div", I64_MIN, -1)
    a.ok("floor-div-by-keyword", "floor_div", b=3, a=-10)
    return a


# ---------------------------------------------------------------------------
# combat helpers

def combat_area():
    a = Area("combat", "Range bands and initiative order.")
    for feet in (I64_MIN, -1, 0, 1, 5, 6, 30, 31, 1000, I64_MAX):
        a.ok(f"band-{feet}", "band_from_distance_ft", feet)
    bands = ["engaged", "near", "far", "", "Near", "nowhere"]
    for band in bands:
        for max_band in bands:
            a.ok(f"within-{band or 'empty'}-{max_band or 'empty'}", "band_within", band, max_band)
    a.ok("initiative-empty", "initiative_order_ids", [])
    a.ok("initiative-by-total", "initiative_order_ids", [(1, 10, 0, 5), (2, 15, 0, 5), (3, 12, 0, 5)])
    a.ok("initiative-by-modifier", "initiative_order_ids", [(1, 10, 1, 5), (2, 10, 3, 5), (3, 10, 2, 5)])
    a.ok("initiative-by-d20", "initiative_order_ids", [(1, 10, 1, 5), (2, 10, 1, 19), (3, 10, 1, 1)])
    a.ok("initiative-by-id", "initiative_order_ids", [(10, 5, 1, 1), (9, 5, 1, 1), (-3, 5, 1, 1), (0, 5, 1, 1)])
    a.ok("initiative-extreme-values", "initiative_order_ids",
         [(I64_MIN, I64_MAX, I64_MIN, 0), (I64_MAX, I64_MAX, I64_MIN, 0), (0, I64_MIN, I64_MAX, I64_MAX)])
    a.ok("initiative-duplicate-ids", "initiative_order_ids", [(7, 1, 1, 1), (7, 2, 1, 1), (7, 1, 1, 1)])
    a.ok("initiative-large-ids", "initiative_order_ids",
         [(MAX_SAFE + 1, 3, 0, 0), (MAX_SAFE, 3, 0, 0), (100, 3, 0, 0), (99, 3, 0, 0), (-100, 3, 0, 0)])
    return a


# ---------------------------------------------------------------------------
# signing

KEY = b"conformance-key-0001"
GENESIS = "0" * 64


def signing_area():
    a = Area("signing", "HMAC-SHA-256 and record signatures over the canonical payload.")
    for i, (key, message) in enumerate(((b"", ""), (b"k", "m"), (KEY, "hello"), (b"\x00" * 64, "x"),
                                        (b"k" * 65, "y"), (b"\xff\xfe", "\u00e9\U0001f600"),
                                        (b"key", "a" * 1000))):
        a.ok(f"hmac-{i}", "hmac_sha256_hex", key, message)

    def sign(case_id, payload_json, seq=0, type_="EpochResolved", prev=GENESIS, key=KEY):
        return a.call(case_id, "sign_record", key, seq, type_, payload_json, prev)

    sign("record-empty-object", "{}")
    sign("record-null", "null")
    sign("record-key-order", '{"b":1,"a":[true,false,null],"\u00e9":"x"}')
    sign("record-utf16-key-order", '{"\\ud83d\\ude00":1,"\\uffff":2,"a":3}')
    sign("record-integral-double", '{"n":1.0,"m":-2.0,"e":1e3}')
    sign("record-largest-safe", f'{{"n":{MAX_SAFE},"m":-{MAX_SAFE}}}')
    sign("record-seq-large", '{"a":1}', seq=U64_MAX)
    sign("record-seq-one", '{"a":1}', seq=1)
    sign("record-prev-sig", '{"a":1}', prev="ab" * 32)
    sign("record-empty-type", '{"a":1}', type_="")
    sign("record-nfc-type", '{"a":1}', type_="Caf\u00e9")
    sign("record-empty-key", '{"a":1}', key=b"")
    sign("record-escapes", '{"s":"line\\nbreak\\u0000\\"q\\"\\\\/\\u007f"}')
    sign("record-nested", '{"event":{"actions_processed":[],"epoch_number":3,"event_type":"EpochResolved",'
                          '"pcg_steps_consumed":0}}')
    sign("record-whitespace", ' { "a" : [ 1 , 2 ] } ')

    a.err("invalid-payload-json", "sign_record", KEY, 0, "T", "{", GENESIS)
    a.err("invalid-payload-empty", "sign_record", KEY, 0, "T", "", GENESIS)
    a.err("payload-fraction", "sign_record", KEY, 0, "T", '{"n":1.5}', GENESIS)
    a.err("payload-unsafe-integer", "sign_record", KEY, 0, "T", f'{{"n":{MAX_SAFE + 1}}}', GENESIS)
    a.err("payload-unsafe-negative", "sign_record", KEY, 0, "T", f'[-{MAX_SAFE + 1}]', GENESIS)
    a.err("payload-unsafe-double", "sign_record", KEY, 0, "T", "[1e300]", GENESIS)
    a.err("payload-negative-zero", "sign_record", KEY, 0, "T", "[-0.0]", GENESIS)
    a.err("payload-negative-zero-integer-literal", "sign_record", KEY, 0, "T", "[-0]", GENESIS)
    a.err("payload-forbidden-key", "sign_record", KEY, 0, "T", '{"__proto__":1}', GENESIS)
    a.err("payload-forbidden-key-nested", "sign_record", KEY, 0, "T", '[{"a":{"__proto__":{}}}]', GENESIS)
    a.err("payload-non-nfc-string", "sign_record", KEY, 0, "T", '["e\\u0301"]', GENESIS)
    a.err("payload-non-nfc-key", "sign_record", KEY, 0, "T", '{"e\\u0301":1}', GENESIS)
    a.err("type-non-nfc", "sign_record", KEY, 0, "e\u0301", "{}", GENESIS)
    a.err("prev-sig-non-nfc", "sign_record", KEY, 0, "T", "{}", "e\u0301")
    return a


# ---------------------------------------------------------------------------
# hashes

HASH_KEY = "conformance-world-key"


def hashes_area():
    a = Area("hashes", "The world state hash and the global region hash.")
    states = {
        "empty-object": "{}",
        "world": dumps({"entities": {"a": {"properties": {"hp": 3}, "tags": ["x"]}}, "epoch": 2}),
        "key-order": '{"b":1,"a":2,"\\ud83d\\ude00":3,"\\uffff":4}',
        "array": "[1,2,3]",
        "scalar": "7",
        "string": '"\u00e9"',
        "integral-doubles": '{"a":1.0,"b":0.0,"c":2e2,"d":-3.0}',
        "whitespace": ' { "a" : [ ] , "b" : { } } ',
        "escapes": '{"s":"\\u0000\\u001f\\"\\\\\\/\\u2028"}',
    }
    for name, text in states.items():
        a.ok(f"state-{name}", "world_state_hash", HASH_KEY, text)
    for i, key in enumerate(("", "k", "\u043a\u043b\u044e\u0447", "\U0001f600", "a" * 64, "a" * 65)):
        a.ok(f"state-key-{i}", "world_state_hash", key, '{"a":[1,2]}')
    a.err("state-bad-json", "world_state_hash", HASH_KEY, "{")
    a.err("state-fraction", "world_state_hash", HASH_KEY, '{"a":0.5}')
    a.err("state-unsafe", "world_state_hash", HASH_KEY, f'{{"a":{MAX_SAFE + 1}}}')
    a.err("state-negative-zero", "world_state_hash", HASH_KEY, '{"a":-0.0}')
    a.err("state-forbidden-key", "world_state_hash", HASH_KEY, '{"__proto__":{}}')
    a.err("state-non-nfc", "world_state_hash", HASH_KEY, '{"a":"e\\u0301"}')

    for name, text in {
        "empty": "{}",
        "one": '{"r1":{"entities":{}}}',
        "two": '{"r2":{"a":1},"r1":{"b":2}}',
        "utf16-order": '{"\\ud83d\\ude00":1,"\\uffff":2,"a":3}',
        "scalar-regions": '{"a":1,"b":"x","c":null,"d":[]}',
        "not-an-object": "[1,2]",
        "null": "null",
    }.items():
        a.call(f"regions-{name}", "global_region_hash", HASH_KEY, text)
    a.err("regions-bad-json", "global_region_hash", HASH_KEY, "")
    a.err("regions-fraction", "global_region_hash", HASH_KEY, '{"r":{"a":1.5}}')
    a.err("regions-unsafe", "global_region_hash", HASH_KEY, f'{{"r":[{MAX_SAFE + 1}]}}')
    a.err("regions-negative-zero", "global_region_hash", HASH_KEY, '{"r":-0.0}')
    a.err("regions-forbidden-key", "global_region_hash", HASH_KEY, '{"r":{"__proto__":1}}')
    a.err("regions-forbidden-region-id", "global_region_hash", HASH_KEY, '{"__proto__":{}}')
    a.err("regions-non-nfc", "global_region_hash", HASH_KEY, '{"e\\u0301":{}}')
    # the regions object is the first of the reader's 127 levels
    a.ok("regions-nesting-127", "global_region_hash", HASH_KEY, '{"r":' + "[" * 126 + "]" * 126 + "}")
    a.err("regions-nesting-128", "global_region_hash", HASH_KEY, '{"r":' + "[" * 127 + "]" * 127 + "}")
    return a


# ---------------------------------------------------------------------------
# rules

def world(**entities):
    return {"entities": {eid: {"properties": dict(props), "tags": list(tags)}
                         for eid, (props, tags) in entities.items()}}


WORLD = world(hero=({"hp": 10, "dex": 3, "str": 2}, ["brave"]),
              orc=({"hp": 8, "armor": 12}, ["enemy", "green"]),
              goblin=({"hp": 4, "armor": 10}, ["enemy"]),
              wolf=({"hp": 6}, ["enemy", "beast"]))

STRIKE = check(
    math("add", dice("1d20"), prop("actor", "dex")),
    prop("target", "armor"),
    {
        "critical_success": degree({"type": "nat_roll_eq", "value": 20},
                                   [sub_prop("target", "hp", dice("2d6+2"))]),
        "success": degree({"type": "delta_gte", "value": 0},
                          [sub_prop("target", "hp", dice("1d6+1")), add_tag("target", "wounded")]),
        "failure": degree({"type": "delta_lte", "value": -1}, [add_tag("actor", "winded")]),
    },
)


def rules_area():
    a = Area("rules", "evaluate_action and apply_triggered_mutations: expressions, dice, conditions, "
                      "mutations, checks, budgets and names.")
    state = dumps(WORLD)

    def ev(case_id, chk, actor="hero", target="orc", seed=0, state_text=state):
        return a.call(case_id, "evaluate_action", state_text, dumps(chk), actor, target, seed)

    def trig(case_id, mutations, actor="hero", target="orc", seed=0, state_text=state):
        return a.call(case_id, "apply_triggered_mutations", state_text, dumps(mutations), actor, target, seed)

    # --- checks that resolve
    for seed in (0, 1, 2, 3, 5, 8, 13, 21, 34):
        ev(f"strike-seed-{seed}", STRIKE, seed=seed)
    ev("strike-goblin", STRIKE, target="goblin", seed=4)
    a.call("strike-default-target-and-seed", "evaluate_action", state, dumps(check(lit(1), lit(1), {})), "hero")
    a.call("strike-keywords", "evaluate_action", state_json=state, check_json=dumps(STRIKE), actor="hero",
           target="orc", seed=7)
    ev("no-degree-matches", check(lit(5), lit(10), {"success": degree({"type": "delta_gte", "value": 0}, [])}))
    ev("degree-order-is-fixed", check(lit(5), lit(5), {
        "failure": degree(ALWAYS, [add_tag("actor", "f")]),
        "critical_failure": degree(ALWAYS, [add_tag("actor", "cf")]),
        "success": degree(ALWAYS, [add_tag("actor", "s")]),
        "extra": degree(ALWAYS, [add_tag("actor", "x")]),
    }))
    ev("natural-is-the-roll-dice-only", check(math("add", dice("1d20"), dice("1d4")), dice("1d20"), {
        "success": degree({"type": "nat_roll_gte", "value": 1}, [set_prop("actor", "n", lit(1))])}), seed=9)
    ev("natural-null-without-dice", check(lit(15), lit(10), {
        "success": degree({"type": "nat_roll_eq", "value": 15}, [add_tag("actor", "never")]),
        "failure": degree({"type": "delta_gte", "value": 0}, [add_tag("actor", "delta")])}))
    ev("natural-lte", check(dice("1d20"), lit(0), {
        "critical_failure": degree({"type": "nat_roll_lte", "value": 20}, [add_tag("actor", "low")])}), seed=3)
    ev("compare-quantities", check(dice("1d20"), lit(10), {"success": degree(
        {"type": "and", "conditions": [
            {"type": "compare", "op": "gte", "left": {"source": "roll"}, "right": {"source": "dc"}},
            {"type": "compare", "op": "ne", "left": {"source": "natural"}, "right": {"source": "literal", "value": 1}},
            {"type": "compare", "op": "gt", "left": {"source": "delta"}, "right": {"source": "literal", "value": -1}},
        ]}, [add_tag("actor", "hit")])}), seed=11)
    ev("compare-props", check(lit(0), lit(0), {"success": degree(
        {"type": "or", "conditions": [
            {"type": "compare", "op": "lt", "left": {"source": "prop", "target": "actor", "property": "hp"},
             "right": {"source": "prop", "target": "target", "property": "hp"}},
            {"type": "compare", "op": "eq", "left": {"source": "prop", "target": "self", "property": "missing"},
             "right": {"source": "literal", "value": 0}},
        ]}, [add_tag("actor", "or")])}))
    ev("compare-lte", check(lit(0), lit(0), {"success": degree(
        {"type": "compare", "op": "lte", "left": {"source": "literal", "value": 3},
         "right": {"source": "literal", "value": 3}}, [add_tag("actor", "lte")])}))
    ev("or-empty-is-false", check(lit(0), lit(0), {
        "success": degree({"type": "or", "conditions": []}, [add_tag("actor", "s")]),
        "failure": degree(ALWAYS, [add_tag("actor", "f")])}))
    ev("has-tag", check(lit(0), lit(0), {
        "success": degree({"type": "has_tag", "target": "target", "tag": "green"}, [add_tag("target", "seen")])}))
    ev("has-tag-missing-entity", check(lit(0), lit(0), {
        "success": degree({"type": "has_tag", "target": "target", "tag": "x"}, [add_tag("actor", "s")]),
        "failure": degree(ALWAYS, [])}), target="nobody")
    ev("math-ops", check(math("sub", math("mul", lit(7), lit(-3)), math("floor_div", lit(-7), lit(2))),
                         math("floor_div", lit(5), lit(0)), {"success": degree(ALWAYS, [
                             set_prop("actor", "a", math("floor_div", lit(9), lit(-1))),
                             set_prop("actor", "b", math("add", lit(MAX_SAFE), lit(-1)))])}))
    ev("dice-forms", check(lit(0), lit(0), {"success": degree(ALWAYS, [
        set_prop("actor", "a", dice("3d6+2")), set_prop("actor", "b", dice("2d8-3")),
        set_prop("actor", "c", dice("0d6+4")), set_prop("actor", "d", dice("1d0")),
        set_prop("actor", "e", dice("+2d4")), set_prop("actor", "f", dice("01d06+0")),
        set_prop("actor", "g", dice("100d100000")), set_prop("actor", "h", dice("1d1-5"))])}), seed=77)
    ev("mutations-on-new-entity-and-tags", check(lit(0), lit(0), {"success": degree(ALWAYS, [
        add_prop("target", "hp", lit(5)), add_tag("target", "zeta"), add_tag("target", "alpha"),
        add_tag("target", "alpha"), remove_tag("target", "zeta"), remove_tag("target", "absent"),
        add_tag("actor", "\U0001f600"), add_tag("actor", "\uffff")])}), target="newcomer")
    ev("if-then-else", check(lit(0), lit(0), {"success": degree(ALWAYS, [
        {"type": "if", "condition": {"type": "has_tag", "target": "actor", "tag": "brave"},
         "then": [add_prop("actor", "hp", lit(1))], "else": [add_prop("actor", "hp", lit(-100))]},
        {"type": "if", "condition": {"type": "has_tag", "target": "actor", "tag": "coward"},
         "then": [add_prop("actor", "hp", lit(1))], "else": [sub_prop("actor", "hp", lit(3))]},
        {"type": "if", "condition": {"type": "delta_gte", "value": 1}, "then": [add_tag("actor", "x")]}])}))
    ev("repeat-and-foreach", check(lit(0), lit(0), {"success": degree(ALWAYS, [
        {"type": "repeat", "count": 3, "mutations": [add_prop("actor", "hits", dice("1d4"))]},
        {"type": "foreach_target", "select": {"tag": "enemy"}, "mutations": [
            sub_prop("each", "hp", lit(1)), add_tag("each", "scared")]},
        {"type": "foreach_target", "select": {"tag": "enemy", "limit": 2}, "mutations": [
            add_prop("each", "limited", lit(1))]},
        {"type": "foreach_target", "select": {"tag": "nobody-has-this"}, "mutations": [add_tag("each", "x")]},
    ])}), seed=5)
    ev("set-prop-on-entity-without-properties", check(lit(0), lit(0), {"success": degree(ALWAYS, [
        set_prop("actor", "hp", lit(1))])}), state_text='{"entities":{"hero":{"tags":[]}}}')
    ev("prop-as-integral-double", check(prop("actor", "hp"), lit(0), {"success": degree(ALWAYS, [
        add_prop("actor", "hp", lit(1.0))])}), state_text='{"entities":{"hero":{"properties":{"hp":2.0}}}}')
    ev("keys-of-state-sorted-on-output", check(lit(0), lit(0), {}),
       state_text='{"z":1,"entities":{"b":{},"a":{}},"a":[{"y":1,"x":2}]}')

    # --- trigger path
    trig("trigger-basic", [add_prop("actor", "hp", lit(2)), add_tag("target", "marked"),
                           set_prop("target", "armor", math("add", prop("target", "armor"), dice("1d4")))], seed=3)
    trig("trigger-empty", [])
    trig("trigger-no-target-needed", [add_tag("self", "x")], target=None)
    trig("trigger-foreach-each", [{"type": "foreach_target", "select": {"tag": "enemy", "limit": 32},
                                   "mutations": [set_prop("each", "seen", prop("each", "hp"))]}])
    trig("trigger-if-compare-props", [{"type": "if", "condition": {
        "type": "compare", "op": "gt", "left": {"source": "prop", "target": "actor", "property": "hp"},
        "right": {"source": "literal", "value": 5}}, "then": [add_tag("actor", "healthy")]}])
    trig("trigger-foreach-sorted-ids", [{"type": "foreach_target", "select": {"tag": "t"},
                                         "mutations": [add_prop("each", "order", prop("actor", "n"))]},
                                        add_prop("actor", "n", lit(1))],
         actor="10", state_text=dumps(world(**{"10": ({"n": 1}, ["t"]), "9": ({}, ["t"]), "b": ({}, ["t"]),
                                                 "\U0001f600": ({}, ["t"]), "\uffff": ({}, ["t"])})))
    trig("trigger-rolls-back-on-failure", [add_prop("actor", "hp", lit(1)), add_prop("actor", "hp", lit(MAX_SAFE))])

    # --- validation messages
    def bad_trig(case_id, mutations, **kw):
        expect = trig(case_id, mutations, **kw)
        assert "error" in expect, case_id

    def bad_ev(case_id, chk, **kw):
        expect = ev(case_id, chk, **kw)
        assert "error" in expect, case_id

    def in_degree(mutations=(), condition=ALWAYS):
        return check(lit(0), lit(0), {"success": degree(condition, list(mutations))})

    bad_ev("expected-check-node", {"type": "checks"})
    bad_ev("expected-check-node-array", [1])
    bad_ev("degrees-not-object", {"type": "check", "roll": lit(1), "dc": lit(1), "degrees": []})
    bad_ev("degrees-missing", {"type": "check", "roll": lit(1), "dc": lit(1)})
    bad_ev("degree-mutations-missing", check(lit(0), lit(0), {"success": {"condition": ALWAYS}}))
    bad_ev("degrees-validated-in-utf16-order", check(lit(0), lit(0), {
        "\uffff": degree({"type": "bogus-ffff"}, []), "\U0001f600": degree({"type": "bogus-emoji"}, [])}))
    bad_trig("trigger-mutations-not-array", {"type": "add_tag"})
    a.err("trigger-mutations-not-array-text", "apply_triggered_mutations", state, "{}", "hero")

    # expressions
    bad_ev("roll-missing", {"type": "check", "dc": lit(1), "degrees": {}})
    bad_ev("expr-malformed", check({"value": 1}, lit(1), {}))
    bad_ev("expr-unknown", check({"type": "random"}, lit(1), {}))
    bad_ev("math-unknown-op", check(math("pow", lit(1), lit(2)), lit(1), {}))
    bad_ev("math-missing-op", check({"type": "math", "left": lit(1), "right": lit(2)}, lit(1), {}))
    bad_ev("prop-ref-target", check({"type": "prop_ref", "target": 1, "property": "hp"}, lit(1), {}))
    bad_ev("prop-ref-property", check({"type": "prop_ref", "target": "actor"}, lit(1), {}))
    bad_ev("prop-ref-unknown-target", check(prop("enemy", "hp"), lit(1), {}))
    bad_ev("prop-ref-each-outside-foreach", check(prop("each", "hp"), lit(1), {}))
    bad_ev("literal-unsafe", check(lit(MAX_SAFE + 1), lit(1), {}))
    bad_ev("literal-unsafe-negative", check(lit(-MAX_SAFE - 1), lit(1), {}))
    bad_ev("literal-fraction", check(lit(1.5), lit(1), {}))
    bad_ev("literal-string", check(lit("3"), lit(1), {}))
    bad_ev("literal-missing", check({"type": "literal"}, lit(1), {}))
    bad_ev("literal-huge-double", check(lit(1e300), lit(1), {}))
    bad_ev("dice-not-string", check({"type": "dice", "equation": 20}, lit(1), {}))
    bad_ev("dice-decimal", check(dice("1.5d6"), lit(1), {}))
    for i, eq in enumerate(("20", "1d", "xd6", "1d6+", "1d6++1", "1d6+-1", "1dd6", "-1d6", "1d6 +1", "", "d6")):
        bad_ev(f"dice-invalid-{i}", check(dice(eq), lit(1), {}))
    bad_ev("dice-count-bound", check(dice("101d6"), lit(1), {}))
    bad_ev("dice-sides-bound", check(dice("1d100001"), lit(1), {}))
    bad_ev("dice-modifier-range", check(dice(f"1d6+{MAX_SAFE}"), lit(1), {}))
    bad_ev("dice-modifier-range-negative", check(dice(f"1d6-{MAX_SAFE + 1}"), lit(1), {}))
    bad_ev("dice-budget", in_degree([set_prop("actor", f"p{i}", dice("100d6")) for i in range(11)]))
    bad_ev("dice-budget-in-repeat", in_degree([{"type": "repeat", "count": 11,
                                                "mutations": [set_prop("actor", "p", dice("100d6"))]}]))
    deep = lit(1)
    for _ in range(17):
        deep = math("add", deep, lit(1))
    bad_ev("expression-depth", check(deep, lit(1), {}))
    ok_deep = lit(1)
    for _ in range(16):
        ok_deep = math("add", ok_deep, lit(1))
    ev("expression-depth-16", check(ok_deep, lit(1), {}))
    bad_ev("node-budget", in_degree([set_prop("actor", "p", lit(1))] * 128))
    ev("node-budget-edge", in_degree([set_prop("actor", "p", lit(1))] * 126 + [add_tag("actor", "t")]))
    bad_ev("math-result-range", check(math("mul", lit(MAX_SAFE), lit(2)), lit(1), {}))
    bad_ev("math-result-range-add", check(math("add", lit(MAX_SAFE), lit(1)), lit(1), {}))
    bad_ev("delta-range", check(lit(MAX_SAFE), lit(-1), {}))
    bad_ev("property-value-string", check(prop("actor", "hp"), lit(1), {}),
           state_text='{"entities":{"hero":{"properties":{"hp":"x"}}}}')
    bad_ev("property-value-unsafe", check(prop("actor", "hp"), lit(1), {}),
           state_text=f'{{"entities":{{"hero":{{"properties":{{"hp":{MAX_SAFE + 1}}}}}}}}}')
    bad_ev("property-value-null", check(prop("actor", "hp"), lit(1), {}),
           state_text='{"entities":{"hero":{"properties":{"hp":null}}}}')
    bad_ev("target-not-supplied", check(prop("target", "hp"), lit(1), {}), target=None)

    # names
    bad_ev("property-name-empty", check(prop("actor", ""), lit(1), {}))
    bad_ev("property-name-proto", check(prop("actor", "__proto__"), lit(1), {}))
    bad_ev("property-name-long", check(prop("actor", "p" * 257), lit(1), {}))
    ev("property-name-256", check(prop("actor", "p" * 256), lit(1), {}))
    bad_ev("property-name-long-astral", check(prop("actor", "\U0001f600" * 129), lit(1), {}))
    bad_ev("property-name-non-nfc", check(prop("actor", "e\u0301"), lit(1), {}))
    bad_trig("tag-name-empty", [add_tag("actor", "")])
    bad_trig("tag-name-proto", [remove_tag("actor", "__proto__")])
    bad_trig("tag-name-non-nfc", [add_tag("actor", "A\u030a")])
    bad_trig("foreach-tag-name-long", [{"type": "foreach_target", "select": {"tag": "t" * 257}, "mutations": []}])

    # conditions
    bad_ev("condition-malformed", in_degree(condition={"value": 1}))
    bad_ev("condition-missing", check(lit(0), lit(0), {"success": {"mutations": []}}))
    bad_ev("condition-unknown", in_degree(condition={"type": "always"}))
    bad_ev("or-needs-array", in_degree(condition={"type": "or"}))
    bad_ev("and-needs-non-empty", in_degree(condition={"type": "and", "conditions": []}))
    bad_ev("and-needs-array", in_degree(condition={"type": "and", "conditions": {}}))
    bad_ev("has-tag-target", in_degree(condition={"type": "has_tag", "tag": "x"}))
    bad_ev("has-tag-tag", in_degree(condition={"type": "has_tag", "target": "actor", "tag": 5}))
    bad_ev("has-tag-each-outside-foreach", in_degree(condition={"type": "has_tag", "target": "each", "tag": "x"}))
    bad_ev("compare-unknown-op", in_degree(condition={"type": "compare", "op": "ge", "left": {"source": "roll"},
                                                      "right": {"source": "dc"}}))
    bad_ev("compare-missing-op", in_degree(condition={"type": "compare", "left": {"source": "roll"},
                                                      "right": {"source": "dc"}}))
    bad_ev("operand-malformed", in_degree(condition={"type": "compare", "op": "eq", "left": {},
                                                     "right": {"source": "dc"}}))
    bad_ev("operand-unknown", in_degree(condition={"type": "compare", "op": "eq", "left": {"source": "hp"},
                                                   "right": {"source": "dc"}}))
    bad_ev("operand-prop-target", in_degree(condition={"type": "compare", "op": "eq", "left": {"source": "prop"},
                                                       "right": {"source": "dc"}}))
    bad_ev("operand-prop-property", in_degree(condition={"type": "compare", "op": "eq", "left": {
        "source": "prop", "target": "actor"}, "right": {"source": "dc"}}))
    bad_ev("operand-literal-unsafe", in_degree(condition={"type": "compare", "op": "eq", "left": {
        "source": "literal", "value": MAX_SAFE + 1}, "right": {"source": "dc"}}))
    for quantity in TRIGGER_ONLY:
        bad_ev(f"{quantity}-value-missing", in_degree(condition={"type": quantity}))
    bad_ev("quantity-value-fraction", in_degree(condition={"type": "delta_gte", "value": 0.5}))
    cond = {"type": "delta_gte", "value": 0}
    for _ in range(17):
        cond = {"type": "or", "conditions": [cond]}
    bad_ev("condition-depth", in_degree(condition=cond))
    for quantity in TRIGGER_ONLY:
        bad_trig(f"trigger-{quantity}", [{"type": "if", "condition": {"type": quantity, "value": 0}, "then": []}])
    for source in ("natural", "roll", "dc", "delta"):
        bad_trig(f"trigger-operand-{source}", [{"type": "if", "condition": {
            "type": "compare", "op": "eq", "left": {"source": "literal", "value": 1}, "right": {"source": source}},
            "then": []}])

    # mutations
    bad_trig("mutation-malformed", [{"target": "actor"}])
    bad_trig("mutation-unknown", [{"type": "heal", "target": "actor"}])
    bad_trig("mutation-target", [{"type": "add_tag", "tag": "x"}])
    bad_trig("mutation-target-unknown", [{"type": "add_tag", "target": "other", "tag": "x"}])
    bad_trig("mutation-each-outside-foreach", [add_tag("each", "x")])
    bad_trig("mutation-property", [{"type": "set_prop", "target": "actor", "value": lit(1)}])
    bad_trig("mutation-tag", [{"type": "add_tag", "target": "actor"}])
    bad_trig("mutation-value-missing", [{"type": "set_prop", "target": "actor", "property": "hp"}])
    bad_trig("if-then", [{"type": "if", "condition": {"type": "has_tag", "target": "actor", "tag": "x"}}])
    bad_trig("if-else", [{"type": "if", "condition": {"type": "has_tag", "target": "actor", "tag": "x"},
                          "then": [], "else": {}}])
    bad_trig("repeat-count-zero", [{"type": "repeat", "count": 0, "mutations": []}])
    bad_trig("repeat-count-17", [{"type": "repeat", "count": 17, "mutations": []}])
    bad_trig("repeat-count-missing", [{"type": "repeat", "mutations": []}])
    bad_trig("repeat-body", [{"type": "repeat", "count": 2}])
    bad_trig("foreach-select", [{"type": "foreach_target", "mutations": []}])
    bad_trig("foreach-select-array", [{"type": "foreach_target", "select": [], "mutations": []}])
    bad_trig("foreach-tag", [{"type": "foreach_target", "select": {}, "mutations": []}])
    bad_trig("foreach-limit-zero", [{"type": "foreach_target", "select": {"tag": "t", "limit": 0}, "mutations": []}])
    bad_trig("foreach-limit-33", [{"type": "foreach_target", "select": {"tag": "t", "limit": 33}, "mutations": []}])
    bad_trig("foreach-body", [{"type": "foreach_target", "select": {"tag": "t"}}])
    nested = [add_tag("actor", "x")]
    for _ in range(17):
        nested = [{"type": "repeat", "count": 1, "mutations": nested}]
    bad_trig("mutation-depth", nested)
    bad_trig("repeat-multiplicity", [{"type": "repeat", "count": 16, "mutations": [
        {"type": "repeat", "count": 16, "mutations": [{"type": "repeat", "count": 6, "mutations": []}]}]}])
    bad_trig("foreach-multiplicity", [{"type": "repeat", "count": 16, "mutations": [
        {"type": "repeat", "count": 4, "mutations": [
            {"type": "foreach_target", "select": {"tag": "t"}, "mutations": []}]}]}])
    bad_trig("applied-budget", [{"type": "repeat", "count": 16, "mutations": [
        {"type": "repeat", "count": 16, "mutations": [add_tag("actor", f"t{i}") for i in range(5)]}]}])
    ev("applied-budget-edge", in_degree([{"type": "repeat", "count": 16, "mutations": [
        {"type": "repeat", "count": 16, "mutations": [add_prop("actor", "n", lit(1)) for _ in range(4)]}]}]))

    # evaluation-time failures
    bad_trig("mutated-property-range", [add_prop("actor", "hp", lit(MAX_SAFE))])
    bad_trig("mutated-property-range-sub", [sub_prop("actor", "hp", lit(MAX_SAFE))],
             state_text='{"entities":{"hero":{"properties":{"hp":-1}}}}')
    bad_trig("entities-not-object", [add_tag("actor", "x")], state_text='{"entities":[]}')
    bad_trig("entities-missing", [set_prop("actor", "hp", lit(1))], state_text='{}')
    bad_trig("entity-not-object", [add_tag("actor", "x")], state_text='{"entities":{"hero":5}}')
    bad_trig("properties-not-object", [set_prop("actor", "hp", lit(1))],
             state_text='{"entities":{"hero":{"properties":[]}}}')
    bad_trig("foreach-entities-not-object", [{"type": "foreach_target", "select": {"tag": "t"},
                                              "mutations": [add_tag("each", "x")]}], state_text='{"entities":7}')
    bad_trig("trigger-target-not-supplied", [add_tag("target", "x")], target=None)
    bad_ev("check-rolls-back", in_degree([add_tag("actor", "kept?"), add_prop("actor", "hp", lit(MAX_SAFE))]))
    ev("floor-div-by-zero-is-zero", check(math("floor_div", lit(MAX_SAFE), lit(0)), lit(0), {}))

    # bad JSON arguments
    a.err("bad-state-json", "evaluate_action", "{", dumps(STRIKE), "hero")
    a.err("bad-check-json", "evaluate_action", state, "{", "hero")
    a.err("bad-mutations-json", "apply_triggered_mutations", state, "[", "hero")
    a.err("state-not-object", "apply_triggered_mutations", "[]", dumps([add_tag("actor", "x")]), "hero")
    return a


# ---------------------------------------------------------------------------
# ticks: epoch tick, catch-up, frame tick, reconciliation

EPOCH_RULESET = {
    "strike": {"kind": "check", "check": STRIKE},
    "forage": {"kind": "mutations", "mutations": [
        add_prop("actor", "food", dice("1d4")), remove_tag("actor", "winded"), set_prop("actor", "rested", lit(1))]},
    "poke": {"kind": "mutations", "mutations": [add_prop("actor", "pokes", lit(1))]},
    "hurt-target": {"kind": "mutations", "mutations": [sub_prop("target", "hp", dice("1d6"))]},
    "overflow": {"kind": "mutations", "mutations": [add_prop("actor", "hp", lit(MAX_SAFE))]},
    "bad-node": {"kind": "mutations", "mutations": [{"type": "nope"}]},
    "no-kind": {"mutations": []},
    "no-check": {"kind": "check"},
    "no-mutations": {"kind": "mutations"},
    "not-a-check": {"kind": "check", "check": {"type": "roll"}},
}


def epoch_world():
    return world(**{
        "hero": ({"hp": 20, "dex": 4}, ["acts_offline", "pc"]),
        "orc": ({"hp": 15, "armor": 12}, ["acts_offline", "enemy"]),
        "10": ({"hp": 5}, ["acts_offline"]),
        "9": ({"hp": 5}, ["acts_offline"]),
        "idle": ({"hp": 1}, []),
        "npc": ({"hp": 3}, ["villager"]),
    })


def ticks_area():
    a = Area("ticks", "The epoch tick, epoch catch-up, the frame tick and frame reconciliation.")
    w = epoch_world()
    proposals = {
        "hero": {"actionId": "strike", "targetId": "orc"},
        "orc": {"actionId": "forage"},
        "10": {"actionId": "poke"},
        "9": {"actionId": "hurt-target", "targetId": "hero"},
        "idle": {"actionId": "poke"},
        "ghost": {"actionId": "poke"},
    }

    def tick(case_id, **fields):
        return a.call(case_id, "tick_epoch", dumps(fields))

    base = {"worldId": "vale", "state": w, "ruleset": EPOCH_RULESET}
    for n in (1, 2, 7):
        tick(f"epoch-{n}", **base, epochNumber=n, proposals=proposals)
    tick("epoch-negative-number", **base, epochNumber=-3, proposals=proposals)
    tick("epoch-max-safe", **base, epochNumber=MAX_SAFE, proposals=proposals)
    tick("epoch-no-proposals", **base, epochNumber=4)
    tick("epoch-max-actions-1", **base, epochNumber=1, proposals=proposals, maxActions=1)
    tick("epoch-max-actions-0", **base, epochNumber=1, proposals=proposals, maxActions=0)
    tick("epoch-max-actions-null", **base, epochNumber=1, proposals=proposals, maxActions=None)
    tick("epoch-actor-tags", **base, epochNumber=1, actorTags=["villager", 5, "pc"],
         proposals={"npc": {"actionId": "poke"}, "hero": {"actionId": "poke"}, "orc": {"actionId": "poke"}})
    tick("epoch-rejections", **base, epochNumber=2, proposals={
        "hero": {"actionId": ""}, "orc": {"targetId": "hero"}, "10": {"actionId": "missing"},
        "9": {"actionId": "bad-node"}, "idle": {"actionId": "poke"}})
    # Player texts without a canonical form are malformed (an action id that is
    # not NFC is recorded as ""), so every event signs and every state hashes.
    tick("epoch-unsignable-player-texts", **base, epochNumber=2, proposals={
        "hero": {"actionId": "hurt-target", "targetId": "e\u0301"},
        "orc": {"actionId": "hurt-target", "targetId": "__proto__"},
        "10": {"actionId": "cafe\u0301"}, "9": {"actionId": "hurt-target", "targetId": "\u00e9"}})
    tick("epoch-invalid-definitions", **base, epochNumber=2, proposals={
        "hero": {"actionId": "no-kind"}, "orc": {"actionId": "no-check"}, "10": {"actionId": "no-mutations"},
        "9": {"actionId": "not-a-check"}})
    tick("epoch-eval-error-restores-generator", **base, epochNumber=5, proposals={
        "hero": {"actionId": "forage"}, "orc": {"actionId": "overflow"}, "9": {"actionId": "forage"}})
    tick("epoch-target-missing", **base, epochNumber=5, proposals={"hero": {"actionId": "hurt-target"}})
    tick("epoch-proposal-not-object", **base, epochNumber=5, proposals={"hero": "strike", "orc": {"actionId": "poke"}})
    tick("epoch-proposals-not-object", **base, epochNumber=5, proposals=[{"actionId": "poke"}])
    tick("epoch-no-state", worldId="w", epochNumber=1)
    tick("epoch-state-not-object", worldId="w", epochNumber=1, state=[1, 2])
    tick("epoch-empty-world-id", **{**base, "worldId": ""}, epochNumber=1, proposals=proposals)
    tick("epoch-unicode-world-id", **{**base, "worldId": "caf\u00e9-\U0001f600"}, epochNumber=1, proposals=proposals)
    tick("epoch-keeps-other-state", worldId="w", epochNumber=3,
         state={"epoch": 2, "zone": {"b": 1, "a": 2}, "entities": {}})
    a.call("epoch-input-key-order-and-space", "tick_epoch",
           ' {"proposals":{},"epochNumber":1 , "worldId":"w","state":{"entities":{}}} ')
    tick("epoch-non-nfc-world-id", worldId="e\u0301", epochNumber=1, state=w, proposals={})
    tick("epoch-non-nfc-world-id-no-actors", worldId="e\u0301", epochNumber=1)
    a.err("epoch-bad-json", "tick_epoch", "{")
    a.err("epoch-bad-json-empty", "tick_epoch", "")
    tick("epoch-world-id-missing", epochNumber=1)
    tick("epoch-world-id-number", worldId=5, epochNumber=1)
    tick("epoch-number-missing", worldId="w")
    tick("epoch-number-double", worldId="w", epochNumber=1.0)
    tick("epoch-number-string", worldId="w", epochNumber="1")
    tick("epoch-number-unsafe", worldId="w", epochNumber=MAX_SAFE + 1)
    tick("epoch-number-unsafe-negative", worldId="w", epochNumber=-MAX_SAFE - 1)
    tick("epoch-number-beyond-i64", worldId="w", epochNumber=U64_MAX)
    tick("epoch-max-actions-negative", worldId="w", epochNumber=1, maxActions=-1)
    tick("epoch-max-actions-unsafe", worldId="w", epochNumber=1, maxActions=MAX_SAFE + 1)
    tick("epoch-max-actions-double", worldId="w", epochNumber=1, maxActions=1.0)

    # catch-up
    def catch_up(case_id, **fields):
        return a.call(case_id, "catch_up_epochs", dumps(fields))

    by_epoch = {"1": proposals, "2": {"hero": {"actionId": "forage"}}, "3": "not-an-object",
                "4": {"orc": {"actionId": "strike", "targetId": "hero"}}, "x": {"hero": {"actionId": "poke"}}}
    cbase = {"worldId": "vale", "state": w, "ruleset": EPOCH_RULESET, "proposalsByEpoch": by_epoch}
    catch_up("catch-up-four", **cbase, currentEpoch=4, maxCatchup=10)
    catch_up("catch-up-bounded", **cbase, currentEpoch=6, maxCatchup=2)
    catch_up("catch-up-zero-budget", **cbase, currentEpoch=6, maxCatchup=0)
    catch_up("catch-up-nothing-pending", **{**cbase, "state": {**w, "epoch": 5}}, currentEpoch=5, maxCatchup=3)
    catch_up("catch-up-behind", **{**cbase, "state": {**w, "epoch": 5}}, currentEpoch=2, maxCatchup=3)
    catch_up("catch-up-from-state-epoch", **{**cbase, "state": {**w, "epoch": 2}}, currentEpoch=4, maxCatchup=9)
    catch_up("catch-up-negative-epochs", **{**cbase, "state": {**w, "epoch": -3}}, currentEpoch=-1, maxCatchup=9)
    catch_up("catch-up-huge-gap", **cbase, currentEpoch=MAX_SAFE, maxCatchup=1)
    catch_up("catch-up-max-actions", **cbase, currentEpoch=1, maxCatchup=1, maxActions=2, actorTags=["acts_offline"])
    catch_up("catch-up-no-proposals", worldId="w", state={"entities": {}}, currentEpoch=2, maxCatchup=5)
    catch_up("catch-up-no-state", worldId="w", currentEpoch=2, maxCatchup=5)
    catch_up("catch-up-state-epoch-not-integer", worldId="w", state={"epoch": "3"}, currentEpoch=2, maxCatchup=5)
    catch_up("catch-up-non-nfc-nothing-pending", worldId="e\u0301", currentEpoch=0, maxCatchup=5)
    catch_up("catch-up-non-nfc", worldId="e\u0301", currentEpoch=2, maxCatchup=5)
    a.err("catch-up-bad-json", "catch_up_epochs", "[")
    catch_up("catch-up-world-id", currentEpoch=1, maxCatchup=1)
    catch_up("catch-up-current-missing", worldId="w", maxCatchup=1)
    catch_up("catch-up-current-double", worldId="w", currentEpoch=3.0, maxCatchup=1)
    catch_up("catch-up-current-unsafe", worldId="w", currentEpoch=MAX_SAFE + 1, maxCatchup=1)
    catch_up("catch-up-max-missing", worldId="w", currentEpoch=1)
    catch_up("catch-up-max-negative", worldId="w", currentEpoch=1, maxCatchup=-1)
    catch_up("catch-up-max-unsafe", worldId="w", currentEpoch=1, maxCatchup=MAX_SAFE + 1)
    catch_up("catch-up-state-epoch-unsafe", worldId="w", state={"epoch": MAX_SAFE + 1}, currentEpoch=1, maxCatchup=1)
    catch_up("catch-up-max-actions-bad", worldId="w", currentEpoch=1, maxCatchup=1, maxActions=-2)

    # frame tick
    fw = world(ea=({"hp": 5}, []), eb=({"hp": 0}, []))
    players = {"p1": "ea", "p2": "eb", "9": "ea", "10": "eb"}
    frame_rules = {k: v for k, v in EPOCH_RULESET.items()}
    frame_rules["roll"] = {"kind": "mutations", "mutations": [add_prop("actor", "hp", dice("1d20"))]}

    def cmd(player, seq, action="poke", **extra):
        return {"playerId": player, "seq": seq, "actionId": action, **extra}

    def frame(case_id, **fields):
        return a.call(case_id, "tick_frame", dumps(fields))

    fbase = {"worldId": "arena", "state": fw, "ruleset": frame_rules, "playerEntities": players}
    commands = [cmd("p2", 2, "roll"), cmd("p1", 1, "roll"), cmd("p2", 1, "poke"), cmd("10", 1, "roll"),
                cmd("9", 0, "hurt-target", targetId="eb"), cmd("stranger", 1), cmd("p1", 0, "missing"),
                cmd("p1", -4, "bad-node"), cmd("p2", 3, ""), {"playerId": "p1", "seq": 9}]
    for n in (1, 2, 60):
        frame(f"frame-{n}", **fbase, frameNumber=n, commands=commands)
    frame("frame-zero", **fbase, frameNumber=0, commands=commands)
    frame("frame-per-player-cap", **fbase, frameNumber=1, commands=commands, maxCommandsPerPlayer=1)
    frame("frame-total-cap", **fbase, frameNumber=1, commands=commands, maxCommands=3)
    frame("frame-caps-zero", **fbase, frameNumber=1, commands=commands, maxCommands=0, maxCommandsPerPlayer=0)
    frame("frame-caps-null", **fbase, frameNumber=1, commands=commands, maxCommands=None, maxCommandsPerPlayer=None)
    frame("frame-no-commands", **fbase, frameNumber=3)
    frame("frame-commands-not-array", **fbase, frameNumber=3, commands={"p1": cmd("p1", 1)})
    frame("frame-eval-error", **fbase, frameNumber=4, commands=[cmd("p1", 1, "roll"), cmd("p1", 2, "overflow"),
                                                                cmd("p2", 1, "roll")])
    frame("frame-unsignable-player-texts", **fbase, frameNumber=1, maxCommandsPerPlayer=1, commands=[
        cmd("p1", 0, "hurt-target", targetId="e\u0301"), cmd("p2", 0, "hurt-target", targetId="__proto__"),
        cmd("p1", 1, "cafe\u0301"), cmd("A\u030a", 0, "roll"), cmd("9", 0, "cafe\u0301")])
    frame("frame-unsignable-player-entities", **{**fbase, "playerEntities": {
        **players, "p1": "e\u0301", "p2": "__proto__"}}, frameNumber=1, commands=[
        cmd("p1", 0, "roll"), cmd("p2", 0, "poke"), cmd("9", 0, "roll")])
    frame("frame-players-not-object", **{**fbase, "playerEntities": ["ea"]}, frameNumber=1, commands=commands)
    frame("frame-player-entity-not-string", **{**fbase, "playerEntities": {"p1": 5}}, frameNumber=1,
          commands=[cmd("p1", 1)])
    frame("frame-no-state", worldId="w", frameNumber=1)
    frame("frame-max-safe", **fbase, frameNumber=MAX_SAFE, commands=commands[:3])
    frame("frame-non-nfc-world-id", worldId="A\u030a", frameNumber=1)
    a.err("frame-bad-json", "tick_frame", "{]")
    frame("frame-world-id", frameNumber=1)
    frame("frame-number-missing", worldId="w")
    frame("frame-number-double", worldId="w", frameNumber=2.0)
    frame("frame-number-negative", worldId="w", frameNumber=-1)
    frame("frame-number-unsafe", worldId="w", frameNumber=MAX_SAFE + 1)
    frame("frame-command-player-missing", worldId="w", frameNumber=1, commands=[{"seq": 1}])
    frame("frame-command-player-number", worldId="w", frameNumber=1, commands=[{"playerId": 1, "seq": 1}])
    frame("frame-command-not-object", worldId="w", frameNumber=1, commands=[5])
    frame("frame-command-seq-missing", worldId="w", frameNumber=1, commands=[{"playerId": "p"}])
    frame("frame-command-seq-double", worldId="w", frameNumber=1, commands=[{"playerId": "p", "seq": 1.0}])
    frame("frame-command-seq-unsafe", worldId="w", frameNumber=1, commands=[{"playerId": "p", "seq": MAX_SAFE + 1}])
    frame("frame-per-player-negative", worldId="w", frameNumber=1, maxCommandsPerPlayer=-1)
    frame("frame-total-double", worldId="w", frameNumber=1, maxCommands=2.5)

    # reconciliation
    def reconcile(case_id, **fields):
        return a.call(case_id, "reconcile_frames", dumps(fields))

    rbase = {"worldId": "arena", "ruleset": frame_rules, "playerEntities": players}
    by_frame = {"11": [cmd("p1", 1, "roll"), cmd("p2", 1, "roll")], "12": [], "13": [cmd("9", 1, "poke")],
                "15": "not-a-list", "99": [{"bad": True}]}
    reconcile("reconcile-11-to-13", **rbase, correctedState={**fw, "frame": 10}, commandsByFrame=by_frame, toFrame=13)
    reconcile("reconcile-empty-window", **rbase, correctedState={**fw, "frame": 10}, commandsByFrame=by_frame,
              toFrame=10)
    reconcile("reconcile-from-zero", **rbase, correctedState={**fw, "frame": 0}, commandsByFrame={"1": [cmd("p1", 1, "roll")]},
              toFrame=2)
    reconcile("reconcile-caps", **rbase, correctedState={**fw, "frame": 10}, commandsByFrame=by_frame, toFrame=11,
              maxCommands=1, maxCommandsPerPlayer=1)
    reconcile("reconcile-not-a-list-frame", **rbase, correctedState={**fw, "frame": 14}, commandsByFrame=by_frame,
              toFrame=15)
    reconcile("reconcile-bad-list-in-window", **rbase, correctedState={**fw, "frame": 97},
              commandsByFrame=by_frame, toFrame=99)
    reconcile("reconcile-full-window", **rbase, correctedState={"frame": 0}, toFrame=4096)
    reconcile("reconcile-window-too-wide", **rbase, correctedState={"frame": 0}, toFrame=4097)
    reconcile("reconcile-non-nfc", worldId="e\u0301", correctedState={"frame": 1}, toFrame=1)
    a.err("reconcile-bad-json", "reconcile_frames", "nope")
    reconcile("reconcile-world-id", toFrame=1)
    reconcile("reconcile-to-frame-missing", worldId="w")
    reconcile("reconcile-to-frame-string", worldId="w", toFrame="3")
    reconcile("reconcile-to-frame-negative", worldId="w", toFrame=-1)
    reconcile("reconcile-to-frame-unsafe", worldId="w", toFrame=MAX_SAFE + 1)
    reconcile("reconcile-frame-missing", worldId="w", toFrame=1, correctedState={"entities": {}})
    reconcile("reconcile-frame-negative", worldId="w", toFrame=1, correctedState={"frame": -1})
    reconcile("reconcile-frame-unsafe", worldId="w", toFrame=1, correctedState={"frame": MAX_SAFE + 1})
    reconcile("reconcile-state-missing", worldId="w", toFrame=1)
    reconcile("reconcile-behind", worldId="w", toFrame=4, correctedState={"frame": 5})
    reconcile("reconcile-per-player-bad", worldId="w", toFrame=1, correctedState={"frame": 0},
              maxCommandsPerPlayer="2")
    reconcile("reconcile-total-bad", worldId="w", toFrame=1, correctedState={"frame": 0}, maxCommands=-1)
    reconcile("reconcile-command-seq-bad", **rbase, correctedState={"frame": 0}, toFrame=2,
              commandsByFrame={"2": [{"playerId": "p1", "seq": "1"}]})
    return a


# ---------------------------------------------------------------------------
# resume

RESUME_KEY = b"conformance-resume-key"
RESUME_WORLD = "vale-of-ash"


def history():
    """A world ticked through epochs 1-4 with every event signed; the
    snapshot is taken after epoch 2, so records 2 and 3 form the tail."""
    w = epoch_world()
    by_epoch = {
        "1": {"hero": {"actionId": "strike", "targetId": "orc"}, "orc": {"actionId": "forage"}},
        "2": {"hero": {"actionId": "forage"}, "9": {"actionId": "hurt-target", "targetId": "10"}},
        "3": {"orc": {"actionId": "strike", "targetId": "hero"}, "10": {"actionId": "poke"}},
        "4": {"hero": {"actionId": "strike", "targetId": "orc"}},
    }
    chain = host.Chain(RESUME_KEY)
    snapshot = host.run_epochs(RESUME_KEY, RESUME_WORLD, w, EPOCH_RULESET, by_epoch, (1, 2), chain)
    host.run_epochs(RESUME_KEY, RESUME_WORLD, snapshot, EPOCH_RULESET, by_epoch, (3, 4), chain)
    return snapshot, chain


def resume_area():
    a = Area("resume", "resume_session: the input reader, every bundle check in order, the tail replay "
                       "and the catch-up that follows.")
    snapshot, chain = history()
    key_text = RESUME_KEY.decode()
    bundle = host.suspend(RESUME_KEY, RESUME_WORLD, snapshot, chain, 2)
    later = {"5": {"hero": {"actionId": "forage"}, "orc": {"actionId": "strike", "targetId": "hero"}},
             "6": {"9": {"actionId": "poke"}}}

    def resume(case_id, b=bundle, **fields):
        body = {"key": key_text, "bundle": b, "currentEpoch": 6, "maxCatchup": 5, "ruleset": EPOCH_RULESET,
                "proposalsByEpoch": later}
        body.update(fields)
        body = {k: v for k, v in body.items() if v is not _DROP}
        return a.call(case_id, "resume_session", dumps(body))

    def edited(**changes):
        b = copy.deepcopy(bundle)
        for path, value in changes.items():
            target = b
            parts = path.split(".")
            for part in parts[:-1]:
                target = target[int(part)] if isinstance(target, list) else target[part]
            last = parts[-1]
            if value is _DROP:
                del target[last]
            elif isinstance(target, list):
                target[int(last)] = value
            else:
                target[last] = value
        return b

    resume("resume-tail-and-catch-up", currentEpoch=6, maxCatchup=5)
    resume("resume-bounded-catch-up", currentEpoch=8, maxCatchup=1)
    resume("resume-no-catch-up", currentEpoch=4, maxCatchup=5)
    resume("resume-max-actions-and-tags", maxActions=1, actorTags=["pc"])
    resume("resume-expected-world", expectedWorldId=RESUME_WORLD)
    resume("resume-expected-world-null", expectedWorldId=None)
    resume("resume-whole-chain-in-tail", b=host.suspend(RESUME_KEY, RESUME_WORLD, epoch_world(), chain, 0))
    last_of_snapshot = chain.records[1]["sig"]
    state_hash = bundle["snapshot"]["stateHash"]
    resume("resume-empty-tail", b=edited(
        chainTail=[], seal=host.seal(RESUME_KEY, 2, last_of_snapshot),
        binding=host.binding(RESUME_KEY, RESUME_WORLD, state_hash, 2, last_of_snapshot, 2, last_of_snapshot)),
        currentEpoch=2)
    resume("resume-null-tail-is-an-empty-tail", b=edited(chainTail=None))
    # Whole numbers re-spelled as doubles sign alike; resume works on the integers signed.
    hp = bundle["snapshot"]["state"]["entities"]["hero"]["properties"]["hp"]
    resume("resume-respelled-snapshot-number", b=edited(**{"snapshot.state.entities.hero.properties.hp": float(hp)}))
    resume("resume-respelled-tail-number", b=edited(**{"chainTail.0.payload.epoch_number": 3.0}))

    # the input reader
    a.err("resume-bad-json", "resume_session", "{")
    resume("resume-missing-key", key=_DROP)
    resume("resume-key-not-string", key=5)
    resume("resume-missing-bundle", b=_DROP)
    resume("resume-missing-current", currentEpoch=_DROP)
    resume("resume-current-double", currentEpoch=6.0)
    resume("resume-current-unsafe", currentEpoch=MAX_SAFE + 1)
    resume("resume-missing-max", maxCatchup=_DROP)
    resume("resume-max-negative", maxCatchup=-1)
    resume("resume-max-actions-negative", maxActions=-1)
    resume("resume-expected-world-not-string", expectedWorldId=7)

    # the bundle checks, in order
    resume("resume-expected-world-mismatch", expectedWorldId="other-world")
    resume("resume-missing-snapshot", b=edited(snapshot=_DROP))
    resume("resume-snapshot-missing-state", b=edited(**{"snapshot.state": _DROP}))
    resume("resume-snapshot-missing-hash", b=edited(**{"snapshot.stateHash": _DROP}))
    resume("resume-chain-tail-not-array", b=edited(chainTail={}))
    resume("resume-entities-not-object", b=edited(**{"snapshot.state.entities": []}))
    resume("resume-snapshot-fraction", b=edited(**{"snapshot.state.entities.hero.properties.hp": 1.5}))
    resume("resume-snapshot-unsafe", b=edited(**{"snapshot.state.big": MAX_SAFE + 1}))
    resume("resume-snapshot-forbidden-key", b=edited(**{"snapshot.state.__proto__": 1}))
    resume("resume-snapshot-negative-zero", b=edited(**{"snapshot.state.zero": -0.0}))
    resume("resume-snapshot-non-nfc", b=edited(**{"snapshot.state.name": "e\u0301"}))
    resume("resume-corrupted-snapshot", b=edited(**{"snapshot.state.entities.hero.properties.hp": 999}))
    resume("resume-wrong-key", key="another-key")
    resume("resume-no-seal", b=edited(seal=_DROP))
    resume("resume-seal-not-object", b=edited(seal="sealed"))
    resume("resume-seal-count-missing", b=edited(**{"seal.count": _DROP}))
    resume("resume-forged-seal", b=edited(**{"seal.sig": "0" * 64}))
    resume("resume-event-index-missing", b=edited(**{"snapshot.eventIndex": _DROP}))
    resume("resume-event-index-negative", b=edited(**{"snapshot.eventIndex": -1}))
    resume("resume-binding-forged", b=edited(binding="f" * 64))
    resume("resume-binding-world-rewritten", b=edited(worldId="other-world"))
    resume("resume-tail-dropped", b=edited(chainTail=bundle["chainTail"][:1]))
    seal3 = host.seal(RESUME_KEY, 3, chain.records[3]["sig"])
    short_bundle = edited(seal=seal3, binding=host.binding(RESUME_KEY, RESUME_WORLD, bundle["snapshot"]["stateHash"],
                                                           2, chain.records[1]["sig"], 3, chain.records[3]["sig"]))
    resume("resume-tail-length-mismatch", b=short_bundle)
    resume("resume-record-missing-seq", b=edited(**{"chainTail.0.seq": _DROP}))
    resume("resume-record-negative-seq", b=edited(**{"chainTail.0.seq": -1}))
    resume("resume-record-missing-type", b=edited(**{"chainTail.0.type": _DROP}))
    resume("resume-record-missing-payload", b=edited(**{"chainTail.1.payload": _DROP}))
    resume("resume-record-missing-prev-sig", b=edited(**{"chainTail.0.prevSig": _DROP}))
    resume("resume-record-missing-sig", b=edited(**{"chainTail.0.sig": _DROP}))
    resume("resume-tampered-payload", b=edited(**{"chainTail.0.payload.epoch_number": 30}))
    resume("resume-tampered-seq", b=edited(**{"chainTail.0.seq": 7}))
    resume("resume-time-travel", currentEpoch=3)
    return a


_DROP = object()


AREAS = (module_area, dice_area, combat_area, signing_area, hashes_area, rules_area, ticks_area, resume_area)


# ---------------------------------------------------------------------------
# message coverage

# Every message the module can raise as ValueError, as a pattern over the
# whole message. {…} parts of a message are matched by .+ or a digit run.
CANON = ("NonIntegerNumber", "UnsafeInteger", "NegativeZero", "ForbiddenKey", "DepthExceeded", "NonNfc")
READER = ("EOF while parsing a list", "EOF while parsing an object", "EOF while parsing a string",
          "EOF while parsing a value", "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
          "expected ident", "expected value", "invalid escape", "invalid number", "number out of range",
          "invalid unicode code point", "control character (\\u0000-\\u001F) found while parsing a string",
          "key must be a string", "lone leading surrogate in hex escape", "trailing comma", "trailing characters",
          "unexpected end of hex escape", "recursion limit exceeded")

NAME_LABELS = ("property", "tag")
SAFE_LABELS = ("literal", "property", "delta", "math result", "dice result", "mutated property",
               "compare literal operand", "delta_gte", "delta_lte", "nat_roll_eq", "nat_roll_gte", "nat_roll_lte")
TRIGGER_ONLY = ("delta_gte", "delta_lte", "nat_roll_eq", "nat_roll_gte", "nat_roll_lte")

MESSAGES = [
    "floor_div by zero",
    "floor_div overflow (i64::MIN / -1)",
    "expected tuple of length 4, but got tuple of length {n}",
    *[f"bad {label} json: {{any}}" for label in ("check", "mutations", "regions")],
    *[f"bad state json: {reader} at line {{n}} column {{n}}" for reader in READER],
    "invalid payload JSON: {any}",
    *[f"non-canonicalizable payload: {c}" for c in CANON],
    *[f"hash: {c}" for c in CANON],
    *[f"region hash: {c}" for c in CANON],
    *[f"world-session: hash: {c}" for c in CANON],
    # rules engine
    "AST: state.entities must be an object",
    "AST: entity must be an object",
    "AST: entity.properties must be an object",
    "AST: action references target but none supplied",
    "AST: target ref each has no foreach_target binding",
    "AST: target ref each is only valid inside a foreach_target body",
    "AST: unknown target ref: {any}",
    *[f"AST: {label} is not valid in trigger context" for label in TRIGGER_ONLY],
    "AST: node budget exceeded (max 256)",
    "AST: expression exceeds max depth 16",
    "AST: degree condition exceeds max depth 16",
    "AST: mutation structure exceeds max depth 16",
    "AST: total dice count exceeds budget 1000",
    "AST: applied-mutation budget exceeded (max 1024)",
    "AST: applied-mutation budget exceeded (max 1024): repeat multiplicity {n}",
    "AST: applied-mutation budget exceeded (max 1024): foreach_target multiplicity {n}",
    "AST: dice equation must be a decimal-free string: {any}",
    "AST: invalid dice equation: {any}",
    "AST: dice out of bounds: {any}",
    "AST: dice modifier/result out of safe-integer range: {any}",
    "AST: dice equation must be a string",
    "AST: malformed expression node",
    "AST: math op missing",
    "AST: unknown math op: {any}",
    "AST: prop_ref target must be a string",
    "AST: prop_ref property must be a string",
    "AST: unknown expression node type: {any}",
    "AST: malformed compare operand",
    *[f"AST: compare operand source {s} is not valid in trigger context" for s in ("natural", "roll", "dc", "delta")],
    "AST: compare prop operand target must be a string",
    "AST: compare prop operand property must be a string",
    "AST: unknown compare operand source: {any}",
    "AST: malformed degree condition",
    "AST: or condition requires a conditions array",
    "AST: and requires a non-empty conditions array",
    "AST: has_tag target must be a string",
    "AST: tag must be a string",
    "AST: unknown compare op: {any}",
    "AST: unknown degree condition: {any}",
    "AST: malformed mutation node",
    "AST: mutation target must be a string",
    "AST: property must be a string",
    "AST: if.then must be a mutation array",
    "AST: if.else must be a mutation array",
    "AST: repeat count must be an integer in 1..16",
    "AST: repeat.mutations must be an array",
    "AST: foreach_target.select must be an object",
    "AST: tag name must be a non-empty string",
    "AST: foreach_target select.limit must be an integer in 1..32",
    "AST: foreach_target.mutations must be an array",
    "AST: world entity count {n} exceeds MAX_WORLD_ENTITIES (65536) at foreach_target select",
    "AST: unknown mutation node type: {any}",
    "AST: expected a check node",
    "AST: check.degrees must be an object",
    "AST: mutations must be an array",
    *[f"AST: {label} must be a JS-safe integer: {{any}}" for label in SAFE_LABELS],
    *[f'AST: {label} name "__proto__" is forbidden' for label in NAME_LABELS],
    *[f"AST: {label} name must be a non-empty string" for label in NAME_LABELS],
    *[f"AST: {label} name exceeds max length 256" for label in NAME_LABELS],
    *[f"AST: {label} name is not NFC (normalize first)" for label in NAME_LABELS],
    # epoch tick and catch-up
    "world-epoch: bad tick input json: {any}",
    "world-epoch: bad catchup input json: {any}",
    "world-epoch: worldId must be a string",
    "world-epoch: epochNumber must be an integer",
    "world-epoch: epoch_number must be a JS-safe integer",
    "world-epoch: maxActions must be a non-negative JS-safe integer",
    "world-epoch: non-NFC world_id (normalize to NFC first)",
    "world-epoch: currentEpoch must be an integer",
    "world-epoch: currentEpoch must be a JS-safe integer",
    "world-epoch: maxCatchup must be an integer",
    "world-epoch: maxCatchup must be a non-negative JS-safe integer",
    "world-epoch: state.epoch must be a JS-safe integer",
    "world-epoch: check action missing check",
    "world-epoch: mutations action missing mutations",
    "world-epoch: action has unknown kind",
    # frame tick and reconciliation
    "world-frame: bad input json: {any}",
    "world-frame: bad reconcile input json: {any}",
    "world-frame: worldId must be a string",
    "world-frame: frameNumber must be an integer",
    "world-frame: frameNumber must be a non-negative JS-safe integer",
    "world-frame: every command needs a string playerId",
    "world-frame: every command needs a JS-safe-integer seq",
    "world-frame: maxCommandsPerPlayer must be a non-negative JS-safe integer",
    "world-frame: maxCommands must be a non-negative JS-safe integer",
    "world-frame: non-NFC world_id (normalize to NFC first)",
    "world-frame: toFrame must be an integer",
    "world-frame: toFrame must be a non-negative JS-safe integer",
    "world-frame: correctedState.frame must be a non-negative JS-safe integer",
    "world-frame: toFrame must be >= correctedState.frame",
    "world-frame: reconcile window exceeds the bound",
    # resume
    "world-session: bad input json: {any}",
    "world-session: missing key",
    "world-session: missing bundle",
    "world-session: missing currentEpoch",
    "world-session: currentEpoch must be a JS-safe integer",
    "world-session: missing maxCatchup",
    "world-session: maxCatchup must be a non-negative JS-safe integer",
    "world-session: maxActions must be a non-negative JS-safe integer",
    "world-session: bundle worldId does not match expectedWorldId (cross-world or cross-path bundle rejected)",
    "world-session: bundle missing snapshot",
    "world-session: snapshot missing state",
    "world-session: snapshot missing stateHash",
    "world-session: chainTail must be an array",
    "world-session: snapshot.state.entities must be an object (malformed WorldState rejected fail-closed)",
    "world-session: corrupted snapshot (state hash mismatch)",
    "world-session: bundle carries no chain seal (pre-seal bundle format rejected; re-suspend with the current "
    "engine)",
    "world-session: chain seal signature invalid (forged seal or wrong key)",
    "world-session: snapshot.eventIndex must be a JS-safe integer >= 0",
    "world-session: bundle binding invalid (worldId / eventIndex / tailGenesis rewritten, or cross-world splice - "
    "forge detected)",
    "world-session: chain tail head does not match the seal (trailing records dropped or replaced - "
    "end-truncation detected)",
    "world-session: chain tail length does not match the seal (sealed count {n} != eventIndex {n} + tail {n})",
    "record missing seq",
    "record missing type",
    "record missing payload",
    "record missing prevSig",
    "record missing sig",
    "world-session: chain tamper detected in tail",
    "world-session: time travel detected (currentEpoch < state.epoch)",
]

# Messages that no input can reach, with the reason.
UNREACHABLE = {
    **{f"{p}DepthExceeded": "the reader refuses nesting deeper than 127 before the canonical form's limit of 256"
       for p in ("non-canonicalizable payload: ", "hash: ", "region hash: ", "world-session: hash: ")},
    "bad state json: invalid unicode code point at line {n} column {n}":
        "only malformed UTF-8 gives it, and a str argument always arrives as valid UTF-8",
    "AST: math op missing": "validation reports a missing op as \"unknown math op: \" first",
    "AST: target ref each has no foreach_target binding":
        "validation refuses \"each\" outside a foreach_target body, and inside one it is always bound",
    "AST: dice result must be a JS-safe integer: {any}":
        "an equation whose extremes are unsafe is refused when it is parsed",
    "world-epoch: check action missing check": "a broken definition only rejects the proposal as invalid_action",
    "world-epoch: mutations action missing mutations": "as above",
    "world-epoch: action has unknown kind": "as above",
    "AST: world entity count {n} exceeds MAX_WORLD_ENTITIES (65536) at foreach_target select":
        "reachable, but only with a world of 65537 entities; left out to keep the vectors small",
}


def pattern(message):
    parts = re.split(r"(\{n\}|\{any\})", message)
    out = []
    for part in parts:
        out.append(r"-?\d+" if part == "{n}" else ".*" if part == "{any}" else re.escape(part))
    return re.compile("".join(out), re.S)


def coverage(areas):
    errors = [c["expect"]["error"]["message"] for area in areas for c in area.cases
              if "error" in c["expect"] and c["expect"]["error"]["class"] == "ValueError"]
    missing, reached_unreachable = [], []
    for message in MESSAGES:
        hit = any(pattern(message).fullmatch(e) for e in errors)
        if message in UNREACHABLE:
            if hit:
                reached_unreachable.append(message)
        elif not hit:
            missing.append(message)
    return missing, reached_unreachable, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="fail if a file would change")
    args = parser.parse_args()
    areas = [build() for build in AREAS]
    changed = []
    for area in areas:
        path = HERE / f"{area.name}.json"
        text = area.text()
        if path.exists() and path.read_text(encoding="utf-8") == text:
            continue
        changed.append(path.name)
        if not args.check:
            path.write_text(text, encoding="utf-8")
    for area in areas:
        errors = sum("error" in c["expect"] for c in area.cases)
        print(f"{area.name}.json: {len(area.cases)} cases ({errors} errors)")
    missing, reached_unreachable, errors = coverage(areas)
    known = [pattern(m) for m in MESSAGES]
    unknown = sorted({e for e in errors if not any(p.fullmatch(e) for p in known)})
    for message in unknown:
        print("not in the message list:", message)
    for message in missing:
        print("no case reaches:", message)
    for message in reached_unreachable:
        print("listed as unreachable but reached:", message)
    if args.check and changed:
        print("would change:", ", ".join(changed))
    return 1 if missing or reached_unreachable or unknown or (args.check and changed) else 0


if __name__ == "__main__":
    sys.exit(main())
