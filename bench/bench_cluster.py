"""Worlds on a local Dask cluster (TLS, two worker processes at most, this machine's cores
shared with the scheduler, the client and the store):

- epoch throughput of 32 resident worlds of 10 000 entities, 2 workers over 1 worker
  (target: at least 1.6x on two cores with the SQLite store, 1.7x with PostgreSQL);
- a frame batch on a resident world of 1 000 entities (4 commands a frame) against the
  same frames on a local `World` with each event signed (target at batches of 256: at
  most 1.5x), by batch size. A batch sends and stores its ruleset and player map once
  and its frames' inputs with its records; snapshots come every 64 events.

- the commit of one frame batch of 64 on PostgreSQL against SQLite (the store's own
  time inside a batch, both reported).

The PostgreSQL figures start a server of their own (Debian's postgresql package, run as
its postgres user: root only, like the tests that start one); --store picks the stores.

Each cluster result is checked against the local run before it is timed.

    python bench/bench_cluster.py            full sizes
    python bench/bench_cluster.py --quick    small sizes, a smoke run
    python bench/bench_cluster.py --store postgres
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
from vorn_tools.cluster import KEY_ENV, ClusterWorlds, StoreFactory, sqlite_store
from vorn_tools.durable import DurableWorld, SigningKey
from vorn_tools.store import Commit, SqliteStore, WorldStore

# The tests' PostgreSQL server, started the same way here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


@contextlib.contextmanager
def cluster(workers: int, workdir: str, store_kind: str = "sqlite") -> Iterator[ClusterWorlds]:
    security = Security.temporary()
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, protocol="tls",
                                  security=security, dashboard_address=":0") as local:
        with distributed.Client(local, security=security) as client:
            yield ClusterWorlds(client, store_factory(workdir, store_kind), snapshot_every=64)


def store_factory(workdir: str, store_kind: str) -> StoreFactory:
    if store_kind == "postgres":
        from vorn_tools.store import PostgresStore

        # Each run its own database on the server whose DSN the workers inherit.
        return PostgresStore  # type: ignore[no-any-return]
    return sqlite_store(os.path.join(workdir, f"worlds-{time.monotonic_ns()}.sqlite"))


@contextlib.contextmanager
def postgres_server() -> Iterator[str]:
    """A PostgreSQL server on loopback for this run; its DSN reaches the workers through
    the environment they inherit."""
    from support import PostgresServer

    from vorn_tools.postgres_store import DSN_ENV

    with PostgresServer() as server:
        os.environ[DSN_ENV] = server.dsn()
        try:
            yield server.dsn()
        finally:
            os.environ.pop(DSN_ENV, None)


def fresh_database(dsn: str) -> None:
    """Empties the store's tables, so that each measurement starts alike."""
    import psycopg

    with psycopg.connect(dsn, autocommit=True) as db:
        db.execute("DROP TABLE IF EXISTS vorn_schema, records, snapshots, heads, batches, "
                   "batch_blobs, blobs")


def epoch_text(n: int, epoch: int, proposals: str) -> str:
    return (f'{{"worldId":{json.dumps(WORLD_ID)},"epochNumber":{epoch},'
            f'"ruleset":{json.dumps(RULESET)},"proposals":{proposals}}}')


def epoch_throughput(workdir: str, worlds: int, entities: int, epochs: int, rounds: int = 2,
                     store_kind: str = "sqlite", target: float = 1.6) -> Row:
    print(f"epochs on {worlds} worlds of {entities:,} entities ({entities // 2:,} proposals each), "
          f"{epochs} epochs a world a round, one epoch a batch, best of {rounds} rounds, "
          f"{store_kind} store")
    state = state_json(entities)
    proposals = proposals_json(entities, False)
    texts = [epoch_text(entities, e, proposals) for e in range(1, epochs * rounds + 2)]
    local = vorn.World(state)
    expected = [local.tick_epoch(t) for t in texts]
    seconds = {}
    for workers in (1, 2):
        if store_kind == "postgres":
            fresh_database(os.environ["VORN_STORE_DSN"])
        with cluster(workers, workdir, store_kind) as placed:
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
    return report(Row(f"epoch throughput, 2 workers / 1 worker, {worlds} worlds x {entities:,}, "
                      f"{store_kind}", f"{seconds[2]:.2f} s", f"{seconds[1]:.2f} s (1 worker)", ratio,
                      f">= {target}", ratio >= target))


class TimedStore:
    """A store that keeps how long each commit took."""

    def __init__(self, inner: WorldStore) -> None:
        self.inner = inner
        self.commits: list[float] = []

    def __getattr__(self, name: str) -> object:
        return getattr(self.inner, name)

    def commit(self, world_id: str, commit: Commit) -> None:
        start = time.perf_counter()
        self.inner.commit(world_id, commit)
        self.commits.append(time.perf_counter() - start)


def commit_latency(workdir: str, dsn: str | None, entities: int, batch: int, batches: int) -> list[Row]:
    """One world in this process, its frame batches committed to each store in turn."""
    print(f"commit of a frame batch of {batch} on a world of {entities:,} entities "
          f"(median of {batches} batches, snapshots every 64 events)")
    state = state_json(entities, "frame")
    ruleset, players = json.dumps(RULESET), json.dumps(player_entities(entities))
    frames = [json.dumps({"worldId": WORLD_ID, "frameNumber": f, "commands": frame_commands(f, entities)})
              for f in range(1, batch * batches + 1)]
    key = SigningKey(secrets.token_hex(32).encode())
    medians = {}
    stores: dict[str, WorldStore] = {"sqlite": SqliteStore(os.path.join(workdir, "latency.sqlite"))}
    if dsn is not None:
        from vorn_tools.store import PostgresStore

        fresh_database(dsn)
        stores["postgres"] = PostgresStore(dsn)
    for name, inner in stores.items():
        store = TimedStore(inner)
        world = DurableWorld.create(WORLD_ID, store, key, state, 64)  # type: ignore[arg-type]
        for seq in range(1, batches + 1):
            world.run(seq, "tick_frame", frames[(seq - 1) * batch:seq * batch],
                      {"ruleset": ruleset, "playerEntities": players})
        medians[name] = sorted(store.commits)[len(store.commits) // 2]
        print(f"  {name}: {fmt_time(medians[name])} a commit")
    rows = [report(Row(f"commit of a frame batch of {batch}, {name}", fmt_time(seconds), "",
                       1.0, "report", None)) for name, seconds in medians.items()]
    if "postgres" in medians:
        rows.append(report(Row(f"commit of a frame batch of {batch}: PostgreSQL / SQLite",
                               fmt_time(medians["postgres"]), fmt_time(medians["sqlite"]) + " (SQLite)",
                               medians["postgres"] / medians["sqlite"], "report", None)))
    return rows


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
    store_choice = "both"
    if "--store" in sys.argv:
        at = sys.argv.index("--store")
        store_choice = sys.argv[at + 1]
        del sys.argv[at:at + 2]
        if store_choice not in ("sqlite", "postgres", "both"):
            sys.exit("--store takes sqlite, postgres or both")
    args = parse_args(__doc__)
    banner(args.quick)
    quick = args.quick
    with tempfile.TemporaryDirectory() as workdir, contextlib.ExitStack() as servers:
        dsn = servers.enter_context(postgres_server()) if store_choice != "sqlite" else None
        key_path = os.path.join(workdir, "signing.key")
        with open(key_path, "w") as key_file:
            key_file.write(secrets.token_hex(32))
        os.environ[KEY_ENV] = key_path
        rows = []
        for kind, target in (("sqlite", 1.6), ("postgres", 1.7)):
            if store_choice in (kind, "both"):
                rows.append(epoch_throughput(workdir, 4 if quick else 32, 1_000 if quick else 10_000,
                                             2 if quick else 4, store_kind=kind, target=target))
        rows += commit_latency(workdir, dsn, 1_000, 64, 8 if quick else 32)
        if store_choice != "postgres":
            rows += frame_overhead(workdir, 1_000, [1, 64, 256] if quick else [1, 64, 256, 4096],
                                   600 if quick else 8192, 256)
    return conclude(rows, "the ratio named in the workload; frames: cluster per frame / local",
                    args.strict)


if __name__ == "__main__":
    sys.exit(main())
