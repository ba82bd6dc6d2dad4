"""Ruleset linter: `python -m vorn_tools.lint ruleset.json [more.json ...]`.

Each file is checked in two stages and every problem is printed as
`file:/json/pointer: message`:

1. against the ruleset JSON Schema (`vorn_tools.schemas`): structure, field types,
   misspelled keys, dice notation, ranges the schema can express;
2. each action definition through the engine's own static validation, the one a tick
   runs before it resolves anything: a definition it refuses would be recorded as
   "invalid_action", and the engine's message ("AST: ...") is printed at `/<action id>`.

Nothing here needs a world or a seed; errors that depend on them (a property that is not
an integer, a target that is missing) show only when an action runs.

Exit status: 0 when every file is clean, 1 when any problem was found, 2 when a file
cannot be read or parsed, or `jsonschema` is not installed.
"""

from __future__ import annotations

import json
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from vorn_tools import schemas


@dataclass(frozen=True)
class Problem:
    pointer: str  # JSON Pointer into the ruleset; "" is the whole file
    message: str
    engine: bool  # True: the engine's own validation refused it


class LintInputError(Exception):
    """The file cannot be read as one JSON document."""


def _no_constants(name: str) -> Any:
    raise LintInputError(f"{name} is not JSON")


def parse(text: str) -> Any:
    """One JSON document, refusing what the engine's reader refuses (NaN, Infinity)."""
    try:
        return json.loads(text, parse_constant=_no_constants)
    except json.JSONDecodeError as error:
        raise LintInputError(f"not JSON: {error}") from None


def duplicate_keys(text: str) -> list[str]:
    """Keys named twice in one object (the engine keeps the last value)."""
    found: list[str] = []

    def pairs(items: list[tuple[str, Any]]) -> dict[str, Any]:
        seen: set[str] = set()
        for key, _ in items:
            if key in seen:
                found.append(key)
            seen.add(key)
        return dict(items)

    json.loads(text, object_pairs_hook=pairs, parse_constant=_no_constants)
    return found


def lint_ruleset(ruleset: Any) -> list[Problem]:
    """Every problem of one parsed ruleset: schema findings first, in document order,
    then the engine's message for each definition it refuses, in action id order."""
    problems = [Problem(schemas.pointer(e.absolute_path), schemas.message(e), False)
                for e in sorted(schemas.validator("ruleset").iter_errors(ruleset),
                                key=lambda e: [str(p) for p in e.absolute_path])]
    if isinstance(ruleset, dict):
        import vorn_engine_native

        for action_id in sorted(ruleset):
            verdict = vorn_engine_native._validate_definition(json.dumps(ruleset[action_id]))
            if verdict is not None:
                problems.append(Problem(schemas.pointer([action_id]), verdict, True))
    return problems


def lint_text(text: str) -> list[Problem]:
    ruleset = parse(text)
    problems = [Problem("", f"key {key!r} appears twice in one object; the engine keeps only the last", False)
                for key in duplicate_keys(text)]
    return problems + lint_ruleset(ruleset)


def main(argv: Sequence[str] | None = None) -> int:
    paths = list(sys.argv[1:] if argv is None else argv)
    if not paths or any(p in ("-h", "--help") for p in paths):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        schemas.validator("ruleset")
    except ModuleNotFoundError as error:
        print(f"vorn_tools.lint needs the jsonschema package ({error}); "
              "pip install 'vorn_engine_native[lint]'", file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        try:
            with open(path, encoding="utf-8") as handle:
                problems = lint_text(handle.read())
        except (OSError, UnicodeDecodeError, LintInputError) as error:
            print(f"{path}: {error}", file=sys.stderr)
            status = 2
            continue
        for problem in problems:
            print(f"{path}:{problem.pointer or '/'}: {problem.message}")
        if problems:
            status = max(status, 1)
        else:
            print(f"{path}: ok")
    return status


if __name__ == "__main__":
    sys.exit(main())
