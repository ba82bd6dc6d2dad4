"""Worlds on a Dask cluster: results equal the entries run locally, a killed worker
loses no acknowledged event, a damaged store is refused, a worker with another build is
refused, and the signing key travels in no task and no log line. What touches the store
runs against both stores: the embedded SQLite file and a PostgreSQL server the tests
start themselves."""
import json
import os
import pickle
import secrets
import signal
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest

import vorn_engine_native as vorn
from support import ATTACK, PostgresServer, ent, free_port, make_certificates

# Dask and vorn_tools are imported by the fixtures, unguarded: without them these tests
# fail, never skip, and the runs that deselect the marker collect this file all the same.
pytestmark = pytest.mark.cluster

KEY = secrets.token_hex(24)

RULESET = {
    "strike": {"kind": "check", "check": ATTACK},
    "rally": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp",
         "value": {"type": "dice", "equation": "1d4"}},
        {"type": "remove_tag", "target": "actor", "tag": "wounded"}]},
}
PLAYERS = {"p1": "a", "p2": "b", "p3": "c"}


def start_state(n):
    return json.dumps({"entities": {
        "a": ent("acts_offline", hp=20 + n, dexterity=2 + n % 3, armor=11),
        "b": ent("acts_offline", hp=18, dexterity=3, armor=10 + n % 4),
        "c": ent("acts_offline", hp=15, dexterity=1, armor=12)}, "epoch": 0, "frame": 0})


def epoch_input(world_id, n):
    actors = ["a", "b", "c"]
    striker, target, healer = actors[n % 3], actors[(n + 1) % 3], actors[(n + 2) % 3]
    return json.dumps({"worldId": world_id, "epochNumber": n, "ruleset": RULESET, "proposals": {
        striker: {"actionId": "strike", "targetId": target}, healer: {"actionId": "rally"}}})


def frame_input(world_id, n):
    players = list(PLAYERS)
    return json.dumps({"worldId": world_id, "frameNumber": n, "ruleset": RULESET,
                       "playerEntities": PLAYERS, "commands": [
                           {"playerId": players[n % 3], "seq": n, "actionId": "strike",
                            "targetId": PLAYERS[players[(n + 1) % 3]]},
                           {"playerId": players[(n + 2) % 3], "seq": n, "actionId": "rally"}]})


def catch_up_input(world_id, current):
    return json.dumps({"worldId": world_id, "currentEpoch": current, "maxCatchup": 3,
                       "ruleset": RULESET, "proposalsByEpoch": {
                           str(n): json.loads(epoch_input(world_id, n))["proposals"]
                           for n in range(current - 4, current + 1)}})


def with_state(result, state):
    """The entry's output: the method's result with the state member spliced back in."""
    return result[:-1] + ',"state":' + state + "}"


def run_local(world_id, n, plan):
    """The plan on the JSON entries, each input holding the previous state; returns the
    output texts and the final state text."""
    state = start_state(n)
    outputs = []
    for kind, arg in plan:
        entry, member = {"epochs": (vorn.tick_epoch, "epochNumber"), "frames": (vorn.tick_frame, None),
                         "catch-up": (vorn.catch_up_epochs, None)}[kind]
        for text in arg:
            doc = json.loads(text)
            doc["state"] = json.loads(state)
            out = entry(json.dumps(doc))
            outputs.append(out)
            state = json.dumps(json.loads(out)["state"], separators=(",", ":"))
    return outputs, state


def run_on(handle, plan):
    outputs = []
    for kind, arg in plan:
        if kind == "epochs":
            outputs += handle.tick_epochs(arg)
        elif kind == "frames":
            outputs += handle.tick_frames(arg)
        else:
            outputs += [handle.catch_up_epochs(a) for a in arg]
    return outputs


def plan_for(world_id, epochs, frames):
    return [("epochs", [epoch_input(world_id, n) for n in epochs]),
            ("frames", [frame_input(world_id, n) for n in frames])]


@pytest.fixture(scope="module")
def tmp(tmp_path_factory):
    return tmp_path_factory.mktemp("cluster")


@pytest.fixture(scope="module")
def vc():
    from vorn_tools import cluster

    return cluster


@pytest.fixture(scope="module")
def security():
    from distributed.security import Security

    return Security.temporary()


@pytest.fixture(scope="module")
def postgres(tmp):
    # Over TLS, as the README recommends: the store checks the server's certificate.
    certificates = make_certificates(tmp / "pg-tls", {"postgres": ["127.0.0.1"]})
    with PostgresServer(tls=certificates["postgres"]) as server:
        yield server.dsn(ca=certificates["ca"][0])


@pytest.fixture(scope="module")
def dask_client(tmp, security, vc, postgres):
    from distributed import Client, LocalCluster

    from vorn_tools.postgres_store import DSN_ENV

    key_file = tmp / "signing.key"
    key_file.write_text(KEY + "\n")
    key_file.chmod(0o600)
    # The workers inherit the test process's environment, which names the key file and
    # the PostgreSQL server; the client never reads the key, and no task carries either.
    settings = {vc.KEY_ENV: str(key_file), DSN_ENV: postgres}
    previous = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, protocol="tls",
                          security=security, dashboard_address=":0") as local:
            with Client(local, security=security) as client:
                yield client
    finally:
        for name, value in previous.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


class StoreUnderTest:
    """One store as the tests reach it: the factory workers open, and direct access to
    its tables for reading the chain and for damaging it the way an intruder would."""

    def __init__(self, name, factory, connect, tables):
        self.name, self.factory, self._connect, self._tables = name, factory, connect, tables
        self._opened = None

    def open(self):
        if self._opened is None:
            self._opened = self.factory()
        return self._opened

    def execute(self, sql, params=()):
        """`sql` written for SQLite, with {records}-style table names; the rows it read."""
        sql = sql.format(**self._tables)
        db = self._connect()
        try:
            cursor = db.execute(sql.replace("?", "%s") if self.name == "postgres" else sql, params)
            rows = cursor.fetchall() if cursor.description else None
            if self.name == "postgres":
                db.commit()
            return rows
        finally:
            db.close()


TABLES = ("records", "snapshots", "heads", "results")


@pytest.fixture(scope="module", params=["sqlite", "postgres"])
def store(request, tmp, vc):
    if request.param == "sqlite":
        path = str(tmp / "worlds.sqlite")
        factory = vc.sqlite_store(path)
        factory()  # makes the tables
        return StoreUnderTest("sqlite", factory,
                              lambda: sqlite3.connect(path, isolation_level=None),
                              {name: name for name in TABLES})
    import psycopg

    from vorn_tools.store import PostgresStore

    dsn = request.getfixturevalue("postgres")
    PostgresStore(dsn).close()  # makes the tables
    # The factory names no DSN: each worker finds it in its own configuration.
    return StoreUnderTest("postgres", PostgresStore, lambda: psycopg.connect(dsn),
                          {name: f"vorn_{name}" for name in TABLES})


@pytest.fixture(scope="module")
def worlds(dask_client, store, vc):
    return vc.ClusterWorlds(dask_client, store.factory, snapshot_every=5)


def stored_chain(store, world_id):
    return store.open().records(world_id)


def test_results_equal_the_entries_byte_for_byte(worlds):
    for n in range(3):
        world_id = f"equal-{n}"
        plan = plan_for(world_id, range(1, 8), range(1, 6)) + [
            ("catch-up", [catch_up_input(world_id, 12)]),
            ("epochs", [epoch_input(world_id, 13)])]
        handle = worlds.create(world_id, start_state(n))
        outputs = run_on(handle, plan)
        expected, final = run_local(world_id, n, plan)
        local = vorn.World(start_state(n))
        for output, entry_output, (kind, text) in zip(
                outputs, expected, [(k, t) for k, a in plan for t in a]):
            method = {"epochs": local.tick_epoch, "frames": local.tick_frame,
                      "catch-up": local.catch_up_epochs}[kind]
            assert method(text) == output
            assert with_state(output, local.state_json()) == entry_output
        assert handle.state_json() == final
        assert handle.state_hash() == vorn.world_state_hash(KEY, final)


def test_an_engine_error_is_raised_unchanged_and_the_batch_leaves_no_trace(worlds, store):
    handle = worlds.create("errors", start_state(0))
    handle.tick_epochs([epoch_input("errors", 1)])
    before = (handle.state_json(), len(stored_chain(store, "errors")), handle.batch_seq)
    bad = json.dumps({"worldId": "errors", "epochNumber": "3", "proposals": {}, "ruleset": RULESET})
    with pytest.raises(ValueError) as local_error:
        vorn.World(start_state(0)).tick_epoch(bad)
    with pytest.raises(ValueError) as cluster_error:
        # The good epoch before the bad one is undone with it.
        handle.tick_epochs([epoch_input("errors", 2), bad])
    assert str(cluster_error.value) == str(local_error.value)
    assert (handle.state_json(), len(stored_chain(store, "errors")), handle.batch_seq) == before
    handle.tick_epochs([epoch_input("errors", 2)])
    assert handle.batch_seq == before[2] + 1


def test_a_retried_batch_is_applied_once(worlds, store, vc):
    handle = worlds.create("retry", start_state(1))
    handle.tick_epochs([epoch_input("retry", 1)])
    seq = handle.batch_seq + 1
    first = handle._call("catch_up_epochs", seq, catch_up_input("retry", 2))
    # The caller lost the acknowledgement and sends the same batch again.
    again = handle._call("catch_up_epochs", seq, catch_up_input("retry", 2))
    assert again == first
    assert len(stored_chain(store, "retry")) == 2
    with pytest.raises(vc.StoreError, match="out of sequence"):
        handle._call("catch_up_epochs", seq + 2, catch_up_input("retry", 3))
    handle._call("catch_up_epochs", seq + 1, catch_up_input("retry", 3))
    # Only the latest batch can be retried: a caller sends the next one after an answer.
    with pytest.raises(vc.StoreError, match="no longer kept"):
        handle._call("catch_up_epochs", seq, catch_up_input("retry", 2))
    assert len(stored_chain(store, "retry")) == 3
    # A tick batch's answer is rebuilt from the chain and the stored counts.
    texts = [epoch_input("retry", 4), epoch_input("retry", 5)]
    joined, lengths = "".join(texts), [len(t) for t in texts]
    first = handle._call("tick_epochs", seq + 2, joined, lengths)
    assert handle._call("tick_epochs", seq + 2, joined, lengths) == first
    assert len(stored_chain(store, "retry")) == 5


def test_a_killed_worker_loses_no_acknowledged_event(worlds, store):
    from vorn_tools import signing

    count = 8
    handles = {f"kill-{n}": worlds.create(f"kill-{n}", start_state(n)) for n in range(count)}
    for world_id, handle in handles.items():
        run_on(handle, plan_for(world_id, range(1, 8), range(1, 4)))
    pids = {world_id: handle.worker_pid() for world_id, handle in handles.items()}
    victim = pids["kill-0"]
    os.kill(victim, signal.SIGKILL)
    moved = [world_id for world_id, pid in pids.items() if pid == victim]
    for world_id, handle in handles.items():
        run_on(handle, plan_for(world_id, range(8, 15), range(4, 9)))
    for world_id in moved:
        assert handles[world_id].worker_pid() != victim
    for n, (world_id, handle) in enumerate(handles.items()):
        _, final = run_local(world_id, n, plan_for(world_id, range(1, 8), range(1, 4))
                             + plan_for(world_id, range(8, 15), range(4, 9)))
        assert handle.state_hash() == vorn.world_state_hash(KEY, final)
        chain = stored_chain(store, world_id)
        assert len(chain) == 14 + 8
        assert signing.verify_chain(KEY.encode(), chain)
        assert not signing.verify_chain(b"another key", chain)


def _edit_payload(store, world_id):
    store.execute("UPDATE {records} SET payload = replace(payload, '\"epoch_number\":', "
                  "'\"epoch_number\":1') WHERE world_id = ? AND seq = (SELECT max(seq) FROM {records} "
                  "WHERE world_id = ?)", (world_id, world_id))


def _truncate(store, world_id):
    store.execute("DELETE FROM {records} WHERE world_id = ? AND seq = (SELECT max(seq) FROM {records} "
                  "WHERE world_id = ?)", (world_id, world_id))


def _reseal_with_another_key(store, world_id):
    from vorn_tools import signing

    ((count, head),) = store.execute("SELECT count, head FROM {heads} WHERE world_id = ?", (world_id,))
    store.execute("UPDATE {heads} SET seal_sig = ? WHERE world_id = ?",
                  (signing.seal(b"not the key", count, head).sig, world_id))


def _edit_snapshot(store, world_id):
    store.execute("UPDATE {snapshots} SET state = replace(state, '\"hp\":', '\"hp\":9') "
                  "WHERE world_id = ?", (world_id,))


def _drop_a_middle_record(store, world_id):
    store.execute("DELETE FROM {records} WHERE world_id = ? AND seq = (SELECT max(seq) - 1 FROM {records} "
                  "WHERE world_id = ?)", (world_id, world_id))


@pytest.mark.parametrize("damage, message", [
    (_edit_payload, "world-session: chain tamper detected in tail"),
    (_truncate, "world-session: chain tail head does not match the seal"),
    (_drop_a_middle_record, "world-session: chain tail length does not match the seal"),
    (_reseal_with_another_key, "world-session: chain seal signature invalid"),
    (_edit_snapshot, "world-session: corrupted snapshot (state hash mismatch)"),
])
def test_a_damaged_store_is_refused_and_the_world_not_served(worlds, store, vc, damage,
                                                               message):
    world_id = f"damaged-{damage.__name__}"
    handle = worlds.create(world_id, start_state(2))
    # One epoch a batch and a snapshot every 5 events: the last 3 events form the tail.
    for n in range(1, 9):
        handle.tick_epoch(epoch_input(world_id, n))
    damage(store, world_id)
    for _ in range(2):
        with pytest.raises(vc.RecoveryError) as excinfo:
            worlds.attach(world_id)
        assert message in str(excinfo.value)
        assert KEY not in str(excinfo.value)


def _fake_batch(seq, first_record, count=1):
    from vorn_tools.signing import Record, Seal
    from vorn_tools.store import Batch

    records = [Record(first_record + i, "EpochResolved", "{}", "0" * 64, "1" * 64) for i in range(count)]
    return Batch(seq, records, None, Seal(first_record + count, "1" * 64, "2" * 64), "b", "r", "h")


def _new_world(store, world_id):
    from vorn_tools.signing import GENESIS, Seal
    from vorn_tools.store import Snapshot

    store.open().create(world_id, Snapshot(0, "{}", "h", GENESIS), Seal(0, GENESIS, "s"), "b", "h")


@pytest.mark.parametrize("case, write, message", [
    ("twice", lambda s, w: _new_world(s, w), "is already stored"),
    ("ahead", lambda s, w: s.open().commit(w, _fake_batch(2, 0)), r"batch 2 out of sequence \(last stored 0\)"),
    ("again", lambda s, w: s.open().commit(w, _fake_batch(0, 0)), "batch 0 out of sequence"),
    ("gap", lambda s, w: s.open().commit(w, _fake_batch(1, 3)), "records do not continue the chain"),
    ("absent", lambda s, w: s.open().commit(w + "-absent", _fake_batch(1, 0)), "-absent' is not stored"),
])
def test_the_store_refuses_a_write_out_of_place_and_keeps_nothing_of_it(store, vc, case, write,
                                                                        message):
    world_id = f"contract-{case}"
    _new_world(store, world_id)
    before = store.open().head(world_id)
    with pytest.raises(vc.StoreError, match=message):
        write(store, world_id)
    assert store.open().head(world_id) == before
    assert store.open().records(world_id) == []
    assert store.open().result(world_id, 1) is None


@pytest.fixture
def postgres_database(postgres):
    """A database of its own on the test server, dropped afterwards."""
    import psycopg

    name = f"vorn_{secrets.token_hex(4)}"
    with psycopg.connect(postgres, autocommit=True) as admin:
        admin.execute(f"CREATE DATABASE {name}")
    try:
        yield postgres.replace("dbname=postgres", f"dbname={name}")
    finally:
        with psycopg.connect(postgres, autocommit=True) as admin:
            admin.execute(f"DROP DATABASE {name} WITH (FORCE)")


def test_postgres_commits_of_other_worlds_pass_a_locked_world(postgres_database, vc):
    import psycopg

    from vorn_tools.postgres_store import PostgresStore

    # A lock the store waits for fails at once instead of blocking the test.
    store = PostgresStore(postgres_database + " options='-c lock_timeout=1'")
    for world_id in ("held", "free"):
        _new_world(StoreUnderTest("postgres", lambda: store, None, {}), world_id)
    with psycopg.connect(postgres_database) as writer:
        writer.execute("SELECT 1 FROM vorn_heads WHERE world_id = 'held' FOR UPDATE")
        store.commit("free", _fake_batch(1, 0))
        with pytest.raises(psycopg.errors.LockNotAvailable):
            store.commit("held", _fake_batch(1, 0))
    store.commit("held", _fake_batch(1, 0))
    assert [store.head(w).batch_seq for w in ("held", "free")] == [1, 1]


def test_postgres_schema_is_made_once_and_a_newer_one_refused(postgres_database, vc):
    import psycopg

    from vorn_tools.postgres_store import SCHEMA_VERSION, PostgresStore, upgrade_schema

    PostgresStore(postgres_database).close()
    with psycopg.connect(postgres_database, autocommit=True) as db:
        assert upgrade_schema(db) == SCHEMA_VERSION
        db.execute("UPDATE vorn_schema SET version = %s", (SCHEMA_VERSION + 1,))
    with pytest.raises(vc.StoreError, match=f"schema is version {SCHEMA_VERSION + 1}, newer"):
        PostgresStore(postgres_database)


def test_postgres_settings_come_from_the_worker_and_stay_out_of_reprs(postgres, vc, monkeypatch):
    import dask.config

    from vorn_tools.postgres_store import DSN_CONFIG, DSN_ENV, PostgresStore

    monkeypatch.delenv(DSN_ENV, raising=False)
    with pytest.raises(vc.StoreError, match=f"set {DSN_ENV} or the Dask configuration value {DSN_CONFIG}"):
        PostgresStore()
    with dask.config.set({DSN_CONFIG: postgres}):
        store = PostgresStore()
    password = postgres.split("password=")[1].split()[0]
    assert password not in repr(store)
    with pytest.raises(TypeError):
        pickle.dumps(store)
    # What travels to a worker is the class alone.
    assert password.encode() not in pickle.dumps(PostgresStore)


def _worker_command(scheduler, tls_dir):
    return [sys.executable, "-m", "distributed.cli.dask_worker", scheduler, "--no-nanny",
            "--name", "other-build",
            "--nthreads", "1", "--no-dashboard", "--tls-ca-file", str(tls_dir / "ca.pem"),
            "--tls-cert", str(tls_dir / "worker.pem"), "--tls-key", str(tls_dir / "worker.key")]


def test_a_worker_with_another_build_is_refused(worlds, dask_client, security, tmp_path, store, vc):
    tls_dir = tmp_path / "tls"
    tls_dir.mkdir()
    (tls_dir / "ca.pem").write_text(security.tls_ca_file)
    (tls_dir / "worker.pem").write_text(security.tls_worker_cert)
    (tls_dir / "worker.key").write_text(security.tls_worker_key)
    other = tmp_path / "other-build"
    other.mkdir()
    shutil.copy(vorn.__file__, other / os.path.basename(vorn.__file__))
    with open(other / os.path.basename(vorn.__file__), "ab") as module_file:
        module_file.write(b"\0" * 64)  # another build: same code, other bytes
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(other)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    # Joining before any client registered the check: refused when a client connects.
    dask_client.unregister_worker_plugin(vc._BuildCheck.name)
    worker = subprocess.Popen(_worker_command(dask_client.scheduler.address, tls_dir), env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while True:
            # Found by name: a worker restarted after an earlier test may join meanwhile.
            found = [address for address, info in
                     dask_client.scheduler_info(n_workers=-1)["workers"].items()
                     if info.get("name") == "other-build"]
            if found:
                (address,) = found
                break
            assert time.monotonic() < deadline and worker.poll() is None, "the worker never joined"
            time.sleep(0.2)
        with pytest.raises(vc.BuildMismatch, match=f"worker {address} runs another build"):
            vc.ClusterWorlds(dask_client, store.factory)
        # A client that already checked its workers places nothing there either.
        handles = [worlds.create(f"placed-{n}", start_state(n)) for n in range(4)]
        assert all(h.worker_address != address for h in handles)
        with pytest.raises(vc.BuildMismatch, match=address):
            worlds.check_workers()
        # With the check registered, the worker shuts itself down, saying why.
        dask_client.register_plugin(vc._BuildCheck(worlds.identity))
        _, err = worker.communicate(timeout=60)
        assert f"worker {address} refused: engine build" in err
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
        dask_client.register_plugin(vc._BuildCheck(worlds.identity))


def test_the_key_is_in_no_task_and_no_log(worlds, dask_client, caplog):
    handles = [worlds.create(f"secret-{n}", start_state(n)) for n in range(2)]
    for handle in handles:
        handle.tick_epochs([epoch_input(handle.world_id, 1)])
        assert handle.state_hash() == vorn.world_state_hash(KEY, handle.state_json())

    def task_texts(dask_scheduler):
        return [pickle.dumps(ts.run_spec) + repr(ts.run_spec).encode()
                for ts in dask_scheduler.tasks.values()]

    tasks = dask_client.run_on_scheduler(task_texts)
    assert len(tasks) >= len(handles)
    assert not any(KEY.encode() in task for task in tasks)
    logs = [dask_client.get_scheduler_logs()]
    logs += list(dask_client.get_worker_logs().values())
    logs += [dask_client.get_worker_logs(nanny=True)]
    text = repr(logs) + caplog.text
    assert "Register worker" in text  # the logs were read
    assert KEY not in text


@pytest.mark.parametrize("content, message", [
    (None, "cannot read the signing key file"),
    (b"", "is empty"),
    (b"\n", "is empty"),
    (b"\xff\xfe-secret", "is not UTF-8 text"),
])
def test_a_worker_without_a_usable_key_file_says_which_file(vc, tmp_path, monkeypatch, content,
                                                           message):
    path = tmp_path / "signing.key"
    if content is not None:
        path.write_bytes(content)
    monkeypatch.setenv(vc.KEY_ENV, str(path))
    with pytest.raises(vc.KeyFileError, match=message) as excinfo:
        vc._worker_key()
    assert str(path) in str(excinfo.value)
    assert "secret" not in str(excinfo.value)


def test_the_key_file_may_come_from_the_dask_configuration(vc, tmp_path, monkeypatch):
    import dask.config

    path = tmp_path / "signing.key"
    path.write_bytes(b"from-config\n")
    monkeypatch.delenv(vc.KEY_ENV, raising=False)
    with pytest.raises(vc.KeyFileError, match=f"set {vc.KEY_ENV} or the Dask configuration"):
        vc._worker_key()
    with dask.config.set({vc.KEY_CONFIG: str(path)}):
        assert vc._worker_key() == b"from-config"


def _wait_for(condition, what, seconds=90):
    """Polls `condition` a bounded number of times; fails saying what never happened."""
    for _ in range(int(seconds / 0.25)):
        if condition():
            return
        time.sleep(0.25)
    pytest.fail(f"{what} within {seconds} s")


@pytest.mark.multihost
def test_worlds_survive_a_lost_host(tmp_path, vc):
    """Three hosts made of network namespaces: PostgreSQL on one, a worker on each of the
    others; the scheduler and the client stay here. One worker host is cut off, and every
    world comes back on the other, equal to a one-process run."""
    import dask.config
    from distributed import Client
    from distributed.security import Security

    from support import NetworkHosts
    from vorn_tools.postgres_store import DSN_ENV
    from vorn_tools.store import PostgresStore

    key_file = tmp_path / "signing.key"
    key_file.write_text(KEY + "\n")
    key_file.chmod(0o600)
    # The scheduler gives up on a silent worker after a few seconds, and so does a call
    # whose peer stopped answering.
    timeouts = {"DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": "4s",
                "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s",
                "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": "12s"}
    processes = []
    with NetworkHosts(["db", "w1", "w2"]) as hosts:
        here = hosts.root_address
        certs = make_certificates(tmp_path / "tls", {
            "scheduler": [here], "client": [here], "db": [hosts.addresses["db"]],
            "w1": [hosts.addresses["w1"]], "w2": [hosts.addresses["w2"]]})
        ca = certs["ca"][0]
        with PostgresServer(host=hosts.addresses["db"], port=5432, netns=hosts.namespaces["db"],
                            tls=certs["db"]) as server:
            dsn = server.dsn(ca=ca)
            port = free_port(here)
            env = dict(os.environ, **timeouts)
            env.pop(DSN_ENV, None)
            try:
                processes.append(subprocess.Popen(
                    [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", here,
                     "--port", str(port), "--protocol", "tls", "--no-dashboard",
                     "--tls-ca-file", ca, "--tls-cert", certs["scheduler"][0],
                     "--tls-key", certs["scheduler"][1]], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                scheduler = f"tls://{here}:{port}"
                for name in ("w1", "w2"):
                    cert, key = certs[name]
                    worker_env = dict(env, **{vc.KEY_ENV: str(key_file), DSN_ENV: dsn})
                    processes.append(subprocess.Popen(hosts.command(name, [
                        sys.executable, "-m", "distributed.cli.dask_worker", scheduler,
                        "--name", name, "--host", hosts.addresses[name], "--no-nanny",
                        "--nthreads", "1", "--no-dashboard", "--tls-ca-file", ca,
                        "--tls-cert", cert, "--tls-key", key]), env=worker_env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                security = Security(tls_ca_file=ca, tls_client_cert=certs["client"][0],
                                    tls_client_key=certs["client"][1], require_encryption=True)
                config = {"distributed.comm.timeouts.connect": "5s",
                          "distributed.comm.timeouts.tcp": "12s"}
                with dask.config.set(config), Client(scheduler, security=security, timeout=60) as client:
                    client.wait_for_workers(2, timeout=90)
                    _run_across_hosts(client, hosts, vc, dsn)
            finally:
                for process in processes:
                    if process.poll() is None:
                        process.kill()
                    process.wait()
    # Nothing of the hosts is left behind.
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert hosts.tag not in listed


def _run_across_hosts(client, hosts, vc, dsn):
    from vorn_tools import signing
    from vorn_tools.store import PostgresStore

    workers = {info["name"]: address for address, info in
               client.scheduler_info(n_workers=-1)["workers"].items()}
    assert {address.split("//")[1].rsplit(":", 1)[0] for address in workers.values()} == \
        {hosts.addresses["w1"], hosts.addresses["w2"]}
    worlds = vc.ClusterWorlds(client, PostgresStore, snapshot_every=5)
    count = 6
    ids = [f"hosts-{n}" for n in range(count)]
    handles = {world_id: worlds.create(world_id, start_state(n)) for n, world_id in enumerate(ids)}
    first = {world_id: plan_for(world_id, range(1, 8), range(1, 4)) for world_id in ids}
    second = {world_id: plan_for(world_id, range(8, 15), range(4, 9)) for world_id in ids}
    for world_id, handle in handles.items():
        run_on(handle, first[world_id])
    placed = {world_id: handle.worker_address for world_id, handle in handles.items()}
    assert set(placed.values()) == set(workers.values()), "worlds on one host only"
    # The host goes as a machine would: its link first, so that nothing it says is heard.
    hosts.cut("w1")
    assert hosts.kill_processes("w1")
    # The calls go on at once: those for worlds on the lost host find it silent.
    for world_id, handle in handles.items():
        run_on(handle, second[world_id])
        assert handle.worker_address == workers["w2"]
    assert workers["w1"] not in client.scheduler_info(n_workers=-1)["workers"]
    store = PostgresStore(dsn)
    for n, world_id in enumerate(ids):
        _, final = run_local(world_id, n, first[world_id] + second[world_id])
        assert handles[world_id].state_json() == final
        chain = store.records(world_id)
        assert len(chain) == 14 + 8
        assert signing.verify_chain(KEY.encode(), chain)
