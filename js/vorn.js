// The engine as WebAssembly: the same C++ core as the server, so every result
// is the server's bytes. One loaded instance holds its own memory; Worlds
// belong to the instance that made them.
import { wasiImports } from "./wasi.js";

const STATUS_KIND = ["", "ValueError", "UnicodeEncodeError", "TypeError", "MemoryError", "InternalError"];
const U64_MAX = (1n << 64n) - 1n;
const I64_MIN = -(1n << 63n);
const I64_MAX = (1n << 63n) - 1n;
const U32_MAX = 0xffffffff;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** An error the engine reported: `kind` is the class the Python module raises. */
export class EngineError extends Error {
  constructor(kind, message) {
    super(message);
    this.name = "EngineError";
    this.kind = kind;
  }
}

const LOST_MESSAGE =
  "vorn.wasm trapped (out of memory): this instance and every World it holds are lost; load a new instance";

// --- argument checks: JavaScript's own errors, with our messages ---------------

function checkU64(name, value) {
  if (typeof value !== "bigint") throw new TypeError(`argument '${name}': expected a BigInt, got ${typeof value}`);
  if (value < 0n || value > U64_MAX) throw new RangeError(`argument '${name}': ${value} is outside 0..2**64-1`);
  return BigInt.asIntN(64, value);
}

function checkI64(name, value) {
  if (typeof value !== "bigint") throw new TypeError(`argument '${name}': expected a BigInt, got ${typeof value}`);
  if (value < I64_MIN || value > I64_MAX) throw new RangeError(`argument '${name}': ${value} is outside -(2**63)..2**63-1`);
  return value;
}

function checkU32(name, value) {
  if (typeof value !== "number") throw new TypeError(`argument '${name}': expected a number, got ${typeof value}`);
  if (!Number.isInteger(value) || value < 0 || value > U32_MAX) {
    throw new RangeError(`argument '${name}': ${value} is not an integer in 0..4294967295`);
  }
  return value;
}

// A distance: a number (an integer), or a BigInt for the whole signed 64-bit range.
function checkFeet(name, value) {
  if (typeof value === "bigint") return checkI64(name, value);
  if (typeof value !== "number") throw new TypeError(`argument '${name}': expected a number, got ${typeof value}`);
  if (!Number.isInteger(value)) throw new RangeError(`argument '${name}': ${value} is not an integer`);
  return checkI64(name, BigInt(value));
}

function checkText(name, value) {
  if (typeof value !== "string") throw new TypeError(`argument '${name}': expected a string, got ${typeof value}`);
  // TextEncoder would silently put U+FFFD in its place; Python refuses it.
  const lone = LONE_SURROGATE.exec(value);
  if (lone !== null) {
    const unit = lone[0].charCodeAt(0).toString(16);
    throw new EngineError(
      "UnicodeEncodeError",
      `argument '${name}': a lone surrogate \\u${unit} at index ${lone.index} cannot be encoded as UTF-8`,
    );
  }
  return value;
}

function checkBytes(name, value) {
  if (!(value instanceof Uint8Array)) {
    throw new TypeError(`argument '${name}': expected a Uint8Array, got ${value === null ? "null" : typeof value}`);
  }
  return value;
}

function checkOptionalText(name, value) {
  return value === null || value === undefined ? null : checkText(name, value);
}

// --- loading -------------------------------------------------------------------

async function defaultSource() {
  const url = new URL("./vorn.wasm", import.meta.url);
  if (url.protocol === "file:") {
    const { readFile } = await import("node:fs/promises");
    return readFile(url);
  }
  return fetch(url);
}

async function randomSource() {
  if (globalThis.crypto?.getRandomValues) return (bytes) => globalThis.crypto.getRandomValues(bytes);
  const { webcrypto } = await import("node:crypto");
  return (bytes) => webcrypto.getRandomValues(bytes);
}

/**
 * Loads one instance of the engine. `source` may be the module's bytes, a
 * Response, a WebAssembly.Module, or omitted (vorn.wasm beside this file).
 */
export async function load(source) {
  source = await (source ?? defaultSource());
  const getRandomValues = await randomSource();
  let memory = null;
  const imports = { wasi_snapshot_preview1: wasiImports(() => memory, getRandomValues) };
  let instance;
  if (source instanceof WebAssembly.Module) {
    instance = await WebAssembly.instantiate(source, imports);
  } else if (typeof Response !== "undefined" && source instanceof Response) {
    const bytes = await source.arrayBuffer();
    instance = (await WebAssembly.instantiate(bytes, imports)).instance;
  } else {
    instance = (await WebAssembly.instantiate(source, imports)).instance;
  }
  memory = instance.exports.memory;
  instance.exports._initialize();
  return new Engine(instance.exports);
}

// --- one instance ----------------------------------------------------------------

const encoder = new TextEncoder();
const decoder = new TextDecoder();

class Engine {
  #x;
  #lost = false;
  #worlds;

  constructor(exports) {
    this.#x = exports;
    const engine = this;
    const x = exports;
    const registry =
      typeof FinalizationRegistry === "undefined"
        ? null
        : new FinalizationRegistry((handle) => {
            if (!engine.#lost) x.vorn_resident_world_free(handle);
          });

    /** A world state kept parsed between calls. */
    class World {
      #handle;

      constructor(stateJson, handle) {
        if (handle !== undefined && stateJson === World.#fromHandle) {
          this.#handle = handle;
        } else {
          const text = checkText("stateJson", stateJson);
          this.#handle = engine.#call((args) => {
            const out = args.scratch(4);
            const result = x.vorn_resident_world_create(...args.text(text), out);
            engine.#take(result);
            return new DataView(x.memory.buffer).getUint32(out, true);
          });
        }
        registry?.register(this, this.#handle, this);
      }

      static #fromHandle = Symbol("handle");

      #live() {
        if (this.#handle === 0) throw new TypeError("this World has been freed");
        return this.#handle;
      }

      tickEpoch(inputJson) {
        return engine.#textCall((a) => x.vorn_resident_world_tick_epoch(this.#live(), ...a.text(checkText("inputJson", inputJson))));
      }
      catchUpEpochs(inputJson) {
        return engine.#textCall((a) =>
          x.vorn_resident_world_catch_up_epochs(this.#live(), ...a.text(checkText("inputJson", inputJson))),
        );
      }
      tickFrame(inputJson) {
        return engine.#textCall((a) => x.vorn_resident_world_tick_frame(this.#live(), ...a.text(checkText("inputJson", inputJson))));
      }
      reconcileFrames(inputJson) {
        return engine.#textCall((a) =>
          x.vorn_resident_world_reconcile_frames(this.#live(), ...a.text(checkText("inputJson", inputJson))),
        );
      }
      evaluateAction(checkJson, actor, target = null, seed = 0n) {
        checkText("checkJson", checkJson);
        checkText("actor", actor);
        target = checkOptionalText("target", target);
        const s = checkU64("seed", seed);
        return engine.#textCall((a) =>
          x.vorn_resident_world_evaluate_action(this.#live(), ...a.text(checkJson), ...a.text(actor), ...a.optionalText(target), s),
        );
      }
      applyTriggeredMutations(mutationsJson, actor, target = null, seed = 0n) {
        checkText("mutationsJson", mutationsJson);
        checkText("actor", actor);
        target = checkOptionalText("target", target);
        const s = checkU64("seed", seed);
        return engine.#textCall((a) =>
          x.vorn_resident_world_apply_triggered_mutations(
            this.#live(),
            ...a.text(mutationsJson),
            ...a.text(actor),
            ...a.optionalText(target),
            s,
          ),
        );
      }
      stateJson() {
        return engine.#textCall(() => x.vorn_resident_world_state_json(this.#live()));
      }
      stateHash(key) {
        return engine.#textCall((a) => x.vorn_resident_world_state_hash(this.#live(), ...a.text(checkText("key", key))));
      }
      copy() {
        const handle = engine.#call(() => x.vorn_resident_world_copy(this.#live()));
        if (handle === 0) throw new EngineError("MemoryError", "out of memory");
        return new World(World.#fromHandle, handle);
      }
      /** Releases the world now rather than when it is collected. */
      free() {
        if (this.#handle === 0) return;
        registry?.unregister(this);
        if (!engine.#lost) x.vorn_resident_world_free(this.#handle);
        this.#handle = 0;
      }
    }
    this.World = World;
  }

  // Runs one call into the module with an argument arena freed afterwards. A
  // trap leaves the module's memory in an unknown state, so the instance is
  // retired: every later call fails the same way.
  #call(body) {
    if (this.#lost) throw new EngineError("MemoryError", LOST_MESSAGE);
    const x = this.#x;
    const blocks = [];
    const allocate = (size) => {
      const pointer = x.vorn_alloc(size);
      if (pointer === 0) throw new EngineError("MemoryError", "out of memory");
      blocks.push(pointer);
      return pointer;
    };
    const args = {
      text(value) {
        return this.bytes(encoder.encode(value));
      },
      optionalText(value) {
        return value === null ? [0, 0] : this.text(value);
      },
      bytes(value) {
        const pointer = allocate(value.length);
        new Uint8Array(x.memory.buffer, pointer, value.length).set(value);
        return [pointer, value.length];
      },
      scratch(size) {
        return allocate(size);
      },
    };
    try {
      return body(args);
    } catch (error) {
      if (error instanceof WebAssembly.RuntimeError) {
        this.#lost = true;
        throw new EngineError("MemoryError", LOST_MESSAGE);
      }
      throw error;
    } finally {
      if (!this.#lost) for (const pointer of blocks) x.vorn_dealloc(pointer);
    }
  }

  // Reads a vorn_result, frees it, and returns its text or throws its error.
  #take(result) {
    const x = this.#x;
    if (result === 0) throw new EngineError("MemoryError", "out of memory");
    const view = new DataView(x.memory.buffer);
    const status = view.getInt32(result, true);
    const pointer = view.getUint32(result + (status === 0 ? 4 : 12), true);
    const size = view.getUint32(result + (status === 0 ? 8 : 16), true);
    const text = decoder.decode(new Uint8Array(x.memory.buffer, pointer, size));
    x.vorn_free(result);
    if (status === 0) return text;
    const kind = STATUS_KIND[status] ?? "InternalError";
    if (kind === "TypeError") throw new TypeError(text);
    throw new EngineError(kind, text);
  }

  #textCall(body) {
    return this.#call((args) => this.#take(body(args)));
  }

  #cString(pointer) {
    const bytes = new Uint8Array(this.#x.memory.buffer, pointer);
    return decoder.decode(bytes.subarray(0, bytes.indexOf(0)));
  }

  /** True once a trap has retired this instance. */
  get lost() {
    return this.#lost;
  }

  // --- the nineteen functions ------------------------------------------------------

  version() {
    return this.#call(() => this.#cString(this.#x.vorn_version()));
  }
  /** The Unicode version of the NFC data built into the module. */
  unicodeVersion() {
    return this.#call(() => this.#cString(this.#x.vorn_unicode_version()));
  }
  bandFromDistanceFt(feet) {
    const f = checkFeet("feet", feet);
    return this.#call(() => this.#cString(this.#x.vorn_band_from_distance_ft(f)));
  }
  bandWithin(band, maxBand) {
    checkText("band", band);
    checkText("maxBand", maxBand);
    return this.#textCall((a) => this.#x.vorn_band_within(...a.text(band), ...a.text(maxBand))) === "true";
  }
  rollDie(seed, sides) {
    const s = checkU64("seed", seed);
    checkU32("sides", sides);
    return this.#call(() => this.#x.vorn_roll_die(s, sides) >>> 0);
  }
  rollDice(seed, count, sides) {
    const s = checkU64("seed", seed);
    checkU32("count", count);
    checkU32("sides", sides);
    return this.#call(() => BigInt.asUintN(64, this.#x.vorn_roll_dice(s, count, sides)));
  }
  pcg32Next(seed) {
    const s = checkU64("seed", seed);
    return this.#call(() => this.#x.vorn_pcg32_next(s) >>> 0);
  }
  floorDiv(a, b) {
    checkI64("a", a);
    checkI64("b", b);
    return BigInt(this.#textCall(() => this.#x.vorn_floor_div(a, b)));
  }
  /** `entries`: [id, total, modifier, d20] rows of BigInts; returns the ids in order. */
  initiativeOrderIds(entries) {
    if (typeof entries === "string" || entries === null || typeof entries?.[Symbol.iterator] !== "function") {
      throw new TypeError("argument 'entries': expected an iterable of [id, total, modifier, d20] arrays");
    }
    const rows = [];
    for (const entry of entries) {
      if (!Array.isArray(entry)) throw new TypeError("argument 'entries': each entry must be an array");
      // The Python module's own words for the same mistake.
      if (entry.length !== 4) throw new EngineError("ValueError", `expected tuple of length 4, but got tuple of length ${entry.length}`);
      entry.forEach((value, i) => rows.push(checkI64(`entries[${rows.length >> 2}][${i}]`, value)));
    }
    const text = this.#textCall((a) => {
      const pointer = a.scratch(rows.length * 8);
      const view = new DataView(this.#x.memory.buffer);
      rows.forEach((value, i) => view.setBigInt64(pointer + 8 * i, value, true));
      return this.#x.vorn_initiative_order_ids(pointer, rows.length / 4);
    });
    return text === "[]" ? [] : text.slice(1, -1).split(",").map(BigInt);
  }
  hmacSha256Hex(key, message) {
    checkBytes("key", key);
    checkText("message", message);
    return this.#textCall((a) => this.#x.vorn_hmac_sha256_hex(...a.bytes(key), ...a.text(message)));
  }
  signRecord(key, seq, type, payloadJson, prevSig) {
    checkBytes("key", key);
    const s = checkU64("seq", seq);
    checkText("type", type);
    checkText("payloadJson", payloadJson);
    checkText("prevSig", prevSig);
    return this.#textCall((a) =>
      this.#x.vorn_sign_record(...a.bytes(key), s, ...a.text(type), ...a.text(payloadJson), ...a.text(prevSig)),
    );
  }
  worldStateHash(key, stateJson) {
    checkText("key", key);
    checkText("stateJson", stateJson);
    return this.#textCall((a) => this.#x.vorn_world_state_hash(...a.text(key), ...a.text(stateJson)));
  }
  globalRegionHash(key, regionsJson) {
    checkText("key", key);
    checkText("regionsJson", regionsJson);
    return this.#textCall((a) => this.#x.vorn_global_region_hash(...a.text(key), ...a.text(regionsJson)));
  }
  evaluateAction(stateJson, checkJson, actor, target = null, seed = 0n) {
    checkText("stateJson", stateJson);
    checkText("checkJson", checkJson);
    checkText("actor", actor);
    target = checkOptionalText("target", target);
    const s = checkU64("seed", seed);
    return this.#textCall((a) =>
      this.#x.vorn_evaluate_action(...a.text(stateJson), ...a.text(checkJson), ...a.text(actor), ...a.optionalText(target), s),
    );
  }
  applyTriggeredMutations(stateJson, mutationsJson, actor, target = null, seed = 0n) {
    checkText("stateJson", stateJson);
    checkText("mutationsJson", mutationsJson);
    checkText("actor", actor);
    target = checkOptionalText("target", target);
    const s = checkU64("seed", seed);
    return this.#textCall((a) =>
      this.#x.vorn_apply_triggered_mutations(
        ...a.text(stateJson),
        ...a.text(mutationsJson),
        ...a.text(actor),
        ...a.optionalText(target),
        s,
      ),
    );
  }
  tickEpoch(inputJson) {
    return this.#textCall((a) => this.#x.vorn_tick_epoch(...a.text(checkText("inputJson", inputJson))));
  }
  catchUpEpochs(inputJson) {
    return this.#textCall((a) => this.#x.vorn_catch_up_epochs(...a.text(checkText("inputJson", inputJson))));
  }
  resumeSession(inputJson) {
    return this.#textCall((a) => this.#x.vorn_resume_session(...a.text(checkText("inputJson", inputJson))));
  }
  tickFrame(inputJson) {
    return this.#textCall((a) => this.#x.vorn_tick_frame(...a.text(checkText("inputJson", inputJson))));
  }
  reconcileFrames(inputJson) {
    return this.#textCall((a) => this.#x.vorn_reconcile_frames(...a.text(checkText("inputJson", inputJson))));
  }
}
