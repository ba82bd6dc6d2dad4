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

import os
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import psycopg

from vorn_tools.signing import Record, Seal
from vorn_tools.store import KEPT_RESULTS, Batch, Head, Snapshot, StoreError

DSN_ENV = "VORN_STORE_DSN"
DSN_CONFIG = "vorn.store-dsn"

# Steps from each version to the next, in order; the schema's version is the number of
# steps applied. An upgrade appends a step and never edits one that has shipped.
_MIGRATIONS: tuple[str, ...] = (
    """
    CREATE TABLE vorn_records (
      world_id TEXT NOT NULL, seq BIGINT NOT NULL, type TEXT NOT NULL, payload TEXT NOT NULL,
      prev_sig TEXT NOT NULL, sig TEXT NOT NULL, PRIMARY KEY (world_id, seq));
    CREATE TABLE vorn_snapshots (
      world_id TEXT NOT NULL, event_index BIGINT NOT NULL, state TEXT NOT NULL,
      state_hash TEXT NOT NULL, tail_genesis TEXT NOT NULL, PRIMARY KEY (world_id, event_index));
    CREATE TABLE vorn_heads (
      world_id TEXT PRIMARY KEY, count BIGINT NOT NULL, head TEXT NOT NULL,
      seal_sig TEXT NOT NULL, binding TEXT NOT NULL, snapshot_index BIGINT NOT NULL,
      batch_seq BIGINT NOT NULL, state_hash TEXT NOT NULL);
    CREATE TABLE vorn_results (
      world_id TEXT NOT NULL, seq BIGINT NOT NULL, result TEXT NOT NULL,
      PRIMARY KEY (world_id, seq));
    """,
)
SCHEMA_VERSION = len(_MIGRATIONS)

# Any fixed number: it only keeps two stores from upgrading one schema at once.
_SCHEMA_LOCK = 0x766F726E


def configured_dsn() -> str:
    """The DSN this process is configured with; StoreError naming where to set it."""
    import dask.config

    dsn = os.environ.get(DSN_ENV) or dask.config.get(DSN_CONFIG, default=None)
    if not dsn:
        raise StoreError(f"no PostgreSQL store configured on this worker: set {DSN_ENV} or "
                         f"the Dask configuration value {DSN_CONFIG} to a DSN")
    return str(dsn)


def upgrade_schema(db: psycopg.Connection[Any]) -> int:
    """Brings the schema to this code's version; returns the version found before."""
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


class PostgresStore:
    """Worlds in PostgreSQL. Each batch is one transaction that locks its world's head row,
    so batches of one world are serialised and those of different worlds commit in
    parallel. Each thread has its own connection."""

    def __init__(self, dsn: str | None = None) -> None:
        self._dsn = dsn if dsn is not None else configured_dsn()
        self._local = threading.local()
        upgrade_schema(self._connection())

    def __repr__(self) -> str:
        # The DSN may hold a password.
        return "PostgresStore(<dsn>)"

    def __reduce__(self) -> Any:
        raise TypeError("a PostgresStore is opened where it is used; pass postgres_store() instead")

    def _connection(self) -> psycopg.Connection[Any]:
        db: psycopg.Connection[Any] | None = getattr(self._local, "db", None)
        if db is None or db.closed or db.broken:
            # Transactions are opened explicitly, each with the lock it needs.
            db = psycopg.connect(self._dsn, autocommit=True)
            self._local.db = db
        return db

    @contextmanager
    def _transaction(self) -> Iterator[psycopg.Connection[Any]]:
        db = self._connection()
        with db.transaction():
            yield db

    def close(self) -> None:
        db = getattr(self._local, "db", None)
        if db is not None:
            db.close()
            self._local.db = None

    def create(self, world_id: str, snapshot: Snapshot, seal: Seal, binding: str,
               state_hash: str) -> None:
        with self._transaction() as db:
            # The head row is the world's lock: inserting it first makes a second create of
            # the same id wait for this one and then find the row.
            inserted = db.execute(
                "INSERT INTO vorn_heads VALUES (%s, %s, %s, %s, %s, %s, 0, %s) "
                "ON CONFLICT (world_id) DO NOTHING",
                (world_id, seal.count, seal.head, seal.sig, binding, snapshot.event_index,
                 state_hash)).rowcount
            if inserted != 1:
                raise StoreError(f"world {world_id!r} is already stored")
            _insert_snapshot(db, world_id, snapshot)

    def commit(self, world_id: str, batch: Batch) -> None:
        with self._transaction() as db:
            row = db.execute("SELECT batch_seq, count FROM vorn_heads WHERE world_id = %s "
                             "FOR UPDATE", (world_id,)).fetchone()
            if row is None:
                raise StoreError(f"world {world_id!r} is not stored")
            if batch.seq != row[0] + 1:
                raise StoreError(f"world {world_id!r}: batch {batch.seq} out of sequence "
                                 f"(last stored {row[0]})")
            if batch.records and batch.records[0].seq != row[1]:
                raise StoreError(f"world {world_id!r}: records do not continue the chain")
            with db.cursor() as cursor:
                # COPY moves a batch of records in one round trip.
                with cursor.copy("COPY vorn_records (world_id, seq, type, payload, prev_sig, sig) "
                                 "FROM STDIN") as copy:
                    for r in batch.records:
                        copy.write_row((world_id, r.seq, r.type, r.payload, r.prev_sig, r.sig))
            snapshot_index = None
            if batch.snapshot is not None:
                _insert_snapshot(db, world_id, batch.snapshot)
                snapshot_index = batch.snapshot.event_index
            db.execute("UPDATE vorn_heads SET count = %s, head = %s, seal_sig = %s, binding = %s, "
                       "snapshot_index = COALESCE(%s, snapshot_index), batch_seq = %s, "
                       "state_hash = %s WHERE world_id = %s",
                       (batch.seal.count, batch.seal.head, batch.seal.sig, batch.binding,
                        snapshot_index, batch.seq, batch.state_hash, world_id))
            db.execute("INSERT INTO vorn_results VALUES (%s, %s, %s)",
                       (world_id, batch.seq, batch.result))
            db.execute("DELETE FROM vorn_results WHERE world_id = %s AND seq <= %s",
                       (world_id, batch.seq - KEPT_RESULTS))
            if snapshot_index is not None:
                # Older snapshots are never resumed from again.
                db.execute("DELETE FROM vorn_snapshots WHERE world_id = %s AND event_index < %s",
                           (world_id, snapshot_index))

    def head(self, world_id: str) -> Head | None:
        row = self._connection().execute(
            "SELECT h.count, h.head, h.seal_sig, h.binding, h.batch_seq, s.event_index, s.state, "
            "s.state_hash, s.tail_genesis, h.state_hash FROM vorn_heads h LEFT JOIN vorn_snapshots s "
            "ON s.world_id = h.world_id AND s.event_index = h.snapshot_index "
            "WHERE h.world_id = %s", (world_id,)).fetchone()
        if row is None:
            return None
        if row[5] is None:
            raise StoreError(f"world {world_id!r}: its snapshot is missing from the store")
        return Head(Snapshot(row[5], row[6], row[7], row[8]), Seal(row[0], row[1], row[2]),
                    row[3], row[4], row[9])

    def records(self, world_id: str, start: int = 0) -> list[Record]:
        rows = self._connection().execute(
            "SELECT seq, type, payload, prev_sig, sig FROM vorn_records "
            "WHERE world_id = %s AND seq >= %s ORDER BY seq", (world_id, start)).fetchall()
        return [Record(*row) for row in rows]

    def result(self, world_id: str, seq: int) -> str | None:
        row = self._connection().execute(
            "SELECT result FROM vorn_results WHERE world_id = %s AND seq = %s",
            (world_id, seq)).fetchone()
        return None if row is None else str(row[0])


def _insert_snapshot(db: psycopg.Connection[Any], world_id: str, snapshot: Snapshot) -> None:
    db.execute("INSERT INTO vorn_snapshots VALUES (%s, %s, %s, %s, %s) "
               "ON CONFLICT (world_id, event_index) DO UPDATE SET state = EXCLUDED.state, "
               "state_hash = EXCLUDED.state_hash, tail_genesis = EXCLUDED.tail_genesis",
               (world_id, snapshot.event_index, snapshot.state, snapshot.state_hash,
                snapshot.tail_genesis))
