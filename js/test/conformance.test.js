// Every conformance vector through the WebAssembly build: results byte for
// byte, engine errors with their kind and exact message, argument errors as
// JavaScript's own classes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";

import { load, EngineError } from "../vorn.js";
import { loadVectors, pythonOnlyReason, judge, callOf } from "./vectors.js";

const vorn = await load();
const vectors = await loadVectors((name) => readFile(new URL(`../../conformance/${name}`, import.meta.url), "utf8"));

test("the vectors are there", () => {
  assert.ok(vectors.length > 500, `only ${vectors.length} conformance cases found`);
});

const pythonOnly = vectors.filter((c) => pythonOnlyReason(c) !== null);
test("cases about Python's calling convention are named, not dropped", (t) => {
  for (const c of pythonOnly) t.diagnostic(`${c.file} ${c.id}: ${pythonOnlyReason(c)}`);
  assert.ok(pythonOnly.length < 20, `${pythonOnly.length} cases are Python-only`);
});

for (const c of vectors.filter((v) => pythonOnlyReason(v) === null)) {
  test(`${c.file} ${c.id}`, () => {
    assert.equal(judge(c, callOf(vorn, c), EngineError), null);
  });
}
