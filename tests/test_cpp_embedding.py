"""The engine core as a C++ server embeds it: the core is built and
installed into a fresh prefix, the example host in examples/cpp finds it
with find_package(vorn), and its tick must be the module's tick, byte for
byte. One full build of the core, so this is the slowest test here."""

import json
import subprocess
from pathlib import Path

import pytest

import vorn_engine_native as vorn
from support import lit

ROOT = Path(__file__).resolve().parent.parent
JOBS = "2"


# Left out of the sanitizer runs (their preload would reach the compiler too) and of
# the per-interpreter runs (it never loads the installed module). Without cmake or a
# compiler it fails: `make deps` installs both.
pytestmark = pytest.mark.slow


def run(*command, cwd=None):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"{' '.join(command)} failed:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    work = tmp_path_factory.mktemp("embedding")
    prefix = work / "prefix"
    core = work / "core"
    example = work / "example"
    run("cmake", "-S", str(ROOT), "-B", str(core), "-DCMAKE_BUILD_TYPE=Release",
        "-DVORN_BUILD_MODULE=OFF", "-DVORN_BUILD_TESTS=OFF", f"-DCMAKE_INSTALL_PREFIX={prefix}")
    run("cmake", "--build", str(core), "-j", JOBS)
    run("cmake", "--install", str(core))
    run("cmake", "-S", str(ROOT / "examples" / "cpp"), "-B", str(example), "-DCMAKE_BUILD_TYPE=Release",
        f"-DCMAKE_PREFIX_PATH={prefix}")
    run("cmake", "--build", str(example), "-j", JOBS)
    return {"binary": example / "vorn_host", "prefix": prefix, "work": work}


STRIKE = {
    "type": "check",
    "roll": {"type": "math", "op": "add", "left": {"type": "dice", "equation": "1d20"},
             "right": {"type": "prop_ref", "target": "actor", "property": "dex"}},
    "dc": {"type": "prop_ref", "target": "target", "property": "armor"},
    "degrees": {
        "critical_success": {"condition": {"type": "nat_roll_eq", "value": 20},
                             "mutations": [{"type": "add_tag", "target": "target", "tag": "felled"}]},
        "success": {"condition": {"type": "delta_gte", "value": 0},
                    "mutations": [{"type": "sub_prop", "target": "target", "property": "hp",
                                   "value": {"type": "dice", "equation": "1d6+1"}}]},
        "failure": {"condition": {"type": "delta_lte", "value": -1},
                    "mutations": [{"type": "add_tag", "target": "actor", "tag": "winded"}]},
    },
}

TICK = {
    "worldId": "caf\u00e9-\U0001f600",
    "epochNumber": 41,
    "state": {"epoch": 40, "entities": {
        "aria": {"properties": {"hp": 12, "dex": 3}, "tags": ["acts_offline"]},
        "brom": {"properties": {"hp": 9, "armor": 11}, "tags": ["acts_offline"]},
        "10": {"properties": {"hp": 4}, "tags": ["acts_offline"]},
        "9": {"properties": {"hp": 4}, "tags": ["acts_offline", "z\u00e9"]},
    }},
    "proposals": {
        "aria": {"actionId": "strike", "targetId": "brom"},
        "brom": {"actionId": "strike", "targetId": "aria"},
        "10": {"actionId": "missing"},
        "9": {"actionId": "rest"},
    },
    "ruleset": {
        "strike": {"kind": "check", "check": STRIKE},
        "rest": {"kind": "mutations", "mutations": [
            {"type": "add_prop", "target": "actor", "property": "hp", "value": lit(2)},
            {"type": "add_tag", "target": "actor", "tag": "rested"}]},
    },
}


def host_tick(host, text):
    path = host["work"] / "input.json"
    path.write_text(text, encoding="utf-8")
    return subprocess.run([str(host["binary"]), str(path)], capture_output=True, text=True, encoding="utf-8")


@pytest.mark.parametrize("epoch", [1, 41, 9007199254740991])
def test_host_tick_is_the_modules_tick(host, epoch):
    text = json.dumps({**TICK, "epochNumber": epoch})
    done = host_tick(host, text)
    assert done.returncode == 0, done.stderr
    assert done.stdout == vorn.tick_epoch(text) + "\n"


@pytest.mark.parametrize("text", [
    '{"worldId": "w", "epochNumber": 1.5}',
    '{"worldId": "e\u0301", "epochNumber": 1}',
    "[",
])
def test_host_reports_the_modules_message(host, text):
    with pytest.raises(ValueError) as raised:
        vorn.tick_epoch(text)
    done = host_tick(host, text)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == str(raised.value) + "\n"


def test_built_in_world_resolves(host):
    done = subprocess.run([str(host["binary"])], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["event"]["event_type"] == "EpochResolved"
    assert out["resolved"] == 2


def test_package_installs_headers_and_config(host):
    prefix = host["prefix"]
    for library in ("vorn_json", "vorn_text", "vorn_math", "vorn_events", "vorn_snapshot", "vorn_ruleset",
                    "vorn_epoch", "vorn_frame", "vorn_session", "vorn_combat"):
        assert list((prefix / "include" / library).glob("*.hpp")), library
    assert not (prefix / "include" / "vorn_engine_native").exists()
    assert list(prefix.glob("lib*/cmake/vorn/vornConfig.cmake"))
