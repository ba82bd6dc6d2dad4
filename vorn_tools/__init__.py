"""Pure-Python tools shipped beside the vorn_engine_native extension."""
