// The playground runs the chosen action on a resident World of the edited
// state: a check through evaluateAction (roll, degree), a mutation list
// through applyTriggeredMutations (the mutations applied), then marks what
// the action changed. Whatever the engine refuses is shown in its own words.
import { load, EngineError } from "../../js/vorn.js";

const $ = (id) => document.getElementById(id);

// The docs' example: the five-action ruleset and its party and goblins.
const DEFAULT_STATE = {
  entities: {
    aldric: { properties: { hp: 24, max_hp: 30, str: 3, wis: 1, int: 0 }, tags: ["pc", "ally", "leader", "acts_offline"] },
    brenna: {
      properties: { hp: 12, max_hp: 18, str: 0, wis: 3, int: 4, rations: 0, stamina: 3 },
      tags: ["pc", "ally", "acts_offline"],
    },
    goblin: { properties: { hp: 9, ac: 12 }, tags: ["enemy"] },
    goblin_chief: { properties: { hp: 16, ac: 14 }, tags: ["enemy", "leader"] },
  },
};

let vorn;

function parse(id, what) {
  try {
    return JSON.parse($(id).value);
  } catch (error) {
    throw new EngineError("ValueError", `the ${what} is not JSON: ${error.message}`);
  }
}

function fillActions() {
  const select = $("action");
  const chosen = select.value;
  let names = [];
  try {
    names = Object.keys(JSON.parse($("ruleset").value));
  } catch {
    return;
  }
  select.replaceChildren(...names.map((name) => new Option(name, name)));
  if (names.includes(chosen)) select.value = chosen;
}

// Entity by entity: created, removed, each property and each tag that differs.
function changes(before, after) {
  const rows = [];
  const old = before.entities ?? {};
  const now = after.entities ?? {};
  for (const id of new Set([...Object.keys(old), ...Object.keys(now)])) {
    const a = old[id];
    const b = now[id];
    if (a === undefined) rows.push([id, "entity", "—", "created"]);
    if (b === undefined) {
      rows.push([id, "entity", "present", "removed"]);
      continue;
    }
    const pa = a?.properties ?? {};
    const pb = b.properties ?? {};
    for (const name of new Set([...Object.keys(pa), ...Object.keys(pb)])) {
      if (pa[name] !== pb[name]) rows.push([id, name, pa[name] ?? "—", pb[name] ?? "—"]);
    }
    const ta = new Set(a?.tags ?? []);
    const tb = new Set(b.tags ?? []);
    for (const tag of tb) if (!ta.has(tag)) rows.push([id, `tag ${tag}`, "—", "added"]);
    for (const tag of ta) if (!tb.has(tag)) rows.push([id, `tag ${tag}`, "present", "removed"]);
  }
  return rows;
}

function showChanges(rows) {
  $("changes").tBodies[0].replaceChildren(
    ...rows.map((cells) => {
      const tr = document.createElement("tr");
      tr.className = "changed";
      for (const cell of cells) tr.insertCell().textContent = String(cell);
      return tr;
    }),
  );
}

function showState(after, changedIds) {
  const pre = $("new-state");
  pre.replaceChildren();
  for (const line of JSON.stringify(after, null, 2).split("\n")) {
    const span = document.createElement("span");
    span.textContent = line + "\n";
    const key = /^ {4}"([^"]*)": \{/.exec(line);
    if (key && changedIds.has(key[1])) span.className = "changed";
    pre.append(span);
  }
}

function clearOutcome() {
  $("message").hidden = true;
  $("message").textContent = "";
  $("roll").hidden = true;
  $("applied").textContent = "";
  $("new-state").textContent = "";
  showChanges([]);
}

function run() {
  clearOutcome();
  let world;
  try {
    const ruleset = parse("ruleset", "ruleset");
    const before = parse("state", "state");
    const definition = ruleset[$("action").value];
    if (definition === undefined) throw new EngineError("ValueError", `no action "${$("action").value}" in the ruleset`);
    const actor = $("actor").value;
    const target = $("target").value === "" ? null : $("target").value;
    if (!/^\d+$/.test($("seed").value.trim())) throw new RangeError("the seed is a whole number from 0 to 2**64-1");
    const seed = BigInt($("seed").value.trim());
    world = new vorn.World(JSON.stringify(before));
    if (definition.kind === "check") {
      const result = JSON.parse(world.evaluateAction(JSON.stringify(definition.check ?? null), actor, target, seed));
      $("roll-value").textContent = result.roll;
      $("natural").textContent = result.natural ?? "—";
      $("dc").textContent = result.dc;
      $("delta").textContent = result.delta;
      $("degree").textContent = result.degree ?? "none";
      $("roll").hidden = false;
      $("applied").textContent = "(a check: see what changed)";
    } else {
      const mutations = definition.kind === "mutations" ? definition.mutations : definition.mutations ?? null;
      const applied = JSON.parse(world.applyTriggeredMutations(JSON.stringify(mutations ?? null), actor, target, seed));
      $("applied").textContent = JSON.stringify(applied, null, 1);
    }
    const after = JSON.parse(world.stateJson());
    const rows = changes(before, after);
    showChanges(rows);
    showState(after, new Set(rows.map((row) => row[0])));
    $("status").textContent = `ran ${$("action").value}: ${rows.length} change(s)`;
  } catch (error) {
    $("message").textContent = error.message;
    $("message").hidden = false;
    $("status").textContent = error instanceof EngineError ? `the engine refused (${error.kind})` : "refused";
  } finally {
    world?.free();
  }
}

async function start() {
  const ruleset = await (await fetch("../../examples/five_actions.json")).text();
  $("ruleset").value = ruleset;
  $("state").value = JSON.stringify(DEFAULT_STATE, null, 2);
  fillActions();
  $("ruleset").addEventListener("input", fillActions);
  $("run-form").addEventListener("submit", (event) => {
    event.preventDefault();
    run();
  });
  vorn = await load(fetch(new URL("../../js/vorn.wasm", import.meta.url)));
  $("status").textContent = `engine ${vorn.version()} ready`;
  document.body.dataset.ready = "true";
}

start().catch((error) => {
  $("status").textContent = `the engine did not load: ${error}`;
});
