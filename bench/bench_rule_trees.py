"""Rule trees compiled once, against an earlier build of the module.

Each figure is this build's best time over the other build's, the two builds taking
turns in one run so that both see the same load on a shared machine:

- `World.tick_frame` with 4 commands and the ruleset repeated every frame, on a resident
  world of 100 000 entities (aim: at most 0.6);
- `evaluate_action` with the attack of bench_rules.py on its 100 000-entity world, and
  on a world of 100 entities where the rules weigh more than the JSON (aim: at most 0.8);
- `tick_epoch` with 50 000 proposals on 100 000 entities (aim: at most 0.8).

    python bench/bench_rule_trees.py --peer /path/to/other/venv/bin/python [--quick]

Each build runs in its own interpreter (`--child`), which imports whichever module its
environment holds.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# (workload, entities, aim for ours / peer)
WORKLOADS = [
    ("world_tick_frame", 100_000, 0.6),
    ("evaluate_action", 100_000, 0.8),
    ("evaluate_action", 100, 0.8),
    ("tick_epoch", 100_000, 0.8),
]


def child(workload: str, n: int, rounds: int) -> float:
    """Best time of one workload call in this interpreter's build."""
    import worlds
    from bench_rules import ACTOR, ATTACK, TARGET
    from bench_ticks import state_json, tick_input
    from bench_world import frame_texts
    from common import best_of, fresh, vorn

    if workload == "world_tick_frame":
        texts = frame_texts(n, 64)
        world = vorn.World(state_json(n, "frame"))
        world.tick_frame(texts[0])  # first use builds the indexes a frame needs
        # The best time of each frame over the rounds, averaged: a frame is a few
        # microseconds, so a mean over a batch would carry every preemption in it.
        best = [float("inf")] * len(texts)
        for _ in range(rounds * 8):
            for i, text in enumerate([fresh(t) for t in texts]):
                start = time.perf_counter()
                world.tick_frame(text)
                best[i] = min(best[i], time.perf_counter() - start)
        return sum(best) / len(best)
    if workload == "evaluate_action":
        text, check = worlds.world_json(n), json.dumps(ATTACK)
        actor, target = (ACTOR, TARGET) if n > 4242 else (worlds.entity_id(7), worlds.entity_id(42))
        return best_of(vorn.evaluate_action, lambda: (fresh(text), fresh(check), actor, target, 3), rounds * 20)
    if workload == "tick_epoch":
        text = tick_input(n, False)
        return best_of(vorn.tick_epoch, lambda: (fresh(text),), rounds)
    raise ValueError(workload)


def run_child(python: str, workload: str, n: int, rounds: int) -> float:
    done = subprocess.run([python, os.path.abspath(__file__), "--child", workload, "--entities", str(n),
                           "--rounds", str(rounds)], capture_output=True, text=True, cwd=HERE, check=True)
    return float(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--peer", help="the python of the environment holding the earlier build")
    parser.add_argument("--quick", action="store_true", help="fewer turns")
    parser.add_argument("--only", help="run only this workload")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--entities", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        sys.path.insert(0, HERE)
        print(child(args.child, args.entities, args.rounds))
        return 0
    if not args.peer:
        parser.error("--peer is required")

    turns, rounds = (2, 3) if args.quick else (4, 5)
    failed = False
    print(f"{'workload':<44} {'ours':>10} {'peer':>10} {'ours/peer':>10}  aim")
    for workload, n, aim in WORKLOADS:
        if args.only and workload != args.only:
            continue
        ours = peer = float("inf")
        for turn in range(turns):
            # Alternate which build goes first, so neither always runs on a warmer machine.
            order = [("ours", sys.executable), ("peer", args.peer)]
            for name, python in order if turn % 2 == 0 else order[::-1]:
                seconds = run_child(python, workload, n, rounds)
                if name == "ours":
                    ours = min(ours, seconds)
                else:
                    peer = min(peer, seconds)
        ratio = ours / peer
        met = ratio <= aim
        failed |= not met
        print(f"{workload + f', {n:,} entities':<44} {ours * 1e6:>8.1f}us {peer * 1e6:>8.1f}us "
              f"{ratio:>10.2f}  <= {aim} {'met' if met else 'MISSED'}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
