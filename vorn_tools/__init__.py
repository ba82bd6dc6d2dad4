"""Pure-Python companions of vorn_engine_native: JSON Schemas, typed JSON shapes, the
ruleset linter (`python -m vorn_tools.lint ruleset.json`) and worlds on a Dask cluster
(`vorn_tools.cluster`, with the `cluster` extra)."""
