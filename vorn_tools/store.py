"""Where a world's signed chain, snapshots, seal and binding live.

`WorldStore` is the whole interface a cluster needs; `SqliteStore` is the embedded
default (one file, WAL mode, one transaction per acknowledged batch). A deployment
whose workers run on several machines puts a server database behind the same five
methods. Every write of a batch happens in one transaction: a batch is either wholly
stored (records, snapshot, seal, binding, result) or not at all.
"""

from __future__ import annotations

import sqlite3
import threading
from dataclasses import dataclass
from typing import Protocol

from vorn_tools.signing import Record, Seal

# Results of this many latest batches are kept for callers that retry a batch whose
# acknowledgement they lost. A caller sends a batch only once the one before it was
# answered, so only its latest can need a retry; an epoch's result weighs what its event
# weighs, which the chain holds already.
KEPT_RESULTS = 1


class StoreError(Exception):
    """The store refused a write (a batch out of sequence, a world placed twice)."""


@dataclass(frozen=True)
class Snapshot:
    """A world's state after the first `event_index` records of its chain."""

    event_index: int
    state: str
    state_hash: str
    tail_genesis: str


@dataclass(frozen=True)
class Head:
    """What a resume bundle needs besides the records: the latest snapshot, the seal over
    the whole chain and the binding of the two, plus the last batch applied."""

    snapshot: Snapshot
    seal: Seal
    binding: str
    batch_seq: int
    state_hash: str


@dataclass(frozen=True)
class Batch:
    """One acknowledged call: its new records, a snapshot when one is due, the seal and
    binding that cover the chain after it, and the result returned to the caller."""

    seq: int
    records: list[Record]
    snapshot: Snapshot | None
    seal: Seal
    binding: str
    result: str
    state_hash: str


class WorldStore(Protocol):
    def create(self, world_id: str, snapshot: Snapshot, seal: Seal, binding: str,
               state_hash: str) -> None:
        """Stores a new world at batch 0; StoreError when the world exists."""

    def commit(self, world_id: str, batch: Batch) -> None:
        """Stores a batch whose seq is the last one's plus one, all or nothing;
        StoreError otherwise."""

    def head(self, world_id: str) -> Head | None:
        """The world's latest snapshot, seal, binding and batch; None when unknown."""

    def records(self, world_id: str, start: int = 0) -> list[Record]:
        """The world's chain records from `start` on, in order."""

    def result(self, world_id: str, seq: int) -> str | None:
        """The stored result of a batch, while it is kept."""


class SqliteStore:
    """The embedded store: one SQLite file that every worker of one machine opens."""

    def __init__(self, path: str, timeout: float = 60.0) -> None:
        self.path = path
        self._local = threading.local()
        self._timeout = timeout
        with self._connection() as db:
            db.executescript(_SCHEMA)

    def _connection(self) -> sqlite3.Connection:
        db: sqlite3.Connection | None = getattr(self._local, "db", None)
        if db is None:
            db = sqlite3.connect(self.path, timeout=self._timeout, isolation_level=None)
            db.execute("PRAGMA journal_mode=WAL")
            # An acknowledged batch must survive a power cut, not only a lost process.
            db.execute("PRAGMA synchronous=FULL")
            self._local.db = db
        return db

    def create(self, world_id: str, snapshot: Snapshot, seal: Seal, binding: str,
               state_hash: str) -> None:
        db = self._connection()
        db.execute("BEGIN IMMEDIATE")
        try:
            if db.execute("SELECT 1 FROM heads WHERE world_id = ?", (world_id,)).fetchone():
                raise StoreError(f"world {world_id!r} is already stored")
            _insert_snapshot(db, world_id, snapshot)
            db.execute("INSERT INTO heads VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       (world_id, seal.count, seal.head, seal.sig, binding,
                        snapshot.event_index, 0, state_hash))
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def commit(self, world_id: str, batch: Batch) -> None:
        db = self._connection()
        db.execute("BEGIN IMMEDIATE")
        try:
            row = db.execute("SELECT batch_seq, count FROM heads WHERE world_id = ?",
                             (world_id,)).fetchone()
            if row is None:
                raise StoreError(f"world {world_id!r} is not stored")
            if batch.seq != row[0] + 1:
                raise StoreError(f"world {world_id!r}: batch {batch.seq} out of sequence "
                                 f"(last stored {row[0]})")
            if batch.records and batch.records[0].seq != row[1]:
                raise StoreError(f"world {world_id!r}: records do not continue the chain")
            db.executemany("INSERT INTO records VALUES (?, ?, ?, ?, ?, ?)",
                           [(world_id, r.seq, r.type, r.payload, r.prev_sig, r.sig)
                            for r in batch.records])
            snapshot_index = None
            if batch.snapshot is not None:
                _insert_snapshot(db, world_id, batch.snapshot)
                snapshot_index = batch.snapshot.event_index
            db.execute("UPDATE heads SET count = ?, head = ?, seal_sig = ?, binding = ?, "
                       "snapshot_index = COALESCE(?, snapshot_index), batch_seq = ?, state_hash = ? "
                       "WHERE world_id = ?",
                       (batch.seal.count, batch.seal.head, batch.seal.sig, batch.binding,
                        snapshot_index, batch.seq, batch.state_hash, world_id))
            db.execute("INSERT INTO results VALUES (?, ?, ?)", (world_id, batch.seq, batch.result))
            db.execute("DELETE FROM results WHERE world_id = ? AND seq <= ?",
                       (world_id, batch.seq - KEPT_RESULTS))
            if snapshot_index is not None:
                # Older snapshots are never resumed from again.
                db.execute("DELETE FROM snapshots WHERE world_id = ? AND event_index < ?",
                           (world_id, snapshot_index))
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def head(self, world_id: str) -> Head | None:
        db = self._connection()
        row = db.execute(
            "SELECT h.count, h.head, h.seal_sig, h.binding, h.batch_seq, s.event_index, s.state, "
            "s.state_hash, s.tail_genesis, h.state_hash FROM heads h LEFT JOIN snapshots s "
            "ON s.world_id = h.world_id AND s.event_index = h.snapshot_index "
            "WHERE h.world_id = ?", (world_id,)).fetchone()
        if row is None:
            return None
        if row[5] is None:
            raise StoreError(f"world {world_id!r}: its snapshot is missing from the store")
        return Head(Snapshot(row[5], row[6], row[7], row[8]), Seal(row[0], row[1], row[2]),
                    row[3], row[4], row[9])

    def records(self, world_id: str, start: int = 0) -> list[Record]:
        rows = self._connection().execute(
            "SELECT seq, type, payload, prev_sig, sig FROM records "
            "WHERE world_id = ? AND seq >= ? ORDER BY seq", (world_id, start)).fetchall()
        return [Record(*row) for row in rows]

    def result(self, world_id: str, seq: int) -> str | None:
        row = self._connection().execute(
            "SELECT result FROM results WHERE world_id = ? AND seq = ?", (world_id, seq)).fetchone()
        return None if row is None else str(row[0])


def _insert_snapshot(db: sqlite3.Connection, world_id: str, snapshot: Snapshot) -> None:
    db.execute("INSERT OR REPLACE INTO snapshots VALUES (?, ?, ?, ?, ?)",
               (world_id, snapshot.event_index, snapshot.state, snapshot.state_hash,
                snapshot.tail_genesis))


_SCHEMA = """
CREATE TABLE IF NOT EXISTS records (
  world_id TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT NOT NULL,
  prev_sig TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (world_id, seq));
CREATE TABLE IF NOT EXISTS snapshots (
  world_id TEXT NOT NULL, event_index INTEGER NOT NULL, state TEXT NOT NULL,
  state_hash TEXT NOT NULL, tail_genesis TEXT NOT NULL, PRIMARY KEY (world_id, event_index));
CREATE TABLE IF NOT EXISTS heads (
  world_id TEXT PRIMARY KEY, count INTEGER NOT NULL, head TEXT NOT NULL,
  seal_sig TEXT NOT NULL, binding TEXT NOT NULL, snapshot_index INTEGER NOT NULL,
  batch_seq INTEGER NOT NULL, state_hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS results (
  world_id TEXT NOT NULL, seq INTEGER NOT NULL, result TEXT NOT NULL,
  PRIMARY KEY (world_id, seq));
"""


def __getattr__(name: str) -> object:
    # The server store needs psycopg, which only the `postgres` extra installs.
    if name == "PostgresStore":
        from vorn_tools.postgres_store import PostgresStore

        return PostgresStore
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
