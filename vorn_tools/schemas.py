"""The JSON Schemas (draft 2020-12) of the engine's JSON inputs and outputs.

Each schema is a package data file `schemas/<name>.schema.json`; they refer to one
another by relative `$ref`, so validate through `validator(name)`, which registers all
of them. Where a schema is stricter than the engine (a lint, not the contract), the
subschema says so in `x-lint` (the keywords) and `x-lint-why`; docs/schemas.md lists
them.

Validation needs the `jsonschema` package (`pip install vorn_engine_native[lint]`);
loading the schemas does not.
"""

from __future__ import annotations

import importlib
import json
from functools import cache
from importlib import resources
from typing import Any

INPUTS = (
    "check",
    "mutations",
    "ruleset",
    "world_state",
    "tick_epoch_input",
    "catch_up_epochs_input",
    "tick_frame_input",
    "reconcile_frames_input",
    "resume_session_input",
)
OUTPUTS = (
    "evaluate_action_output",
    "apply_triggered_mutations_output",
    "tick_epoch_output",
    "catch_up_epochs_output",
    "tick_frame_output",
    "reconcile_frames_output",
    "resume_session_output",
)
NAMES = INPUTS + OUTPUTS


@cache
def _text(name: str) -> str:
    if name not in NAMES:
        raise KeyError(f"no schema named {name!r}; known: {', '.join(NAMES)}")
    return resources.files(__package__).joinpath("schemas", f"{name}.schema.json").read_text(encoding="utf-8")


def load(name: str) -> dict[str, Any]:
    """A fresh copy of one schema as a dict."""
    schema: dict[str, Any] = json.loads(_text(name))
    return schema


def validator(name: str) -> Any:
    """A `jsonschema` Draft 2020-12 validator for one schema, with every schema registered
    so that the `$ref`s between them resolve."""
    return _validator(name)


@cache
def _validator(name: str) -> Any:
    jsonschema = importlib.import_module("jsonschema")
    referencing = importlib.import_module("referencing")
    drafts = importlib.import_module("referencing.jsonschema")
    resources_by_id = [(schema["$id"], drafts.DRAFT202012.create_resource(schema))
                       for schema in (load(n) for n in NAMES)]
    registry = referencing.Registry().with_resources(resources_by_id)
    return jsonschema.Draft202012Validator(load(name), registry=registry)


def pointer(path: Any) -> str:
    """A JSON Pointer (RFC 6901) for a sequence of keys and indexes; the root is ""."""
    return "".join("/" + str(part).replace("~", "~0").replace("/", "~1") for part in path)


def is_lint(error: Any) -> bool:
    """True when a `jsonschema` error comes from a rule marked as stricter than the engine."""
    return error.validator in error.schema.get("x-lint", ()) if isinstance(error.schema, dict) else False


def message(error: Any) -> str:
    """A `jsonschema` error's text, or the schema's own wording where it has one."""
    custom = error.schema.get("x-message") if isinstance(error.schema, dict) else None
    if custom and error.validator == "pattern":
        return f"{error.instance!r} {custom}"
    return str(error.message)


def lint_rules() -> list[tuple[str, str, tuple[str, ...], str]]:
    """Every rule marked as stricter than the engine: (schema, pointer into the schema,
    keywords, why), in file and document order."""
    rules: list[tuple[str, str, tuple[str, ...], str]] = []

    def walk(name: str, node: Any, path: list[str]) -> None:
        if isinstance(node, dict):
            if "x-lint" in node:
                rules.append((name, pointer(path), tuple(node["x-lint"]), str(node.get("x-lint-why", ""))))
            for key, value in node.items():
                walk(name, value, path + [key])
        elif isinstance(node, list):
            for index, value in enumerate(node):
                walk(name, value, path + [str(index)])

    for name in NAMES:
        walk(name, load(name), [])
    return rules
