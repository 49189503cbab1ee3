"""The solar model beside accurate solar positions: the NREL SPA test case and a year of hours.

The model takes Cooper's declination and the hour as apparent solar time, so
the comparison is made at equal apparent solar time: what differs is the
declination.  The reference for a whole year is the low-accuracy solar
ephemeris of J. Meeus, Astronomical Algorithms (2nd ed., 1998), chapters 25
and 28 (declination within about 0.01°), written here and first checked
against SPA's published test case (I. Reda and A. Andreas, Solar Position
Algorithm for Solar Radiation Applications, NREL/TP-560-34302, 2008,
Table A4.1 / A5.1).
"""

import functools
import math

import numpy as np
import pytest

from velanor.suites.thermal.building_hvac.solar import solar_position

# SPA's test case: 17 October 2003, 12:30:30 local standard time (UTC-7),
# 39.742476° N, 105.1786° W; Julian day 2452930.312847.
SPA_JD = 2452930.312847
SPA_LAT = 39.742476
SPA_DAY = 290                   # 17 October of a common year
SPA_DECLINATION = -9.31434      # geocentric declination, degrees
SPA_EQUATION_OF_TIME = 14.641503  # minutes
SPA_HOUR_ANGLE = 11.105902      # observer local hour angle, degrees
SPA_ZENITH = 50.11162           # topocentric zenith angle (refraction included), degrees

# What the module documentation states.
STATED_ZENITH_ERROR = 1.01
STATED_YEAR_ALTITUDE_ERROR = {2020: 1.37, 2021: 1.09}

# Accuracy of the reference: its declination is within 0.01° of an accurate
# ephemeris; the stated figures are rounded to 0.005°.
REFERENCE_TOL = 0.01
STATEMENT_TOL = REFERENCE_TOL + 0.005


def sun(jd):
    """(declination in degrees, equation of time in minutes) at the Julian day(s) jd (Meeus ch. 25, 28)."""
    T = (np.asarray(jd, dtype=float) - 2451545.0) / 36525.0
    L0 = (280.46646 + 36000.76983 * T + 0.0003032 * T * T) % 360.0
    M = np.radians(357.52911 + 35999.05029 * T - 0.0001537 * T * T)
    e = 0.016708634 - 0.000042037 * T - 0.0000001267 * T * T
    C = ((1.914602 - 0.004817 * T - 0.000014 * T * T) * np.sin(M) + (0.019993 - 0.000101 * T) * np.sin(2 * M)
         + 0.000289 * np.sin(3 * M))
    omega = np.radians(125.04 - 1934.136 * T)
    apparent_longitude = np.radians(L0 + C - 0.00569 - 0.00478 * np.sin(omega))
    eps0 = 23.0 + (26.0 + (21.448 - T * (46.8150 + T * (0.00059 - T * 0.001813))) / 60.0) / 60.0
    eps = np.radians(eps0 + 0.00256 * np.cos(omega))
    declination = np.degrees(np.arcsin(np.sin(eps) * np.sin(apparent_longitude)))
    y = np.tan(eps / 2.0) ** 2
    L0 = np.radians(L0)
    E = (y * np.sin(2 * L0) - 2 * e * np.sin(M) + 4 * e * y * np.sin(M) * np.cos(2 * L0)
         - 0.5 * y * y * np.sin(4 * L0) - 1.25 * e * e * np.sin(2 * M))
    return declination, 4.0 * np.degrees(E)


def julian_day(year, day_of_year, hour_utc):
    """Julian day of a UTC instant given as year, day of year (1 = 1 January) and hours."""
    y = year + 4799  # the Gregorian day number of 1 January (Fliegel and Van Flandern)
    jdn = 1 + (153 * 10 + 2) // 5 + 365 * y + y // 4 - y // 100 + y // 400 - 32045
    return jdn - 0.5 + (day_of_year - 1) + hour_utc / 24.0


def altitude(lat, declination, hour_angle):
    phi, d, w = np.radians(lat), np.radians(declination), np.radians(hour_angle)
    return np.degrees(np.arcsin(np.clip(np.sin(phi) * np.sin(d) + np.cos(phi) * np.cos(d) * np.cos(w), -1.0, 1.0)))


@functools.cache
def year_declination(year):
    """The sun's declination at each hour h of a 365-day year, hour h being apparent solar time h % 24 of
    day h // 24 + 1 at longitude 0 (UTC = solar time - equation of time)."""
    day = np.repeat(np.arange(1, 366), 24)
    hour = np.tile(np.arange(24.0), 365)
    _, eot = sun(julian_day(year, day, 12.0))
    declination, _ = sun(julian_day(year, day, hour - eot / 60.0))
    return declination


def test_reference_reproduces_the_spa_test_case():
    assert julian_day(2003, SPA_DAY, 19.5 + 30 / 3600) == pytest.approx(SPA_JD, abs=1e-6)
    declination, eot = sun(SPA_JD)
    assert declination == pytest.approx(SPA_DECLINATION, abs=REFERENCE_TOL)
    assert eot == pytest.approx(SPA_EQUATION_OF_TIME, abs=0.02)
    # geometric zenith: SPA's less its refraction of about 0.016° at 820 mbar and 11 °C
    assert 90.0 - altitude(SPA_LAT, declination, SPA_HOUR_ANGLE) == pytest.approx(SPA_ZENITH + 0.016, abs=0.003)


def test_model_beside_the_spa_test_case():
    alt, az = solar_position(SPA_LAT, SPA_DAY, 12.0 + SPA_HOUR_ANGLE / 15.0)
    # Cooper's declination for 17 October is about 1.0° south of the sun's
    assert 90.0 - alt - SPA_ZENITH == pytest.approx(STATED_ZENITH_ERROR, abs=0.005)
    assert 180.0 < az < 200.0  # early afternoon, sun a little west of south


@pytest.mark.parametrize("year", sorted(STATED_YEAR_ALTITUDE_ERROR))
@pytest.mark.parametrize("lat", [-60.0, -33.9, 0.0, 23.45, 39.9, 60.0])
def test_model_beside_a_year_of_hours(year, lat):
    """Largest altitude difference over the 8760 hours of a year at equal apparent solar time (longitude 0)."""
    hours = np.arange(8760)
    ref = altitude(lat, year_declination(year), (hours % 24 - 12) * 15.0)
    model = np.array([solar_position(lat, int(h // 24 + 1), float(h % 24))[0] for h in hours])
    assert np.max(np.abs(model - ref)) == pytest.approx(STATED_YEAR_ALTITUDE_ERROR[year], abs=STATEMENT_TOL)
