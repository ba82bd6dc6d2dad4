"""The example host programs run to the end in this process, so every JSON input they
send and every output they get also go through the session's schema check (conftest.py).
scale_out.py is left out: its calls run in worker processes."""

import runpy
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize("program", ["demo.py", "lifecycle.py", "resume_demo.py", "five_actions.py",
                                     "realtime_server.py"])
def test_example_runs(program, capsys, monkeypatch):
    path = EXAMPLES / program
    assert path.is_file(), path
    monkeypatch.chdir(EXAMPLES.parent)
    try:
        runpy.run_path(str(path), run_name="__main__")
    except SystemExit as exit:
        assert exit.code in (None, 0), exit.code
    assert capsys.readouterr().out.strip()
