"""The server's side of a resume bundle: signed chain records, the chain seal and the
bundle binding, made with the module's `sign_record` and the standard library's hmac,
and the bundle and resume request written around them. The engine only verifies seals
and bindings; whoever stores a chain makes them."""

from __future__ import annotations

import hashlib
import hmac
import json
from dataclasses import dataclass

import vorn_engine_native as vorn

GENESIS = "0" * 64


def _field(text: str) -> bytes:
    # Length in UTF-16 code units, as every sibling implementation counts it.
    units = len(text.encode("utf-16-le")) // 2
    return f"{units}:".encode() + text.encode()


def _hmac_hex(key: bytes, message: bytes) -> str:
    return hmac.new(key, message, hashlib.sha256).hexdigest()


@dataclass(frozen=True)
class Record:
    """One signed event; `payload` is the JSON text that was signed."""

    seq: int
    type: str
    payload: str
    prev_sig: str
    sig: str

    def to_json(self) -> str:
        return write_json(record_value(self))


@dataclass(frozen=True)
class Seal:
    count: int
    head: str
    sig: str

    def to_json(self) -> str:
        return json.dumps({"count": self.count, "head": self.head, "sig": self.sig})


def sign(key: bytes, seq: int, event_type: str, payload: str, prev_sig: str) -> Record:
    return Record(seq, event_type, payload, prev_sig,
                  vorn.sign_record(key, seq, event_type, payload, prev_sig))


def seal(key: bytes, count: int, head: str) -> Seal:
    message = _field("vorn.chain.seal/1") + _field(str(count)) + _field(head)
    return Seal(count, head, _hmac_hex(key, message))


def binding(key: bytes, world_id: str, state_hash: str, event_index: int, tail_genesis: str,
            chain_seal: Seal) -> str:
    message = (_field("vorn.bundle.bind/1") + _field(world_id) + _field(state_hash)
               + _field(str(event_index)) + _field(tail_genesis) + _field(str(chain_seal.count))
               + _field(chain_seal.head))
    return _hmac_hex(key, message)


def verify_chain(key: bytes, records: list[Record], genesis: str = GENESIS) -> bool:
    """True when every record is signed under `key`, numbered in order and linked to
    its predecessor."""
    expected = genesis
    for seq, record in enumerate(records):
        if record.seq != seq or record.prev_sig != expected:
            return False
        try:
            sig = vorn.sign_record(key, record.seq, record.type, record.payload, record.prev_sig)
        except ValueError:
            return False
        if not hmac.compare_digest(sig, record.sig):
            return False
        expected = record.sig
    return True


# --- bundle assembly ---------------------------------------------------------------
#
# A bundle carries texts that were signed or hashed as they stand (record payloads, the
# snapshot state), so they travel as raw JSON. Each raw text is parsed first and must be
# exactly one JSON value of the expected kind: a stored text can then never add members
# to the document it goes into, whatever it holds.


class RawJSON:
    """A JSON text placed into a written document as it stands, once it parsed as one
    value (an object when `object_only`)."""

    __slots__ = ("text",)

    def __init__(self, text: str, what: str, object_only: bool = False) -> None:
        if not isinstance(text, str):
            raise ValueError(f"{what} is not JSON text")
        try:
            value = json.loads(text)
        except ValueError:
            raise ValueError(f"{what} is not one JSON value") from None
        if object_only and not isinstance(value, dict):
            raise ValueError(f"{what} is not a JSON object")
        self.text = text


def write_json(value: object) -> str:
    """Compact JSON of dicts, lists, strings, integers, booleans, None and RawJSON texts.
    Dict members are written in the order given."""
    parts: list[str] = []
    _write(value, parts)
    return "".join(parts)


def _write(value: object, parts: list[str]) -> None:
    if isinstance(value, RawJSON):
        parts.append(value.text)
    elif isinstance(value, dict):
        parts.append("{")
        for i, (name, member) in enumerate(value.items()):
            if not isinstance(name, str):
                raise TypeError("JSON member names are texts")
            parts.append(("," if i else "") + json.dumps(name, ensure_ascii=False) + ":")
            _write(member, parts)
        parts.append("}")
    elif isinstance(value, (list, tuple)):
        parts.append("[")
        for i, item in enumerate(value):
            if i:
                parts.append(",")
            _write(item, parts)
        parts.append("]")
    elif value is None or isinstance(value, (bool, str)):
        parts.append(json.dumps(value, ensure_ascii=False))
    elif isinstance(value, int):
        parts.append(str(int(value)))
    else:
        raise TypeError(f"cannot write {type(value).__name__} as JSON")


def record_value(record: Record) -> dict[str, object]:
    return {"seq": record.seq, "type": record.type,
            "payload": RawJSON(record.payload, f"the payload of record {record.seq}"),
            "prevSig": record.prev_sig, "sig": record.sig}


def bundle(world_id: str, state: str, state_hash: str, event_index: int, tail: list[Record],
           tail_genesis: str, chain_seal: Seal, bundle_binding: str) -> dict[str, object]:
    """A resume bundle as a value for `write_json`."""
    return {"worldId": world_id,
            "snapshot": {"state": RawJSON(state, "the snapshot state", object_only=True),
                         "stateHash": state_hash, "eventIndex": event_index},
            "chainTail": [record_value(record) for record in tail],
            "tailGenesis": tail_genesis,
            "seal": {"count": chain_seal.count, "head": chain_seal.head, "sig": chain_seal.sig},
            "binding": bundle_binding}


def resume_request(key: str, bundle_value: dict[str, object], current_epoch: int,
                   world_id: str) -> str:
    """The text of a resume that only verifies and replays: no epoch is caught up."""
    return write_json({"key": key, "bundle": bundle_value, "currentEpoch": current_epoch,
                       "maxCatchup": 0, "ruleset": {}, "expectedWorldId": world_id})


def head_mac(key: bytes, world_id: str, batch_seq: int, digest: str, result: str,
             state_hash: str, build: str, count: int, head: str, snapshot_index: int) -> str:
    """Signs what a store keeps about a world's last batch besides its chain: an edit of
    any of it without the key is found when the world is read back."""
    result_digest = hashlib.sha256(result.encode("utf-8", "surrogatepass")).hexdigest()
    message = b"".join(_field(text) for text in (
        "vorn.cluster.head/1", world_id, str(batch_seq), digest, result_digest, state_hash,
        build, str(count), head, str(snapshot_index)))
    return _hmac_hex(key, message)
