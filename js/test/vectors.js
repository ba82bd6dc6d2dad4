// The conformance vectors (conformance/*.json) as JavaScript calls: each
// case's Python arguments become the package's, by each parameter's kind.
// Browser-safe: it reads no files itself.
export const CONFORMANCE_FILES = ["module.json", "dice.json", "combat.json", "signing.json", "hashes.json",
  "rules.json", "ticks.json", "resume.json"];

// JSON with integers kept exact (BigInt) and fractions marked, since the
// vectors hold 64-bit values and floats that must stay floats.
export function parseExact(text) {
  let i = 0;
  const ws = () => {
    while (" \t\n\r".includes(text[i])) i++;
  };
  function value() {
    ws();
    const c = text[i];
    if (c === "{") {
      i++;
      const out = {};
      ws();
      if (text[i] === "}") return i++, out;
      for (;;) {
        ws();
        const key = string();
        ws();
        i++; // :
        out[key] = value();
        ws();
        if (text[i++] === "}") return out;
      }
    }
    if (c === "[") {
      i++;
      const out = [];
      ws();
      if (text[i] === "]") return i++, out;
      for (;;) {
        out.push(value());
        ws();
        if (text[i++] === "]") return out;
      }
    }
    if (c === '"') return string();
    if (text.startsWith("true", i)) return (i += 4), true;
    if (text.startsWith("false", i)) return (i += 5), false;
    if (text.startsWith("null", i)) return (i += 4), null;
    const match = /^-?\d+(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i, i + 400));
    i += match[0].length;
    return match[1] === undefined && match[2] === undefined ? BigInt(match[0]) : { float: Number(match[0]) };
  }
  function string() {
    const start = i;
    i++;
    while (text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
    i++;
    // JSON.parse keeps lone surrogates from \\u escapes, as the vectors mean.
    return JSON.parse(text.slice(start, i));
  }
  return value();
}

// Every case of the vectors, `readText(name)` giving each file's text.
export async function loadVectors(readText) {
  const cases = [];
  for (const name of CONFORMANCE_FILES) {
    const file = parseExact(await readText(name));
    cases.push(...file.cases.map((c) => ({ ...c, file: name })));
  }
  return cases;
}

// One case's outcome against its expectation: null when they agree, else why not.
export function judge(c, call, EngineError) {
  let value;
  try {
    value = call();
  } catch (error) {
    if (!("error" in c.expect)) return `threw ${error}`;
    const { class: kind, message } = c.expect.error;
    const jsClass = PYTHON_TO_JS_ERROR[kind];
    if (jsClass) return error instanceof jsClass ? null : `expected a ${jsClass.name}, got ${error}`;
    if (!(error instanceof EngineError)) return `expected an EngineError, got ${error}`;
    if (error.kind !== kind) return `expected kind ${kind}, got ${error.kind}`;
    // Python words its encoding error its own way; the kind is what matters.
    if (kind !== "UnicodeEncodeError" && error.message !== message) return `message ${JSON.stringify(error.message)}`;
    return null;
  }
  if (!("result" in c.expect)) return `returned ${String(value)} instead of failing`;
  const expected = jsResult(c, c.expect.result);
  return sameValue(value, expected) ? null : `returned ${String(value)}, expected ${String(expected)}`;
}

function sameValue(a, b) {
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((v, i) => sameValue(v, b[i]));
  return a === b;
}

export function callOf(vorn, c) {
  const args = jsArguments(c);
  return () => vorn[ENTRIES[c.entry].js](...args);
}

// Parameter kinds, as the Python module's entry table has them.
export const ENTRIES = {
  version: { js: "version", params: [] },
  band_from_distance_ft: { js: "bandFromDistanceFt", params: [["feet", "feet"]] },
  band_within: { js: "bandWithin", params: [["band", "text"], ["max_band", "text"]] },
  roll_die: { js: "rollDie", params: [["seed", "u64"], ["sides", "u32"]] },
  roll_dice: { js: "rollDice", params: [["seed", "u64"], ["count", "u32"], ["sides", "u32"]] },
  pcg32_next: { js: "pcg32Next", params: [["seed", "u64"]] },
  floor_div: { js: "floorDiv", params: [["a", "i64"], ["b", "i64"]] },
  initiative_order_ids: { js: "initiativeOrderIds", params: [["entries", "entries"]] },
  hmac_sha256_hex: { js: "hmacSha256Hex", params: [["key", "bytes"], ["message", "text"]] },
  sign_record: {
    js: "signRecord",
    params: [["key", "bytes"], ["seq", "u64"], ["type_", "text"], ["payload_json", "text"], ["prev_sig", "text"]],
  },
  world_state_hash: { js: "worldStateHash", params: [["key", "text"], ["state_json", "text"]] },
  global_region_hash: { js: "globalRegionHash", params: [["key", "text"], ["regions_json", "text"]] },
  evaluate_action: {
    js: "evaluateAction",
    params: [["state_json", "text"], ["check_json", "text"], ["actor", "text"], ["target", "optional"], ["seed", "u64"]],
    defaults: 3,
  },
  apply_triggered_mutations: {
    js: "applyTriggeredMutations",
    params: [["state_json", "text"], ["mutations_json", "text"], ["actor", "text"], ["target", "optional"], ["seed", "u64"]],
    defaults: 3,
  },
  tick_epoch: { js: "tickEpoch", params: [["input_json", "text"]] },
  catch_up_epochs: { js: "catchUpEpochs", params: [["input_json", "text"]] },
  resume_session: { js: "resumeSession", params: [["input_json", "text"]] },
  tick_frame: { js: "tickFrame", params: [["input_json", "text"]] },
  reconcile_frames: { js: "reconcileFrames", params: [["input_json", "text"]] },
};

// Python's calling convention (keywords, counts of arguments) and its module
// attributes have no JavaScript counterpart: these cases test the Python
// binding, not the engine, and are listed here rather than dropped unseen.
export function pythonOnlyReason(c) {
  const entry = ENTRIES[c.entry];
  if (!c.args) return "a Python module attribute";
  if (!entry) return "not an entry";
  const names = entry.params.map(([name]) => name);
  const kwargs = Object.keys(c.kwargs ?? {});
  if (kwargs.some((k) => !names.includes(k))) return "an unknown keyword";
  if (c.args.length > names.length) return "too many positional arguments";
  if (kwargs.some((k) => names.indexOf(k) < c.args.length)) return "a parameter given by name and position";
  const given = new Set([...names.slice(0, c.args.length), ...kwargs]);
  const required = entry.defaults ?? names.length;
  if (names.slice(0, required).some((n) => !given.has(n))) return "a missing required argument";
  return null;
}

function convert(kind, value) {
  if (value !== null && typeof value === "object" && "bytes_hex" in value) {
    const hex = value.bytes_hex;
    const bytes = new Uint8Array(hex.length / 2);
    for (let k = 0; k < bytes.length; k++) bytes[k] = parseInt(hex.slice(2 * k, 2 * k + 2), 16);
    return bytes;
  }
  if (value !== null && typeof value === "object" && "float" in value) return value.float;
  // Python counts a bool as the integer 0 or 1 wherever an integer goes.
  if (typeof value === "boolean" && ["u64", "i64", "u32", "feet"].includes(kind)) value = value ? 1n : 0n;
  switch (kind) {
    case "u32":
      return typeof value === "bigint" ? Number(value) : value;
    case "feet":
      return typeof value === "bigint" && Number.isSafeInteger(Number(value)) ? Number(value) : value;
    case "entries":
      if (value !== null && typeof value === "object" && "tuple" in value) value = value.tuple;
      if (!Array.isArray(value)) return typeof value === "bigint" ? Number(value) : value;
      // A tuple is an array here; a Python list in its place is refused the
      // way JavaScript refuses what is not an array of four.
      return value.map((item) =>
        item !== null && typeof item === "object" && "tuple" in item ? item.tuple.map((v) => convert("i64", v)) : "a list",
      );
    default:
      return value;
  }
}

// The JavaScript arguments for a case the package can express.
export function jsArguments(c) {
  const entry = ENTRIES[c.entry];
  const args = entry.params.map(([name, kind], k) => {
    if (k < c.args.length) return convert(kind, c.args[k]);
    if (c.kwargs && name in c.kwargs) return convert(kind, c.kwargs[name]);
    return undefined;
  });
  while (args.length && args[args.length - 1] === undefined) args.pop();
  return args;
}

// The expected result in the package's terms.
export function jsResult(c, value) {
  if (Array.isArray(value)) return value;
  const returnsBigInt = c.entry === "floor_div" || c.entry === "roll_dice";
  if (typeof value === "bigint" && !returnsBigInt) return Number(value);
  return value;
}

// Python's error classes in the package's terms: engine errors keep their
// kind and message; argument errors become JavaScript's own.
export const PYTHON_TO_JS_ERROR = { TypeError: TypeError, OverflowError: RangeError };
