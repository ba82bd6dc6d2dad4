"""The WebAssembly build against the native module on the same inputs:
`World.tick_frame` (4 commands, 10 000 entities) and `world_state_hash`
(100 000 entities), each as a ratio wasm / native (goal: at most 3x), in Node
and, when Chromium and its driver are installed, in headless Chromium; and
vorn.wasm's size (goal: 1.5 MB, 500 KB gzipped). Needs `make wasm`.

    python bench/bench_wasm.py
"""

from __future__ import annotations

import gzip
import json
import shutil
import subprocess
import sys
from pathlib import Path

from bench_world import frame_texts
from bench_ticks import state_json
from common import best_of, fmt_time, fresh, vorn
import worlds

ROOT = Path(__file__).resolve().parent.parent
WASM = ROOT / "js" / "vorn.wasm"
FRAMES = 400
# Frames run before the timed ones: indexes built, wasm code tiered up.
WARMUP = 200
ROUNDS = 12


def native(state10k: str, frames: list[str], state100k: str) -> dict:
    world = vorn.World(state10k)
    for text in frames[:WARMUP]:
        world.tick_frame(text)
    # The mean over the timed frames, as the wasm side measures it.
    tick = sum(best_of(world.tick_frame, lambda t=t: (t,), 1) for t in frames[WARMUP:]) / (len(frames) - WARMUP)
    state_hash = best_of(vorn.world_state_hash, lambda: ("bench-key", fresh(state100k)), ROUNDS)
    return {"tickFrame": tick, "stateHash": state_hash}


def chromium(payload: str) -> dict | None:
    if not (shutil.which("chromium") and Path("/usr/bin/chromedriver").exists()):
        return None
    import functools
    import http.server
    import threading

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(ROOT))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(flag)
    driver = webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))
    try:
        driver.set_script_timeout(600)
        driver.get(f"http://127.0.0.1:{server.server_address[1]}/bench/wasm_bench.html")
        return driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.runBench(JSON.parse(arguments[0])).then(done, (e) => done({error: String(e)}));", payload)
    finally:
        driver.quit()
        server.shutdown()
        server.server_close()


def main() -> None:
    if not WASM.is_file():
        sys.exit("js/vorn.wasm is missing: run `make wasm` first")
    size = WASM.stat().st_size
    gzipped = len(gzip.compress(WASM.read_bytes(), 9))
    print(f"vorn.wasm: {size:,} bytes ({size / 1572864:.2f} of 1.5 MB), {gzipped:,} gzipped "
          f"({gzipped / 512000:.2f} of 500 KB)")
    state10k = state_json(10_000, "frame")
    frames = frame_texts(10_000, FRAMES)
    state100k = worlds.world_json(100_000)
    mine = native(state10k, frames, state100k)
    payload = json.dumps({"state10k": state10k, "frames": frames, "state100k": state100k, "rounds": ROUNDS,
                          "warmup": WARMUP})
    node = subprocess.run(["node", str(ROOT / "bench" / "wasm_bench.js")], input=payload, capture_output=True,
                          text=True, check=True)
    runs = {"Node": json.loads(node.stdout), "Chromium": chromium(payload)}
    for label, name in [("World.tick_frame, 4 commands, 10 000 entities", "tickFrame"),
                        ("world_state_hash, 100 000 entities", "stateHash")]:
        print(f"{label}: native {fmt_time(mine[name])}")
        for host, figures in runs.items():
            if figures is None:
                print(f"  {host}: not measured (no chromium and chromedriver)")
            elif "error" in figures:
                print(f"  {host}: failed: {figures['error']}")
            else:
                ratio = figures[name] / mine[name]
                print(f"  {host}: {fmt_time(figures[name])}, {ratio:.2f}x native (goal 3x) "
                      f"{'ok' if ratio <= 3 else 'OVER'}")


if __name__ == "__main__":
    main()
