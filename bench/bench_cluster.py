"""Worlds on a local Dask cluster (TLS, two worker processes at most, this machine's cores
shared with the scheduler, the client and the store):

- epoch throughput of 32 resident worlds of 10 000 entities, 2 workers over 1 worker
  (target: at least 1.6x on two cores);
- a frame batch on a resident world of 1 000 entities (4 commands a frame) against the
  same frames on a local `World` with each event signed (target at batches of 256: at
  most 1.5x), by batch size. A batch sends and stores its ruleset and player map once
  and its frames' inputs with its records; snapshots come every 64 events.

Each cluster result is checked against the local run before it is timed.

    python bench/bench_cluster.py            full sizes
    python bench/bench_cluster.py --quick    small sizes, a smoke run
"""

from __future__ import annotations

import contextlib
import json
import os
import secrets
import sys
import tempfile
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor

import distributed
from distributed.security import Security

from bench_ticks import RULESET, WORLD_ID, frame_commands, player_entities, proposals_json, state_json
from common import Row, banner, conclude, fmt_time, parse_args, report, vorn
from vorn_tools.cluster import KEY_ENV, ClusterWorlds, sqlite_store


@contextlib.contextmanager
def cluster(workers: int, workdir: str) -> Iterator[ClusterWorlds]:
    security = Security.temporary()
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, protocol="tls",
                                  security=security, dashboard_address=":0") as local:
        with distributed.Client(local, security=security) as client:
            store = os.path.join(workdir, f"worlds-{workers}-{time.monotonic_ns()}.sqlite")
            yield ClusterWorlds(client, sqlite_store(store), snapshot_every=64)


def epoch_text(n: int, epoch: int, proposals: str) -> str:
    return (f'{{"worldId":{json.dumps(WORLD_ID)},"epochNumber":{epoch},'
            f'"ruleset":{json.dumps(RULESET)},"proposals":{proposals}}}')


def epoch_throughput(workdir: str, worlds: int, entities: int, epochs: int, rounds: int = 2) -> Row:
    print(f"epochs on {worlds} worlds of {entities:,} entities ({entities // 2:,} proposals each), "
          f"{epochs} epochs a world a round, one epoch a batch, best of {rounds} rounds")
    state = state_json(entities)
    proposals = proposals_json(entities, False)
    texts = [epoch_text(entities, e, proposals) for e in range(1, epochs * rounds + 2)]
    local = vorn.World(state)
    expected = [local.tick_epoch(t) for t in texts]
    seconds = {}
    for workers in (1, 2):
        with cluster(workers, workdir) as placed:
            handles = [placed.create(f"{WORLD_ID}-{w}", state) for w in range(worlds)]
            with ThreadPoolExecutor(worlds) as pool:
                firsts = list(pool.map(lambda h: h.tick_epoch(texts[0]), handles))
                assert firsts == [expected[0]] * worlds, "cluster epoch differs"
                best = float("inf")
                for r in range(rounds):
                    batch = texts[1 + r * epochs:1 + (r + 1) * epochs]

                    def run(index: int) -> None:
                        for text in batch:
                            handles[index].tick_epoch(text)

                    start = time.perf_counter()
                    list(pool.map(run, range(worlds)))
                    best = min(best, time.perf_counter() - start)
            seconds[workers] = best
            assert handles[-1].state_json() == local.state_json(), "cluster world differs"
            rate = worlds * epochs / best
            print(f"  {workers} worker(s): {best:.2f} s, {rate:.1f} epochs/s")
    ratio = seconds[1] / seconds[2]
    return report(Row(f"epoch throughput, 2 workers / 1 worker, {worlds} worlds x {entities:,}",
                      f"{seconds[2]:.2f} s", f"{seconds[1]:.2f} s (1 worker)", ratio,
                      ">= 1.6", ratio >= 1.6))


def frame_overhead(workdir: str, entities: int, batches: list[int], total: int,
                   target: int) -> list[Row]:
    print(f"frames of 4 commands on a resident world of {entities:,} entities: cluster against local")
    state = state_json(entities, "frame")
    ruleset, players = json.dumps(RULESET), json.dumps(player_entities(entities))
    frames = [json.dumps({"worldId": WORLD_ID, "frameNumber": f, "commands": frame_commands(f, entities)})
              for f in range(1, total * 2 + 1)]
    texts = [json.dumps({"worldId": WORLD_ID, "ruleset": RULESET,
                         "playerEntities": player_entities(entities), "frameNumber": f,
                         "commands": frame_commands(f, entities)}) for f in range(1, total * 2 + 1)]
    # What a one-process server does per frame: tick it and sign its event.
    signing_world, key, prev = vorn.World(state), secrets.token_bytes(32), "0" * 64
    expected = []
    start = time.perf_counter()
    for seq, text in enumerate(texts[:total]):
        out = signing_world.tick_frame(text)
        prev = vorn.sign_record(key, seq, "FrameResolved", signing_world.last_events()[0], prev)
        expected.append(out)
    per_signed = (time.perf_counter() - start) / total
    print(f"  local: {fmt_time(per_signed)} a frame with its event signed")
    rows = []
    with cluster(1, workdir) as placed:
        for batch in batches:
            handle = placed.create(f"{WORLD_ID}-frames-{batch}", state)
            got = handle.tick_frames(frames[:batch], ruleset=ruleset, player_entities=players)
            assert got == expected[:batch], "cluster frame differs"
            done, start = batch, time.perf_counter()
            while done < total:
                handle.tick_frames(frames[done:done + batch], ruleset=ruleset, player_entities=players)
                done += batch
            per_frame = (time.perf_counter() - start) / (done - batch)
            ratio = per_frame / per_signed
            rows.append(report(Row(f"cluster frame / local signed frame, batches of {batch}, "
                                   f"{entities:,} entities", fmt_time(per_frame),
                                   fmt_time(per_signed) + " (local, signed)", ratio,
                                   "<= 1.5" if batch == target else "report",
                                   ratio <= 1.5 if batch == target else None)))
    return rows


def main() -> int:
    args = parse_args(__doc__)
    banner(args.quick)
    quick = args.quick
    with tempfile.TemporaryDirectory() as workdir:
        key_path = os.path.join(workdir, "signing.key")
        with open(key_path, "w") as key_file:
            key_file.write(secrets.token_hex(32))
        os.environ[KEY_ENV] = key_path
        rows = [epoch_throughput(workdir, 4 if quick else 32, 1_000 if quick else 10_000,
                                 2 if quick else 4)]
        rows += frame_overhead(workdir, 1_000, [1, 64, 256] if quick else [1, 64, 256, 4096],
                               600 if quick else 8192, 256)
    return conclude(rows, "the ratio named in the workload; frames: cluster per frame / local",
                    args.strict)


if __name__ == "__main__":
    sys.exit(main())
