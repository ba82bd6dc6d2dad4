"""Every JSON input of a call that succeeds anywhere in the suite, and the output it
gave, is checked against the JSON Schemas of vorn_tools once the session ends.

The JSON entries are wrapped for the session (name, docstring and signature kept); a
wrapper only remembers distinct texts, so the check costs one schema validation per
distinct input, not per call. A schema rule marked as stricter than the engine
(`x-lint`, listed in docs/schemas.md) may refuse an input that the engine accepted:
such a finding is a lint by design and not reported. So is every input of a tick that
the tick itself recorded as malformed or invalid: the call succeeded, the action did not.

Hypothesis profiles: "full" is the default; the sanitizer and per-interpreter runs,
which repeat the whole suite, pick "quick" with --hypothesis-profile=quick. Tests that
fix their own example count keep it under either profile.
"""

import functools
import json
import os
import time

import pytest
from hypothesis import settings

import vorn_engine_native

settings.register_profile("full", max_examples=300)
settings.register_profile("quick", max_examples=50)
settings.load_profile("full")

# Texts larger than this are left out: a few scale tests pass megabyte worlds, and one
# validation of each would cost more than the rest of the check together.
MAX_CHECKED_TEXT = 64 * 1024

# entry -> ((parameter name, position, schema), ...), and the schema of its result
JSON_PARAMETERS = {
    "evaluate_action": ((("state_json", 0, "world_state"), ("check_json", 1, "check")), "evaluate_action_output"),
    "apply_triggered_mutations": ((("state_json", 0, "world_state"), ("mutations_json", 1, "mutations")),
                                  "apply_triggered_mutations_output"),
    "tick_epoch": ((("input_json", 0, "tick_epoch_input"),), "tick_epoch_output"),
    "catch_up_epochs": ((("input_json", 0, "catch_up_epochs_input"),), "catch_up_epochs_output"),
    "tick_frame": ((("input_json", 0, "tick_frame_input"),), "tick_frame_output"),
    "reconcile_frames": ((("input_json", 0, "reconcile_frames_input"),), "reconcile_frames_output"),
    "resume_session": ((("input_json", 0, "resume_session_input"),), "resume_session_output"),
}

# Reasons a tick records when the proposal or the action itself is malformed.
REFUSED_REASONS = {"malformed_proposal", "malformed_command", "invalid_action"}

RECORDED = {}  # (schema, JSON text) -> the entry that took or gave it
SEEN = set()  # (entry, input texts) already looked at
ORIGINALS = {}


def tick_events(document):
    return [document.get("event")] + document.get("events", []) + document.get("newEvents", [])


def record(schema, value, entry):
    RECORDED.setdefault((schema, json.dumps(value, sort_keys=True)), entry)


def record_tick_input(name, schema, text, output):
    """A tick input without its ruleset, and each definition the tick resolved with.

    A tick validates a definition only when a proposal or command names it, so a ruleset
    may carry definitions the engine never judged; those are checked by the linter, not
    here. A tick that refused a proposal or action as malformed accepted its input, but
    the schema rightly refuses it: such inputs are left out.
    """
    entries = [entry for event in tick_events(json.loads(output)) if isinstance(event, dict)
               for entry in event.get("actions_processed", []) + event.get("commands_processed", [])]
    if any(entry.get("reason") in REFUSED_REASONS for entry in entries):
        return
    document = json.loads(text)
    ruleset = document.pop("ruleset", None) if isinstance(document, dict) else None
    record(schema, document, name)
    if isinstance(ruleset, dict):
        for action_id in {entry["action_id"] for entry in entries if "degree" in entry}:
            record("ruleset", {action_id: ruleset[action_id]}, name)


def recording(name, function):
    parameters, output_schema = JSON_PARAMETERS[name]

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        result = function(*args, **kwargs)
        texts = tuple(args[position] if position < len(args) else kwargs.get(parameter)
                      for parameter, position, _ in parameters)
        key = (name, texts)
        if key not in SEEN and all(isinstance(t, str) and len(t) <= MAX_CHECKED_TEXT for t in texts):
            SEEN.add(key)
            if len(parameters) == 1:
                record_tick_input(name, parameters[0][2], texts[0], result)
            else:
                for (_, _, schema), text in zip(parameters, texts):
                    record(schema, json.loads(text), name)
            if len(result) <= MAX_CHECKED_TEXT:
                record(output_schema, json.loads(result), name)
        return result

    wrapper.__text_signature__ = function.__text_signature__
    return wrapper


def pytest_configure(config):
    for name in JSON_PARAMETERS:
        function = getattr(vorn_engine_native, name)
        ORIGINALS[name] = function
        setattr(vorn_engine_native, name, recording(name, function))


def pytest_unconfigure(config):
    for name, function in ORIGINALS.items():
        setattr(vorn_engine_native, name, function)


def dump_findings(findings):
    path = os.environ.get("VORN_SCHEMA_FINDINGS")
    if path:
        with open(path, "w", encoding="utf-8") as out:
            json.dump(findings, out)


def schema_findings():
    """(schema, entry, pointer, message, text) for every contract finding."""
    from vorn_tools import schemas

    findings = []
    for (schema, text), entry in RECORDED.items():
        validator = schemas.validator(schema)
        for error in validator.iter_errors(json.loads(text)):
            if not schemas.is_lint(error):
                findings.append((schema, entry, schemas.pointer(error.absolute_path), schemas.message(error), text))
    return findings


FINDINGS = []
TIMING = []


def pytest_sessionfinish(session, exitstatus):
    if not RECORDED:
        return
    started = time.perf_counter()
    FINDINGS.extend(schema_findings())
    TIMING.append(time.perf_counter() - started)
    dump_findings(FINDINGS)
    if FINDINGS:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if not RECORDED:
        return
    reporter = terminalreporter
    if not FINDINGS:
        reporter.write_line(f"schemas: {len(RECORDED)} distinct inputs and outputs of successful calls conform "
                            f"(checked in {TIMING[0]:.1f} s)")
        return
    reporter.section("inputs and outputs of successful calls that their schema refuses", red=True)
    for schema, entry, pointer, message, text in FINDINGS[:50]:
        reporter.write_line(f"{schema} ({entry}) at {pointer or '/'}: {message}")
        reporter.write_line(f"    {text[:300]}")
    reporter.write_line(f"{len(FINDINGS)} findings in {len(RECORDED)} checked texts (checked in {TIMING[0]:.1f} s)")
