"""Worlds on a Dask cluster: placement and routing. Each world stays resident on one
worker inside an actor holding its `DurableWorld` (see `vorn_tools.durable`: the chain,
snapshots, store and recovery), and is rebuilt on a live worker when the worker holding
it dies.

Keys never leave the workers: each worker reads the signing key from the file named by
the environment variable `VORN_KEY_FILE` or the Dask configuration value
`vorn.key-file`. The client never holds it; `state_hash` through a handle is computed
on the worker with the worker's key. Any client that can connect to the scheduler can
run code on the workers, and so read the key: a client certificate is trusted like the
key itself.

Every worker must run the same build: `ClusterWorlds` compares each worker's build
identity with the client's when it connects, before each placement for workers that
joined since, and in a worker plugin that shuts down a worker that joins with another
build. A worker that fails to answer is asked again; only a different answer refuses it.
"""

from __future__ import annotations

import functools
import logging
import os
import threading
import time
import weakref
import unicodedata
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import dask.config
import distributed
from distributed.diagnostics.plugin import WorkerPlugin

from vorn_tools.durable import Ack, DurableWorld, RecoveryError, SigningKey, build_identity
from vorn_tools.store import SqliteStore, StoreError, WorldStore

__all__ = [
    "KEY_ENV",
    "KEY_CONFIG",
    "BuildMismatch",
    "ClusterWorlds",
    "RecoveryError",
    "StoreError",
    "WorldHandle",
    "build_identity",
    "sqlite_store",
]

KEY_ENV = "VORN_KEY_FILE"
KEY_CONFIG = "vorn.key-file"

logger = logging.getLogger("vorn_tools.cluster")

StoreFactory = Callable[[], WorldStore]


class BuildMismatch(RuntimeError):
    """A worker runs another build of the engine than the client."""


class KeyFileError(RuntimeError):
    """A worker has no usable signing key file."""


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


# Results are compact JSON texts, which never hold a raw line break: a batch's results
# travel back one a line.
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
    """The worker side of one world (a Dask actor) around its `DurableWorld`. It holds no
    key of its own: the durable world keeps it in a form that refuses to be pickled, so
    neither an attribute call nor a repr hands it to a client."""

    def __init__(self, world_id: str, store_factory: StoreFactory, initial_state: str | None,
                 snapshot_every: int, expected: Ack | None) -> None:
        key = SigningKey(_worker_key())
        store = store_factory()
        if initial_state is not None:
            self._durable = DurableWorld.create(world_id, store, key, initial_state, snapshot_every)
        else:
            self._durable = DurableWorld.open(world_id, store, key, snapshot_every, expected)
            logger.info("world %r opened at batch %d, chain head %s", world_id,
                        self._durable.ack.batch_seq, self._durable.ack.head[:16])

    def __repr__(self) -> str:
        return f"<WorldActor {self._durable.world_id!r}>"

    def ack(self) -> Ack:
        return self._durable.ack

    def state_hash(self) -> str:
        return self._durable.state_hash()

    def state_json(self) -> str:
        return self._durable.state_json()

    def worker_pid(self) -> int:
        return os.getpid()

    # A batch travels as one text and the lengths of its inputs, and its results come
    # back as one text: Dask moves one long string several times faster than a list of
    # short ones.
    def run(self, seq: int, method: str, joined: str, lengths: list[int],
            shared: dict[str, str]) -> tuple[Ack, str]:
        results = self._durable.run(seq, method, _cut(joined, lengths), shared)
        return self._durable.ack, _join(results)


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
    """The client side: places worlds on verified workers and hands out their handles.

    `placement_timeout` bounds how long a placement waits for a verified worker when none
    is live at that instant (workers restarting after a loss), before BuildMismatch."""

    def __init__(self, client: distributed.Client, store: StoreFactory,
                 snapshot_every: int = 64, placement_timeout: float = 60.0) -> None:
        if snapshot_every < 1:
            raise ValueError("snapshot_every must be at least 1")
        self.client = client
        self.store = store
        self.snapshot_every = snapshot_every
        self.placement_timeout = placement_timeout
        self.identity = build_identity()
        self._verified: set[str] = set()
        self.refused: dict[str, str] = {}
        # Worlds placed per worker by this client: a new or rebuilt world goes to the
        # verified worker holding fewest, so that worlds spread over the cores.
        self._placed: dict[str, int] = {}
        # Workers being emptied for maintenance: no world is placed there any more.
        self._draining: set[str] = set()
        self._handles: weakref.WeakSet[WorldHandle] = weakref.WeakSet()
        # What a worker runs to tell its build; the client compares the answers.
        self._probe: Callable[[], str] = build_identity
        self.check_workers()
        client.register_plugin(_BuildCheck(self.identity))

    def _workers(self) -> list[str]:
        return list(self.client.scheduler_info(n_workers=-1)["workers"])

    def _verify(self) -> list[str]:
        """The workers fit to hold worlds; checks those not seen before. A worker that
        answers with an error (restarting, unreachable) is asked again next time: only
        another identity refuses it."""
        workers = self._workers()
        # A worker that left is checked again if one comes back at its address: it may
        # have been restarted with another build.
        live = set(workers)
        self._verified &= live
        self._draining &= live
        unseen = [w for w in workers if w not in self._verified and w not in self.refused]
        if unseen:
            found: dict[str, object] = self.client.run(self._probe, workers=unseen,
                                                       on_error="return")
            for address, identity in found.items():
                if isinstance(identity, BaseException):
                    logger.warning("worker %s did not tell its build (%s); asking again later",
                                   address, identity)
                elif identity == self.identity:
                    self._verified.add(address)
                else:
                    self.refused[address] = str(identity)
                    logger.error("worker %s refused: engine build %s differs from the client's %s",
                                 address, str(identity)[:16], self.identity[:16])
        return [w for w in workers if w in self._verified and w not in self._draining]

    def _usable(self) -> list[str]:
        """Verified live workers, waiting up to `placement_timeout` for one."""
        deadline = time.monotonic() + self.placement_timeout
        while True:
            usable = self._verify()
            if usable:
                return usable
            if time.monotonic() >= deadline:
                raise BuildMismatch(f"no worker runs the client's build of vorn_engine_native "
                                    f"(waited {self.placement_timeout:g} s for one)")
            time.sleep(0.2)

    def check_workers(self) -> list[str]:
        """The verified workers; BuildMismatch naming every worker whose build differs."""
        self._verify()
        live = set(self._workers())
        refused = sorted(w for w in self.refused if w in live)
        if refused:
            raise BuildMismatch(f"worker {', '.join(refused)} runs another build of "
                                f"vorn_engine_native (client: {self.identity})")
        return self._usable()

    def _place(self, world_id: str, initial_state: str | None,
               expected: Ack | None = None) -> distributed.actor.Actor:
        workers = self._usable()
        self._placed = {w: self._placed.get(w, 0) for w in workers}
        worker = min(workers, key=lambda w: (self._placed[w], w))
        future = self.client.submit(WorldActor, world_id, self.store, initial_state,
                                    self.snapshot_every, expected, actor=True, workers=[worker],
                                    allow_other_workers=False, pure=False)
        # With actor=True the result is a proxy to the worker's instance, not the instance.
        actor: distributed.actor.Actor = future.result()  # type: ignore[assignment]
        self._placed[worker] += 1
        return actor

    def create(self, world_id: str, state_json: str) -> WorldHandle:
        """Stores a new world and places it on a worker. The state is stored as recovery
        reads it back (`handle.state_json()`); ValueError, and nothing stored, when it
        could not be recovered."""
        if not isinstance(world_id, str) or not world_id or not unicodedata.is_normalized("NFC", world_id):
            raise ValueError("world id must be a non-empty NFC text")
        return self._handle(world_id, self._place(world_id, state_json))

    def attach(self, world_id: str) -> WorldHandle:
        """Places a stored world on a worker, taking the store as it stands (after a
        client restart, or a backup put back on purpose); the worker logs the batch and
        chain head it found."""
        return self._handle(world_id, self._place(world_id, None))

    def _handle(self, world_id: str, actor: distributed.actor.Actor) -> WorldHandle:
        handle = WorldHandle(self, world_id, actor)
        self._handles.add(handle)
        return handle

    def drain(self, worker: str) -> list[str]:
        """Moves every world this client's handles hold on `worker` to other workers,
        each rebuilt there from the store with nothing lost, and places no new world on
        it, so that an operator can stop it. Returns the ids of the worlds moved. Worlds
        that other clients placed there move when their own client drains the worker, or
        are rebuilt elsewhere on their next call once it is stopped."""
        if worker not in self._workers():
            raise ValueError(f"no worker {worker} in the cluster")
        self._draining.add(worker)
        if not self._verify():
            self._draining.discard(worker)
            raise BuildMismatch(f"no other worker runs the client's build: {worker} keeps its worlds")
        moved = []
        for handle in list(self._handles):
            if handle._move_from(worker):
                moved.append(handle.world_id)
        return sorted(moved)

    def _alive(self, actor: distributed.actor.Actor) -> bool:
        return str(actor._address) in self._workers()


class WorldHandle:
    """Routes calls to one world's actor; rebuilds the world on a live worker when the
    one holding it is lost, then retries the same batch (applied at most once). It
    remembers the last batch it had acknowledged: a rebuilt world whose store does not
    hold it is refused."""

    ATTEMPTS = 3

    def __init__(self, cluster: ClusterWorlds, world_id: str, actor: distributed.actor.Actor) -> None:
        self.cluster = cluster
        self.world_id = world_id
        self._actor: distributed.actor.Actor | None = actor
        self._ack: Ack = actor.ack().result()
        # A call and a move never overlap: a world moved mid-batch would be rebuilt
        # without that batch and refused by the store on its next one.
        self._lock = threading.RLock()

    @property
    def batch_seq(self) -> int:
        """The sequence number of the last acknowledged batch."""
        return self._ack.batch_seq

    @property
    def chain_head(self) -> str:
        """The chain head after the last acknowledged batch."""
        return self._ack.head

    @property
    def worker_address(self) -> str | None:
        """The address of the worker holding the world; None while it is being rebuilt."""
        return None if self._actor is None else str(self._actor._address)

    def _call(self, method: str, *args: Any) -> Any:
        with self._lock:
            return self._call_unlocked(method, *args)

    def _call_unlocked(self, method: str, *args: Any) -> Any:
        for attempt in range(self.ATTEMPTS):
            actor = self._actor
            if actor is None:
                actor = self._actor = self.cluster._place(self.world_id, None, self._ack)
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

    def _move_from(self, worker: str) -> bool:
        """Rebuilds the world on another worker when `worker` holds it; True if it did."""
        with self._lock:
            if self.worker_address != worker:
                return False
            # Nothing calls the old actor again, so the new one is the world's only
            # writer. Its key is released now rather than when the collector finds the
            # proxy, so that the drained worker lets the world go at once.
            old, self._actor = self._actor, None
            if old is not None and old._future is not None:
                old._future.release()
            self._actor = self.cluster._place(self.world_id, None, self._ack)
            logger.info("world %r moved from %s to %s", self.world_id, worker, self._actor._address)
            return True

    def _lost(self, actor: distributed.actor.Actor) -> None:
        logger.warning("world %r: worker %s lost, rebuilding it on a live worker",
                       self.world_id, actor._address)
        self._actor = None

    def run(self, method: str, inputs: Sequence[str], shared: Mapping[str, str] | None = None,
            seq: int | None = None) -> list[str]:
        """One batch: `method` over each input in order. `shared` members (a ruleset, a
        player map) travel and are stored once and are put into every input, which must
        not hold them. `seq` defaults to the next batch; a retry passes the same one."""
        texts = list(inputs)
        seq = self._ack.batch_seq + 1 if seq is None else seq
        ack, joined = self._call("run", seq, method, "".join(texts), [len(t) for t in texts],
                                 dict(shared or {}))
        if ack.batch_seq >= self._ack.batch_seq:
            self._ack = ack
        return _split(joined) if texts else []

    def tick_frames(self, inputs: Sequence[str], *, ruleset: str | None = None,
                    player_entities: str | None = None) -> list[str]:
        """`World.tick_frame` over each input in order, as one batch. A `ruleset` or
        `player_entities` given here (JSON texts) goes into every input."""
        shared = {name: text for name, text in (("ruleset", ruleset),
                                                ("playerEntities", player_entities)) if text is not None}
        return self._nonempty("tick_frame", inputs, shared)

    def tick_frame(self, input_json: str) -> str:
        return self.tick_frames([input_json])[0]

    def tick_epochs(self, inputs: Sequence[str], *, ruleset: str | None = None) -> list[str]:
        """`World.tick_epoch` over each input in order, as one batch."""
        return self._nonempty("tick_epoch", inputs, {} if ruleset is None else {"ruleset": ruleset})

    def tick_epoch(self, input_json: str) -> str:
        return self.tick_epochs([input_json])[0]

    def catch_up_epochs(self, input_json: str) -> str:
        return self.run("catch_up_epochs", [input_json])[0]

    def snapshot(self) -> None:
        """Stores a snapshot now: what a world needs before its workers are upgraded."""
        self.run("snapshot", [])

    def _nonempty(self, method: str, inputs: Sequence[str], shared: dict[str, str]) -> list[str]:
        texts = list(inputs)
        if not texts:
            raise ValueError("a batch needs at least one input")
        return self.run(method, texts, shared)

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
