"""Worlds on a Dask cluster: each world stays resident on one worker inside an actor,
signs every event it produces into a durable chain, and is rebuilt on a live worker
through the engine's fail-closed resume when the worker holding it dies.

Keys never leave the workers: each worker reads the signing key from the file named by
the environment variable `VORN_KEY_FILE` or the Dask configuration value
`vorn.key-file`. The client never holds it; `state_hash` through a handle is computed
on the worker with the worker's key.

Every worker must run the same build of the extension: `ClusterWorlds` compares the
SHA-256 of each worker's extension file with the client's when it connects, before
each placement for workers that joined since, and in a worker plugin that shuts down a
worker that joins with another build.

Recovery of frames: a resume replays epoch events only, so every batch of frames is
acknowledged in the same transaction as a snapshot of the world after it. The chain
tail after the latest snapshot therefore only ever holds epoch events, which the
resume replays and verifies record by record. Epoch batches write a snapshot every
`snapshot_every` events. Each batch also stores the state hash reached after it; a
recovered world whose hash differs is refused, so a world never goes on from a state
that its acknowledged history did not produce.
"""

from __future__ import annotations

import functools
import hashlib
import json
import logging
import os
import unicodedata
from collections.abc import Callable, Sequence
from typing import Any

import dask.config
import distributed
from distributed.diagnostics.plugin import WorkerPlugin

import vorn_engine_native as vorn
from vorn_tools import signing
from vorn_tools.store import Batch, Head, Snapshot, SqliteStore, StoreError, WorldStore

__all__ = [
    "KEY_ENV",
    "KEY_CONFIG",
    "BuildMismatch",
    "ClusterWorlds",
    "RecoveryError",
    "WorldHandle",
    "build_identity",
    "sqlite_store",
]

KEY_ENV = "VORN_KEY_FILE"
KEY_CONFIG = "vorn.key-file"
EPOCH_EVENT = "EpochResolved"
FRAME_EVENT = "FrameResolved"

logger = logging.getLogger("vorn_tools.cluster")

StoreFactory = Callable[[], WorldStore]


class BuildMismatch(RuntimeError):
    """A worker runs another build of the extension than the client."""


class RecoveryError(RuntimeError):
    """A world could not be rebuilt from its store; it is not served."""


class KeyFileError(RuntimeError):
    """A worker has no usable signing key file."""


def build_identity() -> str:
    """The SHA-256 of the extension file this process imports."""
    digest = hashlib.sha256()
    with open(vorn.__file__, "rb") as module_file:
        for block in iter(functools.partial(module_file.read, 1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def sqlite_store(path: str) -> StoreFactory:
    """A store factory for the embedded SQLite store at `path` (every worker must see
    the same file: one machine, or a cluster whose workers share it)."""
    return functools.partial(SqliteStore, os.fspath(path))


def _worker_key() -> bytes:
    path = os.environ.get(KEY_ENV) or dask.config.get(KEY_CONFIG, default=None)
    if not path:
        raise KeyFileError(f"no signing key on this worker: set {KEY_ENV} or the Dask "
                           f"configuration value {KEY_CONFIG} to a key file")
    try:
        with open(path, "rb") as key_file:
            key = key_file.read().rstrip(b"\r\n")
    except OSError as error:
        # The path is the operator's own setting; the key itself is never named.
        raise KeyFileError(f"cannot read the signing key file {path!r}: {error.strerror}") from None
    if not key:
        raise KeyFileError(f"the signing key file {path!r} is empty")
    try:
        key.decode("utf-8")
    except UnicodeDecodeError:
        raise KeyFileError(f"the signing key file {path!r} is not UTF-8 text") from None
    return key


def _event_text(result: str) -> str:
    """The "event" member of a tick's result, spliced out as the engine wrote it: the
    members are in byte order, so it runs from the first colon to the "rejected" member
    (the counts after it are plain integers)."""
    head = '{"event":'
    end = result.rindex(',"rejected":')
    if not result.startswith(head):
        raise RuntimeError(f"a tick result without an event: {result[:40]!r}")
    return result[len(head):end]


# Results are compact JSON texts, which never hold a raw line break: a batch's results
# are stored one a line.
def _join(results: list[str]) -> str:
    return "\n".join(results)


def _split(stored: str) -> list[str]:
    return stored.split("\n")


def _cut(joined: str, lengths: list[int]) -> list[str]:
    if sum(lengths) != len(joined) or any(n < 0 for n in lengths):
        raise ValueError("batch lengths do not match its text")
    texts, start = [], 0
    for n in lengths:
        texts.append(joined[start:start + n])
        start += n
    return texts


class WorldActor:
    """The worker side of one world (a Dask actor): the resident world, its chain
    position and its store. Every batch is committed before it is answered."""

    def __init__(self, world_id: str, store_factory: StoreFactory, initial_state: str | None,
                 snapshot_every: int) -> None:
        self._key = _worker_key()
        self._key_text = self._key.decode("utf-8")
        self._world_id = world_id
        self._store = store_factory()
        self._snapshot_every = snapshot_every
        head = self._store.head(world_id)
        if initial_state is not None:
            if head is not None:
                raise StoreError(f"world {world_id!r} is already stored; attach to it instead")
            world = vorn.World(initial_state)
            state_hash = world.state_hash(self._key_text)
            snapshot = Snapshot(0, world.state_json(), state_hash, signing.GENESIS)
            chain_seal = signing.seal(self._key, 0, signing.GENESIS)
            self._store.create(world_id, snapshot,
                               chain_seal, self._binding(snapshot, chain_seal), state_hash)
            head = self._store.head(world_id)
        if head is None:
            raise RecoveryError(f"world {world_id!r} is not in the store")
        self._load(head)

    def _binding(self, snapshot: Snapshot, chain_seal: signing.Seal) -> str:
        return signing.binding(self._key, self._world_id, snapshot.state_hash,
                               snapshot.event_index, snapshot.tail_genesis, chain_seal)

    def _load(self, head: Head) -> None:
        """Rebuilds the world from the store through the engine's resume, which verifies
        the snapshot, seal, binding and every tail record before it replays them."""
        snapshot = head.snapshot
        tail = self._store.records(self._world_id, snapshot.event_index)
        if tail:
            current = json.loads(tail[-1].payload).get("epoch_number")
        else:
            current = json.loads(snapshot.state).get("epoch", 0)
        if not isinstance(current, int) or isinstance(current, bool):
            current = 0
        bundle = ('{"worldId":' + json.dumps(self._world_id) + ',"snapshot":{"state":'
                  + snapshot.state + ',"stateHash":' + json.dumps(snapshot.state_hash)
                  + ',"eventIndex":' + str(snapshot.event_index) + '},"chainTail":['
                  + ",".join(record.to_json() for record in tail) + '],"tailGenesis":'
                  + json.dumps(snapshot.tail_genesis) + ',"seal":' + head.seal.to_json()
                  + ',"binding":' + json.dumps(head.binding) + "}")
        request = ('{"key":' + json.dumps(self._key_text) + ',"bundle":' + bundle
                   + ',"currentEpoch":' + str(current) + ',"maxCatchup":0,"ruleset":{},'
                   + '"expectedWorldId":' + json.dumps(self._world_id) + "}")
        try:
            resumed = vorn.resume_session(request)
        except ValueError as error:
            raise RecoveryError(f"world {self._world_id!r} refused by resume: {error}") from None
        # The output's members are in byte order, worldId last: the state text is spliced
        # out as written so that no byte of it changes.
        prefix = '{"epochsResolved":0,"epochsVoided":0,"newEvents":[],"state":'
        if not resumed.startswith(prefix):
            raise RecoveryError(f"world {self._world_id!r}: resume ran epochs it should not have")
        world = vorn.World(resumed[len(prefix):resumed.rindex(',"worldId":')])
        if world.state_hash(self._key_text) != head.state_hash:
            raise RecoveryError(f"world {self._world_id!r}: the recovered state differs from "
                                "the one its last acknowledged batch reached")
        self._world = world
        self._snapshot = snapshot
        self._count = head.seal.count
        self._head = head.seal.head
        self._batch_seq = head.batch_seq

    def batch_seq(self) -> int:
        return self._batch_seq

    def state_hash(self) -> str:
        return self._world.state_hash(self._key_text)

    def state_json(self) -> str:
        return self._world.state_json()

    def worker_pid(self) -> int:
        return os.getpid()

    # A batch travels as one text and the lengths of its inputs, and its results come
    # back as one text: Dask moves one long string several times faster than a list of
    # short ones.
    def tick_frames(self, seq: int, joined: str, lengths: list[int]) -> str:
        return _join(self._batch(seq, "frames", _cut(joined, lengths)))

    def tick_epochs(self, seq: int, joined: str, lengths: list[int]) -> str:
        return _join(self._batch(seq, "epochs", _cut(joined, lengths)))

    def catch_up_epochs(self, seq: int, input_json: str) -> str:
        return self._batch(seq, "catch-up", [input_json])[0]

    def _batch(self, seq: int, kind: str, inputs: list[str]) -> list[str]:
        if seq <= self._batch_seq:
            stored = self._store.result(self._world_id, seq)
            if stored is None:
                raise StoreError(f"world {self._world_id!r}: batch {seq} was applied and its "
                                 "result is no longer kept")
            return self._stored_results(stored)
        if seq != self._batch_seq + 1:
            raise StoreError(f"world {self._world_id!r}: batch {seq} out of sequence "
                             f"(last applied {self._batch_seq})")
        try:
            return self._apply(seq, kind, inputs)
        except BaseException:
            # A batch is all or nothing: go back to what the store acknowledged.
            head = self._store.head(self._world_id)
            assert head is not None
            self._load(head)
            raise

    # A tick's result is its event plus two counts, and the event is the payload of the
    # record the same batch stores: the counts are stored, the events taken from the chain.
    _FROM_CHAIN = "from-chain "

    def _result_to_store(self, kind: str, results: list[str]) -> str:
        if kind == "catch-up":
            return _join(results)
        return self._FROM_CHAIN + str(self._count) + "\n" + _join(
            [result[result.rindex(',"rejected":'):] for result in results])

    def _stored_results(self, stored: str) -> list[str]:
        if not stored.startswith(self._FROM_CHAIN):
            return _split(stored)
        first, _, counts = stored[len(self._FROM_CHAIN):].partition("\n")
        tails = _split(counts)
        records = self._store.records(self._world_id, int(first))[:len(tails)]
        if len(records) != len(tails):
            raise StoreError(f"world {self._world_id!r}: the records of a stored batch are missing")
        return ['{"event":' + record.payload + tail for record, tail in zip(records, tails)]

    def _apply(self, seq: int, kind: str, inputs: list[str]) -> list[str]:
        results: list[str] = []
        records: list[signing.Record] = []
        count, head = self._count, self._head
        for text in inputs:
            if kind == "frames":
                result = self._world.tick_frame(text)
                events = [(FRAME_EVENT, _event_text(result))]
            elif kind == "epochs":
                result = self._world.tick_epoch(text)
                events = [(EPOCH_EVENT, _event_text(result))]
            else:
                result = self._world.catch_up_epochs(text)
                events = [(EPOCH_EVENT, json.dumps(event, separators=(",", ":"), ensure_ascii=False))
                          for event in json.loads(result)["events"]]
            results.append(result)
            for event_type, payload in events:
                record = signing.sign(self._key, count, event_type, payload, head)
                records.append(record)
                count, head = count + 1, record.sig
        state_hash = self._world.state_hash(self._key_text)
        snapshot = None
        if kind == "frames" or count - self._snapshot.event_index >= self._snapshot_every:
            snapshot = Snapshot(count, self._world.state_json(), state_hash, head)
        chain_seal = signing.seal(self._key, count, head)
        binding = self._binding(snapshot or self._snapshot, chain_seal)
        self._store.commit(self._world_id, Batch(seq, records, snapshot, chain_seal, binding,
                                                 self._result_to_store(kind, results), state_hash))
        self._count, self._head, self._batch_seq = count, head, seq
        if snapshot is not None:
            self._snapshot = snapshot
        return results


class _BuildCheck(WorkerPlugin):
    """Runs on every worker, those that join later included: a worker with another build
    of the extension logs why and shuts down. It carries only the expected identity."""

    name = "vorn-build-identity"

    def __init__(self, expected: str) -> None:
        self.expected = expected

    def setup(self, worker: distributed.Worker) -> None:
        found = build_identity()
        if found != self.expected:
            logger.error("worker %s refused: engine build %s differs from the client's %s",
                         worker.address, found[:16], self.expected[:16])
            worker.loop.add_callback(worker.close, reason="vorn engine build mismatch")


class ClusterWorlds:
    """The client side: places worlds on verified workers and hands out their handles."""

    def __init__(self, client: distributed.Client, store: StoreFactory,
                 snapshot_every: int = 64) -> None:
        if snapshot_every < 1:
            raise ValueError("snapshot_every must be at least 1")
        self.client = client
        self.store = store
        self.snapshot_every = snapshot_every
        self.identity = build_identity()
        self._verified: set[str] = set()
        self.refused: dict[str, str] = {}
        # Worlds placed per worker by this client: a new or rebuilt world goes to the
        # verified worker holding fewest, so that worlds spread over the cores.
        self._placed: dict[str, int] = {}
        self.check_workers()
        client.register_plugin(_BuildCheck(self.identity))

    def _verify(self) -> list[str]:
        """The workers fit to hold worlds; checks those not seen before."""
        workers = list(self.client.scheduler_info(n_workers=-1)["workers"])
        unseen = [w for w in workers if w not in self._verified and w not in self.refused]
        if unseen:
            found: dict[str, str] = self.client.run(build_identity, workers=unseen, on_error="return")
            for address, identity in found.items():
                if identity == self.identity:
                    self._verified.add(address)
                else:
                    self.refused[address] = str(identity)
                    logger.error("worker %s refused: engine build %s differs from the client's %s",
                                 address, str(identity)[:16], self.identity[:16])
        return [w for w in workers if w in self._verified]

    def check_workers(self) -> list[str]:
        """The verified workers; BuildMismatch naming every worker whose build differs."""
        usable = self._verify()
        live = set(self.client.scheduler_info(n_workers=-1)["workers"])
        refused = sorted(w for w in self.refused if w in live)
        if refused:
            raise BuildMismatch(f"worker {', '.join(refused)} runs another build of "
                                f"vorn_engine_native (client: sha256 {self.identity})")
        if not usable:
            raise BuildMismatch("no worker runs the client's build of vorn_engine_native")
        return usable

    def _place(self, world_id: str, initial_state: str | None) -> distributed.actor.Actor:
        workers = self._verify()
        if not workers:
            raise BuildMismatch("no worker runs the client's build of vorn_engine_native")
        self._placed = {w: self._placed.get(w, 0) for w in workers}
        worker = min(workers, key=lambda w: (self._placed[w], w))
        future = self.client.submit(WorldActor, world_id, self.store, initial_state,
                                    self.snapshot_every, actor=True, workers=[worker],
                                    allow_other_workers=False, pure=False)
        # With actor=True the result is a proxy to the worker's instance, not the instance.
        actor: distributed.actor.Actor = future.result()  # type: ignore[assignment]
        self._placed[worker] += 1
        return actor

    def create(self, world_id: str, state_json: str) -> WorldHandle:
        """Stores a new world and places it on a worker."""
        if not isinstance(world_id, str) or not world_id or not unicodedata.is_normalized("NFC", world_id):
            raise ValueError("world id must be a non-empty NFC text")
        return WorldHandle(self, world_id, self._place(world_id, state_json))

    def attach(self, world_id: str) -> WorldHandle:
        """Places a stored world on a worker (after a client restart, say)."""
        return WorldHandle(self, world_id, self._place(world_id, None))

    def _alive(self, actor: distributed.actor.Actor) -> bool:
        return str(actor._address) in self.client.scheduler_info(n_workers=-1)["workers"]


class WorldHandle:
    """Routes calls to one world's actor; rebuilds the world on a live worker when the
    one holding it is lost, then retries the same batch (applied at most once)."""

    ATTEMPTS = 3

    def __init__(self, cluster: ClusterWorlds, world_id: str, actor: distributed.actor.Actor) -> None:
        self.cluster = cluster
        self.world_id = world_id
        self._actor: distributed.actor.Actor | None = actor
        self._seq: int = actor.batch_seq().result()

    @property
    def batch_seq(self) -> int:
        """The sequence number of the last acknowledged batch."""
        return self._seq

    @property
    def worker_address(self) -> str | None:
        """The address of the worker holding the world; None while it is being rebuilt."""
        return None if self._actor is None else str(self._actor._address)

    def _call(self, method: str, *args: Any) -> Any:
        for attempt in range(self.ATTEMPTS):
            actor = self._actor
            if actor is None:
                actor = self._actor = self.cluster._place(self.world_id, None)
            try:
                return getattr(actor, method)(*args).result()
            except (ValueError, TypeError, StoreError, RecoveryError):
                if self.cluster._alive(actor):
                    raise
                self._lost(actor)
            except Exception:
                if self.cluster._alive(actor) or attempt == self.ATTEMPTS - 1:
                    raise
                self._lost(actor)
        raise RecoveryError(f"world {self.world_id!r}: no worker kept it for {self.ATTEMPTS} attempts")

    def _lost(self, actor: distributed.actor.Actor) -> None:
        logger.warning("world %r: worker %s lost, rebuilding it on a live worker",
                       self.world_id, actor._address)
        self._actor = None

    def _batch(self, method: str, payload: Any) -> Any:
        seq = self._seq + 1
        result = self._call(method, seq, payload)
        self._seq = seq
        return result

    def _joined_batch(self, method: str, inputs: Sequence[str]) -> list[str]:
        texts = list(inputs)
        if not texts:
            raise ValueError("a batch needs at least one input")
        seq = self._seq + 1
        joined: str = self._call(method, seq, "".join(texts), [len(t) for t in texts])
        self._seq = seq
        return _split(joined)

    def tick_frames(self, inputs: Sequence[str]) -> list[str]:
        """`World.tick_frame` over each input in order, as one batch."""
        return self._joined_batch("tick_frames", inputs)

    def tick_frame(self, input_json: str) -> str:
        return self.tick_frames([input_json])[0]

    def tick_epochs(self, inputs: Sequence[str]) -> list[str]:
        """`World.tick_epoch` over each input in order, as one batch."""
        return self._joined_batch("tick_epochs", inputs)

    def tick_epoch(self, input_json: str) -> str:
        return self.tick_epochs([input_json])[0]

    def catch_up_epochs(self, input_json: str) -> str:
        result: str = self._batch("catch_up_epochs", input_json)
        return result

    def state_hash(self) -> str:
        """The world's state hash under the worker's key."""
        result: str = self._call("state_hash")
        return result

    def state_json(self) -> str:
        result: str = self._call("state_json")
        return result

    def worker_pid(self) -> int:
        """The pid of the worker process holding the world now."""
        result: int = self._call("worker_pid")
        return result
