"""What every benchmark script shares: the module, timing, the table of figures, the
peak-memory probe and the command line.

    vorn                    the imported module (exits with a hint when it is not on the path)
    field, canonical        the peers' framing and canonical text (exact for the bench worlds)
    fresh, best_of, best_on_text, best_per_call, paired
                            wall-clock timing with the UTF-8 cache and the collector kept out;
                            paired times two calls in alternation
    fmt_time, Row, report, speed_row, growth_row, peak_row
                            one figure: printed as it is taken, kept for the summary
    parse_args, banner, conclude
                            a script's command line, first line and closing table
    measure_peak, answer_probe, run_probe, describe_peak, peak_note
                            peak RSS of one call, taken in a fresh interpreter

The scripts import the module from the path: set PYTHONPATH to the directory holding the
built extension.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import resource
import subprocess
import sys
import time
from dataclasses import dataclass

try:
    import vorn_engine_native as vorn
except ImportError as exc:  # pragma: no cover - a usage error, not a benchmark result
    sys.exit(f"cannot import vorn_engine_native ({exc}); "
             "put the directory of the built module on PYTHONPATH")

__all__ = [
    "vorn", "field", "canonical", "fresh", "best_of", "best_on_text", "best_per_call", "paired",
    "fmt_time", "Row", "report", "speed_row", "growth_row", "peak_row",
    "parse_args", "banner", "conclude",
    "measure_peak", "answer_probe", "run_probe", "describe_peak", "peak_note",
]

ROUNDS = 5


# --------------------------------------------------------------------------- peers' framing

def field(text: str) -> str:
    """A signed message's field: its length in UTF-16 units, a colon, the text."""
    return f"{len(text.encode('utf-16-le')) // 2}:{text}"


def canonical(value) -> str:
    # Exact for the bench worlds: JS-safe integers, BMP keys, NFC text.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


# --------------------------------------------------------------------------- timing

def fresh(text: str) -> str:
    """A new str equal to `text`.

    The interpreter caches a str's UTF-8 form on first use, so timing a second call on the
    same object would skip the encoding that every real request pays.
    """
    return text[:-1] + text[-1:]


def best_of(call, make_args, rounds: int = ROUNDS) -> float:
    """Best wall time in seconds of `call(*make_args())`; arguments are built untimed.

    The collector is paused while timing (as timeit does), which only helps the peer: it
    allocates a Python object per JSON value, the module allocates none.
    """
    best = float("inf")
    for _ in range(rounds):
        args = make_args()
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            call(*args)
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best


def best_on_text(call, text: str, rounds: int = ROUNDS) -> float:
    """Best wall time of `call(fresh(text))`."""
    return best_of(call, lambda: (fresh(text),), rounds)


def _each(fn, items):
    for item in items:
        fn(item)


def best_per_call(fn, text: str, calls: int, rounds: int = ROUNDS) -> float:
    """Best time per call of `fn` over `calls` fresh copies of `text`, for calls too short
    to time one at a time."""
    return best_of(_each, lambda: (fn, [fresh(text) for _ in range(calls)]), rounds) / calls


def paired(ours, ours_text: str, peer, peer_text: str, rounds: int) -> tuple[float, float]:
    """Best times of `ours(fresh text)` and `peer(fresh text)`, taken in alternation.

    The machine is shared: alternating the two calls round by round lets both figures of
    a ratio see the same load, which best-of taken in separate blocks does not.
    """
    best_ours = best_peer = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, best_on_text(ours, ours_text, 1))
        best_peer = min(best_peer, best_on_text(peer, peer_text, 1))
    return best_ours, best_peer


# --------------------------------------------------------------------------- figures

def fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e9:.2f} ns"


@dataclass
class Row:
    workload: str
    ours: str
    peer: str
    figure: float
    target: str
    passed: bool | None  # None: reported, no target

    @property
    def verdict(self) -> str:
        return {True: "ok", False: "MISS", None: ""}[self.passed]


def report(row: Row) -> Row:
    print(f"  {row.workload}: ours {row.ours}, peer {row.peer} -> {row.figure:.2f} "
          f"(target {row.target}) {row.verdict}", flush=True)
    return row


def speed_row(workload: str, ours: float, peer: float, least: float,
              aim: float | None = None) -> Row:
    """Two times and their ratio peer/ours, which must be at least `least`."""
    target = f">= {least}x" + ("" if aim is None else f" (aim {aim})")
    return report(Row(workload, fmt_time(ours), fmt_time(peer), peer / ours, target,
                      peer / ours >= least))


def growth_row(workload: str, ours: dict, peer: dict, small, large, most: float) -> Row:
    """How much our time grows from size `small` to `large` (times keyed by size), at
    most `most`; the peer's growth is shown beside it."""
    growth = ours[large] / ours[small]
    return report(Row(workload, f"x{growth:.2f}", f"x{peer[large] / peer[small]:.2f}", growth,
                      f"<= {most}", growth <= most))


def peak_row(workload: str, probe: dict, target: str = "reported",
             limit: float | None = None) -> Row:
    """The peak RSS growth of a probe as a multiple of its input; judged when `limit` is
    given."""
    growth = (probe["peak_after_kib"] - probe["peak_before_kib"]) * 1024
    ratio = growth / probe["utf8_bytes"]
    return report(Row(workload, f"{growth / 2**20:.1f} MiB",
                      f"{probe['utf8_bytes'] / 2**20:.1f} MiB input", ratio, target,
                      None if limit is None else ratio <= limit))


# --------------------------------------------------------------------------- a script's run

def parse_args(doc: str, probes=()) -> argparse.Namespace:
    """--quick and --strict; with `probes`, the hidden --probe NAME --entities N that
    run_probe passes to the script's own fresh interpreter."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a smoke run")
    parser.add_argument("--strict", action="store_true", help="exit 1 when a target is missed")
    if probes:
        parser.add_argument("--probe", choices=list(probes), help=argparse.SUPPRESS)
        parser.add_argument("--entities", type=int, help=argparse.SUPPRESS)
    return parser.parse_args()


def banner(quick: bool) -> None:
    print(f"vorn_engine_native {vorn.version()} on Python {platform.python_version()} "
          f"({platform.machine()}, {os.cpu_count()} CPUs){' [quick]' if quick else ''}")


def conclude(rows: list[Row], legend: str, strict: bool, figure_header: str = "figure") -> int:
    """Print the summary table and the missed targets; the script's exit code."""
    headers = ("workload", "ours", "peer", figure_header, "target", "")
    table = [(r.workload, r.ours, r.peer, f"{r.figure:.2f}", r.target, r.verdict) for r in rows]
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *table)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print()
    print(f"summary (figure = {legend})")
    print(line.format(*headers))
    print(line.format(*("-" * w for w in widths)))
    for t in table:
        print(line.format(*t))
    missed = [r.workload for r in rows if r.passed is False]
    if missed:
        print(f"\n{len(missed)} figure(s) missed their target: " + "; ".join(missed))
    return 1 if (missed and strict) else 0


# --------------------------------------------------------------------------- peak memory

def _reset_peak_rss() -> bool:
    """Lower the kernel's peak-RSS mark to the current RSS (Linux); False if unavailable."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def _peak_rss_kib() -> int:
    """This process's peak RSS in KiB.

    Prefers VmHWM: `ru_maxrss` also carries the peak of the address space replaced at
    exec, which for a child of this benchmark is the parent's whole footprint and would
    hide the call being measured.
    """
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure_peak(call, text: str):
    """Peak RSS growth and wall time of `call(text)`: (probe fields, the call's result).

    Meant for a fresh interpreter whose only large object is `text`.
    """
    # Sized in slices: one big encode would leave a freed block the call could reuse.
    step = 1 << 16
    utf8_size = sum(len(text[i:i + step].encode()) for i in range(0, len(text), step))
    gc.collect()
    reset = _reset_peak_rss()
    before = _peak_rss_kib()
    start = time.perf_counter()
    result = call(text)
    seconds = time.perf_counter() - start
    after = _peak_rss_kib()
    return {"utf8_bytes": utf8_size, "peak_before_kib": before, "peak_after_kib": after,
            "peak_reset": reset, "first_s": seconds}, result


def answer_probe(fields: dict) -> None:
    """The probe's reply to run_probe: one JSON line, the last it prints."""
    print(json.dumps(fields))


def run_probe(script: str, name: str, n: int) -> dict:
    """Run `script --probe name --entities n` in a fresh interpreter; its answer_probe."""
    out = subprocess.run([sys.executable, os.path.abspath(script), "--probe", name,
                          "--entities", str(n)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def times_in_fresh_interpreter(script: str, build_dir: str, n: int,
                               env: dict[str, str] | None = None) -> dict:
    """Run `script --times n` in a fresh interpreter that imports the module from
    `build_dir` (another build, to compare in turns); the last JSON line it prints."""
    child_env = dict(os.environ if env is None else env, PYTHONPATH=os.path.abspath(build_dir))
    out = subprocess.run([sys.executable, os.path.abspath(script), "--times", str(n)],
                         check=True, capture_output=True, text=True, env=child_env,
                         cwd=os.path.dirname(os.path.abspath(script))).stdout
    return json.loads(out.strip().splitlines()[-1])


def peak_note(probe: dict) -> str:
    return "" if probe["peak_reset"] else " (peak mark not resettable: a lower bound)"


def describe_peak(probe: dict, input_name: str = "input") -> str:
    return (f"peak RSS {probe['peak_before_kib']:,} KiB -> {probe['peak_after_kib']:,} KiB "
            f"for {probe['utf8_bytes']:,} bytes of {input_name}{peak_note(probe)}")
