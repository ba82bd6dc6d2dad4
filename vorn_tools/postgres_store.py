"""The server store: worlds in PostgreSQL (or a database that speaks its protocol), for
workers on several machines.

Connection settings come from a DSN (a libpq connection string or URI) that each worker
finds in the environment variable `VORN_STORE_DSN` or the Dask configuration value
`vorn.store-dsn`, like the key file: a store factory carries no settings, so no task
argument ever holds a password. Put the password in the DSN only where the worker's
configuration is private to it; a `.pgpass` file or a client certificate
(`sslcert`/`sslkey`) keeps it out of the DSN altogether.

The schema is the store's own: it creates its tables on first use and records their
version in `vorn_schema`. A newer `vorn_tools` that needs another layout upgrades it in
one transaction when it first connects, under an advisory lock so that workers starting
together upgrade it once; a store whose schema is newer than this code is refused rather
than written in a layout it does not know.
"""

from __future__ import annotations

import json
import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import psycopg

from vorn_tools import store as _rows
from vorn_tools.signing import Record
from vorn_tools.store import Commit, Head, Snapshot, StoreError, Tail

DSN_ENV = "VORN_STORE_DSN"
DSN_CONFIG = "vorn.store-dsn"

# Steps from each version to the next, in order; the schema's version is the number of
# steps applied. An upgrade appends a step and never edits one that has shipped. The
# tables are those of the embedded store, so that one reader and one set of tools serve
# both; a database shared with other programs gives the store a schema of its own
# (`options=-csearch_path=vorn` in the DSN).
_MIGRATIONS: tuple[str, ...] = (
    """
    CREATE TABLE records (
      world_id TEXT NOT NULL, seq BIGINT NOT NULL, type TEXT NOT NULL, payload TEXT NOT NULL,
      prev_sig TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (world_id, seq));
    CREATE TABLE snapshots (
      world_id TEXT NOT NULL, event_index BIGINT NOT NULL, state TEXT NOT NULL,
      state_hash TEXT NOT NULL, tail_genesis TEXT NOT NULL, batch_seq BIGINT NOT NULL,
      PRIMARY KEY (world_id, event_index));
    CREATE TABLE heads (
      world_id TEXT PRIMARY KEY, count BIGINT NOT NULL, head TEXT NOT NULL,
      seal_sig TEXT NOT NULL, binding TEXT NOT NULL, snapshot_index BIGINT NOT NULL,
      batch_seq BIGINT NOT NULL, digest TEXT NOT NULL, result TEXT NOT NULL,
      state_hash TEXT NOT NULL, build TEXT NOT NULL, mac TEXT NOT NULL);
    CREATE TABLE batches (
      world_id TEXT NOT NULL, seq BIGINT NOT NULL, method TEXT NOT NULL,
      first_record BIGINT NOT NULL, build TEXT NOT NULL, inputs TEXT NOT NULL,
      PRIMARY KEY (world_id, seq));
    CREATE TABLE batch_blobs (
      world_id TEXT NOT NULL, seq BIGINT NOT NULL, name TEXT NOT NULL, digest TEXT NOT NULL,
      PRIMARY KEY (world_id, seq, name));
    CREATE TABLE blobs (
      world_id TEXT NOT NULL, digest TEXT NOT NULL, text TEXT NOT NULL,
      PRIMARY KEY (world_id, digest));
    """,
)
SCHEMA_VERSION = len(_MIGRATIONS)

# Any fixed number: it only keeps two stores from upgrading one schema at once.
_SCHEMA_LOCK = 0x766F726E

# Every store of a process on one DSN shares a connection per thread: a worker holds
# many worlds, and a connection each would soon pass the server's limit.
_CONNECTIONS: dict[str, threading.local] = {}
_CONNECTIONS_LOCK = threading.Lock()


def configured_dsn() -> str:
    """The DSN this process is configured with; StoreError naming where to set it."""
    import dask.config

    dsn = os.environ.get(DSN_ENV) or dask.config.get(DSN_CONFIG, default=None)
    if not dsn:
        raise StoreError(f"no PostgreSQL store configured on this worker: set {DSN_ENV} or "
                         f"the Dask configuration value {DSN_CONFIG} to a DSN")
    return str(dsn)


def upgrade_schema(db: psycopg.Connection[Any]) -> int:
    """Brings the schema to this code's version; returns the version found before. A
    schema already current is only read, so workers need no right to change it."""
    if db.execute("SELECT to_regclass('vorn_schema') IS NOT NULL").fetchone() == (True,):
        row = db.execute("SELECT version FROM vorn_schema").fetchone()
        if row is not None and int(row[0]) == SCHEMA_VERSION:
            return SCHEMA_VERSION
    with db.transaction():
        db.execute("SELECT pg_advisory_xact_lock(%s)", (_SCHEMA_LOCK,))
        db.execute("CREATE TABLE IF NOT EXISTS vorn_schema (version INTEGER NOT NULL)")
        row = db.execute("SELECT version FROM vorn_schema").fetchone()
        found = 0 if row is None else int(row[0])
        if found > SCHEMA_VERSION:
            raise StoreError(f"the store's schema is version {found}, newer than this "
                             f"vorn_tools knows ({SCHEMA_VERSION}): upgrade vorn_tools")
        for step in _MIGRATIONS[found:]:
            db.execute(step)
        if row is None:
            db.execute("INSERT INTO vorn_schema VALUES (%s)", (SCHEMA_VERSION,))
        elif found < SCHEMA_VERSION:
            db.execute("UPDATE vorn_schema SET version = %s", (SCHEMA_VERSION,))
    return found


class _Qmark:
    """A connection that takes the embedded store's `?` placeholders, so that the row
    readers, the batch writes and their type checks have one home for both stores."""

    def __init__(self, db: psycopg.Connection[Any] | psycopg.Cursor[Any]) -> None:
        self._db = db

    def execute(self, sql: str, params: tuple[Any, ...] = ()) -> Any:
        return self._db.execute(sql.replace("?", "%s"), params)

    def executemany(self, sql: str, params: list[tuple[Any, ...]]) -> None:
        if isinstance(self._db, psycopg.Cursor):
            self._db.executemany(sql.replace("?", "%s"), params)
        else:
            with self._db.cursor() as cursor:
                cursor.executemany(sql.replace("?", "%s"), params)


class PostgresStore:
    """Worlds in PostgreSQL. Each batch is one transaction that locks its world's head row
    (`SELECT ... FOR UPDATE`), so batches of one world are serialised and those of
    different worlds commit in parallel. Each thread has its own connection, shared by
    the stores of the process on the same DSN."""

    def __init__(self, dsn: str | None = None) -> None:
        self._dsn = dsn if dsn is not None else configured_dsn()
        with _CONNECTIONS_LOCK:
            self._local = _CONNECTIONS.setdefault(self._dsn, threading.local())
        upgrade_schema(self._connection())

    def __repr__(self) -> str:
        # The DSN may hold a password.
        return "PostgresStore(<dsn>)"

    def __reduce__(self) -> Any:
        raise TypeError("a PostgresStore is opened where it is used: pass the class "
                        "PostgresStore as the store factory")

    def _connection(self) -> psycopg.Connection[Any]:
        db: psycopg.Connection[Any] | None = getattr(self._local, "db", None)
        if db is None or db.closed or db.broken:
            # Transactions are opened explicitly, each with the isolation it needs.
            db = psycopg.connect(self._dsn, autocommit=True)
            try:
                # Snapshots and inputs are long JSON texts: lz4 compresses them several
                # times faster than the default, which made a snapshot the costliest
                # write of a batch. Servers without it keep their default.
                db.execute("SET default_toast_compression = 'lz4'")
            except psycopg.Error:
                pass
            self._local.db = db
        return db

    @contextmanager
    def _transaction(self, read_only: bool = False) -> Iterator[psycopg.Connection[Any]]:
        db = self._connection()
        with db.transaction():
            if read_only:
                # One snapshot of the database for every read of a recovery.
                db.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY")
            yield db

    def close(self) -> None:
        """Closes this thread's connection; the next use of a store on the DSN opens another."""
        db = getattr(self._local, "db", None)
        if db is not None:
            db.close()
            self._local.db = None

    def create(self, world_id: str, snapshot: Snapshot, head: Head) -> None:
        with self._transaction() as db:
            # The head row is the world's lock: inserting it first makes a second create of
            # the same id wait for this one and then find the row.
            inserted = db.execute(
                "INSERT INTO heads VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) "
                "ON CONFLICT (world_id) DO NOTHING", (world_id, *_head_values(head))).rowcount
            if inserted != 1:
                raise StoreError(f"world {world_id!r} is already stored")
            _rows._insert_snapshot(_Qmark(db), world_id, snapshot)

    def commit(self, world_id: str, commit: Commit) -> None:
        with self._transaction() as db:
            row = db.execute("SELECT batch_seq, head FROM heads WHERE world_id = %s FOR UPDATE",
                             (world_id,)).fetchone()
            _rows._refuse_other_writer(world_id, row, commit)
            # The writes go in one pipeline: one round trip to the server, not one each.
            with db.pipeline(), db.cursor() as cursor:
                _rows._write_batch(_Qmark(cursor), world_id, commit)
                cursor.execute("UPDATE heads SET count = %s, head = %s, seal_sig = %s, binding = %s, "
                               "snapshot_index = %s, batch_seq = %s, digest = %s, result = %s, "
                               "state_hash = %s, build = %s, mac = %s WHERE world_id = %s",
                               (*_head_values(commit.head), world_id))

    def head(self, world_id: str) -> Head | None:
        return _rows._read_head(_Qmark(self._connection()), world_id)

    def tail(self, world_id: str) -> Tail | None:
        with self._transaction(read_only=True) as db:
            return _rows._read_tail(_Qmark(db), world_id)

    def records(self, world_id: str, start: int = 0) -> list[Record]:
        return _rows._read_records(_Qmark(self._connection()), world_id, start)

    def has_blob(self, world_id: str, digest: str) -> bool:
        return self._connection().execute(
            "SELECT 1 FROM blobs WHERE world_id = %s AND digest = %s", (world_id, digest)
        ).fetchone() is not None


def _head_values(head: Head) -> tuple[object, ...]:
    return (head.seal.count, head.seal.head, head.seal.sig, head.binding, head.snapshot_index,
            head.batch_seq, head.digest, head.result, head.state_hash, head.build, head.mac)
