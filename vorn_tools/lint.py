"""Ruleset linter: `python -m vorn_tools.lint ruleset.json [more.json ...]`.

Each file is checked in two stages and every problem is printed as
`file:/json/pointer: message`:

1. against the ruleset JSON Schema (`vorn_tools.schemas`): structure, field types,
   misspelled keys, dice notation, ranges the schema can express;
2. through the engine itself: its JSON reader must accept the file (a lone surrogate
   escape, say, makes a tick refuse the whole input), every action id must be one a
   proposal can name (Unicode NFC by the engine's own tables), and each action
   definition must pass the static validation a tick runs before it resolves anything:
   a definition it refuses would be recorded as "invalid_action", and the engine's
   message ("AST: ...") is printed at `/<action id>`.

Nothing here needs a world or a seed; errors that depend on them (a property that is not
an integer, a target that is missing) show only when an action runs.

Exit status: 0 when every file is clean, 1 when any problem was found in a file it could
read, 2 when a file cannot be read (missing, not UTF-8, not JSON, nested deeper than a
tick input can carry, a number no double holds), or `jsonschema` is not installed.
"""

from __future__ import annotations

import json
import math
import os
import re
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, TextIO, TypeVar

from vorn_tools import schemas

# The engine's reader admits 127 levels of arrays and objects in one input; a ruleset
# sits one level below a tick input's top.
MAX_NESTING = 126
# The schema validator takes about a dozen Python frames per level of a ruleset (an
# expression chain 126 deep needs some 1 500); the rest is room for shapes not measured.
FRAMES_PER_LEVEL = 100
DEEP_STACK_BYTES = 64 << 20

T = TypeVar("T")


@dataclass(frozen=True)
class Problem:
    pointer: str  # JSON Pointer into the ruleset; "" is the whole file
    message: str
    engine: bool  # True: the engine itself refused it


class LintInputError(Exception):
    """The file cannot be read as one JSON document."""

    def __init__(self, message: str, pointer: str = "") -> None:
        super().__init__(message)
        self.pointer = pointer


def printable(text: str) -> str:
    """`text` with lone surrogates and control characters escaped as `\\uXXXX`, so that
    any key or file name prints, on one line, to any stream."""
    return _UNPRINTABLE.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff]")

# Strings (complete or cut off), numbers, structural characters, anything else.
_TOKEN = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?|-?[0-9][0-9.eE+-]*|[{}\[\]:,]|[^\s{}\[\]:,"]+', re.S)


def _tokens(text: str, end: int | None = None) -> Iterator[tuple[str, int, list[Any]]]:
    """Each token up to `end` with the path of the value it belongs to. Only the structure
    is followed, so this names where a text goes wrong whether or not it parses."""
    stack: list[list[Any]] = []  # [kind, key or index, expecting a key]
    for match in _TOKEN.finditer(text, 0, len(text) if end is None else end):
        token, at = match.group(), match.start()
        top = stack[-1] if stack else None
        if token in "{[":
            yield token, at, [f[1] for f in stack]
            stack.append(["{", None, True] if token == "{" else ["[", 0, False])
        elif token in "}]":
            if stack:
                stack.pop()
        elif token == ",":
            if top and top[0] == "[":
                top[1] += 1
            elif top:
                top[2] = True
        elif token == ":":
            if top and top[0] == "{":
                top[2] = False
        elif top and top[0] == "{" and top[2] and token.startswith('"'):
            try:
                top[1] = json.loads(token)
            except ValueError:
                top[1] = token[1:]
            yield token, at, [f[1] for f in stack[:-1]]
        else:
            yield token, at, [f[1] for f in stack]


def _pointer_at(text: str, offset: int) -> str:
    """The JSON Pointer of the value the text at `offset` belongs to."""
    path: list[Any] = []
    for _, _, path in _tokens(text, offset + 1):
        pass
    return schemas.pointer(path)


def _line_column(text: str, offset: int) -> str:
    line = text.count("\n", 0, offset) + 1
    return f"line {line} column {offset - (text.rfind(chr(10), 0, offset) + 1) + 1}"


def _check_structure(text: str) -> None:
    """What the engine's reader refuses before building a value: nesting past its limit,
    numbers no double holds and the constants Python alone reads (NaN, Infinity)."""
    depth = 0
    for match in _TOKEN.finditer(text):
        token, at = match.group(), match.start()
        first = token[0]
        if first in "\",:":
            continue
        if first in "{[":
            depth += 1
            if depth > MAX_NESTING:
                raise LintInputError(f"nested deeper than {MAX_NESTING} levels, more than a tick input "
                                     f"can carry ({_line_column(text, at)})", _pointer_at(text, at))
        elif first in "}]":
            depth = max(depth - 1, 0)
        elif token in ("NaN", "Infinity", "-Infinity"):
            raise LintInputError(f"{token} is not JSON ({_line_column(text, at)})", _pointer_at(text, at))
        elif first in "-0123456789" and not math.isfinite(_number(token)):
            raise LintInputError(f"number {token[:40]}{'...' if len(token) > 40 else ''} is out of range "
                                 f"({_line_column(text, at)})", _pointer_at(text, at))


def _number(token: str) -> float:
    try:
        return float(token)
    except ValueError:  # not a number at all: the parse that follows says where
        return 0.0


def _no_constants(name: str) -> Any:
    raise LintInputError(f"{name} is not JSON")


def parse(text: str) -> Any:
    """One JSON document, refusing what the engine's reader refuses before it builds a
    value: NaN and Infinity, nesting past what a tick input carries, numbers out of range."""
    _check_structure(text)
    try:
        return json.loads(text, parse_constant=_no_constants)
    except json.JSONDecodeError as error:
        raise LintInputError(f"not JSON: {error}", _pointer_at(text, error.pos)) from None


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


def engine_read_error(text: str) -> Problem | None:
    """The engine reader's verdict on the file's own bytes, which Python's reader may
    accept though a tick would refuse the whole input (a lone surrogate escape)."""
    import vorn_engine_native

    try:
        vorn_engine_native._validate_definition(text)
    except ValueError as error:
        message = str(error).removeprefix("bad definition json: ")
        found = re.search(r" at line (\d+) column (\d+)$", message)
        offset = 0
        if found:  # the engine counts bytes, and points just past what it refused
            data = text.encode("utf-8")
            line, column = int(found.group(1)), int(found.group(2))
            starts = [0] + [m.end() for m in re.finditer(b"\n", data)]
            end = starts[min(line, len(starts)) - 1] + column
            offset = max(len(data[:end].decode("utf-8", "ignore")) - 1, 0)
        return Problem(_pointer_at(text, offset), f"the engine cannot read this ruleset: {message}",
                       True)
    return None


def proposable(action_id: str) -> bool:
    """Whether a proposal can name `action_id`: asked of a tick, so that NFC is judged by
    the engine's Unicode tables, not by Python's (another Unicode version)."""
    import vorn_engine_native

    state = {"entities": {"a": {"properties": {}, "tags": ["acts_offline"]}}}
    tick = {"worldId": "lint", "epochNumber": 0, "state": state, "proposals": {"a": {"actionId": action_id}},
            "ruleset": {}}
    event = json.loads(vorn_engine_native.tick_epoch(json.dumps(tick)))["event"]
    return all(entry.get("reason") != "malformed_proposal" for entry in event["actions_processed"])


def _deep_call(work: Callable[[], T]) -> T:
    """`work()` with room for the schema validator, which takes some dozens of Python
    frames per level of nesting: a thread with a large stack and a recursion limit to
    match, so that every ruleset the reader admits can be checked."""
    outcome: list[Any] = []

    def run() -> None:
        try:
            outcome.append((True, work()))
        except BaseException as error:  # handed to the caller as it is
            outcome.append((False, error))

    limit, stack = sys.getrecursionlimit(), threading.stack_size()
    sys.setrecursionlimit(max(limit, FRAMES_PER_LEVEL * MAX_NESTING))
    threading.stack_size(DEEP_STACK_BYTES)
    try:
        worker = threading.Thread(target=run, name="vorn-lint")
        worker.start()
        worker.join()
    finally:
        threading.stack_size(stack)
        sys.setrecursionlimit(limit)
    done, value = outcome[0]
    if not done:
        raise value
    return value  # type: ignore[no-any-return]


def lint_ruleset(ruleset: Any, text: str | None = None) -> list[Problem]:
    """Every problem of one parsed ruleset: schema findings first, in document order,
    then the engine's: its reader's refusal of `text` (the file, when given), else for
    each action id in order, one no proposal can name and the message for a definition
    it refuses."""
    problems = _deep_call(lambda: [
        Problem(schemas.pointer(e.absolute_path), schemas.message(e), False)
        for e in sorted(schemas.validator("ruleset").iter_errors(ruleset),
                        key=lambda e: [str(p) for p in e.absolute_path])])
    unreadable = engine_read_error(text if text is not None else json.dumps(ruleset))
    if unreadable is not None:
        return problems + [unreadable]
    if isinstance(ruleset, dict):
        import vorn_engine_native

        for action_id in sorted(ruleset):
            if action_id and not proposable(action_id):
                problems.append(Problem(schemas.pointer([action_id]),
                                        f"action id {ascii(action_id)} is not in Unicode NFC, so no "
                                        "proposal can name it (normalize first)", True))
            verdict = vorn_engine_native._validate_definition(json.dumps(ruleset[action_id]))
            if verdict is not None:
                problems.append(Problem(schemas.pointer([action_id]), verdict, True))
    return problems


def lint_text(text: str) -> list[Problem]:
    ruleset = parse(text)
    problems = [Problem("", f"key {key!r} appears twice in one object; the engine keeps only the last", False)
                for key in duplicate_keys(text)]
    return problems + lint_ruleset(ruleset, text)


def _say(line: str, stream: TextIO) -> None:
    """One line to `stream`; once the reader has gone (`lint ... | head -1`), the rest is
    dropped and the exit status still tells what was found."""
    try:
        print(printable(line), file=stream)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())


def _escape_streams() -> None:
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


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
    _escape_streams()
    status = 0
    for path in paths:
        name = printable(path)
        try:
            with open(path, "rb") as handle:
                data = handle.read()
            problems = lint_text(data.decode("utf-8"))
        except OSError as error:
            _say(f"{name}: {error}", sys.stderr)
            status = 2
            continue
        except UnicodeDecodeError as error:
            prefix = data[:error.start].decode("utf-8", "replace")
            _say(f"{name}:{_pointer_at(prefix, len(prefix)) or '/'}: not UTF-8: byte {error.start} ({error.reason})",
                 sys.stderr)
            status = 2
            continue
        except LintInputError as error:
            _say(f"{name}:{error.pointer or '/'}: {error}", sys.stderr)
            status = 2
            continue
        for problem in problems:
            _say(f"{name}:{problem.pointer or '/'}: {problem.message}", sys.stdout)
        if problems:
            status = max(status, 1)
        else:
            _say(f"{name}: ok", sys.stdout)
    return status


if __name__ == "__main__":
    sys.exit(main())
