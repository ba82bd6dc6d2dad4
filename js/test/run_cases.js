// Runs calls given in the conformance vectors' format (one JSON object a line
// on stdin) through vorn.wasm and prints one outcome a line: {"result": ...}
// or {"error": {"class", "message"}}. A case {"world": state, "calls": [...]}
// runs its calls on one World and adds the final state. Used by the
// native-against-wasm differential test.
import { createInterface } from "node:readline";

import { load, EngineError } from "../vorn.js";
import { ENTRIES, jsArguments, parseExact } from "./vectors.js";

const vorn = await load();

const WORLD_METHODS = {
  tick_epoch: "tickEpoch",
  catch_up_epochs: "catchUpEpochs",
  tick_frame: "tickFrame",
  reconcile_frames: "reconcileFrames",
  evaluate_action: "evaluateAction",
  apply_triggered_mutations: "applyTriggeredMutations",
  state_hash: "stateHash",
};

function outcome(call) {
  try {
    const value = call();
    return { result: value };
  } catch (error) {
    if (error instanceof EngineError) return { error: { class: error.kind, message: error.message } };
    return { error: { class: error.constructor.name, message: error.message } };
  }
}

// Method arguments: texts as they are, the seed as a BigInt.
function methodArguments(args) {
  return args.map((a) => (typeof a === "bigint" ? a : a));
}

function runWorld(c) {
  let world;
  const created = outcome(() => {
    world = new vorn.World(c.world);
    return "";
  });
  if (created.error) return { created };
  const calls = c.calls.map(([method, ...args]) => outcome(() => world[WORLD_METHODS[method]](...methodArguments(args))));
  const state = world.stateJson();
  world.free();
  return { calls, state };
}

const replacer = (_, value) => (typeof value === "bigint" ? value.toString() : value);
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
for await (const line of lines) {
  if (!line) continue;
  const c = parseExact(line);
  if ("world" in c) {
    out.push(JSON.stringify(runWorld(c), replacer));
  } else {
    const name = ENTRIES[c.entry].js;
    out.push(JSON.stringify(outcome(() => vorn[name](...jsArguments(c))), replacer));
  }
}
process.stdout.write(out.join("\n") + "\n");
