"""Worlds on a Dask cluster: results equal the entries run locally, a killed worker
loses no acknowledged event, a damaged store is refused, a worker with another build is
refused, and the signing key travels in no task and no log line. What touches the store
runs against both stores: the embedded SQLite file and a PostgreSQL server the tests
start themselves."""
import json
import os
import pickle
import re
import secrets
import signal
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest

import vorn_engine_native as vorn
from support import ATTACK, NetworkHosts, PostgresServer, ent, free_port, make_certificates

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


TABLES = ("records", "snapshots", "heads", "batches", "batch_blobs", "blobs")


class _PostgresEdits:
    """A PostgreSQL connection that takes SQLite's placeholders (`?`, `?1`), so that one
    edit damages either store; each statement commits at once."""

    def __init__(self, dsn):
        import psycopg

        self._db = psycopg.connect(dsn, autocommit=True)

    def execute(self, sql, params=()):
        if re.search(r"\?\d", sql):
            sql = re.sub(r"\?(\d+)", r"%(p\1)s", sql)
            params = {f"p{n + 1}": value for n, value in enumerate(params)}
        return self._db.execute(sql.replace("?", "%s"), params)

    def close(self):
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class StoreUnderTest:
    """One store as the tests reach it: the factory the workers open, and its tables as
    an intruder or an operator restoring a backup would reach them."""

    def __init__(self, name, factory, connect):
        self.name, self.factory, self.connect = name, factory, connect
        self._opened = None

    def open(self):
        if self._opened is None:
            self._opened = self.factory()
        return self._opened

    def rows(self, world_id):
        db = self.connect()
        try:
            return {table: db.execute(f"SELECT * FROM {table} WHERE world_id = ?",
                                      (world_id,)).fetchall() for table in TABLES}
        finally:
            db.close()

    def put_back(self, world_id, rows):
        db = self.connect()
        try:
            for table, saved in rows.items():
                db.execute(f"DELETE FROM {table} WHERE world_id = ?", (world_id,))
                for row in saved:
                    db.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(row))})", row)
        finally:
            db.close()


@pytest.fixture(scope="module", params=["sqlite", "postgres"])
def store(request, tmp, vc):
    if request.param == "sqlite":
        path = str(tmp / "worlds.sqlite")
        factory = vc.sqlite_store(path)
        factory()  # makes the tables
        return StoreUnderTest("sqlite", factory, lambda: sqlite3.connect(path, isolation_level=None))
    from vorn_tools.store import PostgresStore

    dsn = request.getfixturevalue("postgres")
    PostgresStore(dsn).close()  # makes the tables
    # The factory names no DSN: each worker finds it in its own configuration.
    return StoreUnderTest("postgres", PostgresStore, lambda: _PostgresEdits(dsn))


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
        # The promise: a local World started from the state the cluster stored.
        local = vorn.World(handle.state_json())
        outputs = run_on(handle, plan)
        expected, final = run_local(world_id, n, plan)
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


def test_a_retried_batch_is_applied_once_and_other_contents_are_refused(worlds, store, vc):
    handle = worlds.create("retry", start_state(1))
    handle.tick_epochs([epoch_input("retry", 1)])
    seq = handle.batch_seq + 1
    first = handle.run("catch_up_epochs", [catch_up_input("retry", 2)], seq=seq)
    # The caller lost the acknowledgement and sends the same batch again.
    assert handle.run("catch_up_epochs", [catch_up_input("retry", 2)], seq=seq) == first
    assert len(stored_chain(store, "retry")) == 2
    # The same number with other contents is never answered with the stored result.
    with pytest.raises(vc.StoreError, match=f"batch {seq} was applied with other contents"):
        handle.run("catch_up_epochs", [catch_up_input("retry", 3)], seq=seq)
    with pytest.raises(vc.StoreError, match="out of sequence"):
        handle.run("catch_up_epochs", [catch_up_input("retry", 3)], seq=seq + 2)
    handle.run("catch_up_epochs", [catch_up_input("retry", 3)], seq=seq + 1)
    # Only the latest batch can be retried: a caller sends the next one after an answer.
    with pytest.raises(vc.StoreError, match="no longer kept"):
        handle.run("catch_up_epochs", [catch_up_input("retry", 2)], seq=seq)
    assert len(stored_chain(store, "retry")) == 3


def test_two_handles_on_one_world_never_get_each_others_results(worlds, vc):
    first = worlds.create("two-writers", start_state(0))
    second = worlds.attach("two-writers")
    mine = first.tick_epoch(epoch_input("two-writers", 1))
    other = epoch_input("two-writers", 2)
    with pytest.raises(vc.StoreError, match="another writer stored batch 1"):
        second.tick_epoch(other)
    with pytest.raises(vc.StoreError, match="batch 1 was applied with other contents"):
        second.tick_epoch(other)
    local = vorn.World(start_state(0))
    assert local.tick_epoch(epoch_input("two-writers", 1)) == mine
    assert first.state_json() == local.state_json()


UNTAG = dict(RULESET, untag={"kind": "mutations", "mutations": [
    {"type": "remove_tag", "target": "target", "tag": "wounded"}]})


def untag_epoch(world_id, n):
    # "d" has no "tags" member: the tick writes an empty list where a replay of its event
    # would write nothing.
    return json.dumps({"worldId": world_id, "epochNumber": n, "ruleset": UNTAG, "proposals": {
        "a": {"actionId": "untag", "targetId": "d"}}})


def untag_state():
    state = json.loads(start_state(0))
    state["entities"]["d"] = {"properties": {"hp": 3}}
    return json.dumps(state)


def test_a_killed_worker_loses_no_acknowledged_event(worlds, store):
    from vorn_tools import signing

    count = 8
    handles = {f"kill-{n}": worlds.create(f"kill-{n}", start_state(n)) for n in range(count)}
    for world_id, handle in handles.items():
        run_on(handle, plan_for(world_id, range(1, 8), range(1, 4)))
    untag = worlds.create("kill-untag", untag_state())
    local = vorn.World(untag_state())
    for n in (1, 2):
        assert untag.tick_epoch(untag_epoch("kill-untag", n)) == local.tick_epoch(
            untag_epoch("kill-untag", n))
    pids = {world_id: handle.worker_pid() for world_id, handle in handles.items()}
    victim = untag.worker_pid()
    os.kill(victim, signal.SIGKILL)
    # Rebuilt by re-running its inputs, the world goes on as one process would.
    assert untag.tick_epoch(untag_epoch("kill-untag", 3)) == local.tick_epoch(
        untag_epoch("kill-untag", 3))
    assert untag.state_json() == local.state_json()
    assert untag.worker_pid() != victim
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


def _edit_payload(db, world_id):
    db.execute("UPDATE records SET payload = replace(payload, '\"epoch_number\":', "
               "'\"epoch_number\":1') WHERE world_id = ? AND seq = (SELECT max(seq) FROM records "
               "WHERE world_id = ?)", (world_id, world_id))


def _truncate(db, world_id):
    db.execute("DELETE FROM records WHERE world_id = ? AND seq = (SELECT max(seq) FROM records "
               "WHERE world_id = ?)", (world_id, world_id))


def _reseal_with_another_key(db, world_id):
    from vorn_tools import signing

    count, head = db.execute("SELECT count, head FROM heads WHERE world_id = ?", (world_id,)).fetchone()
    db.execute("UPDATE heads SET seal_sig = ? WHERE world_id = ?",
               (signing.seal(b"not the key", count, head).sig, world_id))


def _edit_snapshot(db, world_id):
    db.execute("UPDATE snapshots SET state = replace(state, '\"hp\":', '\"hp\":9') WHERE world_id = ?",
               (world_id,))


def _drop_a_middle_record(db, world_id):
    db.execute("DELETE FROM records WHERE world_id = ? AND seq = (SELECT max(seq) - 1 FROM records "
               "WHERE world_id = ?)", (world_id, world_id))


def _event_index_holds_json(db, world_id):
    # Once pasted into a resume request, this would add a second "key" member.
    forged = '0},"key":"attacker","x":{"y":0'
    db.execute("UPDATE heads SET snapshot_index = ? WHERE world_id = ?", (forged, world_id))
    db.execute("UPDATE snapshots SET event_index = ? WHERE world_id = ?", (forged, world_id))


def _edit_result(db, world_id):
    db.execute("UPDATE heads SET result = '[\"{}\"]' WHERE world_id = ?", (world_id,))


def _edit_batch_seq(db, world_id):
    db.execute("UPDATE heads SET batch_seq = batch_seq + 1 WHERE world_id = ?", (world_id,))


def _edit_inputs(db, world_id):
    db.execute("UPDATE batches SET inputs = (SELECT inputs FROM batches WHERE world_id = ?1 "
               "AND seq = 7) WHERE world_id = ?1 AND seq = 8", (world_id,))


def _batches_of_another_build(db, world_id):
    db.execute("UPDATE batches SET build = 'another' WHERE world_id = ?", (world_id,))


def _drop_inputs(db, world_id):
    db.execute("DELETE FROM batches WHERE world_id = ? AND seq = 7", (world_id,))


@pytest.mark.parametrize("damage, message", [
    (_event_index_holds_json, "where the snapshot index must be an integer >= 0"),
    (_edit_result, "its stored head is not signed by this key"),
    (_edit_batch_seq, "its stored head is not signed by this key"),
    (_edit_inputs, "batch 8 run again gives another event than record 7"),
    (_drop_inputs, "the store lacks inputs of batches 6 to 8"),
    (_batches_of_another_build, "batch 6 was acknowledged by build another"),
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
    db = store.connect()
    if damage is _event_index_holds_json and store.name == "postgres":
        # Typed columns refuse the edit itself.
        with pytest.raises(Exception, match="invalid input syntax for type bigint"):
            damage(db, world_id)
        return
    damage(db, world_id)
    for _ in range(2):
        with pytest.raises(vc.RecoveryError) as excinfo:
            worlds.attach(world_id)
        assert message in str(excinfo.value)
        assert KEY not in str(excinfo.value)


def test_older_rows_put_back_are_refused_by_a_live_handle_and_taken_by_attach(worlds, store,
                                                                             vc):
    handle = worlds.create("rollback", start_state(1))
    handle.tick_epoch(epoch_input("rollback", 1))
    saved = store.rows("rollback")
    older = handle.state_json()
    handle.tick_epoch(epoch_input("rollback", 2))
    store.put_back("rollback", saved)
    # The handle's world is lost and rebuilt from the store, which went back one batch.
    handle._actor = None
    with pytest.raises(vc.RecoveryError, match="store holds batch 1, chain head .* last batch "
                       "this handle acknowledged \\(batch 2, chain head"):
        handle.state_json()
    # An operator restoring a backup on purpose attaches a new handle.
    assert worlds.attach("rollback").state_json() == older


@pytest.mark.parametrize("text, reason", [
    ('{"entities":[]}', "snapshot.state.entities must be an object"),
    # As deep as a local world takes (the top and 125 levels below): a resume bundle
    # holds it three levels deeper.
    ('{"entities":{},"deep":' + "[" * 125 + "0" + "]" * 125 + "}", "recursion limit exceeded"),
])
def test_create_refuses_a_world_recovery_would_refuse_and_stores_nothing(worlds, store, vc,
                                                                          text, reason):
    world_id = f"unrecoverable-{len(text)}"
    vorn.World(text)  # a world a local process takes
    with pytest.raises(ValueError, match=f"cannot be stored: recovery would refuse it: .*{reason}"):
        worlds.create(world_id, text)
    assert store.open().head(world_id) is None


def test_create_stores_what_recovery_reads_back(worlds):
    handle = worlds.create("whole-double", json.dumps({"entities": {}, "epoch": 5.0}))
    stored = handle.state_json()
    assert '"epoch":5}' in stored
    plan = [epoch_input("whole-double", 6)]
    local = vorn.World(stored)
    assert handle.tick_epochs(plan) == [local.tick_epoch(plan[0])]
    assert handle.state_json() == local.state_json()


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
    # Another build: the engine built from other sources (a different digest beside the
    # tools), or, where no digest was installed, an extension with other bytes.
    import vorn_tools
    from vorn_tools import durable

    shutil.copytree(os.path.dirname(vorn_tools.__file__), other / "vorn_tools",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (other / "vorn_tools" / durable.ENGINE_DIGEST_FILE).write_text("0" * 64 + "\n")
    shutil.copy(vorn.__file__, other / os.path.basename(vorn.__file__))
    with open(other / os.path.basename(vorn.__file__), "ab") as module_file:
        module_file.write(b"\0" * 64)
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

    def actors_as_seen(dask_worker):
        seen = []
        # A world whose placement failed leaves None behind.
        for actor in filter(None, dask_worker.state.actors.values()):
            durable = actor._durable
            seen.append(repr(actor) + repr(vars(actor)) + repr(vars(durable)))
            try:
                seen.append(repr(pickle.dumps(durable._key)))
            except TypeError as error:
                seen.append(str(error))
        return seen

    seen = [text for texts in dask_client.run(actors_as_seen).values() for text in texts]
    assert "a signing key is never pickled" in seen
    assert not any(KEY in text for text in seen)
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


def test_a_worker_that_errors_during_the_build_check_is_checked_again_and_used(
        dask_client, store, vc, tmp_path):
    import functools

    from support import identity_failing_once

    worlds = vc.ClusterWorlds(dask_client, store.factory, placement_timeout=30)
    worlds._verified.clear()
    worlds._probe = functools.partial(identity_failing_once, str(tmp_path))
    handle = worlds.create("asked-again", start_state(0))
    assert handle.worker_address in worlds._verified
    assert not worlds.refused
    assert len(os.listdir(tmp_path)) == len(dask_client.scheduler_info(n_workers=-1)["workers"])


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB file system of its own, so that a test can fill it."""
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"cannot mount a small tmpfs (root is needed): {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


def test_a_full_disk_gives_its_own_error_and_a_retry_works(dask_client, vc, small_disk):
    worlds = vc.ClusterWorlds(dask_client, vc.sqlite_store(str(small_disk / "worlds.sqlite")))
    handle = worlds.create("full", start_state(0))
    handle.tick_epoch(epoch_input("full", 1))
    before = handle.state_json()
    filler = small_disk / "filler"
    with open(filler, "wb") as fill:
        try:
            while True:
                fill.write(b"\0" * 65536)
                fill.flush()
        except OSError:
            pass
    # Unknown members are ignored by the tick, but stored with the batch's inputs.
    padded = json.loads(epoch_input("full", 2))
    padded["padding"] = "x" * 1_000_000
    with pytest.raises(sqlite3.OperationalError, match="database or disk is full"):
        handle.tick_epoch(json.dumps(padded))
    assert handle.state_json() == before
    filler.unlink()
    local = vorn.World(before)
    assert handle.tick_epoch(json.dumps(padded)) == local.tick_epoch(json.dumps(padded))
    assert handle.state_json() == local.state_json()


def test_a_snapshot_before_an_upgrade_leaves_no_batch_to_run_again(worlds, store):
    handle = worlds.create("upgrade", start_state(2))
    handle.tick_epochs([epoch_input("upgrade", 1), epoch_input("upgrade", 2)])
    handle.snapshot()
    with store.connect() as db:
        assert db.execute("SELECT count(*) FROM batches WHERE world_id = 'upgrade'").fetchone() == (0,)
    assert worlds.attach("upgrade").state_json() == handle.state_json()


GENESIS = "0" * 64


def _head(batch_seq, count, chain_head):
    from vorn_tools.signing import Seal
    from vorn_tools.store import Head

    return Head(Seal(count, chain_head, "s"), "b", 0, batch_seq, "d", "[]", "h", "build", "mac")


def _new_world(store, world_id):
    from vorn_tools.store import Snapshot

    store.open().create(world_id, Snapshot(0, "{}", "h", GENESIS, 0), _head(0, 0, GENESIS))


def _commit(after, seqs=(0,)):
    """Batch `after[0] + 1` on top of `after`, with records numbered `seqs`."""
    from vorn_tools.signing import Record
    from vorn_tools.store import Commit, StoredBatch

    seq = after[0] + 1
    records = [Record(n, "EpochResolved", "{}", GENESIS, f"{n:064x}") for n in seqs]
    return Commit(after, StoredBatch(seq, "tick_epochs", {"ruleset": "r" * 64}, ["{}"], seqs[0], "build"),
                  {"r" * 64: "{}"}, records, None, _head(seq, seqs[-1] + 1, f"{seqs[-1]:064x}"))


@pytest.mark.parametrize("case, write, error", [
    ("twice", lambda s, w: _new_world(s, w), "is already stored"),
    ("stale", lambda s, w: s.open().commit(w, _commit((1, "f" * 64))),
     r"another writer stored batch 0 \(chain head 0000000000000000\) while this one held batch 1"),
    ("absent", lambda s, w: s.open().commit(w + "-absent", _commit((0, GENESIS))), "-absent' is not stored"),
    # The second record breaks a key half-way: the first must not stay behind.
    ("half", lambda s, w: s.open().commit(w, _commit((0, GENESIS), seqs=(0, 0))), None),
])
def test_the_store_refuses_a_write_out_of_place_and_keeps_nothing_of_it(store, vc, case, write,
                                                                        error):
    world_id = f"contract-{case}"
    _new_world(store, world_id)
    before = store.rows(world_id)
    with pytest.raises(vc.StoreError if error else Exception, match=error):
        write(store, world_id)
    assert store.rows(world_id) == before
    assert store.open().tail(world_id).batches == []
    store.open().commit(world_id, _commit((0, GENESIS)))  # the right write still goes in
    assert store.open().head(world_id).batch_seq == 1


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
        _new_world(StoreUnderTest("postgres", lambda: store, None), world_id)
    with psycopg.connect(postgres_database) as writer:
        writer.execute("SELECT 1 FROM heads WHERE world_id = 'held' FOR UPDATE")
        store.commit("free", _commit((0, GENESIS)))
        with pytest.raises(psycopg.errors.LockNotAvailable):
            store.commit("held", _commit((0, GENESIS)))
    store.commit("held", _commit((0, GENESIS)))
    assert [store.head(w).batch_seq for w in ("held", "free")] == [1, 1]


def test_postgres_worlds_of_a_worker_fit_a_login_with_few_connections_and_no_ddl(
        postgres_database):
    import psycopg
    from psycopg import sql

    from vorn_tools.postgres_store import PostgresStore

    PostgresStore(postgres_database).close()  # the owner makes the tables
    role, password = f"worker_{secrets.token_hex(4)}", secrets.token_hex(16)
    with psycopg.connect(postgres_database, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE ROLE {} LOGIN PASSWORD {} CONNECTION LIMIT 2").format(
            sql.Identifier(role), sql.Literal(password)))
        admin.execute(sql.SQL("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public "
                              "TO {}").format(sql.Identifier(role)))
    dsn = re.sub(r"user=\S+ password=\S+", f"user={role} password={password}", postgres_database)
    try:
        # Many worlds on one worker, as many stores: more than the login may connect.
        stores = [PostgresStore(dsn) for _ in range(6)]
        for n, store in enumerate(stores):
            _new_world(StoreUnderTest("postgres", lambda: store, None), f"few-{n}")
        assert [store.head(f"few-{n}").batch_seq for n, store in enumerate(stores)] == [0] * 6
        stores[0].close()
    finally:
        with psycopg.connect(postgres_database, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP OWNED BY {}").format(sql.Identifier(role)))
            admin.execute(sql.SQL("DROP ROLE {}").format(sql.Identifier(role)))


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

    from vorn_tools.postgres_store import DSN_ENV

    key_file = tmp_path / "signing.key"
    key_file.write_text(KEY + "\n")
    key_file.chmod(0o600)
    # The scheduler gives up on a silent worker after a few seconds, and so does a call
    # whose peer stopped answering (12 s is the shortest Dask takes).
    timeouts = {"DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL": "4s",
                "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s",
                "DASK_DISTRIBUTED__COMM__TIMEOUTS__TCP": "12s"}
    processes = []

    def start(name, argv, env):
        # Each program's own output, shown when the test fails.
        log = open(tmp_path / f"{name}.log", "w")
        processes.append((name, subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)))
        log.close()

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
                start("scheduler", [
                    sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", here,
                    "--port", str(port), "--protocol", "tls", "--no-dashboard",
                    "--tls-ca-file", ca, "--tls-cert", certs["scheduler"][0],
                    "--tls-key", certs["scheduler"][1]], env)
                scheduler = f"tls://{here}:{port}"
                for name in ("w1", "w2"):
                    cert, key = certs[name]
                    worker_env = dict(env, **{vc.KEY_ENV: str(key_file), DSN_ENV: dsn})
                    start(name, hosts.command(name, [
                        sys.executable, "-m", "distributed.cli.dask_worker", scheduler,
                        "--name", name, "--host", hosts.addresses[name], "--no-nanny",
                        "--nthreads", "1", "--no-dashboard", "--tls-ca-file", ca,
                        "--tls-cert", cert, "--tls-key", key]), worker_env)
                security = Security(tls_ca_file=ca, tls_client_cert=certs["client"][0],
                                    tls_client_key=certs["client"][1], require_encryption=True)
                config = {"distributed.comm.timeouts.connect": "5s",
                          "distributed.comm.timeouts.tcp": "12s"}
                with dask.config.set(config), Client(scheduler, security=security, timeout=60) as client:
                    client.wait_for_workers(2, timeout=90)
                    _run_across_hosts(client, hosts, vc, dsn)
            finally:
                for name, process in processes:
                    if process.poll() is None:
                        process.kill()
                    process.wait()
                    print(f"--- {name}\n" + (tmp_path / f"{name}.log").read_text()[-3000:])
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


def test_a_drained_worker_keeps_no_world_and_nothing_is_lost(dask_client, store, vc):
    # A worker killed by an earlier test is back first, so that worlds spread over two.
    dask_client.wait_for_workers(2, timeout=60)
    # A client of its own: the worker it drains stays drained for it.
    worlds = vc.ClusterWorlds(dask_client, store.factory, snapshot_every=5)
    ids = [f"drain-{n}" for n in range(6)]
    handles = {world_id: worlds.create(world_id, start_state(n)) for n, world_id in enumerate(ids)}
    first = {world_id: plan_for(world_id, range(1, 8), range(1, 4)) for world_id in ids}
    second = {world_id: plan_for(world_id, range(8, 15), range(4, 9)) for world_id in ids}
    for world_id, handle in handles.items():
        run_on(handle, first[world_id])
    worker = handles[ids[0]].worker_address
    (other,) = set(dask_client.scheduler_info(n_workers=-1)["workers"]) - {worker}
    on_it = sorted(world_id for world_id, handle in handles.items() if handle.worker_address == worker)
    assert worlds.drain(worker) == on_it
    assert {handle.worker_address for handle in handles.values()} == {other}
    assert worlds.create("drain-new", start_state(0)).worker_address == other

    def worlds_held(dask_worker):
        return sorted(actor._durable.world_id for actor in dask_worker.state.actors.values()
                      if actor is not None and hasattr(actor, "_durable"))

    _wait_for(lambda: not set(dask_client.run(worlds_held, workers=[worker])[worker]) & set(ids),
              "the drained worker still holds worlds", seconds=30)
    for world_id, handle in handles.items():
        run_on(handle, second[world_id])
    for n, world_id in enumerate(ids):
        _, final = run_local(world_id, n, first[world_id] + second[world_id])
        assert handles[world_id].state_json() == final
        assert len(stored_chain(store, world_id)) == 14 + 8
    # The last worker is never drained: its worlds would have nowhere to go.
    with pytest.raises(vc.BuildMismatch, match=f"{other} keeps its worlds"):
        worlds.drain(other)
    assert {handle.worker_address for handle in handles.values()} == {other}


def test_the_store_settings_travel_in_no_task(worlds, dask_client, store, postgres):
    handle = worlds.create("settings", start_state(0))
    handle.tick_epochs([epoch_input("settings", 1)])
    password = postgres.split("password=")[1].split()[0]

    def task_texts(dask_scheduler):
        return [pickle.dumps(ts.run_spec) + repr(ts.run_spec).encode()
                for ts in dask_scheduler.tasks.values()]

    tasks = dask_client.run_on_scheduler(task_texts)
    assert tasks
    assert not any(password.encode() in task or b"password=" in task for task in tasks)
