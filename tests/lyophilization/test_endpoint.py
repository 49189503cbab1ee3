"""Drying-endpoint detection: the primary criteria, their fusion, the secondary end, and a real run."""

import dataclasses
import math
import re
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.suites.pharma.lyophilization import endpoint
from velanor.suites.pharma.lyophilization.endpoint import (
    EndpointDetection,
    detect_primary_end,
    detect_secondary_end,
    fuse_endpoints,
    pressure_rise_endpoint,
    ratio_endpoint,
    temperature_endpoint,
)
from velanor.suites.pharma.lyophilization.sensors import SimulatedPATResult, simulate_pat

EMPTY = "Empty PAT data — cannot detect the endpoint."
NEVER_EXCEEDS = ("Pirani/CM ratio never exceeds 1 + eps — no primary-drying endpoint detectable "
                 "(is the simulation water-vapour rich?).")
NEVER_RISES = "Pirani/CM ratio never rises above 1 + eps — no secondary endpoint."
NEVER_RELAXES = "Pirani/CM ratio never relaxes to ~1 — no secondary endpoint."
MOISTURE_LENGTHS = "moisture and t_moisture must be equal-length arrays."
UNKNOWN = "Unknown endpoint method '{}'. Supported: ['fusion', 'pressure_rise', 'ratio', 'temperature']."

TIMES = [0.0, 600.0, 1200.0, 1800.0, 2400.0, 3000.0]
RATIOS = [1.0, 1.4, 1.3, 1.06, 1.04, 1.0]
PROBE = [-40.0, -38.0, -37.0, -36.0, -30.0, -20.0]


def pat(t=TIMES, ratio=RATIOS, T_probe=PROBE, T_interface_est=None):
    """A PAT record: any object with the four array attributes serves."""
    n = len(t)
    return SimpleNamespace(t=np.asarray(t, dtype=float), ratio=np.asarray(ratio, dtype=float),
                           T_probe=np.asarray(T_probe, dtype=float),
                           T_interface_est=np.full(n, -35.0) if T_interface_est is None else np.asarray(T_interface_est))


EMPTY_PAT = pat([], [], [], [])


def test_public_names_constants_and_record():
    assert endpoint.__all__ == ("EndpointDetection", "ratio_endpoint", "temperature_endpoint",
                                "pressure_rise_endpoint", "fuse_endpoints", "detect_primary_end",
                                "detect_secondary_end")
    assert endpoint.SimulatedPATResult is SimulatedPATResult
    assert (endpoint._RATIO_EPS, endpoint._RISE_THRESHOLD_C) == (0.05, 5.0)
    assert endpoint._CONFIDENCE == {"ratio": 0.9, "temperature": 0.7, "pressure_rise": 0.7}
    assert [f.name for f in dataclasses.fields(EndpointDetection)] == ["t_end_est", "confidence", "method", "metadata"]
    a = EndpointDetection(1.0, 0.5, "ratio")
    assert a == EndpointDetection(1.0, 0.5, "ratio", {}) and a.metadata is not EndpointDetection(1, 1, "x").metadata
    assert a != EndpointDetection(1.0, 0.5, "ratio", {"eps": 0.05})


# ------------------------------------------------------------------ primary criteria


def test_ratio_endpoint_takes_the_last_exceedance():
    d = ratio_endpoint(pat())
    assert d == EndpointDetection(1800.0, 0.9, "ratio", {"eps": 0.05, "ratio_max": 1.4, "n_points_above": 3})
    assert list(d.metadata) == ["eps", "ratio_max", "n_points_above"] and type(d.t_end_est) is float
    # a dip below the margin and a later exceedance: the later one counts
    assert ratio_endpoint(pat(ratio=[1.2, 1.0, 1.0, 1.3, 1.0, 1.0])).t_end_est == 1800.0
    # exactly 1 + eps is no exceedance
    assert ratio_endpoint(pat(ratio=[1.3, 1.25, 1.0, 1.0, 1.0, 1.0]), eps=0.25).t_end_est == 0.0
    assert ratio_endpoint(pat(ratio=[2.5] * 6), eps=1).metadata["eps"] == 1.0


@pytest.mark.parametrize("call, msg", [
    (lambda: ratio_endpoint(EMPTY_PAT, 0.0), "eps must be > 0; got 0.0."),
    (lambda: ratio_endpoint(pat(), -0.05), "eps must be > 0; got -0.05."),
    (lambda: ratio_endpoint(EMPTY_PAT), EMPTY),
    (lambda: ratio_endpoint(pat(ratio=[])), EMPTY),
    (lambda: ratio_endpoint(pat(), 0.5), NEVER_EXCEEDS),
    (lambda: ratio_endpoint(pat(), math.nan), NEVER_EXCEEDS),                 # NaN passes its check
    (lambda: temperature_endpoint(EMPTY_PAT, 0), "rise_threshold must be > 0 °C; got 0.0."),
    (lambda: pressure_rise_endpoint(pat(), -2, eps=0.0), "rise_threshold must be > 0 °C; got -2.0."),
    (lambda: temperature_endpoint(pat(), 5.0, 0.0), "eps must be > 0; got 0.0."),
    (lambda: temperature_endpoint(EMPTY_PAT), EMPTY),
    (lambda: detect_primary_end(EMPTY_PAT, method="temperature", threshold=0), EMPTY),
    (lambda: detect_primary_end(EMPTY_PAT, method="median"), UNKNOWN.format("median")),
    (lambda: detect_primary_end(pat(), method="Ratio"), UNKNOWN.format("Ratio")),
    # the name as given, whatever its characters
    (lambda: detect_primary_end(EMPTY_PAT, method="\ud800"), UNKNOWN.format("\ud800")),
    (lambda: detect_primary_end(pat(), method="ratio\x00temperature"), UNKNOWN.format("ratio\x00temperature")),
    (lambda: endpoint._validate_method("fusion\x00"), UNKNOWN.format("fusion\x00")),
    (lambda: detect_primary_end(pat(), method="ratio", threshold=0), "eps must be > 0; got 0.0."),
    (lambda: detect_primary_end(pat(), method="temperature", threshold=-1), "rise_threshold must be > 0 °C; got -1.0."),
    (lambda: fuse_endpoints([]), "No endpoint detections to fuse."),
])
def test_primary_failures(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg


@pytest.mark.parametrize("call, name", [
    (lambda: ratio_endpoint(pat(), "0.05"), "eps"),
    (lambda: temperature_endpoint(pat(), None), "rise_threshold"),
    (lambda: detect_primary_end(EMPTY_PAT, method=5), "method"),
    (lambda: detect_primary_end(pat(), threshold="1"), "threshold"),
    (lambda: endpoint._validate_method(None), "method"),
    (lambda: fuse_endpoints((EndpointDetection(1.0, 1.0, "ratio"),)), "detections"),
    (lambda: detect_secondary_end(pat(), moisture_target="0.01"), "moisture_target"),
])
def test_argument_kinds(call, name):
    with pytest.raises(TypeError, match=name):
        call()


@pytest.mark.parametrize("probe, kwargs, t_end, plateau", [
    (PROBE, {}, 2400.0, -39.4),                                           # 10th percentile of -40, -38, -37, -36
    ([-40.0, -38.0, -37.0, -30.0, -30.0, -20.0], {}, 1800.0, -39.4 + 0.1 * 2 - 0.2),   # above at the anchor
    ([-40.0, -40.0, -40.0, -40.0, -38.0, -36.0], {}, 1800.0, -40.0),    # never above: the anchor, no error
    (PROBE, {"rise_threshold": 30.0}, 1800.0, -39.4),
    (PROBE, {"rise_threshold": math.nan}, 1800.0, -39.4),
])
def test_temperature_confirmation(probe, kwargs, t_end, plateau):
    d = temperature_endpoint(pat(T_probe=probe), **kwargs)
    assert d.t_end_est == t_end and d.confidence == 0.7 and d.method == "temperature"
    assert d.metadata["primary_plateau_C"] == pytest.approx(plateau, abs=1e-12)
    assert d.metadata["anchor_ratio_endpoint_s"] == 1800.0 and d.metadata["eps"] == 0.05
    assert list(d.metadata) == ["rise_threshold_C", "anchor_ratio_endpoint_s", "primary_plateau_C", "eps"]


def test_pressure_rise_reads_the_interface_estimate():
    record = pat(ratio=[1.3, 1.0, 1.0, 1.0, 1.0, 1.0], T_probe=[-40.0] * 6,
                 T_interface_est=[-36.0, -35.0, -20.0, -10.0, -5.0, -5.0])
    d = pressure_rise_endpoint(record, rise_threshold=10.0)
    # the last exceedance is the first sample: the plateau is the first value
    assert (d.t_end_est, d.method, d.metadata["primary_plateau_C"]) == (1200.0, "pressure_rise", -36.0)
    assert temperature_endpoint(record).t_end_est == 0.0


def test_confirmation_helper():
    record = pat()
    signal = np.array([-35.0, -34.0, -33.0, -32.0, -31.0, -20.0])
    assert endpoint._temperature_confirmation(record, 2400.0, signal, 5.0) == (3000.0, -34.6)
    # a candidate between samples anchors at the next sample; past the end, at the end
    assert endpoint._temperature_confirmation(record, 2000, signal, 100.0) == (2000.0, -34.6)
    assert endpoint._temperature_confirmation(record, 9e9, signal, 1.0)[0] == 9e9
    with pytest.raises(ValueError, match="Empty temperature signal"):
        endpoint._temperature_confirmation(record, 1800.0, np.array([]), 5.0)


GRID = ": the signals of a PAT record share its time grid."


@pytest.mark.parametrize("call, msg", [
    # a signal off the time grid would pick a time that belongs to another sample, or none
    (lambda: ratio_endpoint(pat(ratio=RATIOS + [2.0])), "pat.ratio has shape (7,) but pat.t has shape (6,)" + GRID),
    (lambda: ratio_endpoint(pat(ratio=RATIOS[:4])), "pat.ratio has shape (4,) but pat.t has shape (6,)" + GRID),
    (lambda: detect_secondary_end(pat(ratio=[1.0, 1.4, 1.3, 1.0, 1.0])),
     "pat.ratio has shape (5,) but pat.t has shape (6,)" + GRID),
    (lambda: ratio_endpoint(pat(ratio=np.reshape(RATIOS, (2, 3)))),
     "pat.ratio has shape (2, 3) but pat.t has shape (6,)" + GRID),
    (lambda: temperature_endpoint(pat(T_probe=PROBE[:5])),
     "pat.T_probe has shape (5,) but pat.t has shape (6,)" + GRID),
    (lambda: pressure_rise_endpoint(pat(T_interface_est=np.zeros(8))),
     "pat.T_interface_est has shape (8,) but pat.t has shape (6,)" + GRID),
    (lambda: endpoint._temperature_confirmation(pat(), 3000.0, np.arange(8.0), 10.0),
     "signal has shape (8,) but pat.t has shape (6,)" + GRID),
    # times out of order cannot be meant
    (lambda: ratio_endpoint(pat(t=[0.0, 600.0, 1200.0, 1000.0, 2400.0, 3000.0])),
     "pat.t must be non-decreasing; got t[3] = 1000.0 s after 1200.0 s."),
    (lambda: detect_secondary_end(pat(t=[0.0, 600.0, 1200.0, 1800.0, 3000.0, 2400.0])),
     "pat.t must be non-decreasing; got t[5] = 2400.0 s after 3000.0 s."),
    (lambda: ratio_endpoint(pat(t=np.reshape(TIMES, (3, 2)))), "pat.t must be one-dimensional; got shape (3, 2)."),
])
def test_signals_off_the_time_grid_are_refused(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg


@pytest.mark.parametrize("k", [1, 2, 4095, 4096, 4097, 8192, 9998, 9999])
def test_long_records_are_scanned_whole(k):
    # long records are scanned block by block: nothing at a block's edge may be missed
    n = 10_000
    t = np.arange(float(n))
    ratio = np.where(np.arange(n) % 7 == 0, 1.2, 1.0)
    ratio[k] = 1.3
    d = ratio_endpoint(SimpleNamespace(t=t, ratio=ratio))
    above = np.nonzero(ratio > 1.05)[0]
    assert d.metadata == {"eps": 0.05, "ratio_max": 1.3, "n_points_above": above.size}
    assert d.t_end_est == t[above[-1]]
    ratio[k] = math.nan
    assert math.isnan(ratio_endpoint(SimpleNamespace(t=t, ratio=ratio)).metadata["ratio_max"])
    t[k] = t[k - 1] - 0.5
    with pytest.raises(ValueError, match=re.escape(f"pat.t must be non-decreasing; got t[{k}] = {float(t[k])!r} s after")):
        ratio_endpoint(SimpleNamespace(t=t, ratio=ratio))


# ------------------------------------------------------------------ fusion


@pytest.mark.parametrize("components, t_end, confidence, spread", [
    ([(600.0, 0.9), (660.0, 0.7), (630.0, 0.7)], 1443.0 / 2.3, 0.9, math.sqrt(600.0)),   # population deviation
    ([(800.0, 0.4)], 800.0, 0.4, 0.0),
    ([(100.0, 0.0), (200.0, 0.0), (600.0, -1.0)], 300.0, 1e-9, math.sqrt(140000.0 / 3)),     # plain mean at the floor
    ([(100.0, 1.0), (300.0, 3.0)], 250.0, 3.0, 100.0),
])
def test_fusion_numbers(components, t_end, confidence, spread):
    detections = [EndpointDetection(t, c, f"m{i}") for i, (t, c) in enumerate(components)]
    f = fuse_endpoints(detections)
    assert f.method == "fusion"
    assert f.t_end_est == pytest.approx(t_end, rel=1e-15) and f.confidence == confidence
    assert f.metadata == {"components": [f"m{i}" for i in range(len(components))],
                          "component_times_s": [t for t, _ in components],
                          "component_confidences": [float(c) for _, c in components],
                          "weighted_mean": f.t_end_est, "spread_s": pytest.approx(spread, rel=1e-15)}


def test_fusion_holds_each_detection_while_reading_it():
    class Vanishing:
        """A detection that takes itself out of the list when its method is read."""

        t_end_est, confidence = 600.0, 0.5

        def __init__(self, owner):
            self.owner = owner

        @property
        def method(self):
            self.owner.clear()
            return "gone"

    detections = []
    detections.append(Vanishing(detections))
    f = fuse_endpoints(detections)
    assert (f.t_end_est, f.confidence, f.metadata["components"]) == (600.0, 0.5, ["gone"])


def test_fusion_of_a_confidence_that_is_not_a_number():
    f = fuse_endpoints([EndpointDetection(600.0, math.nan, "ratio"), EndpointDetection(700.0, 0.5, "x")])
    assert math.isnan(f.t_end_est) and math.isnan(f.confidence)


def test_detect_primary_end_dispatch():
    record = pat(T_interface_est=[-36.0, -36.0, -36.0, -36.0, -36.0, -25.0])
    assert detect_primary_end(record) == ratio_endpoint(record)
    assert detect_primary_end(record, "ignored", "ratio", 0.3).t_end_est == 600.0   # 1.3 is not above 1.3
    assert detect_primary_end(record, method="temperature", threshold=3) == temperature_endpoint(record, 3.0)
    assert detect_primary_end(record, method="pressure_rise") == pressure_rise_endpoint(record)
    fused = detect_primary_end(record, method="fusion")
    assert fused.t_end_est == pytest.approx((0.9 * 1800.0 + 0.7 * 2400.0 + 0.7 * 3000.0) / 2.3, rel=1e-15)
    assert fused.confidence == 0.9
    assert fused.metadata["components"] == ["ratio", "temperature", "pressure_rise"]
    assert detect_primary_end(record, method="fusion", threshold=-7) == fused


# ------------------------------------------------------------------ secondary end


def test_secondary_end_by_the_ratio():
    d = detect_secondary_end(pat())
    assert d == EndpointDetection(3000.0, 0.8, "secondary", {
        "criterion": "ratio_relaxed", "eps": 0.01, "t_ratio_relaxed_s": 3000.0, "t_moisture_target_s": None,
        "moisture_target_kgkg": None})
    assert list(d.metadata) == ["criterion", "eps", "t_ratio_relaxed_s", "t_moisture_target_s", "moisture_target_kgkg"]
    assert detect_secondary_end(pat(), eps=0.1).t_end_est == 1800.0


@pytest.mark.parametrize("target, moisture, t_moisture, t_end, criterion, t_moist", [
    (0.02, [0.1, 0.05, 0.01], [1000.0, 2000.0, 3000.0], 3000.0, "moisture", 3000.0),   # a tie goes to moisture
    (0.06, [0.1, 0.05, 0.01], [1000.0, 2000.0, 3000.0], 2000.0, "moisture", 2000.0),
    (0.005, [0.1, 0.05, 0.001], [1000.0, 2000.0, 3500.0], 3000.0, "ratio_relaxed", 3500.0),
    (0.0, [0.1, 0.05], [1000.0, 2000.0], 3000.0, "ratio_relaxed", None),                 # never below the target
    (0.06, [0.1, 0.01, 0.02], [3000.0, 500.0, 100.0], 500.0, "moisture", 500.0),         # first in array order
    (0.02, [0.1, 0.01], None, 3000.0, "ratio_relaxed", None),                           # no times: skipped
])
def test_secondary_end_by_moisture(target, moisture, t_moisture, t_end, criterion, t_moist):
    d = detect_secondary_end(pat(), target, moisture, t_moisture)
    assert (d.t_end_est, d.metadata["criterion"], d.metadata["t_moisture_target_s"]) == (t_end, criterion, t_moist)
    assert d.metadata["moisture_target_kgkg"] == target and d.metadata["t_ratio_relaxed_s"] == 3000.0


@pytest.mark.parametrize("record, kwargs, msg", [
    (EMPTY_PAT, {"eps": 0}, "eps must be > 0; got 0.0."),
    (EMPTY_PAT, {}, EMPTY),
    (pat(ratio=[]), {}, NEVER_RISES),
    (pat(ratio=[1.0, 1.005, 1.0, 1.0, 1.0, 1.0]), {}, NEVER_RISES),
    # the ratio criterion is required, even where the moisture would give an end
    (pat(ratio=[1.0, 1.0, 1.0, 1.0, 1.0, 1.2]), {"moisture_target": 0.02, "moisture": [0.01], "t_moisture": [5.0]},
     NEVER_RELAXES),
    (pat(), {"moisture_target": 0.02, "moisture": [0.1] * 5, "t_moisture": [1.0] * 6}, MOISTURE_LENGTHS),
    (pat(), {"moisture_target": 0.02, "moisture": [], "t_moisture": []}, MOISTURE_LENGTHS),
    # a residual moisture is never negative, nor is a target for it: refused after the checks above
    (pat(), {"moisture_target": -0.01}, "moisture_target must be >= 0 kg/kg; got -0.01."),
    (pat(), {"moisture_target": -math.inf, "moisture": [0.1], "t_moisture": [1.0]},
     "moisture_target must be >= 0 kg/kg; got -inf."),
    (pat(), {"moisture_target": -1.0, "moisture": [0.1] * 5, "t_moisture": [1.0] * 6}, MOISTURE_LENGTHS),
    (pat(ratio=[1.0, 1.0, 1.0, 1.0, 1.0, 1.2]), {"moisture_target": -1.0}, NEVER_RELAXES),
])
def test_secondary_failures(record, kwargs, msg):
    with pytest.raises(ValueError) as e:
        detect_secondary_end(record, **kwargs)
    assert str(e.value) == msg


# ------------------------------------------------------------------ a real run


def test_ratio_falls_to_one_at_the_primary_end_of_a_process_run(coarse_run):
    r = coarse_run
    end = r.primary_drying_end_time
    p = simulate_pat(r, noise=0.0)
    during, after = p.ratio[r.time < end], p.ratio[r.time > end]
    # about 1.19 while ice sublimes, then about 0.995; desorption in secondary drying lifts it by 1 % at most
    assert np.all(during > 1.05) and after[0] == pytest.approx(0.995, abs=1e-3) and np.all(after < 1.02)
    dt = np.diff(r.time).max()
    for method in ("ratio", "temperature", "pressure_rise", "fusion"):
        d = detect_primary_end(p, method=method)
        assert abs(d.t_end_est - end) <= dt, method
    # a confirmation is never earlier than its ratio anchor
    anchor = detect_primary_end(p).t_end_est
    assert detect_primary_end(p, method="temperature").t_end_est >= anchor
    assert detect_primary_end(p, method="pressure_rise").t_end_est >= anchor
    secondary = detect_secondary_end(p, 0.02, r.residual_moisture_profile, r.time)
    assert secondary.metadata["t_ratio_relaxed_s"] > end
    below = r.time[np.argmax(r.residual_moisture_profile < 0.02)]
    assert (secondary.t_end_est, secondary.metadata["criterion"]) == (
        (below, "moisture") if below <= secondary.metadata["t_ratio_relaxed_s"] else
        (secondary.metadata["t_ratio_relaxed_s"], "ratio_relaxed"))


# ------------------------------------------------------------------ native calls at interpreter exit


def test_daemon_threads_inside_ratio_endpoint_at_exit():
    # the interpreter exits while daemon threads scan long records, some of them in the Python
    # code of a record's attribute
    script = """
        import threading, time
        import numpy as np
        from velanor.suites.pharma.lyophilization.endpoint import ratio_endpoint

        n = 2_000_000

        class SlowRecord:
            t = np.arange(float(n))

            @property
            def ratio(self):
                time.sleep(0.001)
                return np.full(n, 1.2)

        plain = SimpleNamespace(t=np.arange(float(n)), ratio=np.full(n, 1.2))
        inside = threading.Event()

        def work(record):
            while True:
                inside.set()
                ratio_endpoint(record)

        for record in (SlowRecord(), SlowRecord(), plain):
            threading.Thread(target=work, args=(record,), daemon=True).start()
        inside.wait()
        time.sleep(0.05)
    """
    script = "from types import SimpleNamespace\n" + textwrap.dedent(script)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Critical nanobind error" not in proc.stderr and "leaked" not in proc.stderr, proc.stderr
