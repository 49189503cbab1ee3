"""Solar geometry of a weather year: velanor beside plain NumPy.

The same formulas in both (Cooper's declination, hour angle 15° per hour,
altitude and azimuth from the spherical triangle; 70/30 beam and diffuse
split of GHI, isotropic sky, ground reflectance 0.2; SHGC factor
cos t (1 + 0.6 sin³ t)), for the 8760 hours of a year, hour h being day
h // 24 + 1 at solar time h % 24.  Three workloads:

* the sun's altitude and azimuth for every hour;
* the irradiance on a vertical south wall for every hour of a GHI series;
* the solar gain of a window for every hour (irradiance, altitude and the
  corrected SHGC), what the load calculator's year path needs per window.

Both answers agree to libm's last bits (numpy's vectorised sin/cos/arcsin may
differ from the C library's in the last place), except where the azimuth's
arccos is ill-conditioned (see AZ_TOL_DEG).
"""

from __future__ import annotations

import math

import numpy as np
from timing import best_of, report

from velanor.suites.thermal.building_hvac.solar import (
    _solar_position_year,
    _tilted_irradiance_year,
    _window_gain_year,
)

REPEAT = 7
LAT = 39.9
N_HOURS = 8760
# Differences of a few ulps of the trigonometric functions: well below 1e-6
# degree of altitude and a relative 1e-9 of irradiance.
ABS_TOL_DEG = 1e-6
REL_TOL = 1e-9
# The azimuth's arccos argument reaches -1 at solar noon (+1 at a midnight
# sun), where arccos has an infinite slope: a difference of k ulps (2**-53
# each just below 1) there moves the angle by sqrt(2 k 2**-53) rad.  The
# argument is a quotient of differences of products of the sines and cosines,
# so their one-ulp differences reach it as a few ulps (3 seen); 32 allowed.
AZ_TOL_DEG = math.degrees(math.sqrt(2.0 * 32 * 2.0**-53))


def position_numpy(lat: float, n: int):
    h = np.arange(n)
    day = (h // 24 + 1).astype(float)
    hour = (h % 24).astype(float)
    omega = (hour - 12.0) * 15.0
    decl = np.radians(23.45 * np.sin(2.0 * np.pi * (284.0 + day) / 365.0))
    phi = np.radians(lat)
    w = np.radians(omega)
    sin_alt = np.clip(np.sin(phi) * np.sin(decl) + np.cos(phi) * np.cos(decl) * np.cos(w), -1.0, 1.0)
    alt = np.arcsin(sin_alt)
    cos_alt = np.cos(alt)
    zenith = cos_alt < 1e-9
    with np.errstate(divide="ignore", invalid="ignore"):
        cos_az = np.clip((np.sin(decl) - sin_alt * np.sin(phi)) / (cos_alt * np.cos(phi)), -1.0, 1.0)
    az = np.degrees(np.arccos(cos_az))
    az = np.where(omega > 0.0, 360.0 - az, az)
    az = np.where(zenith, 0.0, az)
    return np.degrees(alt), az


def irradiance_numpy(alt_deg, az_deg, az_surface, tilt, ghi):
    g = np.maximum(ghi, 0.0)
    alt = np.radians(alt_deg)
    sin_alt = np.sin(alt)
    beam_normal = g / np.maximum(sin_alt, 0.05) * 0.7
    beta = np.radians(tilt)
    cos_theta = np.maximum(sin_alt * np.cos(beta) + np.cos(alt) * np.sin(beta) * np.cos(np.radians(az_deg - az_surface)),
                           0.0)
    total = beam_normal * cos_theta + (0.3 * g) * (1.0 + np.cos(beta)) / 2.0 + (0.2 * g) * (1.0 - np.cos(beta)) / 2.0
    return np.where(alt_deg <= 0.0, 0.0, total)


def window_gain_numpy(lat, az_surface, tilt, shgc, area, ghi):
    alt, az = position_numpy(lat, len(ghi))
    irr = irradiance_numpy(alt, az, az_surface, tilt, ghi)
    theta = np.radians(np.clip(90.0 - alt, 0.0, 90.0))
    s = np.clip(shgc * np.cos(theta) * (1.0 + 0.6 * np.sin(theta) ** 3), 0.0, 1.0)
    return np.where(irr > 0.0, (area * s) * irr, 0.0)


def azimuth_slack(ghi, az_a, az_b):
    """The most two azimuths' difference can change a plane's irradiance, W/m²: the beam on the plane
    moves by at most its beam-normal value (0.7 g / 0.05 at most) times the angle in radians."""
    return 0.7 / 0.05 * np.maximum(ghi, 0.0) * np.radians(np.abs(az_a - az_b))


def assert_close(actual, desired, slack):
    """actual within a relative REL_TOL (and 1e-9) of desired, plus the slack of each hour."""
    excess = np.abs(actual - desired) - (REL_TOL * np.abs(desired) + 1e-9 + slack)
    worst = int(np.argmax(excess))
    assert excess[worst] <= 0.0, f"hour {worst}: {actual[worst]!r} against {desired[worst]!r}"


def main():
    rng = np.random.default_rng(1)
    ghi = np.clip(rng.normal(300.0, 250.0, N_HOURS), 0.0, None)

    t_v, (alt_v, az_v) = best_of(lambda: _solar_position_year(LAT, N_HOURS), REPEAT)
    t_p, (alt_p, az_p) = best_of(lambda: position_numpy(LAT, N_HOURS), REPEAT)
    np.testing.assert_allclose(alt_v, alt_p, rtol=0, atol=ABS_TOL_DEG)
    np.testing.assert_allclose(az_v, az_p, rtol=0, atol=AZ_TOL_DEG)
    report("sun position, 8760 hours", t_v, t_p)
    slack = azimuth_slack(ghi, az_v, az_p)

    t_v, irr_v = best_of(lambda: _tilted_irradiance_year(LAT, "S", 90.0, ghi), REPEAT)
    t_p, irr_p = best_of(lambda: irradiance_numpy(*position_numpy(LAT, N_HOURS), 180.0, 90.0, ghi), REPEAT)
    assert_close(irr_v, irr_p, slack)
    report("irradiance on a south wall, 8760 hours", t_v, t_p)

    t_v, gain_v = best_of(lambda: _window_gain_year(LAT, "S", 90.0, 0.45, 26.25, ghi), REPEAT)
    t_p, gain_p = best_of(lambda: window_gain_numpy(LAT, 180.0, 90.0, 0.45, 26.25, ghi), REPEAT)
    assert_close(gain_v, gain_p, 26.25 * slack)
    report("window solar gain, 8760 hours", t_v, t_p)


if __name__ == "__main__":
    main()
