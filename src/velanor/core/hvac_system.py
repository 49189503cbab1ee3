"""Part-load behaviour of an on/off cycling heating or cooling unit.

A unit that meets a load below its capacity by cycling on and off loses part
of its efficiency at every start.  AHRI 210/240 rates this with the part-load
factor PLF = 1 - Cd (1 - PLR), the efficiency at the part-load ratio PLR
(delivered over full capacity) as a share of the steady-state efficiency,
with the cyclic degradation coefficient Cd (0.25 by default in AHRI 210/240;
EN 14825 uses the same form for its Cdc and Cdh).  The electric input at
that load is then PLR / PLF of the full-load input (the run-time fraction of
the compressor), and the COP at part load is rated_cop x PLF.
"""

from __future__ import annotations

import math

from velanor._args import real as _real

__all__ = ["HVACSystemModel"]




class HVACSystemModel:
    """A heating or cooling unit that cycles on and off at part load (AHRI 210/240 part-load factor).

    system_type: a name of the unit ('heat_pump', 'chiller', ...), kept as given (a str).
    rated_cop: full-load COP (finite, > 0).
    cycling_loss_coefficient: the cyclic degradation coefficient Cd (0 <= Cd < 1).
    """

    def __init__(self, system_type: str = "heat_pump", rated_cop: float = 3.5,
                 cycling_loss_coefficient: float = 0.25) -> None:
        if not isinstance(system_type, str):
            raise TypeError(f"system_type must be a str, not {type(system_type).__name__}")
        cop = _real(rated_cop, "rated_cop")
        if not (math.isfinite(cop) and cop > 0.0):
            raise ValueError(f"rated_cop = {cop!r} must be a finite number > 0")
        cd = _real(cycling_loss_coefficient, "cycling_loss_coefficient")
        if not (0.0 <= cd < 1.0):
            raise ValueError(f"cycling_loss_coefficient = {cd!r} outside [0, 1)")
        self.system_type = system_type
        self.rated_cop = cop
        self.cycling_loss_coefficient = cd

    def part_load_factor(self, plr: float) -> float:
        """Electric input at part-load ratio plr (0 to 1) as a fraction of the full-load input.

        plr / PLF with PLF = 1 - Cd (1 - plr): 1.0 at full load, 0.0 at no load, and
        above plr in between, so the COP at part load, rated_cop x plr / part_load_factor(plr),
        is rated_cop x PLF.
        """
        x = _real(plr, "plr")
        if not (0.0 <= x <= 1.0):
            raise ValueError(f"plr = {x!r} outside [0, 1]")
        cd = _real(self.cycling_loss_coefficient, "cycling_loss_coefficient")
        if not (0.0 <= cd < 1.0):
            raise ValueError(f"cycling_loss_coefficient = {cd!r} outside [0, 1)")
        return x / (1.0 - cd * (1.0 - x))

    def __repr__(self) -> str:
        return (f"HVACSystemModel(system_type={self.system_type!r}, rated_cop={self.rated_cop!r}, "
                f"cycling_loss_coefficient={self.cycling_loss_coefficient!r})")
