"""Worlds on a local Dask cluster (TLS, two worker processes at most, this machine's cores
shared with the scheduler, the client and the store):

- epoch throughput of 32 resident worlds of 10 000 entities, 2 workers over 1 worker
  (target: at least 1.6x on two cores);
- the cluster's overhead per frame on a resident world (4 commands a frame) against a
  local `World.tick_frame`, by batch size, and the batch size at which it falls under 10%.
  Every frame batch is acknowledged with a snapshot of the world in the same transaction
  (that is how frames survive a lost worker), so the figure depends on the world's size.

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


def frame_overhead(workdir: str, entities: int, batches: list[int], total: int) -> list[Row]:
    print(f"frames of 4 commands on a resident world of {entities:,} entities: cluster against local")
    state = state_json(entities, "frame")
    fields = {"worldId": WORLD_ID, "ruleset": RULESET, "playerEntities": player_entities(entities)}
    texts = [json.dumps({**fields, "frameNumber": f, "commands": frame_commands(f, entities)})
             for f in range(1, total * 2 + 1)]
    local = vorn.World(state)
    start = time.perf_counter()
    expected = [local.tick_frame(t) for t in texts[:total]]
    per_local = (time.perf_counter() - start) / total
    # What a one-process server does per frame besides the tick: sign its event.
    signing_world, key, prev = vorn.World(state), secrets.token_bytes(32), "0" * 64
    start = time.perf_counter()
    for seq, text in enumerate(texts[:total]):
        out = signing_world.tick_frame(text)
        prev = vorn.sign_record(key, seq, "FrameResolved", out[9:out.rindex(',"rejected":')], prev)
    per_signed = (time.perf_counter() - start) / total
    print(f"  local: {fmt_time(per_local)} a frame, {fmt_time(per_signed)} with its event signed")
    rows = []
    under = None
    under_signed = None
    with cluster(1, workdir) as placed:
        for batch in batches:
            handle = placed.create(f"{WORLD_ID}-frames-{batch}", state)
            got = handle.tick_frames(texts[:batch])
            assert got == expected[:batch], "cluster frame differs"
            done, start = batch, time.perf_counter()
            while done < total:
                handle.tick_frames(texts[done:done + batch])
                done += batch
            per_frame = (time.perf_counter() - start) / (done - batch)
            overhead = per_frame / per_local - 1
            if under is None and overhead < 0.10:
                under = batch
            if under_signed is None and per_frame / per_signed - 1 < 0.10:
                under_signed = batch
            rows.append(report(Row(f"cluster frame / local frame, batches of {batch}, {entities:,} entities",
                                   fmt_time(per_frame), fmt_time(per_local) + " (local)",
                                   per_frame / per_local, "report", None)))
            rows.append(report(Row(f"cluster frame / local signed frame, batches of {batch}, "
                                   f"{entities:,} entities", fmt_time(per_frame),
                                   fmt_time(per_signed) + " (local, signed)",
                                   per_frame / per_signed, "report", None)))
    last = "more than " + str(batches[-1])
    print(f"  overhead under 10% against a local frame from batches of {under or last}; "
          f"against a local frame signed, from batches of {under_signed or last}")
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
        for entities in ((100,) if quick else (100, 1_000)):
            rows += frame_overhead(workdir, entities, [1, 8, 64, 512] if quick else
                                   [1, 4, 16, 64, 256, 1024, 4096], 600 if quick else 8192)
    return conclude(rows, "the ratio named in the workload; frames: cluster per frame / local",
                    args.strict)


if __name__ == "__main__":
    sys.exit(main())
