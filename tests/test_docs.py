"""The documentation in docs/ runs as written.

A fenced block whose info string is `python run` is a doctest session: its examples run
in order, the blocks of one page share their names, and every shown result must match.
A block whose info string is `json schema=<name>` must conform to that JSON Schema; one
naming the ruleset schema must also pass the ruleset linter without a finding.
"""

import doctest
import io
import json
import re
from pathlib import Path

import pytest

from vorn_tools import lint, schemas

DOCS = Path(__file__).resolve().parent.parent / "docs"
FIVE_ACTIONS = DOCS.parent / "examples" / "five_actions.json"
FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```", re.S | re.M)


def pages():
    found = sorted(DOCS.glob("*.md"))
    assert found, f"no pages in {DOCS}"
    return found


def blocks(page, kind):
    text = page.read_text(encoding="utf-8")
    for match in FENCE.finditer(text):
        info = match.group(1).split()
        if info[:1] == [kind.split()[0]] and (len(kind.split()) == 1 or kind.split()[1] in info[1:]
                                               or any(i.startswith(kind.split()[1]) for i in info[1:])):
            yield text.count("\n", 0, match.start(2)) + 1, info, match.group(2)


@pytest.mark.parametrize("page", pages(), ids=lambda p: p.name)
def test_runnable_examples_show_what_they_print(page, monkeypatch):
    monkeypatch.chdir(DOCS.parent)  # a reader runs them from the repository's root
    runnable = list(blocks(page, "python run"))
    output = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    names = {}
    for line, _, source in runnable:
        test = doctest.DocTestParser().get_doctest(source, names, f"{page.name}:{line}", str(page), line - 1)
        runner.run(test, out=output.write, clear_globs=False)
        names = test.globs  # the parser ran the block on a copy
    assert runner.failures == 0, output.getvalue()


def test_every_page_with_examples_runs_some():
    # A page that shows engine behaviour proves it; a renamed fence would silently stop that.
    for name in ("rules.md", "ticks.md", "signing.md"):
        assert list(blocks(DOCS / name, "python run")), name


@pytest.mark.parametrize("page", pages(), ids=lambda p: p.name)
def test_json_examples_conform_to_their_schema(page):
    for line, info, source in blocks(page, "json schema="):
        name = next(i.split("=", 1)[1] for i in info if i.startswith("schema="))
        document = json.loads(source)
        errors = [f"{schemas.pointer(e.absolute_path)}: {schemas.message(e)}"
                  for e in schemas.validator(name).iter_errors(document)]
        assert errors == [], f"{page.name}:{line}"
        if name == "ruleset":
            assert lint.lint_ruleset(document) == [], f"{page.name}:{line}"
