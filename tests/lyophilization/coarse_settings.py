"""The coarse process-model settings the freeze-drying studies write into their copies of an input record.

Design-space points and sensitivity evaluations run at COARSE, calibration runs at COARSE_FIT; the tests
that want a short run use COARSE too.
"""

COARSE = {"n_nodes": 12, "dt_max": 300.0}
COARSE_FIT = {"n_nodes": 12, "dt_max": 120.0}
