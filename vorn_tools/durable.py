"""A durable world: a resident `World` whose every acknowledged batch is signed into a
chain and stored, with its inputs, in one transaction, and which is rebuilt from the
store by running those inputs again.

Recovery trusts nothing it reads. The engine's `resume_session` first verifies the
snapshot, the chain tail, the seal and the binding under the key; the world is then
rebuilt by running the stored inputs of every batch acknowledged since the snapshot
through a `World` started from it. Every event the re-run produces must equal its
signed record byte for byte, and the state reached must hash to the acknowledged one,
or the world is refused. The head (last batch number, contents digest, result, state
hash, build) is signed too, so an edit of the store without the key is refused and can
never change which key verifies.

A re-run reproduces the records only on the build that wrote them: each batch stores
the build identity that ran it, a world takes a snapshot when the build serving it
changes, and recovery refuses a tail written by another build (take a snapshot with
the old build before upgrading).

Nothing here knows Dask: the cluster holds one `DurableWorld` per world in an actor.
"""

from __future__ import annotations

import functools
import hashlib
import hmac
import json
import os
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import NoReturn

import vorn_engine_native as vorn
from vorn_tools import signing
from vorn_tools.signing import RawJSON, Record, write_json
from vorn_tools.store import Commit, Head, Snapshot, StoreError, StoredBatch, Tail, WorldStore

__all__ = ["Ack", "DurableWorld", "RecoveryError", "SigningKey", "StoreError", "build_identity"]

EPOCH_EVENT = "EpochResolved"
FRAME_EVENT = "FrameResolved"

# The methods a batch may run, and the members their inputs may leave to the batch.
METHODS = {"tick_frame": ("ruleset", "playerEntities"), "tick_epoch": ("ruleset",),
           "catch_up_epochs": ("ruleset",), "snapshot": ()}


class RecoveryError(RuntimeError):
    """A world could not be rebuilt from its store; it is not served."""


@dataclass(frozen=True)
class Ack:
    """What a caller remembers of the last batch it had acknowledged: its number, and
    the length and head of the chain after it."""

    batch_seq: int
    count: int
    head: str


class SigningKey:
    """A signing key that refuses to be pickled and never shows in a repr."""

    __slots__ = ("_key",)

    def __init__(self, key: bytes) -> None:
        self._key = key

    @property
    def raw(self) -> bytes:
        return self._key

    @property
    def text(self) -> str:
        return self._key.decode("utf-8")

    def __repr__(self) -> str:
        return "<SigningKey>"

    def __reduce__(self) -> NoReturn:
        raise TypeError("a signing key is never pickled")


# What decides a world's outputs: the release, the engine's sources and the Unicode data
# it was built from (the digest the build installs next to this file), and the code that
# assembles records and re-runs batches. Two wheels of one release built for other
# machines agree; the bytes of the extension file do not. A tree without that digest (the
# sources run in place) falls back to the extension file's bytes.
_OUTPUT_FILES = ("durable.py", "signing.py", "store.py")
ENGINE_DIGEST_FILE = "engine_sources.sha256"


@functools.cache
def build_identity() -> str:
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        with open(os.path.join(here, ENGINE_DIGEST_FILE), encoding="ascii") as digest_file:
            engine = "sources " + digest_file.read().strip()
    except OSError:
        engine = "extension " + _file_digest(vorn.__file__)
    parts = {"release": vorn.__version__, "version": vorn.version(), "engine": engine,
             "unicode": getattr(vorn, "UNICODE_VERSION", None),
             "tools": {name: _file_digest(os.path.join(here, name)) for name in _OUTPUT_FILES}}
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()


def _file_digest(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for block in iter(functools.partial(source.read, 1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def batch_digest(method: str, shared: Mapping[str, str], inputs: Sequence[str]) -> str:
    """What a batch is known by besides its number: its method and its inputs."""
    return _digest(write_json([method, {name: _digest(shared[name]) for name in sorted(shared)},
                               list(inputs)]))


def shared_members(shared: Mapping[str, str]) -> tuple[list[str], str]:
    """The shared members' names and their text as written into each input: each one
    parsed first, so it can only be one JSON value."""
    raw = {name: RawJSON(text, f"the shared {name!r}") for name, text in shared.items()}
    return list(raw), write_json(raw)[1:-1]


def compose(text: str, shared: tuple[list[str], str]) -> str:
    """An input with the batch's shared members put back in. The input must be a JSON
    object holding none of them."""
    names_given, members = shared
    if not names_given:
        return text
    try:
        names = json.loads(text)
    except ValueError:
        raise ValueError("a batch input that leaves members to the batch must be a JSON "
                         "object") from None
    stripped = text.strip()
    if not isinstance(names, dict) or not stripped.startswith("{"):
        raise ValueError("a batch input that leaves members to the batch must be a JSON object")
    given = [name for name in names_given if name in names]
    if given:
        raise ValueError(f"a batch input holds {given[0]!r}, which the batch gives once")
    inner = stripped[1:-1]
    return "{" + members + ("," + inner if inner.strip() else "") + "}"


def _run(world: vorn.World, method: str, text: str) -> tuple[str, list[tuple[str, str]]]:
    """One input on the world: its result and the events to sign, as the world hands
    them over."""
    if method == "tick_frame":
        result, event_type = world.tick_frame(text), FRAME_EVENT
    elif method == "tick_epoch":
        result, event_type = world.tick_epoch(text), EPOCH_EVENT
    else:
        result, event_type = world.catch_up_epochs(text), EPOCH_EVENT
    return result, [(event_type, event) for event in world.last_events()]


def _replayed_epoch(snapshot_state: str, tail: list[Record]) -> int:
    """The epoch the acknowledged state holds: the last epoch event's, else the
    snapshot's (frames leave it alone); 0 when it is not an integer."""
    epoch: object = None
    for record in reversed(tail):
        if record.type == EPOCH_EVENT:
            payload = json.loads(record.payload)
            epoch = payload.get("epoch_number") if isinstance(payload, dict) else None
            break
    else:
        state = json.loads(snapshot_state)
        epoch = state.get("epoch") if isinstance(state, dict) else None
    # A whole double reads back as the integer the engine writes for it.
    if isinstance(epoch, float) and epoch.is_integer():
        epoch = int(epoch)
    if isinstance(epoch, int) and not isinstance(epoch, bool) and -(2 ** 63) <= epoch < 2 ** 63:
        return epoch
    return 0


class DurableWorld:
    """One world, its chain position and its store. Every batch is committed before it
    is answered; a batch that fails leaves nothing live."""

    def __init__(self, world_id: str, store: WorldStore, key: SigningKey, snapshot_every: int,
                 world: vorn.World, snapshot: Snapshot, head: Head) -> None:
        self.world_id = world_id
        self._store = store
        self._key = key
        self._snapshot_every = snapshot_every
        self._world = world
        self._snapshot = snapshot
        self._head = head
        self._build = build_identity()
        self._broken: str | None = None

    # --- making and reading back -----------------------------------------------------

    @classmethod
    def create(cls, world_id: str, store: WorldStore, key: SigningKey, state_json: str,
               snapshot_every: int) -> DurableWorld:
        """Stores a new world at batch 0, as recovery would read it back; ValueError with
        the reason, and nothing stored, when recovery could not."""
        if store.head(world_id) is not None:
            raise StoreError(f"world {world_id!r} is already stored; attach to it instead")
        # Twice: what the first pass changes (a whole double written as an integer) must
        # come back unchanged from the second.
        state = _recovered_state(world_id, key, vorn.World(state_json).state_json())
        if _recovered_state(world_id, key, state) != state:
            raise ValueError(f"world {world_id!r} cannot be stored: its state changes each "
                             "time it is recovered")
        world = vorn.World(state)
        if world.state_json() != state:
            raise ValueError(f"world {world_id!r} cannot be stored: its state does not read "
                             "back unchanged")
        state_hash = world.state_hash(key.text)
        snapshot = Snapshot(0, state, state_hash, signing.GENESIS, 0)
        head = _signed_head(key, world_id, snapshot, 0, batch_digest("create", {}, [state]),
                            _result_frames([], [], 0), "[]", state_hash, build_identity(),
                            signing.seal(key.raw, 0, signing.GENESIS))
        store.create(world_id, snapshot, head)
        return cls(world_id, store, key, snapshot_every, world, snapshot, head)

    @classmethod
    def open(cls, world_id: str, store: WorldStore, key: SigningKey, snapshot_every: int,
             expected: Ack | None = None) -> DurableWorld:
        """Rebuilds a stored world (see the module's description). With `expected`, a
        store whose chain does not hold that acknowledged batch is refused: a caller
        never goes back to an older world."""
        world, snapshot, head = _recover(world_id, store, key, build_identity(), expected)
        return cls(world_id, store, key, snapshot_every, world, snapshot, head)

    # --- serving ---------------------------------------------------------------------

    @property
    def ack(self) -> Ack:
        return Ack(self._head.batch_seq, self._head.seal.count, self._head.seal.head)

    def state_json(self) -> str:
        self._refuse_if_broken()
        return self._world.state_json()

    def state_hash(self) -> str:
        self._refuse_if_broken()
        return self._world.state_hash(self._key.text)

    def _refuse_if_broken(self) -> None:
        if self._broken is not None:
            raise RecoveryError(self._broken)

    def run(self, seq: int, method: str, inputs: Sequence[str],
            shared: Mapping[str, str] | None = None) -> list[str]:
        """Batch `seq`: `method` over each input in order, as one acknowledged step. A
        retry of the latest batch with the same contents gets its stored result; other
        contents under a number already used are refused."""
        self._refuse_if_broken()
        shared = dict(shared or {})
        if method not in METHODS:
            raise ValueError(f"unknown batch method {method!r}")
        if method == "snapshot" and inputs:
            raise ValueError("a snapshot batch takes no inputs")
        extra = sorted(set(shared) - set(METHODS[method]))
        if extra:
            raise ValueError(f"{method} batches cannot share {extra[0]!r}")
        digest = batch_digest(method, shared, inputs)
        if seq <= self._head.batch_seq:
            return self._stored_result(seq, digest)
        if seq != self._head.batch_seq + 1:
            raise StoreError(f"world {self.world_id!r}: batch {seq} out of sequence (last "
                             f"applied {self._head.batch_seq})")
        done = [0]
        try:
            return self._apply(seq, method, list(inputs), shared, digest, done)
        except BaseException as error:
            if done[0] > 0 or isinstance(error, StoreError) or not isinstance(error, ValueError):
                self._reload(error)
            raise

    def _reload(self, cause: BaseException) -> None:
        """Goes back to what the store acknowledged, or refuses every later call."""
        try:
            self._world, self._snapshot, self._head = _recover(
                self.world_id, self._store, self._key, self._build, self.ack)
        except Exception as error:
            self._broken = (f"world {self.world_id!r} is not served: a batch failed "
                            f"({type(cause).__name__}: {cause}) and the world could not be "
                            f"rebuilt from its store ({error})")

    def _stored_result(self, seq: int, digest: str) -> list[str]:
        stored = self._store.head(self.world_id)
        results = None if stored is None else _stored_results(self._store, self.world_id, stored)
        if stored is None or results is None or not _head_is_signed(
                self._key, self.world_id, stored, json.dumps(results, ensure_ascii=False)):
            raise RecoveryError(f"world {self.world_id!r}: its stored head is missing or not "
                                "signed by this key")
        if stored.batch_seq == seq:
            if not hmac.compare_digest(stored.digest, digest):
                raise StoreError(f"world {self.world_id!r}: batch {seq} was applied with other "
                                 "contents; this one is refused")
            return results
        raise StoreError(f"world {self.world_id!r}: batch {seq} is not the latest stored "
                         f"(batch {stored.batch_seq}); it is refused, its result no longer kept")

    def snapshot_due(self, count: int) -> bool:
        return count - self._snapshot.event_index >= self._snapshot_every

    def _apply(self, seq: int, method: str, inputs: list[str], shared: dict[str, str],
               digest: str, done: list[int]) -> list[str]:
        raw = shared_members(shared)
        results: list[str] = []
        events_of: list[list[str]] = []
        records: list[Record] = []
        count, head = self._head.seal.count, self._head.seal.head
        for text in inputs:
            result, events = _run(self._world, method, compose(text, raw))
            done[0] += 1
            results.append(result)
            events_of.append([payload for _, payload in events])
            for event_type, payload in events:
                record = signing.sign(self._key.raw, count, event_type, payload, head)
                records.append(record)
                count, head = count + 1, record.sig
        state_hash = self._world.state_hash(self._key.text)
        snapshot = self._snapshot
        if method == "snapshot" or self.snapshot_due(count) or self._head.build != self._build:
            snapshot = Snapshot(count, self._world.state_json(), state_hash, head, seq)
        new_head = _signed_head(self._key, self.world_id, snapshot, seq, digest,
                                _result_frames(results, events_of, self._head.seal.count),
                                json.dumps(results, ensure_ascii=False), state_hash, self._build,
                                signing.seal(self._key.raw, count, head))
        blob_digests = {name: _digest(text) for name, text in shared.items()}
        blobs = {blob_digests[name]: text for name, text in shared.items()
                 if not self._store.has_blob(self.world_id, blob_digests[name])}
        self._store.commit(self.world_id, Commit(
            (self._head.batch_seq, self._head.seal.head),
            StoredBatch(seq, method, blob_digests, inputs, self._head.seal.count, self._build),
            blobs, records, None if snapshot is self._snapshot else snapshot, new_head))
        self._snapshot, self._head = snapshot, new_head
        return results


# A batch's results hold its events, which its records hold already: the head stores
# each result without them, as the text before its events, their number and the text
# after them. The texts come back whole from the records, and must hash to what the
# head signed.
_TICK_HEAD = '{"event":'
_CATCH_UP_TAIL = "]}"


def _result_frames(results: list[str], events_of: list[list[str]], first: int) -> str:
    frames: list[object] = []
    for result, events in zip(results, events_of):
        joined = ",".join(events)
        if result.startswith(_TICK_HEAD + joined):
            start = len(_TICK_HEAD)
        elif result.endswith(joined + _CATCH_UP_TAIL):
            start = len(result) - len(_CATCH_UP_TAIL) - len(joined)
        else:
            raise RuntimeError("a result that does not hold its events where expected")
        frames.append([result[:start], len(events), result[start + len(joined):]])
    return json.dumps({"first": first, "frames": frames}, ensure_ascii=False)


def _stored_results(store: WorldStore, world_id: str, head: Head) -> list[str] | None:
    """The results of the head's batch, from its stored frames and records; None when
    the stored frames are not what this code writes."""
    try:
        stored = json.loads(head.result)
    except ValueError:
        return None
    if not isinstance(stored, dict) or not isinstance(stored.get("frames"), list):
        return None
    first, frames = stored.get("first"), stored["frames"]
    if not isinstance(first, int) or first < 0 or not all(
            isinstance(f, list) and len(f) == 3 and isinstance(f[0], str)
            and isinstance(f[1], int) and f[1] >= 0 and isinstance(f[2], str) for f in frames):
        return None
    total = sum(f[1] for f in frames)
    records = store.records(world_id, first)[:total] if total else []
    if len(records) != total:
        return None
    results, at = [], 0
    for before, count, after in frames:
        results.append(before + ",".join(r.payload for r in records[at:at + count]) + after)
        at += count
    return results


def _signed_head(key: SigningKey, world_id: str, snapshot: Snapshot, batch_seq: int, digest: str,
                 frames: str, results: str, state_hash: str, build: str,
                 chain_seal: signing.Seal) -> Head:
    """The head after a batch, its `results` (all its result texts, as JSON) signed."""
    bound = signing.binding(key.raw, world_id, snapshot.state_hash, snapshot.event_index,
                            snapshot.tail_genesis, chain_seal)
    mac = signing.head_mac(key.raw, world_id, batch_seq, digest, results, state_hash, build,
                           chain_seal.count, chain_seal.head, snapshot.event_index)
    return Head(chain_seal, bound, snapshot.event_index, batch_seq, digest, frames, state_hash,
                build, mac)


def _head_is_signed(key: SigningKey, world_id: str, head: Head, results: str) -> bool:
    expected = signing.head_mac(key.raw, world_id, head.batch_seq, head.digest, results,
                                head.state_hash, head.build, head.seal.count, head.seal.head,
                                head.snapshot_index)
    return hmac.compare_digest(expected, head.mac)


def _resume(world_id: str, key: SigningKey, snapshot: Snapshot, tail: list[Record],
            chain_seal: signing.Seal, bound: str, current_epoch: int) -> str:
    request = signing.resume_request(key.text, signing.bundle(
        world_id, snapshot.state, snapshot.state_hash, snapshot.event_index, tail,
        snapshot.tail_genesis, chain_seal, bound), current_epoch, world_id)
    return vorn.resume_session(request)


def _recovered_state(world_id: str, key: SigningKey, state: str) -> str:
    """The state a snapshot of `state` comes back as from the engine's resume."""
    try:
        state_hash = vorn.world_state_hash(key.text, state)
        chain_seal = signing.seal(key.raw, 0, signing.GENESIS)
        snapshot = Snapshot(0, state, state_hash, signing.GENESIS, 0)
        bound = signing.binding(key.raw, world_id, state_hash, 0, signing.GENESIS, chain_seal)
        resumed = _resume(world_id, key, snapshot, [], chain_seal, bound,
                          _replayed_epoch(state, []))
    except ValueError as error:
        raise ValueError(f"world {world_id!r} cannot be stored: recovery would refuse it: "
                         f"{error}") from None
    # The output's members are in byte order and worldId is the last: the state is the
    # engine's own text between the two.
    prefix = '{"epochsResolved":0,"epochsVoided":0,"newEvents":[],"state":'
    if not resumed.startswith(prefix):
        raise ValueError(f"world {world_id!r} cannot be stored: its resume runs epochs")
    return resumed[len(prefix):resumed.rindex(',"worldId":')]


def _recover(world_id: str, store: WorldStore, key: SigningKey, build: str,
             expected: Ack | None) -> tuple[vorn.World, Snapshot, Head]:
    def refuse(reason: str) -> NoReturn:
        raise RecoveryError(f"world {world_id!r}: {reason}")

    try:
        tail: Tail | None = store.tail(world_id)
    except StoreError as error:
        refuse(str(error))
    if tail is None:
        refuse("it is not in the store")
    head, snapshot = tail.head, tail.snapshot
    if expected is not None:
        _refuse_going_back(refuse, store, world_id, head, expected)
    try:
        _resume(world_id, key, snapshot, tail.records, head.seal, head.binding,
                _replayed_epoch(snapshot.state, tail.records))
    except ValueError as error:
        refuse(f"refused by resume: {error}")
    # The chain is sound; the head's own fields and the answer it keeps must be signed.
    answered = _stored_results(store, world_id, head)
    full = None if answered is None else json.dumps(answered, ensure_ascii=False)
    if full is None or not _head_is_signed(key, world_id, head, full):
        refuse("its stored head is not signed by this key (the store was edited)")
    # The resume verified the snapshot and every record; now the records must be what
    # the stored inputs produce.
    first = snapshot.batch_seq + 1
    if [b.seq for b in tail.batches] != list(range(first, head.batch_seq + 1)):
        refuse(f"the store lacks inputs of batches {first} to {head.batch_seq}")
    world = vorn.World(snapshot.state)
    position = snapshot.event_index
    for batch in tail.batches:
        if batch.build != build:
            refuse(f"batch {batch.seq} was acknowledged by build {batch.build[:16]} and this "
                   f"worker runs {build[:16]}; serve the world once more on that build and "
                   "take a snapshot before upgrading")
        if batch.first_record != position or batch.method not in METHODS:
            refuse(f"batch {batch.seq} does not continue the chain")
        try:
            shared = {name: tail.blobs[digest] for name, digest in batch.shared.items()}
            raw = shared_members(shared)
            results = []
            for text in batch.inputs:
                result, events = _run(world, batch.method, compose(text, raw))
                results.append(result)
                for event_type, payload in events:
                    index = position - snapshot.event_index
                    if index >= len(tail.records):
                        refuse(f"batch {batch.seq} produces more events than its records")
                    record = tail.records[index]
                    if record.type != event_type or record.payload != payload:
                        refuse(f"batch {batch.seq} run again gives another event than "
                               f"record {record.seq}")
                    position += 1
        except (KeyError, ValueError) as error:
            refuse(f"batch {batch.seq} cannot be run again: {error}")
        if batch.seq == head.batch_seq:
            if batch_digest(batch.method, shared, batch.inputs) != head.digest:
                refuse(f"batch {batch.seq} holds other inputs than it was acknowledged with")
            if json.dumps(results, ensure_ascii=False) != full:
                refuse(f"batch {batch.seq} run again gives another result than it answered")
    if position != head.seal.count:
        refuse(f"the stored inputs give {position} events where the chain holds {head.seal.count}")
    if not hmac.compare_digest(world.state_hash(key.text), head.state_hash):
        refuse("the rebuilt state differs from the one its last acknowledged batch reached")
    return world, snapshot, head


def _refuse_going_back(refuse: Callable[[str], NoReturn], store: WorldStore, world_id: str, head: Head,
                       expected: Ack) -> None:
    found = f"batch {head.batch_seq}, chain head {head.seal.head[:16]}"
    known = f"batch {expected.batch_seq}, chain head {expected.head[:16]}"
    older = head.batch_seq < expected.batch_seq or head.seal.count < expected.count
    if not older and expected.count > 0:
        held = store.records(world_id, expected.count - 1)[:1]
        older = not held or held[0].sig != expected.head
    elif not older:
        older = expected.head != signing.GENESIS
    if older:
        refuse(f"the store holds {found}, which does not contain the last batch this "
               f"handle acknowledged ({known}); an older copy was put back")
