"""Hypothesis profiles. "full" is the default; the sanitizer and per-interpreter
runs, which repeat the whole suite, pick "quick" with --hypothesis-profile=quick.
Tests that fix their own example count keep it under either profile."""

from hypothesis import settings

settings.register_profile("full", max_examples=300)
settings.register_profile("quick", max_examples=50)
settings.load_profile("full")
