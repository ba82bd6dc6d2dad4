// Every conformance vector through the WebAssembly build: results byte for
// byte, engine errors with their kind and exact message, argument errors as
// JavaScript's own classes.
import { test } from "node:test";
import assert from "node:assert/strict";

import { load, EngineError } from "../vorn.js";
import { loadVectors, pythonOnlyReason, jsArguments, jsResult, PYTHON_TO_JS_ERROR } from "./vectors.js";

const vorn = await load();
const vectors = loadVectors();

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
    const args = jsArguments(c);
    const call = () => vorn[c.entry === "version" ? "version" : jsName(c.entry)](...args);
    if ("result" in c.expect) {
      assert.deepEqual(call(), jsResult(c, c.expect.result));
      return;
    }
    const { class: kind, message } = c.expect.error;
    const jsClass = PYTHON_TO_JS_ERROR[kind];
    assert.throws(call, (error) => {
      if (jsClass) return error instanceof jsClass;
      assert.ok(error instanceof EngineError, `expected an EngineError, got ${error}`);
      assert.equal(error.kind, kind);
      // Python words its encoding error its own way; the kind is what matters.
      if (kind !== "UnicodeEncodeError") assert.equal(error.message, message);
      return true;
    });
  });
}

function jsName(entry) {
  return entry.replace(/_([a-z0-9])/g, (_, ch) => ch.toUpperCase());
}
