"""The WebAssembly build against the native module: every conformance vector
under Node's test runner, and a differential run of random calls and World
sequences, byte for byte. Needs `make wasm` (vorn.wasm in js/) and Node 18 or
later; without them these tests fail and say so."""

import json
import random
import shutil
import subprocess
from pathlib import Path

import pytest

import vorn_engine_native as vorn
from support import (ATTACK, BAD_RULESET, CHECK, FRAME_RULESET, FUMBLE, I64_MAX, I64_MIN, U64, command, ent,
                     offline_actor)

pytestmark = pytest.mark.wasm

ROOT = Path(__file__).resolve().parent.parent
JS = ROOT / "js"


@pytest.fixture(scope="module")
def node():
    path = shutil.which("node")
    assert path, "node (18 or later) is not on PATH"
    version = subprocess.run([path, "--version"], capture_output=True, text=True).stdout.strip()
    assert int(version.lstrip("v").split(".")[0]) >= 18, f"node {version} is older than 18"
    assert (JS / "vorn.wasm").is_file(), "js/vorn.wasm is missing: run `make wasm` first"
    return path


def test_every_conformance_vector_and_the_packages_own_rules_under_node(node):
    done = subprocess.run([node, "--test", "test/conformance.test.js", "test/api.test.js"], cwd=JS,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]


# ---------------------------------------------------------------- random calls

TEXT_POOL = ["a", "é", "e\u0301", "\U0001f600", "\ufb01", "\u1e9b\u0323", "near", "far", "engaged", "0", "-3",
             "10", "\u00c5", "A\u030a", "\ue000", "\u4e2d\u6587", " ", "\"", "\\"]


def text(rng, most=6):
    return "".join(rng.choice(TEXT_POOL) for _ in range(rng.randint(0, most)))


def json_value(rng, depth=0):
    pick = rng.randint(0, 7 if depth < 3 else 4)
    if pick == 0:
        return rng.randint(-(1 << 53) + 1, (1 << 53) - 1)
    if pick == 1:
        return rng.choice([0.5, -2.25, 1e300, 0.1, 3.0])
    if pick == 2:
        return text(rng)
    if pick == 3:
        return rng.choice([None, True, False])
    if pick == 4:
        return rng.randint(-50, 50)
    if pick == 5:
        return [json_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {text(rng, 3): json_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


IDS = ["hero", "orc", "10", "9", "a", "é", "007", "-3"]


def world(rng):
    entities = {}
    for entity_id in rng.sample(IDS, rng.randint(1, len(IDS))):
        tags = rng.sample(["acts_offline", "enemy", "x", "z\u00e9"], rng.randint(0, 3))
        entities[entity_id] = ent(*tags, hp=rng.randint(-5, 30), dexterity=rng.randint(0, 5),
                                  armor=rng.randint(5, 20))
    return {"entities": entities}


def seed(rng):
    return rng.choice([0, 1, U64, rng.randint(0, U64), rng.randint(0, 1000)])


def plain_cases(rng):
    """Calls of the nineteen functions, in the conformance vectors' format."""
    for _ in range(800):
        yield {"entry": "roll_die", "args": [seed(rng), rng.choice([0, 1, 6, 20, 100, (1 << 32) - 1])]}
        yield {"entry": "roll_dice", "args": [seed(rng), rng.randint(0, 40), rng.choice([0, 1, 6, 20, (1 << 32) - 1])]}
        yield {"entry": "pcg32_next", "args": [seed(rng)]}
        yield {"entry": "floor_div", "args": [rng.choice([I64_MIN, I64_MAX, rng.randint(I64_MIN, I64_MAX),
                                                          rng.randint(-100, 100)]),
                                             rng.choice([0, -1, 1, rng.randint(-100, 100),
                                                         rng.randint(I64_MIN, I64_MAX)])]}
    for _ in range(400):
        yield {"entry": "band_from_distance_ft", "args": [rng.choice([rng.randint(-40, 1200),
                                                                      rng.randint(I64_MIN, I64_MAX)])]}
        yield {"entry": "band_within", "args": [text(rng, 2), text(rng, 2)]}
        rows = [{"tuple": [rng.randint(-20, 20), rng.randint(-3, 3), rng.randint(-3, 3), rng.randint(1, 3)]}
                for _ in range(rng.randint(0, 8))]
        yield {"entry": "initiative_order_ids", "args": [rows]}
        key = {"bytes_hex": bytes(rng.randrange(256) for _ in range(rng.choice([0, 5, 64, 65, 100]))).hex()}
        yield {"entry": "hmac_sha256_hex", "args": [key, text(rng, 20)]}
        yield {"entry": "sign_record", "args": [key, seed(rng), text(rng, 3),
                                                json.dumps(json_value(rng), ensure_ascii=rng.random() < 0.5),
                                                "0" * 64]}
    for _ in range(300):
        state = json.dumps(rng.choice([world(rng), json_value(rng)]))
        yield {"entry": "world_state_hash", "args": [text(rng, 3), state]}
        yield {"entry": "global_region_hash", "args": [text(rng, 3), json.dumps({text(rng, 2): world(rng)
                                                                               for _ in range(rng.randint(0, 3))})]}
    for _ in range(700):
        state = world(rng)
        actor, target = rng.choice(IDS), rng.choice(IDS + [None])
        check = rng.choice([ATTACK, CHECK, {**CHECK, "dc": {"type": "dice", "equation": "101d6"}}])
        yield {"entry": "evaluate_action", "args": [json.dumps(state), json.dumps(check), actor, target, seed(rng)]}
        mutations = rng.choice([FUMBLE, ATTACK["degrees"]["success"]["mutations"], [{"type": "nope"}]])
        yield {"entry": "apply_triggered_mutations",
               "args": [json.dumps(state), json.dumps(mutations), actor, target, seed(rng)]}
    for _ in range(400):
        state = world(rng)
        state["entities"].update({n: offline_actor(hp=rng.randint(0, 9)) for n in rng.sample(IDS, 2)})
        proposals = {n: {"actionId": rng.choice(list(BAD_RULESET)), "targetId": rng.choice(IDS)}
                     for n in rng.sample(IDS, rng.randint(0, 5))}
        yield {"entry": "tick_epoch", "args": [json.dumps({
            "worldId": text(rng, 2) or "w", "epochNumber": rng.randint(1, 9), "state": state,
            "proposals": proposals, "ruleset": BAD_RULESET})]}
        yield {"entry": "catch_up_epochs", "args": [json.dumps({
            "worldId": "w", "state": state, "currentEpoch": rng.randint(0, 4), "maxCatchup": rng.randint(0, 3),
            "ruleset": BAD_RULESET, "proposalsByEpoch": {"1": proposals}})]}
    for _ in range(600):
        frame = frame_input(rng)
        yield {"entry": "tick_frame", "args": [json.dumps(frame)]}
        corrected = {**frame["state"], "frame": frame["frameNumber"] - 1}
        yield {"entry": "reconcile_frames", "args": [json.dumps({
            "worldId": frame["worldId"], "correctedState": corrected, "ruleset": FRAME_RULESET,
            "playerEntities": frame["playerEntities"], "toFrame": frame["frameNumber"] + rng.randint(0, 2),
            "commandsByFrame": {str(frame["frameNumber"]): frame["commands"]}})]}
    yield {"entry": "resume_session", "args": ["{"]}


def frame_input(rng, with_state=True):
    players = {"p1": "hero", "p2": "orc", "9": "10", "x": "ghost"}
    commands = [command(rng.choice(list(players) + ["nobody"]), rng.randint(0, 5),
                        rng.choice(list(FRAME_RULESET) + ["missing"]), targetId=rng.choice(IDS))
                for _ in range(rng.randint(0, 6))]
    frame = {"worldId": rng.choice(["w", "caf\u00e9", "e\u0301"]), "frameNumber": rng.randint(1, 50),
             "commands": commands, "ruleset": FRAME_RULESET, "playerEntities": players}
    if with_state:
        frame["state"] = world(rng)
    return frame


def world_cases(rng):
    """Sequences of calls on one World, in the shape js/test/run_cases.js reads."""
    for _ in range(250):
        calls = []
        frame = 0
        for _ in range(rng.randint(3, 10)):
            kind = rng.randint(0, 5)
            if kind <= 1:
                frame += 1
                calls.append(["tick_frame", json.dumps({**frame_input(rng, with_state=False), "frameNumber": frame,
                                                        "worldId": "w"})])
            elif kind == 2:
                calls.append(["evaluate_action", json.dumps(rng.choice([ATTACK, CHECK])), rng.choice(IDS),
                              rng.choice(IDS + [None]), seed(rng)])
            elif kind == 3:
                calls.append(["apply_triggered_mutations", json.dumps(rng.choice([FUMBLE, []])), rng.choice(IDS),
                              rng.choice(IDS + [None]), seed(rng)])
            elif kind == 4:
                calls.append(["reconcile_frames", json.dumps({
                    "worldId": "w", "toFrame": frame + 1, "ruleset": FRAME_RULESET, "playerEntities": {"p1": "hero"},
                    "commandsByFrame": {str(frame + 1): [command("p1", 1, "roll")]}})])
                frame += 1
            else:
                calls.append(["state_hash", text(rng, 3)])
        yield {"world": json.dumps({**world(rng), "frame": 0}), "calls": calls}


# ---------------------------------------------------------------- the native side

BIG_RESULTS = {"floor_div", "roll_dice"}


def native_value(entry, value):
    if isinstance(value, list):
        return [str(v) for v in value]
    if entry in BIG_RESULTS:
        return str(value)
    return value


def native_args(case):
    out = []
    for a in case["args"]:
        if isinstance(a, dict) and "bytes_hex" in a:
            a = bytes.fromhex(a["bytes_hex"])
        elif isinstance(a, list):
            a = [tuple(row["tuple"]) for row in a]
        out.append(a)
    return out


def native_outcome(call, entry=None):
    try:
        return {"result": native_value(entry, call())}
    except (ValueError, TypeError, OverflowError, UnicodeEncodeError) as e:
        return {"error": {"class": type(e).__name__, "message": str(e)}}


def native_world(case):
    try:
        w = vorn.World(case["world"])
    except ValueError as e:
        return {"created": {"error": {"class": "ValueError", "message": str(e)}}}
    calls = [native_outcome(lambda: getattr(w, method)(*args)) for method, *args in case["calls"]]
    return {"calls": calls, "state": w.state_json()}


def test_native_and_wasm_agree_on_random_calls(node, tmp_path):
    rng = random.Random(20261213)
    cases = list(plain_cases(rng)) + list(world_cases(rng))
    world_calls = sum(len(c["calls"]) for c in cases if "world" in c)
    assert len(cases) - 250 + world_calls >= 10_000
    lines = "\n".join(json.dumps(c, ensure_ascii=False) for c in cases) + "\n"
    done = subprocess.run([node, "test/run_cases.js"], cwd=JS, input=lines, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-4000:]
    wasm = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(wasm) == len(cases)
    differences = []
    for case, got in zip(cases, wasm):
        if "world" in case:
            expected = native_world(case)
        else:
            expected = native_outcome(lambda: getattr(vorn, case["entry"])(*native_args(case)), case["entry"])
        if got != expected:
            differences.append((case, expected, got))
    assert not differences, "\n".join(f"{json.dumps(c)[:400]}\n  native: {str(e)[:400]}\n  wasm:   {str(g)[:400]}"
                                      for c, e, g in differences[:5]) + f"\n{len(differences)} cases differ"
