"""The JSON reader seen through a module entry: every fixture text either
parses or fails with its exact message and position."""

import json
import re
from pathlib import Path

import pytest

import vorn_engine_native

FIXTURE = Path(__file__).parent / "fixtures" / "json_reader_cases.jsonl"


def load_cases():
    cases = []
    with FIXTURE.open(encoding="utf-8") as lines:
        for number, line in enumerate(lines, start=1):
            if line.strip():
                case = json.loads(line)
                cases.append(pytest.param(case, id=f"line{number}"))
    return cases


HASH = re.compile(r"[0-9a-f]{64}")


@pytest.mark.parametrize("case", load_cases())
def test_reader_fixture(case):
    text = case["input"]
    if not case["ok"]:
        with pytest.raises(ValueError) as raised:
            vorn_engine_native.world_state_hash("k", text)
        assert str(raised.value) == "bad state json: " + case["error"]
        return
    # A text that parses reaches the canonical form, which may still refuse
    # the value it holds (a fraction, an unsafe integer, ...).
    try:
        digest = vorn_engine_native.world_state_hash("k", text)
    except ValueError as refused:
        assert str(refused).startswith("hash: "), str(refused)
    else:
        assert isinstance(digest, str)
        assert HASH.fullmatch(digest), digest
