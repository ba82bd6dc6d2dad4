"""A game server's side of suspend and resume, for tests: it signs the epoch
events that tick_epoch returns into a chain, seals the chain and binds a
bundle, with the module's own sign_record and the standard library's hmac.
The module itself never creates seals or bindings."""

import hashlib
import hmac
import json

import vorn_engine_native as vorn

GENESIS = "0" * 64


def field(text: str) -> bytes:
    units = len(text.encode("utf-16-le")) // 2
    return f"{units}:".encode() + text.encode()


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
