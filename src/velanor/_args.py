"""Argument checks shared by the Python layers (the native modules do theirs in C++)."""

from numbers import Real

__all__ = ["real"]


def real(value: object, name: str) -> float:
    """float(value) of a real number; a bool or any other kind is a TypeError naming the argument."""
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)
