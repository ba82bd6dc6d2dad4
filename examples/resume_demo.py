"""Suspend a world, resume it later, and watch a tampered bundle be refused.

Run it with the built module on the path:

    PYTHONPATH=<dir of the built module> python examples/resume_demo.py

The module never stores anything and never creates seals or bindings: the game server
(this file) signs each epoch event into a chain, and when the world goes idle it packs a
bundle: a snapshot, the records written after it, a seal over the chain's end and a
binding that ties them to one world. On resume the module checks all of it under the
server's key, replays the recorded events and ticks the epochs that were missed.
"""

import copy
import hashlib
import hmac
import json
import os
from typing import Any

import vorn_engine_native as vorn

# A real server loads its key from a secret store. This default only lets the demo run
# out of the box; never sign a real chain with it.
KEY = os.environ.get("VORN_DEMO_KEY", "demo-key-NOT-A-SECRET").encode()
WORLD = "hollow-keep"
GENESIS = "0" * 64  # the prevSig of a world's first record

RULESET = {
    # A mutations action: no dice, just bookkeeping.
    "forage": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "food",
         "value": {"type": "literal", "value": 2}},
    ]},
    # A check: d20 + dexterity against the target's armor.
    "spar": {"kind": "check", "check": {
        "type": "check",
        "roll": {"type": "math", "op": "add", "left": {"type": "dice", "equation": "1d20"},
                 "right": {"type": "prop_ref", "target": "actor", "property": "dexterity"}},
        "dc": {"type": "prop_ref", "target": "target", "property": "armor"},
        "degrees": {
            "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [
                {"type": "add_prop", "target": "actor", "property": "xp",
                 "value": {"type": "literal", "value": 3}},
                {"type": "add_tag", "target": "target", "tag": "bruised"},
            ]},
            "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": [
                {"type": "add_tag", "target": "actor", "tag": "winded"},
            ]},
        },
    }},
}

WORLD_STATE: dict[str, Any] = {
    "entities": {
        "1": {"name": "Aldric", "properties": {"armor": 12, "dexterity": 3, "food": 0, "xp": 0},
              "tags": ["acts_offline"]},
        "2": {"name": "Brenna", "properties": {"armor": 11, "dexterity": 4, "food": 0, "xp": 0},
              "tags": ["acts_offline"]},
    },
    "epoch": 0,
}


def proposals_for(epoch: int) -> dict[str, Any]:
    """What each offline character asked to do in one epoch."""
    if epoch % 2:
        return {"1": {"actionId": "spar", "targetId": "2"}, "2": {"actionId": "forage"}}
    return {"1": {"actionId": "forage"}, "2": {"actionId": "spar", "targetId": "1"}}


# --------------------------------------------------------------------------- the host's chain

def field(text: str) -> bytes:
    """Length-prefixed framing shared by every signed message (UTF-16 length, ':', text)."""
    units = len(text.encode("utf-16-le")) // 2
    return f"{units}:".encode() + text.encode()


def hmac_hex(message: bytes) -> str:
    return hmac.new(KEY, message, hashlib.sha256).hexdigest()


class Chain:
    def __init__(self) -> None:
        self.records: list[dict[str, Any]] = []

    @property
    def head(self) -> str:
        return self.records[-1]["sig"] if self.records else GENESIS

    def append(self, event_type: str, payload: Any) -> None:
        seq, prev = len(self.records), self.head
        sig = vorn.sign_record(KEY, seq, event_type, json.dumps(payload), prev)
        self.records.append({"seq": seq, "type": event_type, "payload": payload,
                             "prevSig": prev, "sig": sig})


def tick(state: dict[str, Any], epoch: int, chain: Chain) -> Any:
    out = json.loads(vorn.tick_epoch(json.dumps({
        "worldId": WORLD, "state": state, "epochNumber": epoch,
        "proposals": proposals_for(epoch), "ruleset": RULESET})))
    chain.append("EpochResolved", out["event"])
    return out["state"]


def suspend(snapshot_state: dict[str, Any], chain: Chain, event_index: int) -> dict[str, Any]:
    """Bundle a snapshot taken after the first `event_index` records of the chain."""
    state_hash = vorn.world_state_hash(KEY.decode(), json.dumps(snapshot_state))
    tail_genesis = chain.records[event_index - 1]["sig"] if event_index else GENESIS
    count, head = len(chain.records), chain.head
    seal = {"count": count, "head": head,
            "sig": hmac_hex(field("vorn.chain.seal/1") + field(str(count)) + field(head))}
    binding = hmac_hex(field("vorn.bundle.bind/1") + field(WORLD) + field(state_hash)
                       + field(str(event_index)) + field(tail_genesis)
                       + field(str(count)) + field(head))
    return {"worldId": WORLD,
            "snapshot": {"state": snapshot_state, "stateHash": state_hash,
                         "eventIndex": event_index},
            "chainTail": chain.records[event_index:], "tailGenesis": tail_genesis,
            "seal": seal, "binding": binding}


def resume(bundle: dict[str, Any], current_epoch: int, key: bytes = KEY) -> str:
    return vorn.resume_session(json.dumps({
        "key": key.decode(), "bundle": bundle, "currentEpoch": current_epoch, "maxCatchup": 10,
        "ruleset": RULESET,
        "proposalsByEpoch": {str(n): proposals_for(n) for n in range(1, current_epoch + 1)},
        "expectedWorldId": WORLD}))


def describe(state: dict[str, Any]) -> str:
    parts = []
    for e in state["entities"].values():
        p = e["properties"]
        parts.append(f"{e['name']} food={p['food']} xp={p['xp']} tags={e['tags']}")
    return f"epoch {state['epoch']}: " + "; ".join(parts)


# --------------------------------------------------------------------------- the story

def main() -> None:
    print("== Playing epochs 1-4 and signing each event ==")
    chain = Chain()
    state = copy.deepcopy(WORLD_STATE)
    snapshot: dict[str, Any] | None = None
    for epoch in range(1, 5):
        state = tick(state, epoch, chain)
        if epoch == 2:
            snapshot = copy.deepcopy(state)  # the last full save
        print(f"  #{epoch - 1} sig={chain.head[:16]}...  {describe(state)}")

    print("\n== Suspending: snapshot at epoch 2, records #2 and #3 travel as the tail ==")
    assert snapshot is not None
    bundle = suspend(snapshot, chain, event_index=2)
    print(f"  seal: count={bundle['seal']['count']} head={bundle['seal']['head'][:16]}...")

    print("\n== Resuming at epoch 7 (epochs 5, 6 and 7 were missed) ==")
    out = json.loads(resume(bundle, 7))
    print(f"  replayed the tail, then resolved {out['epochsResolved']} epoch(s): "
          + ", ".join(str(e["epoch_number"]) for e in out["newEvents"]))
    print(f"  {describe(out['state'])}")

    # The server that never went idle reaches the same world, byte for byte.
    for epoch in range(5, 8):
        state = tick(state, epoch, Chain())
    print(f"  same as ticking straight through: {out['state'] == state}")

    print("\n== Tampered bundles are refused ==")

    def edited_payload(b: dict[str, Any]) -> None:
        b["chainTail"][0]["payload"]["actions_processed"][0]["actor_id"] = "2"

    def dropped_last_record(b: dict[str, Any]) -> None:
        b["chainTail"].pop()

    def changed_event_index(b: dict[str, Any]) -> None:
        b["snapshot"]["eventIndex"] = 1

    attempts = [("an edited payload", edited_payload, KEY),
                ("a dropped last record", dropped_last_record, KEY),
                ("a changed eventIndex", changed_event_index, KEY),
                ("the wrong key", lambda b: None, b"someone-elses-key")]
    for label, tamper, key in attempts:
        forged = copy.deepcopy(bundle)
        tamper(forged)
        try:
            resume(forged, 7, key=key)
            print(f"  {label}: accepted (unexpected!)")
        except ValueError as err:
            print(f"  {label}:\n    ValueError: {err}")

    print("\n== Going back in time is refused too ==")
    try:
        resume(bundle, 3)
    except ValueError as err:
        print(f"  resuming at epoch 3 after the tail reached epoch 4:\n    ValueError: {err}")


if __name__ == "__main__":
    main()
