"""Session resume benchmark: verifying and replaying a suspended world, against a stdlib peer.

A bundle holds a snapshot of a world and the signed chain tail written after it; every
tail record is an epoch event whose applied mutations the resume replays. The peer does
the same job with the Python standard library: `json.loads` of the input, the keyed state
hash over sorted `json.dumps`, the seal and binding checks, a canonical dump and an HMAC
per record, the link checks, the replay, and `json.dumps` of the result. The current
epoch is the tail's last epoch, so no catch-up tick runs on either side. Both sides must
produce the same result; a disagreement aborts the run.

    python bench/bench_resume.py            10 000-entity snapshot, tails of 1 000 and 10 000
    python bench/bench_resume.py --quick    1 000-entity snapshot, tails of 100 and 1 000
    python bench/bench_resume.py --strict   exit 1 when a figure misses its target
"""

from __future__ import annotations

import hashlib
import hmac
import json
import sys

import worlds
from common import (Row, banner, best_on_text, canonical, conclude, field, fresh, growth_row,
                    parse_args, speed_row, vorn)

KEY = "bench-resume-key"
WORLD_ID = "bench-world"
GENESIS = "0" * 64
ROUNDS = 3
_COMPACT = dict(ensure_ascii=False, separators=(",", ":"))


# --------------------------------------------------------------------------- signing helpers
# Shared by the bundle builder and the peer: the framing every signed message uses.

def mac(key: bytes, message: str) -> str:
    return hmac.new(key, message.encode(), hashlib.sha256).hexdigest()


def seal_sig(key: bytes, count: int, head: str) -> str:
    return mac(key, field("vorn.chain.seal/1") + field(str(count)) + field(head))


def binding_sig(key: bytes, world_id: str, state_hash: str, event_index: int, genesis: str,
                count: int, head: str) -> str:
    return mac(key, field("vorn.bundle.bind/1") + field(world_id) + field(state_hash)
               + field(str(event_index)) + field(genesis) + field(str(count)) + field(head))


# --------------------------------------------------------------------------- the bundle

def epoch_event(epoch: int, entities: int) -> dict:
    """An epoch event as the tick writes it: two actors, five applied mutations."""
    a = worlds.entity_id((epoch * 7919) % entities)
    b = worlds.entity_id((epoch * 104729 + 1) % entities)
    hp = 1 + (epoch * 31) % 400
    return {
        "actions_processed": [
            {"action_id": "strike", "actor_id": a, "degree": "success", "mutations_applied": [
                {"next": hp, "op": "sub_prop", "previous": hp + 5, "property": "hp", "target": b},
                {"op": "add_tag", "tag": "wounded", "target": b},
                {"next": epoch * 5, "op": "add_prop", "previous": epoch * 5 - 5,
                 "property": "xp", "target": a},
            ]},
            {"action_id": "rest", "actor_id": b, "degree": "none", "mutations_applied": [
                {"next": epoch % 250_001, "op": "set_prop", "previous": 0,
                 "property": "gold", "target": b},
                {"op": "remove_tag", "tag": "hostile", "target": a},
            ]},
            {"action_id": "", "actor_id": a, "reason": "malformed_proposal"},
        ],
        "epoch_number": epoch,
        "event_type": "EpochResolved",
        "pcg_steps_consumed": epoch % 7,
    }


def make_input(entities: int, tail_length: int) -> str:
    """Resume input text: a snapshot at event index 0 and `tail_length` signed records."""
    key = KEY.encode()
    state = worlds.make_world(entities)
    state_hash = vorn.world_state_hash(KEY, json.dumps(state, **_COMPACT))
    tail, prev = [], GENESIS
    for seq in range(tail_length):
        payload = epoch_event(seq + 1, entities)
        sig = vorn.sign_record(key, seq, "EpochResolved", json.dumps(payload), prev)
        tail.append({"seq": seq, "type": "EpochResolved", "payload": payload,
                     "prevSig": prev, "sig": sig})
        prev = sig
    count = tail_length
    bundle = {
        "worldId": WORLD_ID,
        "snapshot": {"state": state, "stateHash": state_hash, "eventIndex": 0},
        "chainTail": tail,
        "tailGenesis": GENESIS,
        "seal": {"count": count, "head": prev, "sig": seal_sig(key, count, prev)},
        "binding": binding_sig(key, WORLD_ID, state_hash, 0, GENESIS, count, prev),
    }
    return json.dumps({"key": KEY, "bundle": bundle, "currentEpoch": tail_length,
                       "maxCatchup": 16, "expectedWorldId": WORLD_ID}, **_COMPACT)


# --------------------------------------------------------------------------- the peer
# What a host would write without the module, for well-formed bundles (it raises on a
# refusal rather than reproducing every message).

def _normalize_tags(tags: list) -> list:
    return sorted(dict.fromkeys(tags), key=lambda t: t.encode("utf-16-be"))


def _replay(state: dict, payload) -> None:
    actions = payload.get("actions_processed") if isinstance(payload, dict) else None
    if isinstance(actions, list):
        entities = state.setdefault("entities", {})
        for action in actions:
            applied = action.get("mutations_applied") if isinstance(action, dict) else None
            if not isinstance(applied, list):
                continue
            for m in applied:
                target = m.get("target") if isinstance(m, dict) else None
                if not isinstance(target, str) or not isinstance(entities, dict):
                    continue
                op = m.get("op")
                entity = entities.get(target)
                if entity is None:
                    entity = entities[target] = {"properties": {}, "tags": []}
                if not isinstance(entity, dict):
                    continue
                tag = m.get("tag")
                if op == "remove_tag":
                    tags = entity.get("tags")
                    if isinstance(tag, str) and isinstance(tags, list):
                        entity["tags"] = [t for t in tags if t != tag]
                elif op == "add_tag":
                    if isinstance(tag, str):
                        tags = entity.get("tags")
                        kept = [t for t in tags if isinstance(t, str)] if isinstance(tags, list) else []
                        entity["tags"] = _normalize_tags(kept + [tag])
                else:
                    prop = m.get("property")
                    if isinstance(prop, str) and "next" in m:
                        props = entity.setdefault("properties", {})
                        if isinstance(props, dict):
                            props[prop] = m["next"]
    if isinstance(payload, dict) and "epoch_number" in payload:
        state["epoch"] = payload["epoch_number"]


def peer_resume(input_text: str) -> str:
    doc = json.loads(input_text)
    key = doc["key"].encode()
    bundle = doc["bundle"]
    if bundle.get("worldId") != doc.get("expectedWorldId", bundle.get("worldId")):
        raise ValueError("world id")
    snapshot = bundle["snapshot"]
    state = snapshot["state"]
    state_hash = snapshot["stateHash"]
    if not hmac.compare_digest(
            mac(key, field("vorn.snapshot/1") + field(canonical(state))), state_hash):
        raise ValueError("state hash")
    seal = bundle["seal"]
    if not hmac.compare_digest(seal_sig(key, seal["count"], seal["head"]), seal["sig"]):
        raise ValueError("seal")
    index = snapshot["eventIndex"]
    genesis = bundle.get("tailGenesis", "")
    if not hmac.compare_digest(binding_sig(key, bundle["worldId"], state_hash, index, genesis,
                                           seal["count"], seal["head"]), bundle["binding"]):
        raise ValueError("binding")
    tail = bundle.get("chainTail") or []
    head = tail[-1]["sig"] if tail else genesis
    if head != seal["head"] or index + len(tail) != seal["count"]:
        raise ValueError("head or length")
    expected = genesis
    for r in tail:
        message = (field("vorn.chain.rec/1") + field(str(r["seq"])) + field(r["type"])
                   + field(canonical(r["payload"])) + field(r["prevSig"]))
        if not hmac.compare_digest(mac(key, message), r["sig"]) or r["prevSig"] != expected:
            raise ValueError("tamper")
        expected = r["sig"]
    for r in tail:
        _replay(state, r["payload"])
    epoch = state.get("epoch")
    if isinstance(epoch, int) and doc["currentEpoch"] < epoch:
        raise ValueError("time travel")
    # Nothing is pending in this workload; the peer stops here rather than tick.
    assert isinstance(epoch, int) and doc["currentEpoch"] == epoch
    return json.dumps({"epochsResolved": 0, "epochsVoided": 0, "newEvents": [],
                       "state": state, "worldId": bundle["worldId"]}, sort_keys=True, **_COMPACT)


def bench(entities: int, tails: tuple[int, int]) -> list[Row]:
    print(f"resume_session on a {entities:,}-entity snapshot "
          f"(verify state hash, seal, binding and every record; replay the tail)")
    rows, ours_by_tail, peer_by_tail = [], {}, {}
    for tail in tails:
        text = make_input(entities, tail)
        mib = len(text.encode()) / 2**20
        got = vorn.resume_session(fresh(text))
        expected = peer_resume(fresh(text))
        assert json.loads(got) == json.loads(expected), \
            f"resume_session differs from the peer ({tail} records)"
        assert got == expected, f"resume_session text differs from the peer ({tail} records)"
        ours = best_on_text(vorn.resume_session, text, ROUNDS)
        peer = best_on_text(peer_resume, text, ROUNDS)
        ours_by_tail[tail], peer_by_tail[tail] = ours, peer
        rows.append(speed_row(f"resume {entities:,} entities + {tail:,} records ({mib:.1f} MiB)",
                              ours, peer, 4, aim=6))
    small, large = tails
    rows.append(growth_row(f"resume growth {small:,} -> {large:,} records",
                           ours_by_tail, peer_by_tail, small, large, 11))
    return rows


def main() -> int:
    args = parse_args(__doc__)
    entities, tails = (1_000, (100, 1_000)) if args.quick else (10_000, (1_000, 10_000))

    banner(args.quick)
    rows = bench(entities, tails)
    return conclude(rows, "peer/ours for speed rows; ours alone for the growth row", args.strict)


if __name__ == "__main__":
    sys.exit(main())
