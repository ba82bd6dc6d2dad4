"""Pure-Python companions of vorn_engine_native: JSON Schemas, typed JSON shapes and
the ruleset linter (`python -m vorn_tools.lint ruleset.json`)."""
