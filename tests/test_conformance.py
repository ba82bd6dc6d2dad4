"""The module against the conformance vectors that other implementations
run: every case of every file in conformance/ gives exactly its recorded
result or error."""

import json
from pathlib import Path

import pytest

import vorn_engine_native as vorn

pytestmark = pytest.mark.fast

VECTORS = Path(__file__).resolve().parent.parent / "conformance"
ERROR_CLASSES = {cls.__name__: cls for cls in (ValueError, TypeError, OverflowError, UnicodeEncodeError)}


def decode(value):
    if isinstance(value, list):
        return [decode(v) for v in value]
    if isinstance(value, dict):
        if set(value) == {"bytes_hex"}:
            return bytes.fromhex(value["bytes_hex"])
        if set(value) == {"tuple"}:
            return tuple(decode(v) for v in value["tuple"])
        raise ValueError(f"unknown argument encoding {sorted(value)}")
    return value


def load_cases():
    files = sorted(VECTORS.glob("*.json"))
    assert files, f"no vectors in {VECTORS}"
    cases = []
    for path in files:
        document = json.loads(path.read_text(encoding="utf-8"))
        for case in document["cases"]:
            cases.append(pytest.param(case, id=f"{path.stem}/{case['id']}"))
    return cases


@pytest.mark.parametrize("case", load_cases())
def test_vector(case):
    expect = case["expect"]
    if "args" not in case:
        assert getattr(vorn, case["entry"]) == expect["result"]
        return
    function = getattr(vorn, case["entry"])
    args = decode(case["args"])
    kwargs = {k: decode(v) for k, v in case.get("kwargs", {}).items()}
    if "error" in expect:
        with pytest.raises(ERROR_CLASSES[expect["error"]["class"]]) as raised:
            function(*args, **kwargs)
        assert type(raised.value).__name__ == expect["error"]["class"]
        assert str(raised.value) == expect["error"]["message"]
        return
    result = function(*args, **kwargs)
    assert type(result) is type(expect["result"])
    assert result == expect["result"]


def test_every_entry_has_a_vector():
    entries = {param.values[0]["entry"] for param in load_cases()}
    assert set(vorn.__all__) <= entries
