"""Probability distributions of uncertain input values.

``Distribution`` is a small record: a kind and its parameters, checked when the
record is made, and ``ppf``, the vectorised inverse distribution function
(quantile function) through ``scipy.stats``.  The robust design-space scan
draws uniform numbers in [0, 1) and maps them through ``ppf`` to values of an
input field.

A distribution carries no unit: its parameters and its values are in the unit
of whatever it describes (the field of the input record it perturbs, for
example W/(m^2 K) for ``h_shelf`` or degC for ``collapse_temperature``).
Shapes (``std``, ``sigma``) are in that unit too, except the lognormal
``sigma``, the standard deviation of the value's natural logarithm, which has
none.

Kinds and their parameters:

``uniform``          ``low`` < ``high``: every value in [low, high] equally likely.
``normal``           ``mean``, ``std`` > 0.
``truncated_normal`` ``mean``, ``std`` > 0, ``low`` < ``high``: the normal
                     distribution restricted to [low, high] (``mean`` need not
                     lie inside).
``triangular``       ``low`` <= ``mode`` <= ``high``, ``low`` < ``high``.
``lognormal``        ``median`` > 0, ``sigma`` > 0: ln(value) is normal with
                     mean ln(median) and standard deviation ``sigma``.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from scipy import stats

from velanor._args import named, real

__all__ = ["Distribution", "KINDS"]

#: Parameter names of each kind, in order.
KINDS: dict[str, tuple[str, ...]] = {
    "uniform": ("low", "high"),
    "normal": ("mean", "std"),
    "truncated_normal": ("mean", "std", "low", "high"),
    "triangular": ("low", "mode", "high"),
    "lognormal": ("median", "sigma"),
}


def _number(kind: str, name: str, value: Any) -> float:
    x = real(value, f"{kind} parameter {name}")
    if not math.isfinite(x):
        raise ValueError(f"{kind} parameter {name} must be finite; got {x!r}.")
    return x


@dataclass(frozen=True)
class Distribution:
    """A probability distribution of one uncertain value (units-free: its
    parameters and values are in the unit of the value it describes).

    ``kind`` is one of ``KINDS``; ``params`` maps each of its parameter names
    to a finite real number (see the module docstring).  The constructors
    ``Distribution.uniform(low, high)``, ``.normal(mean, std)``,
    ``.truncated_normal(mean, std, low, high)``, ``.triangular(low, mode,
    high)`` and ``.lognormal(median, sigma)`` name them in order.  An unknown
    kind, a missing or unknown parameter or a broken rule is a ValueError; a
    parameter that is not a real number a TypeError.
    """

    kind: str
    params: dict[str, float] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not isinstance(self.kind, str):
            raise TypeError(f"kind must be a str, not {type(self.kind).__name__}")
        if self.kind not in KINDS:
            raise ValueError(f"Unknown distribution kind {self.kind!r}; supported: {', '.join(sorted(KINDS))}.")
        if not isinstance(self.params, dict):
            raise TypeError(f"params must be a dict, not {type(self.params).__name__}")
        names = KINDS[self.kind]
        missing = [n for n in names if n not in self.params]
        unknown = [n for n in self.params if n not in names]
        if missing or unknown:
            raise ValueError(
                f"A {self.kind} distribution takes the parameters {', '.join(names)}; "
                f"missing {missing}, unknown {unknown}."
            )
        p = {n: _number(self.kind, n, self.params[n]) for n in names}
        rule = self._rule(p)
        if rule:
            shown = ", ".join(f"{n} {p[n]!r}" for n in names)
            raise ValueError(f"A {self.kind} distribution needs {rule}; got {shown}.")
        object.__setattr__(self, "params", p)

    def __hash__(self) -> int:
        return hash((self.kind, tuple(self.params.items())))

    @staticmethod
    def _rule(p: dict[str, float]) -> str:
        """The broken rule of the parameters, or '' when they are usable."""
        if "std" in p and not p["std"] > 0.0:
            return "std > 0"
        if "sigma" in p and not p["sigma"] > 0.0:
            return "sigma > 0"
        if "median" in p and not p["median"] > 0.0:
            return "median > 0"
        if "low" in p and not p["low"] < p["high"]:
            return "low < high"
        if "mode" in p and not p["low"] <= p["mode"] <= p["high"]:
            return "low <= mode <= high"
        return ""

    # ------------------------------------------------------------ constructors

    @classmethod
    def uniform(cls, low: float, high: float) -> Distribution:
        """Uniform on [low, high]."""
        return cls("uniform", {"low": low, "high": high})

    @classmethod
    def normal(cls, mean: float, std: float) -> Distribution:
        """Normal with the given mean and standard deviation."""
        return cls("normal", {"mean": mean, "std": std})

    @classmethod
    def truncated_normal(cls, mean: float, std: float, low: float, high: float) -> Distribution:
        """Normal(mean, std) restricted to [low, high]."""
        return cls("truncated_normal", {"mean": mean, "std": std, "low": low, "high": high})

    @classmethod
    def triangular(cls, low: float, mode: float, high: float) -> Distribution:
        """Triangular on [low, high] with its peak at mode."""
        return cls("triangular", {"low": low, "mode": mode, "high": high})

    @classmethod
    def lognormal(cls, median: float, sigma: float) -> Distribution:
        """Lognormal: ln(value) normal with mean ln(median) and standard deviation sigma."""
        return cls("lognormal", {"median": median, "sigma": sigma})

    # ------------------------------------------------------------ quantiles

    def frozen(self) -> Any:
        """The matching frozen ``scipy.stats`` distribution."""
        p = self.params
        if self.kind == "uniform":
            return stats.uniform(loc=p["low"], scale=p["high"] - p["low"])
        if self.kind == "normal":
            return stats.norm(loc=p["mean"], scale=p["std"])
        if self.kind == "truncated_normal":
            a = (p["low"] - p["mean"]) / p["std"]
            b = (p["high"] - p["mean"]) / p["std"]
            return stats.truncnorm(a, b, loc=p["mean"], scale=p["std"])
        if self.kind == "triangular":
            width = p["high"] - p["low"]
            return stats.triang((p["mode"] - p["low"]) / width, loc=p["low"], scale=width)
        return stats.lognorm(p["sigma"], scale=p["median"])

    def ppf(self, q: Any) -> np.ndarray:
        """The values whose cumulative probability is q (the inverse distribution
        function), element by element: a float64 array of the shape of q.  q holds
        probabilities in [0, 1] (any array-like of real numbers); anything else,
        NaN included, is a ValueError.  At 0 and 1 an unbounded distribution gives
        -inf and inf."""
        try:
            u = np.asarray(q, dtype=np.float64)
        except (TypeError, ValueError, OverflowError) as err:
            raise named(err, "q") from err
        bad = ~((u >= 0.0) & (u <= 1.0))
        if np.any(bad):
            raise ValueError(f"ppf takes probabilities q in [0, 1]; got {float(u[bad].flat[0])!r}.")
        return np.asarray(self.frozen().ppf(u), dtype=np.float64).reshape(u.shape)
