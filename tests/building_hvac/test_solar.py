"""Solar geometry: sun position, irradiance on a tilted plane, the SHGC angle correction and the year forms."""

import math

import numpy as np
import pytest

from velanor.suites.thermal.building_hvac import solar
from velanor.suites.thermal.building_hvac.solar import (
    _azimuth_deg,
    _solar_position_year,
    _tilted_irradiance_year,
    _window_gain_year,
    shgc_corrected,
    solar_position,
    tilted_irradiance,
)

# The worked values are printed to 5 decimals: half a unit of the last place.
PRINTED = 5e-6


def test_public_names():
    assert solar.__all__ == ("solar_position", "tilted_irradiance", "shgc_corrected")


@pytest.mark.parametrize("lat, day, hour, altitude, azimuth", [
    (40.0, 172, 12.0, 73.44978, 180.0),       # noon sun due south
    (40.0, 172, 9.0, 48.82759, 99.80735),     # morning
    (40.0, 172, 15.0, 48.82759, 260.19265),   # afternoon mirrors the morning about the meridian
    (-33.9, 172, 12.0, 32.65022, 0.0),        # noon sun in the north
    (40.0, 172, 3.0, -13.95405, 41.94617),    # night: negative altitude, azimuth still given
])
def test_sun_position_worked_values(lat, day, hour, altitude, azimuth):
    alt, az = solar_position(lat, day, hour)
    assert alt == pytest.approx(altitude, abs=PRINTED)
    assert az == pytest.approx(azimuth, abs=1e-5)
    assert type(alt) is float and type(az) is float


def test_zenith_sun_has_azimuth_zero_exactly():
    # day 81: 284 + 81 = 365, zero declination; at the equator the noon sun stands in the zenith
    assert solar_position(0.0, 81, 12.0) == (90.0, 0.0)


@pytest.mark.parametrize("day, declination", [(1, -23.01164), (0, -23.08591), (366, -23.01164), (172, 23.44978)])
def test_cooper_declination(day, declination):
    # at the north pole the altitude is the declination at every hour
    assert solar_position(90.0, day, 12.0)[0] == pytest.approx(declination, abs=PRINTED)


@pytest.mark.parametrize("day", [172.9, np.float64(172.2), np.int32(172), np.array([172])])
def test_day_truncates_any_number_toward_zero(day):
    assert solar_position(40.0, day, 9.0) == solar_position(40.0, 172, 9.0)


def test_float_arguments_take_any_real_number():
    ref = solar_position(40.0, 172, 9.0)
    assert solar_position(40, 172, 9) == ref
    assert solar_position(np.float32(40.0), 172, np.array(9.0)) == ref
    assert solar_position(np.array([40.0]), 172, 9.0) == ref
    assert solar_position(lat=40.0, day=172, hour=9.0) == ref


@pytest.mark.parametrize("call, kind, message", [
    (lambda: solar_position("40", 172, 12.0), TypeError, "lat must be a real number (float), not str"),
    (lambda: solar_position(None, 172, 12.0), TypeError, "lat must be a real number (float), not NoneType"),
    (lambda: solar_position(np.array([40.0, 41.0]), 172, 12.0), TypeError,
     "lat must be a real number (float), not an array of 2 elements"),
    (lambda: solar_position(40.0, "172", 12.0), TypeError, "day must be an integer (int), not str"),
    (lambda: solar_position(40.0, None, 12.0), TypeError, "day must be an integer (int), not NoneType"),
    (lambda: solar_position(40.0, math.nan, 12.0), ValueError, "day = nan is not a finite number"),
    (lambda: solar_position(40.0, 2**70, 12.0), ValueError, "day = 1180591620717411303424 is out of range"),
    (lambda: solar_position(40.0, 172, 1j), TypeError, "hour must be a real number (float), not complex"),
    (lambda: tilted_irradiance(40.0, 172, 12.0, None, 90.0, 800.0), TypeError,
     "az_surface must be a real number (float), not NoneType"),
    (lambda: tilted_irradiance(40.0, 172, 12.0, "S", 90.0, None), TypeError,
     "ghi must be a real number (float), not NoneType"),
    (lambda: shgc_corrected(0.6, "30"), TypeError, "incidence_angle must be a real number (float), not str"),
    (lambda: _azimuth_deg(180.0), TypeError, "orientation must be a str, not float"),
])
def test_arguments_of_the_wrong_kind_are_refused(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value).startswith(message)


def test_no_ranges_are_checked_and_nan_propagates():
    # latitudes, days and hours outside their nominal ranges go through the formulas
    assert solar_position(40.0, 172 + 365, 12.0) == pytest.approx(solar_position(40.0, 172, 12.0), abs=1e-9)
    # one more turn of the hour angle: the same position (the day does not advance)
    alt, az = solar_position(40.0, 172, 36.0)
    assert alt == pytest.approx(solar_position(40.0, 172, 12.0)[0], abs=1e-9)
    assert az == pytest.approx(180.0, abs=1e-5)  # after noon: 360 minus the arccos, within its rounding of 180
    assert all(math.isnan(v) for v in solar_position(math.nan, 172, 12.0))
    assert math.isnan(tilted_irradiance(40.0, 172, 12.0, "S", 90.0, math.nan))
    assert math.isnan(shgc_corrected(math.nan, 30.0))


# Irradiance on a plane at latitude 40°, day 172.
@pytest.mark.parametrize("hour, az, tilt, ghi, expected", [
    (12.0, "S", 0.0, 800.0, 800.0),          # horizontal: GHI itself
    (12.0, "S", 90.0, 800.0, 366.41358),     # vertical, facing the sun
    (12.0, 180, 90.0, 800.0, 366.41358),
    (12.0, 180.0, 90.0, 800.0, 366.41358),
    (12.0, "180", 90.0, 800.0, 366.41358),
    (12.0, "S", 30.0, 800.0, 802.82203),     # can exceed GHI
    (9.0, "E", 90.0, 500.0, 426.63083),      # morning sun on an east wall
])
def test_tilted_irradiance_worked_values(hour, az, tilt, ghi, expected):
    assert tilted_irradiance(40.0, 172, hour, az, tilt, ghi) == pytest.approx(expected, abs=PRINTED)


@pytest.mark.parametrize("hour, az, ghi, expected", [
    (12.0, "N", 800.0, 200.0),   # facing away: diffuse 0.15 + ground 0.10 of GHI
    (3.0, "S", 100.0, 0.0),      # night, whatever GHI is
    (12.0, "S", -50.0, 0.0),     # negative GHI counts as zero
])
def test_tilted_irradiance_exact_values(hour, az, ghi, expected):
    assert tilted_irradiance(40.0, 172, hour, az, 90.0, ghi) == expected


def test_horizontal_plane_returns_ghi_while_the_sun_is_above_the_floor():
    for hour in np.arange(5.0, 19.01, 0.5):
        alt, _ = solar_position(40.0, 172, hour)
        irr = tilted_irradiance(40.0, 172, hour, "S", 0.0, 640.0)
        if math.sin(math.radians(alt)) >= 0.05:
            assert irr == pytest.approx(640.0, rel=1e-14)
        elif alt > 0.0:
            # below about 2.87° the beam-normal divisor stays 0.05: the plane gets less than GHI
            assert 0.3 * 640.0 <= irr < 640.0


def test_an_unreadable_azimuth_fails_even_at_night():
    with pytest.raises(ValueError, match="could not convert string to float: 'SE'"):
        tilted_irradiance(40.0, 172, 3.0, "SE", 90.0, 100.0)


def test_a_str_subclass_azimuth_is_read_as_text():
    class Compass(str):
        pass

    assert tilted_irradiance(40.0, 172, 9.0, Compass("E"), 90.0, 500.0) == tilted_irradiance(
        40.0, 172, 9.0, 90.0, 90.0, 500.0)


@pytest.mark.parametrize("text, azimuth", [("N", 0.0), ("E", 90.0), ("S", 180.0), ("W", 270.0), (" 45 ", 45.0),
                                           ("135", 135.0), ("-90", -90.0), ("400", 400.0)])
def test_azimuth_of_a_text(text, azimuth):
    assert _azimuth_deg(text) == azimuth


@pytest.mark.parametrize("text", ["s", "SE", "n", "", "\ud800", "1\x00"])
def test_text_that_is_no_azimuth_is_floats_own_error(text):
    with pytest.raises(ValueError) as err:
        _azimuth_deg(text)
    with pytest.raises(ValueError) as py_err:
        float(text)
    # float()'s own error, naming the field it was read from
    assert str(err.value) == f"orientation: {py_err.value}"


@pytest.mark.parametrize("shgc, angle, expected", [
    (0.6, 0.0, 0.6), (0.6, 30.0, 0.558586), (0.6, 45.0, 0.514264), (0.6, 60.0, 0.416913),
    (0.6, -10.0, 0.6),        # clamped to 0°
    (1.5, 0.0, 1.0),          # clamped to 1
    (-0.2, 0.0, 0.0),         # clamped to 0
])
def test_shgc_angle_correction(shgc, angle, expected):
    assert shgc_corrected(shgc, angle) == pytest.approx(expected, abs=5e-7)


@pytest.mark.parametrize("angle", [90.0, 120.0])
def test_shgc_at_grazing_incidence_is_numerically_zero(angle):
    assert 0.0 < shgc_corrected(0.6, angle) < 1e-16


def test_shgc_factor_falls_steadily_with_the_angle():
    values = [shgc_corrected(1.0, a) for a in np.linspace(0.0, 90.0, 181)]
    assert all(b < a for a, b in zip(values, values[1:]))


# ---------------------------------------------------------------- whole-year forms

def _hours(n):
    return [(h // 24 + 1, h % 24) for h in range(n)]


@pytest.fixture(scope="module")
def ghi_year():
    """A deterministic year of GHI with nights, negative sensor noise and NaN gaps."""
    rng = np.random.default_rng(7)
    g = rng.uniform(-20.0, 950.0, 8760)
    g[::97] = np.nan
    return g


@pytest.mark.parametrize("lat", [-33.9, 0.0, 39.9, 66.5])
def test_year_positions_equal_the_scalar_function(lat):
    alt, az = _solar_position_year(lat, 8760)
    assert alt.dtype == np.float64 and alt.shape == (8760,)
    for h, (day, hour) in enumerate(_hours(8760)):
        assert (alt[h], az[h]) == solar_position(lat, day, float(hour))


@pytest.mark.parametrize("az, tilt", [("S", 90.0), ("E", 90.0), (135.0, 45.0), ("N", 0.0)])
def test_year_irradiance_and_window_gain_equal_the_scalar_functions(ghi_year, az, tilt):
    lat, shgc, area = 39.9, 0.45, 2.5
    irr = _tilted_irradiance_year(lat, az, tilt, ghi_year)
    gain = _window_gain_year(lat, az, tilt, shgc, area, ghi_year)
    for h, (day, hour) in enumerate(_hours(8760)):
        expected = tilted_irradiance(lat, day, hour, az, tilt, float(ghi_year[h]))
        np.testing.assert_equal(irr[h], expected)
        if expected <= 0.0:
            assert gain[h] == 0.0
        else:
            alt, _ = solar_position(lat, day, hour)
            np.testing.assert_equal(gain[h], (area * shgc_corrected(shgc, 90 - alt)) * expected)
    assert np.nanmin(gain) == 0.0 and np.isnan(gain).sum() == np.isnan(irr).sum() > 0


def test_year_forms_take_any_length_up_to_a_century():
    assert _solar_position_year(40.0, 0)[0].shape == (0,)
    assert _tilted_irradiance_year(40.0, "S", 90.0, []).shape == (0,)
    assert _window_gain_year(40.0, "S", 90.0, 0.5, 1.0, [100.0] * 30).shape == (30,)
    assert _solar_position_year(40.0, 876000)[0].shape == (876000,)


@pytest.mark.parametrize("call, kind, message", [
    (lambda: _solar_position_year(40.0, -1), ValueError, "n_hours = -1 < 0"),
    (lambda: _solar_position_year(40.0, 876001), ValueError, "n_hours = 876001 is more than 876000 hours"),
    (lambda: _solar_position_year(40.0, 10**12), ValueError, "n_hours = 1000000000000 is more than 876000 hours"),
    (lambda: _solar_position_year(40.0, 2**70), ValueError, "n_hours = 1180591620717411303424 is out of range"),
    (lambda: _tilted_irradiance_year(40.0, "S", 90.0, np.zeros((2, 24))), ValueError,
     "ghi must be a one-dimensional array (W/m² per hour), got 2 dimensions"),
    (lambda: _tilted_irradiance_year(40.0, "S", 90.0, "800"), TypeError,
     "ghi must be a one-dimensional array of real numbers (W/m²), not str"),
    (lambda: _tilted_irradiance_year(40.0, "S", 90.0, None), TypeError,
     "ghi must be a one-dimensional array of real numbers (W/m²), not NoneType"),
    (lambda: _window_gain_year(40.0, "SE", 90.0, 0.5, 1.0, [1.0]), ValueError,
     "az_surface: could not convert string to float: 'SE'"),
])
def test_year_forms_refuse_bad_arguments(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value).startswith(message)
