"""Resident worlds used from several threads: the engine runs beside Python, calls on one
world take turns, calls on different worlds do not interfere, and the stateless entries
still hold the interpreter for their whole call."""
import json
import pickle
import sys
import threading

import pytest

import vorn_engine_native as vorn
from support import ATTACK, compact, dice, ent, lit

THREADS = 4
KEY = "threads-key"

RULESET = {
    "strike": {"kind": "check", "check": ATTACK},
    "rally": {"kind": "mutations", "mutations": [
        {"type": "add_prop", "target": "actor", "property": "hp", "value": dice("1d4")},
        {"type": "add_tag", "target": "target", "tag": "rallied"}]},
}
PLAYERS = {"p1": "1", "p2": "hero"}


def start_state(salt):
    """A small world that differs a little per thread, so that results differ too."""
    return {"entities": {
        "1": ent("acts_offline", hp=12 + salt, dexterity=2, armor=11),
        "2": ent("acts_offline", "goblin", hp=7, armor=10 + salt),
        "hero": ent("acts_offline", hp=20, dexterity=4, armor=14),
    }, "epoch": 0, "frame": 0}


def frame(n, salt):
    return compact({"worldId": f"w{salt}", "frameNumber": n, "ruleset": RULESET, "playerEntities": PLAYERS,
                    "commands": [{"playerId": "p1", "seq": n, "actionId": "strike", "targetId": "2"},
                                 {"playerId": "p2", "seq": n, "actionId": "rally", "targetId": "1"}]})


def epoch(n, salt):
    return compact({"worldId": f"w{salt}", "epochNumber": n, "ruleset": RULESET,
                    "proposals": {"1": {"actionId": "strike", "targetId": "hero"},
                                  "hero": {"actionId": "rally", "targetId": "2"}}})


# Each operation: what one thread does to its own world, as the list of what it saw.
def ticking_frames(world, salt):
    return [world.tick_frame(frame(n, salt)) for n in range(1, 25)]


def ticking_epochs(world, salt):
    return [world.tick_epoch(epoch(n, salt)) for n in range(1, 25)]


def catching_up(world, salt):
    return [world.catch_up_epochs(compact({
        "worldId": f"w{salt}", "currentEpoch": 6 * k, "maxCatchup": 4, "ruleset": RULESET,
        "proposalsByEpoch": {str(e): {"hero": {"actionId": "rally", "targetId": "1"}}
                             for e in range(6 * k - 5, 6 * k + 1)}})) for k in range(1, 6)]


def reconciling(world, salt):
    return [world.reconcile_frames(compact({
        "worldId": f"w{salt}", "toFrame": k, "ruleset": RULESET, "playerEntities": PLAYERS,
        "commandsByFrame": {str(n): json.loads(frame(n, salt))["commands"] for n in range(1, k + 1)}}))
        for k in range(1, 8)]


def evaluating(world, salt):
    return [world.evaluate_action(compact(ATTACK), "hero", "2", seed) for seed in range(salt, salt + 30)]


def applying(world, salt):
    mutations = compact(RULESET["rally"]["mutations"])
    return [world.apply_triggered_mutations(mutations, "1", "hero", seed) for seed in range(salt, salt + 30)]


def reading(world, salt):
    seen = []
    for n in range(1, 10):
        world.tick_frame(frame(n, salt))
        copied = world.copy()
        seen += [world.state_json(), world.state_hash(KEY), copied.state_json(),
                 pickle.loads(pickle.dumps(world)).state_json(), world.arena_bytes() > 0]
    return seen


def constructing(_world, salt):
    return [vorn.World(compact(start_state(salt + k))).state_hash(KEY) for k in range(20)]


@pytest.mark.parametrize("operation", [
    ticking_frames, ticking_epochs, catching_up, reconciling, evaluating, applying, reading, constructing,
], ids=lambda op: op.__name__)
def test_threads_on_separate_worlds_equal_the_same_calls_made_in_turn(operation):
    alone = [vorn.World(compact(start_state(salt))) for salt in range(THREADS)]
    serial = [operation(alone[salt], salt) for salt in range(THREADS)]
    worlds = [vorn.World(compact(start_state(salt))) for salt in range(THREADS)]
    parallel = [None] * THREADS
    start = threading.Barrier(THREADS)

    def run(salt):
        start.wait()
        parallel[salt] = operation(worlds[salt], salt)

    threads = [threading.Thread(target=run, args=(salt,)) for salt in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert parallel == serial
    assert [w.state_json() for w in worlds] == [w.state_json() for w in alone]


# --- one world, many threads -------------------------------------------------

# Every call moves "n" and "m" together and reports where "n" stood before it, which is
# the call's place in the order the world took the calls in.
TURN = [{"type": "add_prop", "target": "actor", "property": "n", "value": lit(1)}]
BUMP = [*TURN, {"type": "add_prop", "target": "target", "property": "hp", "value": dice("1d6")},
        {"type": "add_prop", "target": "actor", "property": "m", "value": lit(1)}]
# The check's DC is the counter, so its result tells its turn as well.
GAUGE = {"type": "check", "roll": dice("1d20"), "dc": {"type": "prop_ref", "target": "actor", "property": "n"},
         "degrees": {
             "success": {"condition": {"type": "delta_gte", "value": 0}, "mutations": [
                 *TURN, {"type": "sub_prop", "target": "target", "property": "hp", "value": dice("1d4")},
                 {"type": "add_prop", "target": "actor", "property": "m", "value": lit(1)}]},
             "failure": {"condition": {"type": "delta_lte", "value": -1}, "mutations": [
                 *TURN, {"type": "add_tag", "target": "target", "tag": "missed"},
                 {"type": "add_prop", "target": "actor", "property": "m", "value": lit(1)}]}}}
COUNTER_STATE = {"entities": {"c": ent(n=0, m=0), **{f"t{k}": ent(hp=100) for k in range(THREADS)}}}


def call_in_hammer(world, thread, i):
    """One call of the hammer: (its turn, a replayable description, its result)."""
    target, seed = f"t{thread}", thread * 1000 + i
    if i % 3 == 2:
        result = world.evaluate_action(compact(GAUGE), "c", target, seed)
        return json.loads(result)["dc"], ("evaluate", target, seed), result
    result = world.apply_triggered_mutations(compact(BUMP), "c", target, seed)
    return json.loads(result)[0]["previous"], ("apply", target, seed), result


def replay(world, call):
    kind, target, seed = call
    if kind == "evaluate":
        return world.evaluate_action(compact(GAUGE), "c", target, seed)
    return world.apply_triggered_mutations(compact(BUMP), "c", target, seed)


def counters(text):
    properties = json.loads(text)["entities"]["c"]["properties"]
    return properties["n"], properties["m"]


def test_one_world_hammered_by_threads_ends_as_some_serial_order_of_the_calls():
    calls_per_thread = 60
    world = vorn.World(compact(COUNTER_STATE))
    records = [[] for _ in range(THREADS)]
    torn = []
    done = threading.Event()

    def hammer(thread):
        for i in range(calls_per_thread):
            records[thread].append(call_in_hammer(world, thread, i))

    def read():
        # Copies, texts and pickles taken while calls run never show one half done.
        while not done.is_set():
            for text in (world.copy().state_json(), world.state_json(),
                         pickle.loads(pickle.dumps(world)).state_json()):
                n, m = counters(text)
                if n != m:
                    torn.append(text)

    reader = threading.Thread(target=read)
    reader.start()
    threads = [threading.Thread(target=hammer, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    reader.join()

    assert torn == []
    order = sorted((turn, call, result) for own in records for turn, call, result in own)
    assert [turn for turn, _, _ in order] == list(range(THREADS * calls_per_thread))
    for own in records:  # each thread's calls took their turns in the order it made them
        assert [turn for turn, _, _ in own] == sorted(turn for turn, _, _ in own)
    serial = vorn.World(compact(COUNTER_STATE))
    assert [replay(serial, call) for _, call, _ in order] == [result for _, _, result in order]
    assert serial.state_json() == world.state_json()


# --- what runs beside Python ---------------------------------------------------

BIG = compact({"entities": {str(k): ent("crowd", hp=k % 97, armor=10 + k % 7) for k in range(20000)}})
# Calls during which another thread might run: enough of them that the scheduler has
# long given the other thread its turn at least once.
ATTEMPTS = 20


class Counter:
    """A thread that counts while it holds the interpreter, and gives it up now and
    then (it sleeps), so that the thread under test can take it back."""

    def __init__(self):
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            for _ in range(100):
                self.count += 1
            self.stop.wait(0.0001)

    def __enter__(self):
        # The interpreter lock changes hands only when its holder gives it up: the
        # counter never interrupts a call, it can only run when a call lets it.
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        sys.setswitchinterval(self.interval)

    def progress_during(self, call):
        before = self.count
        call()
        return self.count - before


@pytest.mark.parametrize("method", [
    lambda world: world.state_hash(KEY),
    lambda world: world.state_json(),
    lambda world: world.copy(),
    lambda world: pickle.dumps(world),
    lambda world: vorn.World(BIG),
], ids=["state_hash", "state_json", "copy", "pickle", "constructor"])
def test_every_long_world_call_lets_other_threads_run(method):
    world = vorn.World(BIG)
    with Counter() as counter:
        progress = [counter.progress_during(lambda: method(world)) for _ in range(ATTEMPTS)]
    assert any(progress), "the other thread never ran during the call"


@pytest.mark.parametrize("entry", [
    lambda: vorn.world_state_hash(KEY, BIG),
    lambda: vorn.apply_triggered_mutations(BIG, compact(TURN), "1"),
], ids=["world_state_hash", "apply_triggered_mutations"])
def test_an_entry_holds_the_interpreter_for_its_whole_call(entry):
    with Counter() as counter:
        progress = [counter.progress_during(entry) for _ in range(ATTEMPTS)]
    assert progress == [0] * ATTEMPTS
