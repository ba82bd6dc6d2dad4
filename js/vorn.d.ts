/** The kind of an engine error: the exception class the Python module raises. */
export type ErrorKind = "ValueError" | "UnicodeEncodeError" | "MemoryError" | "InternalError";

/** An error the engine reported, with the engine's exact message. */
export class EngineError extends Error {
  readonly kind: ErrorKind;
  constructor(kind: ErrorKind, message: string);
}

/** A world state kept parsed between calls; belongs to the instance that made it. */
export interface World {
  tickEpoch(inputJson: string): string;
  catchUpEpochs(inputJson: string): string;
  tickFrame(inputJson: string): string;
  /** The world is the corrected state. */
  reconcileFrames(inputJson: string): string;
  evaluateAction(checkJson: string, actor: string, target?: string | null, seed?: bigint): string;
  applyTriggeredMutations(mutationsJson: string, actor: string, target?: string | null, seed?: bigint): string;
  stateJson(): string;
  stateHash(key: string): string;
  copy(): World;
  /** Releases the world now rather than when it is collected. */
  free(): void;
}

export interface WorldConstructor {
  new (stateJson: string): World;
}

/** One instance of the engine: its own memory, its own Worlds. */
export interface Engine {
  readonly World: WorldConstructor;
  /** True once a trap (out of memory) has retired this instance. */
  readonly lost: boolean;
  version(): string;
  unicodeVersion(): string;
  bandFromDistanceFt(feet: number | bigint): string;
  bandWithin(band: string, maxBand: string): boolean;
  rollDie(seed: bigint, sides: number): number;
  rollDice(seed: bigint, count: number, sides: number): bigint;
  pcg32Next(seed: bigint): number;
  floorDiv(a: bigint, b: bigint): bigint;
  initiativeOrderIds(entries: Iterable<[bigint, bigint, bigint, bigint]>): bigint[];
  hmacSha256Hex(key: Uint8Array, message: string): string;
  signRecord(key: Uint8Array, seq: bigint, type: string, payloadJson: string, prevSig: string): string;
  worldStateHash(key: string, stateJson: string): string;
  globalRegionHash(key: string, regionsJson: string): string;
  evaluateAction(stateJson: string, checkJson: string, actor: string, target?: string | null, seed?: bigint): string;
  applyTriggeredMutations(
    stateJson: string,
    mutationsJson: string,
    actor: string,
    target?: string | null,
    seed?: bigint,
  ): string;
  tickEpoch(inputJson: string): string;
  catchUpEpochs(inputJson: string): string;
  resumeSession(inputJson: string): string;
  tickFrame(inputJson: string): string;
  reconcileFrames(inputJson: string): string;
}

/**
 * Loads one instance. `source`: the module's bytes, a Response (or a promise
 * of one), a WebAssembly.Module, or nothing for vorn.wasm beside this file.
 */
export function load(
  source?: BufferSource | Response | Promise<Response> | WebAssembly.Module,
): Promise<Engine>;
