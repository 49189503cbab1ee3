"""Validated configuration records of the package: the freeze-drying input, recipe and result records."""
