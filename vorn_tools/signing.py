"""The server's side of a resume bundle: signed chain records, the chain seal and the
bundle binding, made with the module's `sign_record` and the standard library's hmac.
The engine only verifies seals and bindings; whoever stores a chain makes them."""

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
        return ('{"seq":' + str(self.seq) + ',"type":' + json.dumps(self.type)
                + ',"payload":' + self.payload + ',"prevSig":' + json.dumps(self.prev_sig)
                + ',"sig":' + json.dumps(self.sig) + "}")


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
