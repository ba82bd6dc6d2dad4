"""What the tests share: limits and message prefixes, rule-tree pieces, the reference
generator and its derivation per epoch and frame, the canonical text and framing,
a game server's side of suspend and resume, and the resume history that bundles are
cut from. Test files import from here and never from each other."""

import copy
import functools
import hashlib
import hmac
import json
import struct

import pytest

import vorn_engine_native as vorn

# ---------------------------------------------------------------- limits and prefixes

MAX_SAFE = (1 << 53) - 1  # the largest JS-safe integer
I64_MIN = -(1 << 63)
I64_MAX = (1 << 63) - 1
U32 = (1 << 32) - 1
U64 = (1 << 64) - 1

EPOCH_PREFIX = "world-epoch: "
FRAME_PREFIX = "world-frame: "
NO_TARGET = "AST: action references target but none supplied"


# ---------------------------------------------------------------- calling the engine


def error_of(function, *args, **kwargs):
    """The message of the ValueError `function` raises: exactly that type, never a subclass."""
    with pytest.raises(ValueError) as excinfo:
        function(*args, **kwargs)
    assert type(excinfo.value) is ValueError
    return str(excinfo.value)


class JsonEntry:
    """A JSON entry called with its input's members as keywords: its result text, that
    text parsed, or the message it refuses a raw input text with."""

    def __init__(self, function):
        self.function = function

    def text(self, **fields):
        return self.function(json.dumps(fields))

    def json(self, **fields):
        return json.loads(self.text(**fields))

    def error(self, text):
        return error_of(self.function, text)


# ---------------------------------------------------------------- rule-tree pieces


def lit(value):
    return {"type": "literal", "value": value}


def dice(equation):
    return {"type": "dice", "equation": equation}


def ent(*tags, **properties):
    """An entity of a test world."""
    return {"properties": properties, "tags": list(tags)}


# An attack: d20 + dexterity against the target's armor, two degrees.
ATTACK = {
    "type": "check",
    "roll": {"type": "math", "op": "add", "left": dice("1d20"),
             "right": {"type": "prop_ref", "target": "actor", "property": "dexterity"}},
    "dc": {"type": "prop_ref", "target": "target", "property": "armor"},
    "degrees": {
        "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [
            {"type": "sub_prop", "target": "target", "property": "hp", "value": dice("1d6")},
            {"type": "add_tag", "target": "target", "tag": "wounded"}]},
        "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": [
            {"type": "add_prop", "target": "actor", "property": "xp", "value": lit(1)}]},
    },
}

# rolls for the actor, then fails on the missing target: the failure comes after a draw
FUMBLE = [{"type": "add_prop", "target": "actor", "property": "hp", "value": dice("1d20")},
          {"type": "add_prop", "target": "target", "property": "hp", "value": dice("1d20")}]


def set_prop(target, name, value):
    return {"type": "set_prop", "target": target, "property": name, "value": value}


def add_prop(target, name, value):
    return {"type": "add_prop", "target": target, "property": name, "value": value}


def sub_prop(target, name, value):
    return {"type": "sub_prop", "target": target, "property": name, "value": value}


def add_tag(target, tag):
    return {"type": "add_tag", "target": target, "tag": tag}


def remove_tag(target, tag):
    return {"type": "remove_tag", "target": target, "tag": tag}


def repeat(count, body):
    return {"type": "repeat", "count": count, "mutations": body}


def foreach(tag, body, limit=None):
    select = {"tag": tag}
    if limit is not None:
        select["limit"] = limit
    return {"type": "foreach_target", "select": select, "mutations": body}


def math(op, left, right):
    return {"type": "math", "op": op, "left": left, "right": right}


def prop_ref(target, name):
    return {"type": "prop_ref", "target": target, "property": name}


def roll_d20(target="actor", prop="hp"):
    return {"type": "add_prop", "target": target, "property": prop, "value": dice("1d20")}


def if_node(condition, then=None, otherwise=None):
    node = {"type": "if", "condition": condition, "then": then if then is not None else []}
    if otherwise is not None:
        node["else"] = otherwise
    return node


def tree(nodes):
    """A balanced expression of exactly `nodes` nodes (odd), shallow enough for any budget test."""
    assert nodes % 2 == 1
    if nodes == 1:
        return lit(1)
    left = (nodes - 1) // 2
    if left % 2 == 0:
        left -= 1
    return math("add", tree(left), tree(nodes - 1 - left))


def offline_actor(**properties):
    """An entity the epoch tick lets act."""
    return {"properties": properties, "tags": ["acts_offline"]}


# A d20 check against 11 with three degrees, the last one empty.
CHECK = {"type": "check", "roll": dice("1d20"), "dc": lit(11), "degrees": {
    "critical_success": {"condition": {"type": "nat_roll_eq", "value": 20},
                         "mutations": [{"type": "add_tag", "target": "target", "tag": "crit"}]},
    "success": {"condition": {"type": "delta_gte", "value": 0},
                "mutations": [{"type": "sub_prop", "target": "target", "property": "hp",
                               "value": dice("1d6")}]},
    "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": []},
}}

# Actions that cannot resolve, one for each way: the definition is refused, or its
# evaluation fails. "ok" and the target-needing ones resolve when given what they need.
BAD_RULESET = {
    "nokind": {"mutations": []},
    "numkind": {"kind": 5, "mutations": []},
    "upper": {"kind": "Check", "check": CHECK},
    "other": {"kind": "trigger", "mutations": []},
    "nocheck": {"kind": "check", "mutations": []},
    "nomuts": {"kind": "mutations", "check": CHECK},
    "nullcheck": {"kind": "check", "check": None},
    "nullmuts": {"kind": "mutations", "mutations": None},
    "objmuts": {"kind": "mutations", "mutations": {}},
    "baddice": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp", "value": dice("2D6")}]},
    "badcheck": {"kind": "check", "check": {**CHECK, "dc": dice("101d6")}},
    "deltatrigger": {"kind": "mutations", "mutations": [
        {"type": "if", "condition": {"type": "delta_gte", "value": 0}, "then": []}]},
    "scalar": "check",
    "array": [],
    "bad": {"kind": "mutations", "mutations": [{"type": "nope"}]},
    "ok": {"kind": "mutations", "mutations": []},
    "fumble": {"kind": "mutations", "mutations": [roll_d20(), roll_d20("target")]},
    "overflow": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(MAX_SAFE)}]},
    "needtarget": {"kind": "mutations", "mutations": [roll_d20("target")]},
    "checktarget": {"kind": "check", "check": {
        "type": "check", "roll": lit(5), "dc": lit(0),
        "degrees": {"success": {"condition": {"type": "delta_gte", "value": 0},
                                "mutations": [{"type": "add_tag", "target": "target", "tag": "x"}]}}}},
}


# The frame tick's and the reconciler's actions.
FRAME_RULESET = {
    "roll": {"kind": "mutations", "mutations": [roll_d20()]},
    "poke": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "pokes", "value": lit(1)}]},
    "fumble": {"kind": "mutations", "mutations": [roll_d20(), roll_d20("target")]},
    "bad": {"kind": "mutations", "mutations": [{"type": "nope"}]},
    "nokind": {"mutations": []},
    "overflow": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(MAX_SAFE)}]},
}


def command(player, seq, action="poke", **extra):
    return {"playerId": player, "seq": seq, "actionId": action, **extra}


# ---------------------------------------------------------------- the reference generator

MULTIPLIER = 6364136223846793005
INCREMENT = 13005396917011789751


class Pcg32:
    """Reference generator, written straight from the classic PCG32 XSH RR definition."""

    def __init__(self, state, inc):
        self.state, self.inc = state, inc

    @classmethod
    def seeded(cls, seed, inc=INCREMENT):
        g = cls(0, inc)
        g.step()
        g.state = (g.state + seed) & U64
        g.step()
        return g

    def step(self):
        self.state = (self.state * MULTIPLIER + self.inc) & U64

    def output(self):
        s = self.state
        x = (((s >> 18) ^ s) >> 27) & U32
        r = s >> 59
        return ((x >> r) | (x << (32 - r))) & U32

    def next_u32(self):
        value = self.output()
        self.step()
        return value

    def roll_die(self, sides):
        if sides == 0:
            return 0
        threshold = ((1 << 32) - sides) % sides
        while True:
            x = self.next_u32()
            if x >= threshold:
                return x % sides + 1


class Generator(Pcg32):
    """Reference generator that also counts its steps."""

    def __init__(self, state, inc):
        super().__init__(state, inc)
        self.steps = 0

    def step(self):
        super().step()
        self.steps += 1


def generator_from(message):
    digest = hashlib.sha256(message).digest()
    return Generator(int.from_bytes(digest[:8], "little"), int.from_bytes(digest[8:16], "little") | 1)


def epoch_message(world_id, epoch):
    # No domain tag and no framing: the id's bytes, then the epoch as a signed LE64.
    return world_id.encode() + struct.pack("<q", epoch)


def epoch_generator(world_id, epoch):
    return generator_from(epoch_message(world_id, epoch))


def frame_message(world_id, frame):
    return field("vorn.frame/1") + field(world_id) + struct.pack("<q", frame)


def frame_generator(world_id, frame):
    return generator_from(frame_message(world_id, frame))


# ---------------------------------------------------------------- texts


def field(text: str) -> bytes:
    """A text framed by its length in UTF-16 code units."""
    units = len(text.encode("utf-16-le")) // 2
    return f"{units}:".encode() + text.encode()


def canonical(value):
    """Canonical text of a value that holds only JS-safe integers and NFC strings."""
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(value[k])
                              for k in keys) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def event_text(output):
    """The event object's exact text inside a tick output."""
    start = len('{"event":')
    _, end = json.JSONDecoder().raw_decode(output, start)
    return output[start:end]


# ---------------------------------------------------------------- a game server's side of suspend and resume
# It signs the epoch events that tick_epoch returns into a chain, seals the chain and
# binds a bundle, with the module's own sign_record and the standard library's hmac.
# The module itself never creates seals or bindings.

GENESIS = "0" * 64


def hmac_hex(key: bytes, message: bytes) -> str:
    return hmac.new(key, message, hashlib.sha256).hexdigest()


def seal(key: bytes, count: int, head: str) -> dict:
    message = field("vorn.chain.seal/1") + field(str(count)) + field(head)
    return {"count": count, "head": head, "sig": hmac_hex(key, message)}


def binding(key: bytes, world_id: str, state_hash: str, event_index: int, tail_genesis: str,
            count: int, head: str) -> str:
    message = (field("vorn.bundle.bind/1") + field(world_id) + field(state_hash)
               + field(str(event_index)) + field(tail_genesis) + field(str(count)) + field(head))
    return hmac_hex(key, message)


class Chain:
    """The signed history of one world."""

    def __init__(self, key: bytes, genesis: str = GENESIS):
        self.key = key
        self.records = []
        self.genesis = genesis

    @property
    def head(self) -> str:
        return self.records[-1]["sig"] if self.records else self.genesis

    def append(self, event_type: str, payload) -> dict:
        prev = self.head
        seq = len(self.records)
        sig = vorn.sign_record(self.key, seq, event_type, json.dumps(payload), prev)
        record = {"seq": seq, "type": event_type, "payload": payload, "prevSig": prev, "sig": sig}
        self.records.append(record)
        return record


def suspend(key: bytes, world_id: str, snapshot_state: dict, chain: Chain, event_index: int) -> dict:
    """A bundle whose snapshot is `snapshot_state`, taken after the first
    `event_index` records of the chain; the later records form the tail."""
    state_hash = vorn.world_state_hash(key.decode(), json.dumps(snapshot_state))
    tail = chain.records[event_index:]
    tail_genesis = chain.records[event_index - 1]["sig"] if event_index > 0 else chain.genesis
    chain_seal = seal(key, len(chain.records), chain.head)
    return {
        "worldId": world_id,
        "snapshot": {"state": snapshot_state, "stateHash": state_hash, "eventIndex": event_index},
        "chainTail": tail,
        "tailGenesis": tail_genesis,
        "seal": chain_seal,
        "binding": binding(key, world_id, state_hash, event_index, tail_genesis,
                           chain_seal["count"], chain_seal["head"]),
    }


def run_epochs(key: bytes, world_id: str, state: dict, ruleset: dict, proposals_by_epoch: dict,
               epochs, chain: Chain) -> dict:
    """Ticks the given epochs as a server would, signing each event."""
    for n in epochs:
        out = json.loads(vorn.tick_epoch(json.dumps({
            "worldId": world_id, "state": state, "epochNumber": n,
            "proposals": proposals_by_epoch.get(str(n), {}), "ruleset": ruleset})))
        chain.append("EpochResolved", out["event"])
        state = out["state"]
    return state


# ---------------------------------------------------------------- the resume history
# Every resume bundle is cut from it: epochs 1-2 before the snapshot (records 0 and 1),
# epochs 3-4 in the tail (records 2 and 3), seal count 4.

RESUME_KEY = b"resume-key-Qz7w-K3y"
RESUME_WORLD = "vale-of-ash"
SNAPSHOT_EPOCH = 2
TAIL_EPOCHS = (3, 4)
RESUME_CURRENT = 6

STRIKE = {
    "type": "check",
    "roll": math("add", dice("1d20"), prop_ref("actor", "dexterity")),
    "dc": prop_ref("target", "armor"),
    "degrees": {
        "success": {
            "condition": {"type": "delta_gte", "value": 0},
            "mutations": [
                {"type": "sub_prop", "target": "target", "property": "hp", "value": dice("1d6+1")},
                {"type": "add_tag", "target": "target", "tag": "wounded"},
                {"type": "add_prop", "target": "actor", "property": "xp", "value": lit(5)},
            ],
        },
        "failure": {
            "condition": {"type": "delta_lte", "value": -1},
            "mutations": [{"type": "add_tag", "target": "actor", "tag": "winded"}],
        },
    },
}
RESUME_RULESET = {
    "strike": {"kind": "check", "check": STRIKE},
    "forage": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "food", "value": lit(2)},
        {"type": "remove_tag", "target": "actor", "tag": "winded"},
        {"type": "set_prop", "target": "actor", "property": "rested", "value": lit(1)},
    ]},
}


def _proposals(epoch):
    striker, forager = ("1", "2") if epoch % 2 else ("2", "1")
    return {striker: {"actionId": "strike", "targetId": "3"},
            forager: {"actionId": "forage"},
            "3": {"actionId": "forage"}}


RESUME_PROPOSALS = {str(n): _proposals(n) for n in range(1, 12)}

RESUME_INITIAL = {
    "entities": {
        "1": {"properties": {"armor": 11, "dexterity": 4, "hp": 30, "xp": 0},
              "tags": ["acts_offline", "scout"]},
        "2": {"properties": {"armor": 13, "dexterity": 2, "hp": 25, "xp": 0},
              "tags": ["acts_offline", "winded"]},
        "3": {"properties": {"armor": 9, "dexterity": 1, "hp": 40},
              "tags": ["merchant", "Élan"]},
    },
    "epoch": 0,
}


@functools.lru_cache(maxsize=None)
def resume_history():
    chain = Chain(RESUME_KEY)
    snapshot = run_epochs(RESUME_KEY, RESUME_WORLD, copy.deepcopy(RESUME_INITIAL), RESUME_RULESET,
                          RESUME_PROPOSALS, range(1, SNAPSHOT_EPOCH + 1), chain)
    run_epochs(RESUME_KEY, RESUME_WORLD, copy.deepcopy(snapshot), RESUME_RULESET, RESUME_PROPOSALS,
               TAIL_EPOCHS, chain)
    return chain, snapshot


def make_bundle(key=RESUME_KEY):
    chain, snapshot = resume_history()
    return suspend(key, RESUME_WORLD, copy.deepcopy(snapshot), copy.deepcopy(chain), SNAPSHOT_EPOCH)


def resume_input(bundle=None, **overrides):
    doc = {"key": RESUME_KEY.decode(), "bundle": make_bundle() if bundle is None else bundle,
           "currentEpoch": RESUME_CURRENT, "maxCatchup": 10, "ruleset": RESUME_RULESET,
           "proposalsByEpoch": RESUME_PROPOSALS, "expectedWorldId": RESUME_WORLD}
    doc.update(overrides)
    return doc


# ---------------------------------------------------------------- servers and hosts for the cluster

POSTGRES_BIN = "/usr/lib/postgresql/15/bin"
# Network tests stay inside the range set aside for them, on links this machine makes.
TEST_NETWORK = "198.18.0.0/15"


class SetupError(RuntimeError):
    """A test could not build what it needs (a server, a namespace); says why."""


def _run(argv, what, timeout=120):
    import subprocess

    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SetupError(f"{what}: {error}") from None
    if done.returncode != 0:
        raise SetupError(f"{what}: {' '.join(argv)} exited with {done.returncode}: "
                         f"{(done.stderr or done.stdout).strip()[-2000:]}")
    return done.stdout


def make_certificates(directory, names):
    """A CA and, for each name, a certificate valid for client and server use with the
    given IP addresses and DNS names; returns {name: (cert path, key path)} and "ca"."""
    import datetime
    import ipaddress
    import pathlib

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)

    def write(stem, cert, key):
        cert_path, key_path = directory / f"{stem}.pem", directory / f"{stem}.key"
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                               serialization.PrivateFormat.PKCS8,
                                               serialization.NoEncryption()))
        key_path.chmod(0o600)
        return str(cert_path), str(key_path)

    def certificate(subject, issuer, public_key, signing_key, extensions):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(public_key).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=5))
                   .not_valid_after(now + datetime.timedelta(days=1)))
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        return builder.sign(signing_key, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vorn test CA")])
    ca = certificate(ca_name, ca_name, ca_key.public_key(), ca_key,
                     [(x509.BasicConstraints(ca=True, path_length=0), True)])
    paths = {"ca": write("ca", ca, ca_key)}
    for name, alternatives in names.items():
        key = ec.generate_private_key(ec.SECP256R1())
        sans = []
        for alternative in alternatives:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(alternative)))
            except ValueError:
                sans.append(x509.DNSName(alternative))
        paths[name] = write(name, certificate(
            x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]), ca_name,
            key.public_key(), ca_key,
            [(x509.BasicConstraints(ca=False, path_length=None), True),
             (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                     ExtendedKeyUsageOID.CLIENT_AUTH]), False),
             (x509.SubjectAlternativeName(sans), False)]), key)
    return paths


def free_port(host="127.0.0.1"):
    import socket

    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


class PostgresServer:
    """A PostgreSQL server of its own in a temporary folder, run as the package's
    `postgres` user (the server refuses root), optionally inside a network namespace and
    with TLS. Logins need a password made for this server; with TLS, only TLS logins."""

    USER = "vorn"

    def __init__(self, host="127.0.0.1", port=None, netns=None, tls=None):
        self.host, self.netns, self.tls = host, netns, tls
        self.port = port or free_port(host)
        self.directory = None

    def _as_postgres(self, *argv):
        prefix = ["ip", "netns", "exec", self.netns] if self.netns else []
        return prefix + ["runuser", "-u", "postgres", "--", *argv]

    def start(self):
        import os
        import pathlib
        import secrets
        import shutil
        import tempfile

        if not os.path.exists(os.path.join(POSTGRES_BIN, "initdb")):
            raise SetupError(f"no PostgreSQL server programs in {POSTGRES_BIN}: install Debian's "
                             "postgresql package (make deps does)")
        if os.geteuid() != 0:
            raise SetupError("the PostgreSQL fixture runs the server as the postgres user "
                             "through runuser, which needs root")
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="vorn-pg-"))
        self.password = secrets.token_urlsafe(24)
        data = self.directory / "data"
        password_file = self.directory / "password"
        password_file.write_text(self.password + "\n")
        shutil.chown(self.directory, "postgres")
        shutil.chown(password_file, "postgres")
        password_file.chmod(0o600)
        _run(self._as_postgres(f"{POSTGRES_BIN}/initdb", "-D", str(data), "-U", self.USER,
                               "--pwfile", str(password_file), "-A", "scram-sha-256", "-E", "UTF8",
                               "--locale", "C"), "initdb")
        password_file.unlink()
        host_line = "hostssl" if self.tls else "host"
        (data / "pg_hba.conf").write_text(
            "local all all scram-sha-256\n"
            f"{host_line} all all 127.0.0.1/32 scram-sha-256\n"
            f"{host_line} all all {TEST_NETWORK} scram-sha-256\n")
        settings = [f"listen_addresses = '{self.host}'", f"port = {self.port}",
                    f"unix_socket_directories = '{data}'"]
        if self.tls:
            cert, key = self.tls
            shutil.copy(cert, data / "server.pem")
            shutil.copy(key, data / "server.key")
            for name in ("server.pem", "server.key"):
                shutil.chown(data / name, "postgres")
                (data / name).chmod(0o600)
            settings += ["ssl = on", "ssl_cert_file = 'server.pem'", "ssl_key_file = 'server.key'"]
        with open(data / "postgresql.conf", "a") as conf:
            conf.write("\n".join(settings) + "\n")
        try:
            _run(self._as_postgres(f"{POSTGRES_BIN}/pg_ctl", "-D", str(data), "-l",
                                   str(self.directory / "server.log"), "-w", "-t", "60", "start"),
                 "starting PostgreSQL")
        except SetupError as error:
            log = self.directory / "server.log"
            detail = log.read_text()[-2000:] if log.exists() else ""
            self.stop()
            raise SetupError(f"{error}\n{detail}") from None
        return self

    def dsn(self, ca=None):
        dsn = (f"host={self.host} port={self.port} dbname=postgres user={self.USER} "
               f"password={self.password} connect_timeout=10")
        if ca:
            dsn += f" sslmode=verify-full sslrootcert={ca}"
        return dsn

    def stop(self):
        import shutil
        import subprocess

        if self.directory is None:
            return
        data = str(self.directory / "data")
        for mode in ("fast", "immediate"):
            if not (self.directory / "data" / "postmaster.pid").exists():
                break
            subprocess.run(self._as_postgres(f"{POSTGRES_BIN}/pg_ctl", "-D", data, "-m", mode,
                                             "-w", "-t", "30", "stop"), capture_output=True)
        shutil.rmtree(self.directory, ignore_errors=True)
        self.directory = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class NetworkHosts:
    """Hosts on this machine: one network namespace each, all on one switch (a bridge in a
    namespace of its own) that the root namespace joins too, addressed from the range for
    network tests. No namespace gets a route anywhere else. Everything is torn down on
    exit, the processes started inside included."""

    def __init__(self, names):
        import ipaddress
        import secrets

        self.tag = secrets.token_hex(3)
        # A /24 of the test range picked at random, so that parallel runs do not meet.
        subnet = ipaddress.ip_network(TEST_NETWORK)
        base = subnet.network_address + 256 * secrets.randbelow(subnet.num_addresses // 256)
        self.prefix = 24
        self.root_address = str(base + 1)
        self.names = list(names)
        self.addresses = {name: str(base + 10 + i) for i, name in enumerate(self.names)}
        self.namespaces = {name: f"vorn-{self.tag}-{name}" for name in self.names}
        self.switch = f"vorn-{self.tag}-switch"
        self.root_link = f"vr{self.tag}"
        self.created = []

    def _ip(self, *argv, netns=None):
        prefix = ["ip", "netns", "exec", netns] if netns else []
        return _run(prefix + ["ip", *argv], "making the test hosts")

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def _build(self):
        import shutil

        if shutil.which("ip") is None:
            raise SetupError("no `ip` command: install Debian's iproute2 package (make deps does)")
        for netns in [self.switch, *self.namespaces.values()]:
            self._ip("netns", "add", netns)
            self.created.append(netns)
            self._ip("link", "set", "lo", "up", netns=netns)
        self._ip("link", "add", "br0", "type", "bridge", netns=self.switch)
        self._ip("link", "set", "br0", "up", netns=self.switch)
        self._ip("link", "add", self.root_link, "type", "veth", "peer", "name", "p0", "netns", self.switch)
        self._plug("p0")
        self._ip("addr", "add", f"{self.root_address}/{self.prefix}", "dev", self.root_link)
        self._ip("link", "set", self.root_link, "up")
        for i, name in enumerate(self.names, start=1):
            netns = self.namespaces[name]
            self._ip("link", "add", "eth0", "netns", netns, "type", "veth", "peer", "name",
                     f"p{i}", "netns", self.switch)
            self._plug(f"p{i}")
            self._ip("addr", "add", f"{self.addresses[name]}/{self.prefix}", "dev", "eth0", netns=netns)
            self._ip("link", "set", "eth0", "up", netns=netns)

    def _plug(self, port):
        self._ip("link", "set", port, "master", "br0", netns=self.switch)
        self._ip("link", "set", port, "up", netns=self.switch)

    def command(self, name, argv):
        """`argv` run on the host `name`."""
        return ["ip", "netns", "exec", self.namespaces[name], *argv]

    def cut(self, name):
        """Takes the host's link down on both ends, as a lost machine's would go."""
        index = self.names.index(name) + 1
        self._ip("link", "set", f"p{index}", "down", netns=self.switch)
        self._ip("link", "set", "eth0", "down", netns=self.namespaces[name])

    def kill_processes(self, name):
        import os
        import signal
        import subprocess

        found = subprocess.run(["ip", "netns", "pids", self.namespaces[name]],
                               capture_output=True, text=True).stdout.split()
        for pid in found:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        return [int(pid) for pid in found]

    def close(self):
        import subprocess

        for name, netns in self.namespaces.items():
            if netns in self.created:
                self.kill_processes(name)
        subprocess.run(["ip", "link", "del", self.root_link], capture_output=True)
        for netns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", netns], capture_output=True)
        self.created = []

    def __exit__(self, *exc):
        self.close()


def identity_failing_once(marker_dir):
    """A worker's build identity that fails on each worker's first call (a worker
    restarting), then answers."""
    import os

    from vorn_tools.durable import build_identity

    marker = os.path.join(marker_dir, str(os.getpid()))
    if not os.path.exists(marker):
        open(marker, "w").close()
        raise RuntimeError("worker restarting")
    return build_identity()


# ---------------------------------------------------------------- every entry's calls
# A small world and one valid and several failing calls of every entry, for the tests
# and benchmarks that run the whole surface at once.

SURFACE_KEY = "hardening-key"
SURFACE_BKEY = SURFACE_KEY.encode()

SURFACE_WORLD = {"entities": {
    "a": ent("acts_offline", "hero", hp=12, dexterity=3, xp=0),
    "b": ent("acts_offline", "Élan", hp=9, armor=11),
    "t": ent("goblin", hp=7, armor=10),
    "10": ent("goblin", hp=1),
}, "epoch": 0, "note": [1.5, None, "x\ny"]}
SURFACE_HASHABLE = {k: v for k, v in SURFACE_WORLD.items() if k != "note"}

SURFACE_TRIGGER = [
    {"type": "add_prop", "target": "actor", "property": "hp", "value": dice("2d6+1")},
    {"type": "foreach_target", "select": {"tag": "goblin"}, "mutations": [
        {"type": "sub_prop", "target": "each", "property": "hp", "value": lit(1)}]},
]
SURFACE_RULESET = {
    "strike": {"kind": "check", "check": ATTACK},
    "trigger": {"kind": "mutations", "mutations": SURFACE_TRIGGER},
    "fumble": {"kind": "mutations", "mutations": FUMBLE},
    "roll": {"kind": "mutations", "mutations": FUMBLE[:1]},
}
SURFACE_PROPOSALS = {"a": {"actionId": "strike", "targetId": "t"}, "b": {"actionId": "fumble"}}
SURFACE_PLAYERS = {"p1": "a", "p2": "b"}
SURFACE_COMMANDS = [{"playerId": "p1", "seq": 1, "actionId": "strike", "targetId": "t"},
                    {"playerId": "p2", "seq": 1, "actionId": "fumble"},
                    {"playerId": "p2", "seq": 2, "actionId": "trigger"},
                    {"playerId": "nobody", "seq": 0, "actionId": "roll"}]


def _tampered_bundle():
    bundle = make_bundle()
    bundle["snapshot"]["state"]["entities"]["3"]["properties"]["hp"] += 1
    return bundle


def _bad_chain_bundle():
    bundle = make_bundle()
    bundle["chainTail"][0]["payload"]["epoch_number"] = 99
    return bundle


SURFACE_WORLD_TEXT = json.dumps(SURFACE_WORLD)
SURFACE_ATTACK_TEXT = json.dumps(ATTACK)
SURFACE_HASHABLE_TEXT = json.dumps(SURFACE_HASHABLE)
SURFACE_SEED = 0x9E3779B97F4A7C15
# Short names keep the table below one case to a line.
_S, _W, _H = SURFACE_WORLD_TEXT, SURFACE_ATTACK_TEXT, SURFACE_HASHABLE_TEXT
_KEY, _BKEY, _SEED = SURFACE_KEY, SURFACE_BKEY, SURFACE_SEED


def _input(**fields):
    return (json.dumps(fields),)


# (entry name, args, kwargs); every entry has valid calls and calls failing in the binder
# (TypeError, OverflowError, UnicodeEncodeError) and, where it has any, in the engine.
SURFACE_CASES = {
    "version": {
        "valid": [((), {})],
        "failing": [((1,), {}), ((), {"x": 1})],
    },
    "band_from_distance_ft": {
        "valid": [((0,), {}), ((-5,), {}), ((35,), {}), ((1 << 62,), {})],
        "failing": [(("10",), {}), ((1 << 63,), {}), ((10.0,), {}), ((), {})],
    },
    "band_within": {
        "valid": [(("engaged", "far"), {}), (("far", "near"), {}), (("x", "y"), {})],
        "failing": [((b"near", "far"), {}), (("near", "\ud800"), {}), (("near",), {})],
    },
    "roll_die": {
        "valid": [((_SEED, 20), {}), ((0, 0), {}), ((U64, 4294967295), {}), ((True, 6), {})],
        "failing": [((-1, 6), {}), ((1, 1 << 32), {}), ((1 << 64, 6), {}), (("1", 6), {}),
                    ((1.0, 6), {}), ((1, 6), {"seed": 2})],
    },
    "roll_dice": {
        "valid": [((_SEED, 3, 6), {}), ((1, 0, 6), {}), ((1, 40, 0), {}), ((7, 100, 4294967295), {})],
        "failing": [((1, -1, 6), {}), ((1, 2, 1 << 32), {}), ((1, 2, None), {}), ((1, 2, 3, 4), {})],
    },
    "pcg32_next": {
        "valid": [((_SEED,), {}), ((0,), {}), ((U64,), {})],
        "failing": [((1 << 64,), {}), ((-1,), {}), (([1],), {})],
    },
    "floor_div": {
        "valid": [((7, -2), {}), ((I64_MIN, 1), {}), ((-7, 2), {})],
        "failing": [((1, 0), {}), ((I64_MIN, -1), {}), ((1 << 63, 1), {}), ((1, "2"), {})],
    },
    "initiative_order_ids": {
        "valid": [(([(3, 15, 2, 11), (1, 15, 2, 11), (2, 18, 0, 3)],), {}), (([],), {}),
                  (((( -1, I64_MIN, -1, 0),),), {})],
        "failing": [(("1234",), {}), (([[1, 2, 3, 4]],), {}), (([(1, 2, 3)],), {}),
                    (([(1, 2, 3, 1 << 63)],), {}), (([(1, 2, 3, "4")],), {}), ((5,), {})],
    },
    "hmac_sha256_hex": {
        "valid": [((_BKEY, "message é"), {}), ((b"", ""), {})],
        "failing": [((_KEY, "m"), {}), ((bytearray(b"k"), "m"), {}), ((_BKEY, "\udc00"), {})],
    },
    "sign_record": {
        "valid": [((_BKEY, 3, "EpochResolved", '{"b":[1,{"z":null}],"a":"é"}', "0" * 64), {})],
        "failing": [((_BKEY, 0, "t", '{"a":1.5}', ""), {}), ((_BKEY, 0, "t", "{", ""), {}),
                    ((_BKEY, -1, "t", "{}", ""), {}), ((_KEY, 0, "t", "{}", ""), {}),
                    ((_BKEY, 0, "t", '{"__proto__":1}', ""), {})],
    },
    "world_state_hash": {
        "valid": [((_KEY, _H), {}), (("", "7"), {})],
        "failing": [((_KEY, _S), {}), ((_KEY, ""), {}), ((_BKEY, _H), {}), ((_KEY, '{"a":-0.0}'), {}),
                    ((_KEY, '{"a":9007199254740992}'), {})],
    },
    "global_region_hash": {
        "valid": [((_KEY, json.dumps({"r1": SURFACE_HASHABLE, "r0": {}})), {}), ((_KEY, "[]"), {})],
        "failing": [((_KEY, '{"b":1.5,"a":-0.0}'), {}), ((_KEY, "{]"), {}), ((_KEY, None), {}),
                    ((_KEY, '{"__proto__":{}}'), {})],
    },
    "evaluate_action": {
        "valid": [((_S, _W, "a", "t", 5), {}), ((_S, _W, "b"), {"target": "t", "seed": U64})],
        "failing": [((_S, _W, "a"), {}), ((_S, "{", "a"), {}), ((_S, _W, "a", "t", None), {}),
                    ((_S, _W, "a", "t", -1), {}), ((_S, json.dumps({**ATTACK, "type": "nope"}), "a", "t"), {})],
    },
    "apply_triggered_mutations": {
        "valid": [((_S, json.dumps(SURFACE_TRIGGER), "a", None, 3), {}), ((_S, "[]", "b"), {})],
        "failing": [((_S, json.dumps(FUMBLE), "a"), {}), ((_S, "[", "a"), {}),
                    ((_S, json.dumps(SURFACE_TRIGGER), 5), {}), ((_S, json.dumps([{"type": "nope"}]), "a"), {})],
    },
    "tick_epoch": {
        "valid": [(_input(worldId="vale", epochNumber=4, state=SURFACE_WORLD, proposals=SURFACE_PROPOSALS,
                          ruleset=SURFACE_RULESET), {}),
                  (_input(worldId="", epochNumber=-3, state=None, maxActions=0), {})],
        "failing": [(_input(worldId="vale", epochNumber=1.0), {}),
                    (_input(worldId="e\u0301", epochNumber=1, state=SURFACE_WORLD), {}),
                    (("[1,]",), {}), ((None,), {})],
    },
    "catch_up_epochs": {
        "valid": [(_input(worldId="vale", state=SURFACE_WORLD, currentEpoch=5, maxCatchup=3, ruleset=SURFACE_RULESET,
                          proposalsByEpoch={"1": SURFACE_PROPOSALS, "3": {"a": {"actionId": "trigger"}}}), {})],
        "failing": [(_input(worldId="vale", currentEpoch=5, maxCatchup=-1), {}),
                    (_input(worldId="e\u0301", currentEpoch=5, maxCatchup=2), {}),
                    ((b"{}",), {})],
    },
    "resume_session": {
        "valid": [((json.dumps(resume_input()),), {})],
        "failing": [((json.dumps(resume_input(bundle=_tampered_bundle())),), {}),
                    ((json.dumps(resume_input(bundle=_bad_chain_bundle())),), {}),
                    ((json.dumps(resume_input(currentEpoch=1)),), {}),
                    (("{}",), {}), ((), {})],
    },
    "tick_frame": {
        "valid": [(_input(worldId="vale", frameNumber=7, state=SURFACE_WORLD, commands=SURFACE_COMMANDS,
                          ruleset=SURFACE_RULESET, playerEntities=SURFACE_PLAYERS, maxCommandsPerPlayer=1), {})],
        "failing": [(_input(worldId="vale", frameNumber=-1), {}),
                    (_input(worldId="vale", frameNumber=1, commands=[{"playerId": "p1", "seq": 1.5}]), {}),
                    (("\ud800",), {})],
    },
    "reconcile_frames": {
        "valid": [(_input(worldId="vale", correctedState={**SURFACE_WORLD, "frame": 3}, toFrame=9,
                          ruleset=SURFACE_RULESET, playerEntities=SURFACE_PLAYERS,
                          commandsByFrame={"4": SURFACE_COMMANDS, "9": SURFACE_COMMANDS[:1]}), {})],
        "failing": [(_input(worldId="vale", correctedState={"frame": 0}, toFrame=4097), {}),
                    (_input(worldId="vale", correctedState={"frame": 5}, toFrame=4), {}),
                    ((5,), {})],
    },
}


def calls_for(name, kind, count):
    """`count` calls of one kind ("valid" or "failing") of an entry, cycling through its cases."""
    calls = SURFACE_CASES[name][kind]
    function = getattr(vorn, name)
    return [(function, *calls[i % len(calls)]) for i in range(count)]


def run_calls(calls):
    """Makes the calls, ignoring the errors a failing call raises."""
    for function, args, kwargs in calls:
        try:
            function(*args, **kwargs)
        except (TypeError, OverflowError, ValueError, UnicodeEncodeError):
            pass
