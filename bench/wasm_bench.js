// The Node side of bench_wasm.py: the same inputs through vorn.wasm. Reads
// {state10k, frames, state100k, rounds} as JSON on stdin and prints the best
// time per call in seconds for each figure, as JSON.
import { load } from "../js/vorn.js";

export async function measure(vorn, input) {
  const best = (body, rounds) => {
    let least = Infinity;
    for (let r = 0; r < rounds; r++) {
      const start = performance.now();
      body(r);
      least = Math.min(least, performance.now() - start);
    }
    return least / 1000;
  };
  const world = new vorn.World(input.state10k);
  // The first frames build the indexes a frame needs and let the engine's
  // code reach its optimised tier; the rest are timed, as a mean, since a
  // browser's clock is too coarse for one frame.
  for (const frame of input.frames.slice(0, input.warmup)) world.tickFrame(frame);
  const timed = input.frames.slice(input.warmup);
  const start = performance.now();
  for (const frame of timed) world.tickFrame(frame);
  const tickFrame = (performance.now() - start) / 1000 / timed.length;
  world.free();
  const stateHash = best(() => vorn.worldStateHash("bench-key", input.state100k), input.rounds);
  return { tickFrame, stateHash };
}

if (typeof process !== "undefined" && import.meta.url === `file://${process.argv[1]}`) {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const input = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  process.stdout.write(JSON.stringify(await measure(await load(), input)) + "\n");
}
