// The package's own rules, beyond the vectors: which JavaScript values each
// kind of argument takes, lone surrogates, Worlds, and what a trap does to an
// instance.
import { test } from "node:test";
import assert from "node:assert/strict";

import { load, EngineError } from "../vorn.js";

const vorn = await load();

const ARGUMENT_ERRORS = [
  ["a number for a 64-bit seed", () => vorn.rollDie(1, 6), TypeError],
  ["a negative seed", () => vorn.rollDie(-1n, 6), RangeError],
  ["a seed of 2**64", () => vorn.pcg32Next(1n << 64n), RangeError],
  ["a BigInt for 32-bit sides", () => vorn.rollDie(1n, 6n), TypeError],
  ["fractional sides", () => vorn.rollDie(1n, 6.5), RangeError],
  ["sides of 2**32", () => vorn.rollDie(1n, 2 ** 32), RangeError],
  ["a string count", () => vorn.rollDice(1n, "2", 6), TypeError],
  ["floor_div beyond i64", () => vorn.floorDiv(1n << 63n, 1n), RangeError],
  ["floor_div with numbers", () => vorn.floorDiv(7, 2), TypeError],
  ["fractional feet", () => vorn.bandFromDistanceFt(1.5), RangeError],
  ["feet beyond i64", () => vorn.bandFromDistanceFt(2 ** 63), RangeError],
  ["a string key for HMAC", () => vorn.hmacSha256Hex("key", "m"), TypeError],
  ["a number for text", () => vorn.tickFrame(5), TypeError],
  ["a number for a target", () => vorn.evaluateAction("{}", "{}", "a", 5), TypeError],
  ["a string for entries", () => vorn.initiativeOrderIds("1234"), TypeError],
  ["entries of numbers", () => vorn.initiativeOrderIds([[1, 2, 3, 4]]), TypeError],
  ["an entry that is not an array", () => vorn.initiativeOrderIds([{}]), TypeError],
];

for (const [what, call, kind] of ARGUMENT_ERRORS) {
  test(`refused: ${what}`, () => assert.throws(call, kind));
}

const LONE_SURROGATES = [
  ["a lone leading surrogate", "\ud800"],
  ["a lone trailing surrogate", "a\udc00"],
  ["a pair reversed", "\udc00\ud800"],
  ["a leading surrogate at the end", "ok\ud83d"],
];

for (const [what, text] of LONE_SURROGATES) {
  test(`refused as Python refuses it: ${what}`, () => {
    assert.throws(() => vorn.bandWithin(text, "far"), (e) => e instanceof EngineError && e.kind === "UnicodeEncodeError");
    assert.throws(() => vorn.worldStateHash("k", `{"a":"${text}"}`), (e) => e.kind === "UnicodeEncodeError");
  });
}

test("a surrogate pair is one character, not refused", () => {
  assert.equal(vorn.bandWithin("\ud83d\ude00", "far"), false);
});

test("64-bit values come back as BigInt, 32-bit ones as numbers", () => {
  assert.equal(typeof vorn.rollDie(0n, 6), "number");
  assert.equal(vorn.pcg32Next((1n << 64n) - 1n), 971470767);
  assert.equal(vorn.rollDie(1n, 4294967295), 4033076300);
  assert.equal(typeof vorn.rollDice(0n, 3, 6), "bigint");
  assert.equal(vorn.floorDiv(-(1n << 63n), 2n), -(1n << 62n));
  assert.equal(vorn.bandFromDistanceFt((1n << 63n) - 1n), vorn.bandFromDistanceFt(1000));
});

const STATE = '{"entities":{"hero":{"properties":{"hp":10},"tags":[]}}}';
const HIT = '[{"type":"sub_prop","target":"actor","property":"hp","value":{"type":"literal","value":3}}]';

test("a World changes with its calls, its copy does not, a failed call changes nothing", () => {
  const world = new vorn.World(STATE);
  const copy = world.copy();
  assert.equal(world.applyTriggeredMutations(HIT, "hero"), '[{"next":7,"op":"sub_prop","previous":10,"property":"hp","target":"hero"}]');
  assert.throws(() => world.applyTriggeredMutations("[{\"type\":\"nope\"}]", "hero"), (e) => e.kind === "ValueError");
  assert.equal(world.stateJson(), '{"entities":{"hero":{"properties":{"hp":7},"tags":[]}}}');
  assert.equal(copy.stateJson(), STATE);
  assert.equal(world.stateHash("k"), vorn.worldStateHash("k", world.stateJson()));
  world.free();
  copy.free();
  assert.throws(() => world.stateJson(), TypeError);
  world.free(); // a second free does nothing
});

test("a World refuses a bad state with the engine's message", () => {
  assert.throws(() => new vorn.World("[1,"), (e) => e.kind === "ValueError" &&
    e.message === "bad state json: EOF while parsing a value at line 1 column 3");
});

// A stand-in module whose vorn_roll_die traps, as the engine does when it
// cannot allocate: memory, _initialize and one function that runs `unreachable`.
function trappingModule() {
  const name = (text) => [text.length, ...new TextEncoder().encode(text)];
  const section = (id, content) => [id, content.length, ...content];
  const bytes = [
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
    ...section(1, [0x02, 0x60, 0x00, 0x00, 0x60, 0x02, 0x7e, 0x7f, 0x01, 0x7f]),
    ...section(3, [0x02, 0x00, 0x01]),
    ...section(5, [0x01, 0x00, 0x01]),
    ...section(7, [0x03, ...name("memory"), 0x02, 0x00, ...name("_initialize"), 0x00, 0x00,
                   ...name("vorn_roll_die"), 0x00, 0x01]),
    ...section(10, [0x02, 0x02, 0x00, 0x0b, 0x03, 0x00, 0x00, 0x0b]),
  ];
  return new WebAssembly.Module(new Uint8Array(bytes));
}

test("a trap retires the instance: MemoryError now and on every later call", async () => {
  const doomed = await load(trappingModule());
  assert.equal(doomed.lost, false);
  assert.throws(() => doomed.rollDie(1n, 6), (e) => e instanceof EngineError && e.kind === "MemoryError");
  assert.equal(doomed.lost, true);
  assert.throws(() => doomed.version(), (e) => e.kind === "MemoryError" && /every World/.test(e.message));
  assert.throws(() => new doomed.World("{}"), (e) => e.kind === "MemoryError");
  // Other instances are untouched.
  assert.equal(vorn.rollDie(0n, 6), 2);
});
