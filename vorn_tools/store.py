"""Where a durable world lives: its signed chain, its latest snapshot, the inputs of the
batches acknowledged since that snapshot, and its head.

`WorldStore` is the whole interface a durable world needs; `SqliteStore` is the embedded
default (one file, WAL mode). Every write of a batch happens in one transaction: a
batch is either wholly stored (records, inputs, snapshot, head) or not at all. A store
holds no key and judges nothing: every value it returns is checked for its type here,
and for its truth by the reader, who verifies signatures and re-runs the inputs.
"""

from __future__ import annotations

import json
import sqlite3
import threading
from dataclasses import dataclass, field
from typing import Any, Protocol

from vorn_tools.signing import Record, Seal


class StoreError(Exception):
    """The store refused a write (another writer went first, a world placed twice) or
    holds a value of the wrong type."""


@dataclass(frozen=True)
class Snapshot:
    """A world's state after the first `event_index` records of its chain, reached by
    batch `batch_seq`."""

    event_index: int
    state: str
    state_hash: str
    tail_genesis: str
    batch_seq: int


@dataclass(frozen=True)
class Head:
    """The world as its last acknowledged batch left it: the seal over the whole chain,
    the binding of that seal to the snapshot, and the batch's number, contents digest,
    result (without the events its records hold), state hash and build. `mac` signs all
    of it, the whole result included, under the world's key."""

    seal: Seal
    binding: str
    snapshot_index: int
    batch_seq: int
    digest: str
    result: str
    state_hash: str
    build: str
    mac: str


@dataclass(frozen=True)
class StoredBatch:
    """What re-running an acknowledged batch needs: its method, the shared members its
    inputs leave out (name -> blob digest), its inputs, its first record and the build
    that ran it."""

    seq: int
    method: str
    shared: dict[str, str]
    inputs: list[str]
    first_record: int
    build: str


@dataclass(frozen=True)
class Tail:
    """Everything a recovery reads, from one consistent read."""

    head: Head
    snapshot: Snapshot
    records: list[Record]
    batches: list[StoredBatch]
    blobs: dict[str, str]


@dataclass(frozen=True)
class Commit:
    """One acknowledged batch to store on top of the head whose batch number and chain
    head are `after`."""

    after: tuple[int, str]
    batch: StoredBatch
    blobs: dict[str, str]
    records: list[Record]
    snapshot: Snapshot | None
    head: Head


class WorldStore(Protocol):
    def create(self, world_id: str, snapshot: Snapshot, head: Head) -> None:
        """Stores a new world at batch 0; StoreError when the world exists."""

    def commit(self, world_id: str, commit: Commit) -> None:
        """Stores a batch all or nothing when the stored head is still `commit.after`;
        StoreError naming what it found otherwise."""

    def head(self, world_id: str) -> Head | None:
        """The world's head; None when unknown."""

    def tail(self, world_id: str) -> Tail | None:
        """The head, the snapshot it names, the records from the snapshot on, and the
        batches and blobs acknowledged since; None when unknown."""

    def records(self, world_id: str, start: int = 0) -> list[Record]:
        """The world's chain records from `start` on, in order."""

    def has_blob(self, world_id: str, digest: str) -> bool:
        """True when a shared blob with that digest is stored for the world."""


def _text(value: object, what: str) -> str:
    if not isinstance(value, str):
        raise StoreError(f"the store holds a {type(value).__name__} where {what} must be a text")
    return value


def _integer(value: object, what: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool) or value < 0:
        raise StoreError(f"the store holds {type(value).__name__} {value!r:.40} where {what} "
                         "must be an integer >= 0")
    return value


def _inputs(value: object) -> list[str]:
    try:
        inputs = json.loads(_text(value, "a batch's inputs"))
    except ValueError:
        inputs = None
    if not isinstance(inputs, list) or not all(isinstance(text, str) for text in inputs):
        raise StoreError("the store holds a batch whose inputs are not a list of texts")
    return inputs


class SqliteStore:
    """The embedded store: one SQLite file that every worker of one machine opens."""

    def __init__(self, path: str, timeout: float = 60.0) -> None:
        self.path = path
        self._local = threading.local()
        self._timeout = timeout
        self._connection().executescript(_SCHEMA)

    def _connection(self) -> sqlite3.Connection:
        db: sqlite3.Connection | None = getattr(self._local, "db", None)
        if db is None:
            db = sqlite3.connect(self.path, timeout=self._timeout, isolation_level=None)
            db.execute("PRAGMA journal_mode=WAL")
            # An acknowledged batch must survive a power cut, not only a lost process.
            db.execute("PRAGMA synchronous=FULL")
            self._local.db = db
        return db

    def _write(self, body: object) -> None:
        db = self._connection()
        db.execute("BEGIN IMMEDIATE")
        try:
            body(db)  # type: ignore[operator]
            db.execute("COMMIT")
        except BaseException:
            # SQLite rolls back by itself on some errors (a full disk): a second rollback
            # would fail and hide the error that matters.
            if db.in_transaction:
                try:
                    db.execute("ROLLBACK")
                except sqlite3.Error:
                    pass
            raise

    def create(self, world_id: str, snapshot: Snapshot, head: Head) -> None:
        def body(db: sqlite3.Connection) -> None:
            if db.execute("SELECT 1 FROM heads WHERE world_id = ?", (world_id,)).fetchone():
                raise StoreError(f"world {world_id!r} is already stored")
            _insert_snapshot(db, world_id, snapshot)
            _write_head(db, world_id, head, insert=True)

        self._write(body)

    def commit(self, world_id: str, commit: Commit) -> None:
        def body(db: sqlite3.Connection) -> None:
            row = db.execute("SELECT batch_seq, head FROM heads WHERE world_id = ?",
                             (world_id,)).fetchone()
            _refuse_other_writer(world_id, row, commit)
            _write_batch(db, world_id, commit)
            _write_head(db, world_id, commit.head, insert=False)

        self._write(body)

    def head(self, world_id: str) -> Head | None:
        return _read_head(self._connection(), world_id)

    def tail(self, world_id: str) -> Tail | None:
        db = self._connection()
        # One read transaction: a writer may commit meanwhile.
        db.execute("BEGIN")
        try:
            return _read_tail(db, world_id)
        finally:
            db.execute("COMMIT")

    def records(self, world_id: str, start: int = 0) -> list[Record]:
        return _read_records(self._connection(), world_id, start)

    def has_blob(self, world_id: str, digest: str) -> bool:
        return self._connection().execute(
            "SELECT 1 FROM blobs WHERE world_id = ? AND digest = ?", (world_id, digest)
        ).fetchone() is not None


class RowSource(Protocol):
    """What the row readers need of a connection: `execute` with `?` placeholders, so
    that the reading and type checks of rows have one home for every store."""

    def execute(self, sql: str, parameters: Any = ..., /) -> Any: ...


def _read_tail(db: RowSource, world_id: str) -> Tail | None:
    head = _read_head(db, world_id)
    if head is None:
        return None
    row = db.execute("SELECT event_index, state, state_hash, tail_genesis, batch_seq "
                     "FROM snapshots WHERE world_id = ? AND event_index = ?",
                     (world_id, head.snapshot_index)).fetchone()
    if row is None:
        raise StoreError(f"world {world_id!r}: its snapshot is missing from the store")
    snapshot = Snapshot(_integer(row[0], "a snapshot's event index"),
                        _text(row[1], "a snapshot's state"),
                        _text(row[2], "a snapshot's state hash"),
                        _text(row[3], "a snapshot's tail genesis"),
                        _integer(row[4], "a snapshot's batch number"))
    records = _read_records(db, world_id, snapshot.event_index)
    shared: dict[int, dict[str, str]] = {}
    for seq, name, digest in db.execute(
            "SELECT seq, name, digest FROM batch_blobs WHERE world_id = ? AND seq > ?",
            (world_id, snapshot.batch_seq)):
        shared.setdefault(_integer(seq, "a batch number"), {})[
            _text(name, "a shared member's name")] = _text(digest, "a blob digest")
    batches = [
        StoredBatch(_integer(seq, "a batch number"), _text(method, "a batch method"),
                    shared.get(seq, {}), _inputs(inputs),
                    _integer(first, "a batch's first record"), _text(build, "a build"))
        for seq, method, first, build, inputs in db.execute(
            "SELECT seq, method, first_record, build, inputs FROM batches "
            "WHERE world_id = ? AND seq > ? ORDER BY seq", (world_id, snapshot.batch_seq))]
    blobs = {_text(digest, "a blob digest"): _text(text, "a blob")
             for digest, text in db.execute(
                 "SELECT digest, text FROM blobs WHERE world_id = ?", (world_id,))}
    return Tail(head, snapshot, records, batches, blobs)


def _read_records(db: RowSource, world_id: str, start: int) -> list[Record]:
    rows = db.execute("SELECT seq, type, payload, prev_sig, sig FROM records "
                      "WHERE world_id = ? AND seq >= ? ORDER BY seq", (world_id, start)).fetchall()
    return [Record(_integer(seq, "a record's seq"), _text(kind, "a record's type"),
                   _text(payload, "a record's payload"), _text(prev, "a record's prevSig"),
                   _text(sig, "a record's sig")) for seq, kind, payload, prev, sig in rows]


def _read_head(db: RowSource, world_id: str) -> Head | None:
    row = db.execute("SELECT count, head, seal_sig, binding, snapshot_index, batch_seq, digest, "
                     "result, state_hash, build, mac FROM heads WHERE world_id = ?",
                     (world_id,)).fetchone()
    if row is None:
        return None
    return Head(Seal(_integer(row[0], "the sealed count"), _text(row[1], "the chain head"),
                     _text(row[2], "the seal")),
                _text(row[3], "the binding"), _integer(row[4], "the snapshot index"),
                _integer(row[5], "the batch number"), _text(row[6], "the batch digest"),
                _text(row[7], "the batch result"), _text(row[8], "the state hash"),
                _text(row[9], "the build"), _text(row[10], "the head signature"))


def _write_head(db: sqlite3.Connection, world_id: str, head: Head, insert: bool) -> None:
    values = (head.seal.count, head.seal.head, head.seal.sig, head.binding, head.snapshot_index,
              head.batch_seq, head.digest, head.result, head.state_hash, head.build, head.mac)
    if insert:
        db.execute("INSERT INTO heads VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   (world_id, *values))
    else:
        db.execute("UPDATE heads SET count = ?, head = ?, seal_sig = ?, binding = ?, "
                   "snapshot_index = ?, batch_seq = ?, digest = ?, result = ?, state_hash = ?, "
                   "build = ?, mac = ? WHERE world_id = ?", (*values, world_id))


class _Cursor(Protocol):
    def execute(self, sql: str, params: tuple[Any, ...] = ..., /) -> Any: ...

    def executemany(self, sql: str, params: list[tuple[Any, ...]], /) -> Any: ...


def _refuse_other_writer(world_id: str, row: tuple[Any, ...] | None, commit: Commit) -> None:
    """The head a batch was computed on must still be the stored one: a second handle
    writing the same world is refused, never answered with the other's result."""
    if row is None:
        raise StoreError(f"world {world_id!r} is not stored")
    if (row[0], row[1]) != commit.after:
        raise StoreError(
            f"world {world_id!r}: another writer stored batch {row[0]} (chain head "
            f"{str(row[1])[:16]}) while this one held batch {commit.after[0]} (chain head "
            f"{commit.after[1][:16]}); batch {commit.batch.seq} was not applied")


def _write_batch(db: _Cursor, world_id: str, commit: Commit) -> None:
    """A batch's rows, in SQL both stores speak (`?` placeholders, `ON CONFLICT`); the
    caller holds the transaction and writes the head after."""
    batch = commit.batch
    db.executemany("INSERT INTO records VALUES (?, ?, ?, ?, ?, ?)",
                   [(world_id, r.seq, r.type, r.payload, r.prev_sig, r.sig)
                    for r in commit.records])
    db.executemany("INSERT INTO blobs VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                   [(world_id, digest, text) for digest, text in commit.blobs.items()])
    db.execute("INSERT INTO batches VALUES (?, ?, ?, ?, ?, ?)",
               (world_id, batch.seq, batch.method, batch.first_record, batch.build,
                json.dumps(batch.inputs, ensure_ascii=False)))
    db.executemany("INSERT INTO batch_blobs VALUES (?, ?, ?, ?)",
                   [(world_id, batch.seq, name, digest)
                    for name, digest in batch.shared.items()])
    if commit.snapshot is not None:
        _insert_snapshot(db, world_id, commit.snapshot)
        # What lies behind the snapshot is never re-run again: only the chain
        # itself is kept whole.
        db.execute("DELETE FROM snapshots WHERE world_id = ? AND event_index < ?",
                   (world_id, commit.snapshot.event_index))
        for table in ("batches", "batch_blobs"):
            db.execute(f"DELETE FROM {table} WHERE world_id = ? AND seq <= ?",
                       (world_id, commit.snapshot.batch_seq))
        db.execute("DELETE FROM blobs WHERE world_id = ? AND digest NOT IN "
                   "(SELECT digest FROM batch_blobs WHERE world_id = ?)",
                   (world_id, world_id))


def _insert_snapshot(db: _Cursor, world_id: str, snapshot: Snapshot) -> None:
    db.execute("INSERT INTO snapshots VALUES (?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (world_id, event_index) DO UPDATE SET state = excluded.state, "
               "state_hash = excluded.state_hash, tail_genesis = excluded.tail_genesis, "
               "batch_seq = excluded.batch_seq",
               (world_id, snapshot.event_index, snapshot.state, snapshot.state_hash,
                snapshot.tail_genesis, snapshot.batch_seq))


_SCHEMA = """
CREATE TABLE IF NOT EXISTS records (
  world_id TEXT NOT NULL, seq INTEGER NOT NULL, type TEXT NOT NULL, payload TEXT NOT NULL,
  prev_sig TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (world_id, seq));
CREATE TABLE IF NOT EXISTS snapshots (
  world_id TEXT NOT NULL, event_index INTEGER NOT NULL, state TEXT NOT NULL,
  state_hash TEXT NOT NULL, tail_genesis TEXT NOT NULL, batch_seq INTEGER NOT NULL,
  PRIMARY KEY (world_id, event_index));
CREATE TABLE IF NOT EXISTS heads (
  world_id TEXT PRIMARY KEY, count INTEGER NOT NULL, head TEXT NOT NULL,
  seal_sig TEXT NOT NULL, binding TEXT NOT NULL, snapshot_index INTEGER NOT NULL,
  batch_seq INTEGER NOT NULL, digest TEXT NOT NULL, result TEXT NOT NULL,
  state_hash TEXT NOT NULL, build TEXT NOT NULL, mac TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS batches (
  world_id TEXT NOT NULL, seq INTEGER NOT NULL, method TEXT NOT NULL,
  first_record INTEGER NOT NULL, build TEXT NOT NULL, inputs TEXT NOT NULL,
  PRIMARY KEY (world_id, seq));
CREATE TABLE IF NOT EXISTS batch_blobs (
  world_id TEXT NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL, digest TEXT NOT NULL,
  PRIMARY KEY (world_id, seq, name));
CREATE TABLE IF NOT EXISTS blobs (
  world_id TEXT NOT NULL, digest TEXT NOT NULL, text TEXT NOT NULL,
  PRIMARY KEY (world_id, digest));
"""


def __getattr__(name: str) -> object:
    # The server store needs psycopg, which only the `postgres` extra installs.
    if name == "PostgresStore":
        from vorn_tools.postgres_store import PostgresStore

        return PostgresStore
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
