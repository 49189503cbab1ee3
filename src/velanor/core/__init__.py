"""Numerical core: conduction, vial heat transfer, process kinetics and the physical property models."""
