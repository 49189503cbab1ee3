"""velanor: engineering calculations for thermal process design."""

__version__ = "0.1.0"
