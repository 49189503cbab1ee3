"""Typical weather years of named cities and their temperature bins (velanor.core.weather_data)."""

import math
import pickle

import numpy as np
import pytest

from velanor.core import weather_data
from velanor.core.weather_data import CITIES, CLIMATE_SCENARIOS, Bin, WeatherYear, load_city
from velanor.data.thermal_data_loader import load_key_values, load_thermal_table

MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
MONTH_START = np.cumsum([0] + MONTH_DAYS)  # days


def normals(city):
    rows = [r for r in load_thermal_table("weather_monthly_normals") if r["city"] == city]
    return {col: np.array([float(r[col]) for r in rows]) for col in ("t_mean_c", "t_range_k", "rh_pct",
                                                                     "ghi_kwh_m2_day")}


def site(city):
    (row,) = [r for r in load_thermal_table("weather_cities") if r["city"] == city]
    return row


def monthly(values, reduce=np.mean):
    return np.array([reduce(values[24 * MONTH_START[m]:24 * MONTH_START[m + 1]]) for m in range(12)])


@pytest.fixture(scope="module")
def years():
    return {city: load_city(city) for city in CITIES}


def test_the_cities_of_every_climate_the_codes_use():
    for city in ("Beijing", "Shanghai", "Harbin", "Guangzhou", "Kunming", "Strasbourg", "Helsinki", "Athens",
                 "Chicago", "Phoenix", "Miami"):
        assert city in CITIES
    assert CITIES == tuple(r["city"] for r in load_thermal_table("weather_cities"))
    assert CLIMATE_SCENARIOS == ("typical", "ssp245_2050", "ssp585_2050")
    assert weather_data.__all__ == ("Bin", "CITIES", "CLIMATE_SCENARIOS", "WeatherYear", "load_city")
    for city in CITIES:  # every city names the source of its normals
        assert "normals" in site(city)["source"].lower() and "irradiance" in site(city)["source"]


def test_a_year_is_8760_hours_and_the_same_on_every_call(years):
    y = years["Beijing"]
    again = load_city("Beijing", climate_scenario="typical")
    for series in ("temperature_series", "humidity_series", "solar_series"):
        a = getattr(y, series)()
        assert a.shape == (8760,) and a.dtype == np.float64
        np.testing.assert_array_equal(a, getattr(again, series)())
        a[:] = 0.0  # each call hands out a new array
        assert getattr(y, series)().any()
    assert (y.city, y.climate_scenario) == ("Beijing", "typical")
    assert repr(y) == "WeatherYear(city='Beijing', climate_scenario='typical')"


@pytest.mark.parametrize("city", CITIES)
def test_monthly_means_are_the_normals(years, city):
    y, n = years[city], normals(city)
    t, rh, ghi = y.temperature_series(), y.humidity_series(), y.solar_series()
    # temperature, humidity and irradiation are matched exactly (to rounding)
    np.testing.assert_allclose(monthly(t), n["t_mean_c"], rtol=0, atol=1e-9)
    np.testing.assert_allclose(monthly(rh), n["rh_pct"], rtol=0, atol=1e-9)
    daily_kwh = monthly(ghi, np.sum) / np.array(MONTH_DAYS) / 1000.0
    np.testing.assert_allclose(daily_kwh, n["ghi_kwh_m2_day"], rtol=1e-12)
    # the mean daily range is corrected in three passes; what remains is far below the normals' 0.1 K rounding
    days = t.reshape(365, 24)
    day_range = days.max(axis=1) - days.min(axis=1)
    mean_range = np.array([day_range[MONTH_START[m]:MONTH_START[m + 1]].mean() for m in range(12)])
    np.testing.assert_allclose(mean_range, n["t_range_k"], rtol=0, atol=0.15)
    assert rh.min() > 0.0 and rh.max() <= 100.0 and ghi.min() == 0.0


@pytest.mark.parametrize("city", CITIES)
def test_35_hours_lie_beyond_each_design_temperature(years, city):
    t = np.sort(years[city].temperature_series())
    row = site(city)
    # the 0.4 % hours (35 of 8760) below the 99.6 % heating and above the 0.4 % cooling dry-bulb
    assert t[35] == pytest.approx(float(row["heating_design_c"]), abs=1e-6)
    assert t[8760 - 36] == pytest.approx(float(row["cooling_design_c"]), abs=1e-6)


def month_of_day(day):
    return int(np.searchsorted(MONTH_START, day, side="right")) - 1


@pytest.mark.parametrize("city", CITIES)
def test_no_impossible_days(years, city):
    # a typical year's extremes stay near its design temperatures and in their season
    t = years[city].temperature_series()
    row, t_mean = site(city), normals(city)["t_mean_c"]
    heating, cooling = float(row["heating_design_c"]), float(row["cooling_design_c"])
    daily = t.reshape(365, 24).mean(axis=1)
    assert daily.min() >= heating - 5.0 and t.min() >= heating - 10.0
    assert daily.max() <= cooling and t.max() <= cooling + 5.0
    coldest_months, warmest_months = np.argsort(t_mean, kind="stable")[:3], np.argsort(t_mean, kind="stable")[-3:]
    assert month_of_day(daily.argmin()) in coldest_months
    assert month_of_day(daily.argmax()) in warmest_months


def test_the_diurnal_course_and_the_sun(years):
    for city in ("Beijing", "Phoenix", "Helsinki"):
        y = years[city]
        by_hour = y.temperature_series().reshape(365, 24).mean(axis=0)
        assert np.argmin(by_hour) in (4, 5, 6) and np.argmax(by_hour) in (13, 14, 15)
        ghi = y.solar_series().reshape(365, 24)
        assert not ghi[:, 0].any() and not ghi[:, 23].any()  # night at solar midnight
        # symmetric about solar noon: each day's hours 12 - k and 12 + k
        np.testing.assert_allclose(ghi[:, 12 - np.arange(1, 12)], ghi[:, 12 + np.arange(1, 12)], rtol=1e-12,
                                   atol=1e-9)
    # short days in the north in December, long ones in June
    dec_hours = {c: np.count_nonzero(years[c].solar_series().reshape(365, 24)[350]) for c in ("Helsinki", "Miami")}
    jun_hours = np.count_nonzero(years["Helsinki"].solar_series().reshape(365, 24)[171])
    assert dec_hours["Helsinki"] <= 7 and dec_hours["Miami"] >= 11 and jun_hours >= 19


def degree_days(t):
    daily = t.reshape(365, 24).mean(axis=1)
    return np.clip(18.0 - daily, 0, None).sum(), np.clip(daily - 10.0, 0, None).sum()


def ashrae_thermal_zone(hdd18, cdd10):
    """ASHRAE 169-2020: the thermal climate zone number of the degree-days (°C-days) by its criteria."""
    if cdd10 > 6000:
        return "0"
    if cdd10 > 5000:
        return "1"
    if cdd10 > 3500:
        return "2"
    for zone, top in (("3", 2000), ("4", 3000), ("5", 4000), ("6", 5000), ("7", 7000)):
        if hdd18 <= top:
            return zone
    return "8"


def test_a_year_follows_the_normals_it_is_built_from(monkeypatch, years):
    # a year is built once for each site's normals: normals changed in the table give their own year, and the
    # table as it was gives the first one back
    real = weather_data.load_thermal_table

    def warmer(table):
        rows = real(table)
        if table == "weather_monthly_normals":
            rows = [dict(r, t_mean_c=float(r["t_mean_c"]) + 1.0) if r["city"] == "Beijing" else r for r in rows]
        return rows

    monkeypatch.setattr(weather_data, "load_thermal_table", warmer)
    warm = load_city("Beijing").temperature_series()
    np.testing.assert_allclose(monthly(warm), normals("Beijing")["t_mean_c"] + 1.0, atol=1e-9)
    monkeypatch.setattr(weather_data, "load_thermal_table", real)
    np.testing.assert_array_equal(load_city("Beijing").temperature_series(), years["Beijing"].temperature_series())


@pytest.mark.parametrize("city", CITIES)
def test_climate_zones(years, city):
    zones = years[city].climate_zones
    row, n = site(city), normals(city)
    assert zones["lat"] == float(row["latitude_deg"]) and zones["lon"] == float(row["longitude_deg"])
    # EN 14825 reference climate: the one whose design temperature lies nearest the city's
    heating = float(row["heating_design_c"])
    nearest = min((("average", -10.0), ("colder", -22.0), ("warmer", 2.0)), key=lambda c: abs(c[1] - heating))[0]
    assert zones["eu_climate"] == nearest
    # GB 50176-2016 zoning by the coldest and warmest monthly means (China only)
    cold, warm = n["t_mean_c"].min(), n["t_mean_c"].max()
    if row["country"] == "China":
        expected = ("severe_cold" if cold <= -10 else "cold" if cold <= 0 else
                    "hot_summer_warm_winter" if cold > 10 and 25 < warm <= 29 else
                    "hot_summer_cold_winter" if 25 < warm <= 30 else "mild")
        assert zones["gb_zone"] == expected
    else:
        assert "gb_zone" not in zones
    # ASHRAE 169 thermal number: the rule of the city table, the criteria on the typical year's degree-days
    hdd18, cdd10 = degree_days(years[city].temperature_series())
    assert zones["ashrae_zone"][0] == ashrae_thermal_zone(hdd18, cdd10)


def test_a_scenario_warms_every_hour_and_keeps_humidity_and_sun(years):
    base = years["Shanghai"]
    shifts = load_key_values("weather_scenarios")
    for scenario in ("ssp245_2050", "ssp585_2050"):
        warm = load_city("Shanghai", climate_scenario=scenario)
        assert warm.climate_scenario == scenario
        np.testing.assert_allclose(warm.temperature_series() - base.temperature_series(), shifts[scenario],
                                   rtol=0, atol=1e-12)
        np.testing.assert_array_equal(warm.humidity_series(), base.humidity_series())
        np.testing.assert_array_equal(warm.solar_series(), base.solar_series())
    assert 1.0 < shifts["ssp245_2050"] < shifts["ssp585_2050"] < 3.0
    none = load_city("Shanghai", None)
    assert none.climate_scenario == "typical"
    np.testing.assert_array_equal(none.temperature_series(), base.temperature_series())


@pytest.mark.parametrize("args, kind, text", [
    (("Paris",), KeyError, "unknown city 'Paris'; known cities: Beijing, Shanghai, Harbin, Guangzhou, Kunming, "
                           "Strasbourg, Helsinki, Athens, Chicago, Phoenix, Miami, Denver"),
    # case, blanks and hyphens aside, the name must be one of the cities ("beijing" is Beijing)
    (("Bejing",), KeyError, "unknown city 'Bejing'; known cities: "),
    ((None,), TypeError, "city must be a str, not NoneType"),
    (("Beijing", "rcp85"), ValueError, "climate_scenario 'rcp85' unknown; known: typical, ssp245_2050, ssp585_2050"),
    (("Beijing", 2050), TypeError, "climate_scenario must be a str, not int"),
])
def test_unknown_cities_and_scenarios(args, kind, text):
    with pytest.raises(kind) as err:
        load_city(*args)
    assert err.value.args[0].startswith(text)


def year_of(temperatures):
    t = np.asarray(temperatures, dtype=float)
    return WeatherYear("Test", "typical", {"lat": 30.0}, t, np.full(t.size, 50.0), np.zeros(t.size))


def test_to_bin_table_bins_the_hours():
    y = year_of([-30.0, -26.0, -25.5, -24.0, -23.9, 0.0, 0.5, 17.99, 18.0, 18.5, 25.0])
    calls = []

    def line(t):
        calls.append(t)
        return 0.25

    bins = y.to_bin_table([-26.0, -24.0, -22.0, 16.0, 18.0], load_fraction_fn=line)
    # [-26, -24): 2 hours; [-24, -22): 2; [-22, 16): 2; [16, 18] (closed): 2; outside: 3 hours
    assert [(b.t_out, b.hours, b.load_fraction, b.cop_at_bin) for b in bins] == [
        (-25.0, 2.0, 0.25, None), (-23.0, 2.0, 0.25, None), (-3.0, 2.0, 0.25, None), (17.0, 2.0, 0.25, None)]
    assert calls == [-25.0, -23.0, -3.0, 17.0]
    # bins without hours are left out; without a load line every bin is at full load, so the last bin
    # also takes the four hours above its edge
    assert [(b.t_out, b.hours, b.load_fraction) for b in y.to_bin_table([-40.0, -35.0, 0.0, 1.0])] == [
        (-17.5, 5.0, 1.0), (0.5, 6.0, 1.0)]


def heating_line(t):
    return min(1.0, max(0.0, (15.0 - t) / 25.0))


def cooling_line(t):
    return min(1.0, max(0.0, (t - 21.0) / 14.0))


@pytest.mark.parametrize("edges, line, expected", [
    # a heating table: the coldest bin (full load) takes the hours below -26 °C; above 18 °C, no load: no bin
    ([-26.0, -24.0, 16.0, 18.0], heating_line, [(-25.0, 3.0, 1.0), (-4.0, 2.0, 0.76), (17.0, 1.0, 0.0)]),
    # a cooling table: the cool end keeps to its edges, the hottest bin (full load) takes the hours above 46 °C
    ([20.0, 22.0, 44.0, 46.0], cooling_line, [(21.0, 1.0, 0.0), (33.0, 1.0, 12.0 / 14.0), (45.0, 2.0, 1.0)]),
    # an end bin that holds no hours of its own still takes those beyond its edge; 47.5 °C is in no bin
    ([-20.0, -10.0, 47.0], heating_line, [(-15.0, 3.0, 1.0), (18.5, 7.0, 0.0)]),
])
def test_an_end_bin_at_full_load_takes_the_hours_beyond_its_edge(edges, line, expected):
    y = year_of([-31.0, -27.0, -26.0, -5.0, 0.0, 17.0, 18.5, 21.0, 30.5, 46.0, 47.5])
    assert [(b.t_out, b.hours, b.load_fraction) for b in y.to_bin_table(edges, load_fraction_fn=line)] == \
        [(t, h, pytest.approx(lf, abs=1e-15)) for t, h, lf in expected]


@pytest.mark.parametrize("city", ["Harbin", "Helsinki", "Beijing"])
def test_every_heating_hour_of_a_city_is_binned(years, city):
    t = years[city].temperature_series()
    edges = [-26.0 + 2.0 * i for i in range(23)]
    bins = years[city].to_bin_table(edges, load_fraction_fn=heating_line)
    assert sum(b.hours for b in bins) == np.count_nonzero(t <= 18.0)
    assert sum(b.hours for b in bins if b.t_out == -25.0) == np.count_nonzero(t < -24.0)
    if city == "Harbin":  # dozens of hours below the first edge, now in the coldest bin
        assert np.count_nonzero(t < -26.0) > 20


def test_a_year_binned_at_the_annual_edges_keeps_every_hour_between_them(years):
    t = years["Harbin"].temperature_series()
    bins = years["Harbin"].to_bin_table([-40.0 + 2.0 * i for i in range(46)])
    assert sum(b.hours for b in bins) == np.count_nonzero((t >= -40.0) & (t <= 50.0)) == 8760
    counts = np.histogram(t, bins=np.arange(-40.0, 52.0, 2.0))[0]
    assert [b.hours for b in bins] == [float(c) for c in counts if c]


@pytest.mark.parametrize("edges, fn, kind, text", [
    ([0.0], None, ValueError, "edges holds 1 value(s): at least 2 are needed (one bin)"),
    ([0.0, 2.0, 2.0], None, ValueError, "edges[2] = 2.0 <= edges[1] = 2.0: the edges must rise"),
    ([0.0, math.nan], None, ValueError, "edges[1] = nan is not a finite number"),
    ("0 2", None, TypeError, "edges must be a sequence of real numbers, not str"),
    ([0.0, 30.0], 0.5, TypeError, "load_fraction_fn must be callable or None, not float"),
    ([0.0, 30.0], lambda t: 1.5, ValueError, "load_fraction_fn(15.0) = 1.5 outside 0 to 1"),
    ([0.0, 30.0], lambda t: math.nan, ValueError, "load_fraction_fn(15.0) = nan outside 0 to 1"),
    ([0.0, 30.0], lambda t: "half", ValueError, "load_fraction_fn(15.0): could not convert string to float: 'half'"),
    ([0.0, 30.0], lambda t: 1 / 0, ZeroDivisionError, "division by zero"),
])
def test_to_bin_table_refuses_what_cannot_be_binned(edges, fn, kind, text):
    with pytest.raises(kind) as err:
        year_of([1.0, 5.0]).to_bin_table(edges, load_fraction_fn=fn)
    assert str(err.value) == text


def test_weather_year_records_and_pickling(years):
    y = years["Athens"]
    copy = pickle.loads(pickle.dumps(y))
    np.testing.assert_array_equal(copy.temperature_series(), y.temperature_series())
    assert copy.climate_zones == y.climate_zones and copy.climate_zones is not y.climate_zones
    b = Bin(t_out=-5.0, hours=120.0, load_fraction=0.8)
    assert b.cop_at_bin is None and b == Bin(-5.0, 120.0, 0.8, None) and b != Bin(-5.0, 120.0, 0.8, 2.5)
    assert pickle.loads(pickle.dumps(Bin(1.0, 2.0, 0.5, 3.0))) == Bin(1.0, 2.0, 0.5, 3.0)


@pytest.mark.parametrize("args, kind, text", [
    (("X", "typical", {}, [1.0, 2.0], [50.0], [0.0, 0.0]), ValueError,
     "humidity has 1 values, temperature 2: the series must be equally long"),
    (("X", "typical", {}, [1.0], [150.0], [0.0]), ValueError, "humidity[0] = 150.0 outside 0.0 to 100.0"),
    (("X", "typical", {}, [1.0], [50.0], [-1.0]), ValueError, "solar[0] = -1.0 outside 0.0 to 1500.0"),
    (("X", "typical", {}, [math.nan], [50.0], [0.0]), ValueError, "temperature[0] = nan outside -90.0 to 70.0"),
    (("X", "typical", {}, [], [], []), ValueError, "temperature must be a 1-D series of at least one value (one "
                                                   "per hour)"),
    (("X", "typical", [("lat", 1.0)], [1.0], [50.0], [0.0]), TypeError, "climate_zones must be a dict, not list"),
    ((1, "typical", {}, [1.0], [50.0], [0.0]), TypeError, "city must be a str, not int"),
])
def test_a_weather_year_from_series_is_checked(args, kind, text):
    with pytest.raises(kind) as err:
        WeatherYear(*args)
    assert str(err.value) == text
