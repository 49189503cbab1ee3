"""The building load calculator beside plain NumPy/SciPy forms of the same steps.

The building is the default office of BuildingHVACInput (500 m², four walls,
four windows, roof and floor) on Beijing's typical year.  Workloads:

* envelope conduction of the year at one set-point: the whole response of
  each wall and the roof (the finite-volume wall model's modes, hourly
  temperatures linear between the hours; the NumPy form takes the modes from
  scipy.linalg.eigh_tridiagonal and every lag until the slowest mode is below
  1e-12 of U), then its superposition over 8760 hours (np.convolve), windows
  and floor steady-state, the surface resistances by each element's direction
  of heat flow;
* window solar gains of the year (the vectorised solar formulas of
  bench_solar, summed over the windows);
* internal gains and the demand-controlled outdoor-air flow of the year (the
  schedule table tiled over the weeks of the year);
* the outdoor-air load of the year at one set-point (the ASHRAE
  psychrometric equations vectorised);
* the full-year hourly loads of the office (run_hourly), every component at
  both set-points, the balance-temperature deadband and the annual sums; its
  time is printed in seconds as well.

Both forms compute the same model; the answers agree to rounding.
"""

from __future__ import annotations

import math

import numpy as np
from scipy.linalg import eigh_tridiagonal
from bench_solar import assert_close, azimuth_slack, position_numpy, window_gain_numpy
from timing import best_of, report

from velanor.core.ventilation import load_ventilation_standard
from velanor.data.thermal_data_loader import load_thermal_table
from velanor.suites.thermal.building_hvac import loads
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.building_hvac.solar import _solar_position_year

REPEAT = 5
RSE = 0.04
RSI = {"horizontal": 0.13, "upward": 0.10, "downward": 0.17}  # by the direction of the heat flow
DT = 300.0
REL_TOL = 1e-9


# ---------------------------------------------------------------- envelope conduction in NumPy

def sublayers(layers):
    """Sublayers of each layer: 6 (face layers) or 2 (inner ones) per depth heat reaches in 300 s, 1 to 200."""
    faces = {0, len(layers) - 1}
    return [int(min(200, max(1, math.ceil((6.0 if i in faces else 2.0) * l.thickness_m
                                          / math.sqrt(l.k_w_mk / (l.rho_kg_m3 * l.cp_j_kgk) * DT)))))
            for i, l in enumerate(layers)]


def response_numpy(layers, rsi, tol=1e-12):
    """The whole hourly response (W/(m²·K)) of a layered element (exterior first) to triangular pulses of the
    exterior air, every lag until its slowest mode is below tol x U, the last term closed on -U; and U."""
    subs = sublayers(layers)
    n = sum(subs) + 1
    cap, g = np.zeros(n), np.zeros(n - 1)
    j = 0
    for l, s in zip(layers, subs):
        dx = l.thickness_m / s
        for _ in range(s):
            cap[j] += 0.5 * l.rho_kg_m3 * l.cp_j_kgk * dx
            cap[j + 1] += 0.5 * l.rho_kg_m3 * l.cp_j_kgk * dx
            g[j] = l.k_w_mk / dx
            j += 1
    he, hi = 1.0 / RSE, 1.0 / rsi
    scale = 1.0 / np.sqrt(cap)
    lam, vec = eigh_tridiagonal((np.r_[he, g] + np.r_[g, hi]) * scale * scale, -g * scale[:-1] * scale[1:])
    weight = hi * he * scale[0] * scale[-1] * vec[0] * vec[-1] / lam
    x = lam * 3600.0
    lags = min(8760, int(math.ceil(-math.log(tol) / x.min())) + 1)
    later = np.exp(-np.outer(np.arange(lags), x)) @ (weight * np.expm1(-x) ** 2 / x)
    y = -np.concatenate([[np.sum(weight * (x + np.expm1(-x)) / x)], later])
    u = 1.0 / (rsi + sum(l.thickness_m / l.k_w_mk for l in layers) + RSE)
    y[-1] += -u - y.sum()
    return y, u


def envelope_numpy(record, t_ext, t_int, t_ground):
    q = np.zeros(len(t_ext))
    for element in [*record.walls, record.roof]:
        y, u = response_numpy(element.layers, RSI[element.heat_flow])
        padded = np.concatenate([np.full(len(y) - 1, t_ext[0]), t_ext])  # the hours before at the first
        q += (np.convolve(padded, y, mode="valid") + t_int * u) * element.area
    for w in record.windows:
        q += w.u_value * w.area * (t_int - t_ext)
    u_floor = 1.0 / (RSI["downward"] + sum(l.thickness_m / l.k_w_mk for l in record.floor.layers) + RSE)
    return q + u_floor * record.floor.area * (t_int - t_ground)


# ---------------------------------------------------------------- gains and flows in NumPy

def schedule_numpy(template, n):
    rows = {r["day_type"]: np.array([float(r[f"h{h:02d}"]) for h in range(24)])
            for r in load_thermal_table("internal_load_schedules") if r["template"] == template}
    week = np.concatenate([rows["weekday"]] * 5 + [rows["weekend"]] * 2)
    return np.resize(week, n)  # the use fraction of every hour (day 0 a Monday)


def internal_numpy(record, n):
    f = 10.0 * schedule_numpy(record.schedule_template, n) / 10.0
    a = record.floor_area_m2
    return (record.lighting_power_density * a * f + record.equipment_power_density * a * f) + \
        record.occupancy_density * a * 75.0 * f


def dcv_numpy(record, n):
    a = record.floor_area_m2
    design = record.occupancy_density * a
    rates = load_ventilation_standard("office")
    present = np.clip(design * (10.0 * schedule_numpy(record.schedule_template, n) / 10.0), 0.0, design)
    return (rates["rp_l_s_person"] * present + rates["ra_l_s_m2"] * a) * 3.6


# ---------------------------------------------------------------- outdoor air and the full year in NumPy

def saturation_pressure_numpy(t_c):
    """ASHRAE Handbook - Fundamentals 2017, ch. 1, eqs. 5 (over ice) and 6 (over water), Pa."""
    T = t_c + 273.15
    ice = np.exp(-5.6745359e+03 / T + 6.3925247e+00 - 9.6778430e-03 * T + 6.2215701e-07 * T * T
                 + 2.0747825e-09 * T * T * T - 9.4840240e-13 * T * T * T * T + 4.1635019e+00 * np.log(T))
    water = np.exp(-5.8002206e+03 / T + 1.3914993e+00 - 4.8640239e-02 * T + 4.1764768e-05 * T * T
                   - 1.4452093e-08 * T * T * T + 6.5459673e+00 * np.log(T))
    return np.where(t_c < 0.0, ice, water)


def enthalpy_numpy(t_c, rh_pct):
    p_w = rh_pct / 100.0 * saturation_pressure_numpy(t_c)
    w = 0.621945 * p_w / (101325.0 - p_w)
    return 1.006 * t_c + w * (2501.0 + 1.86 * t_c)


def ventilation_numpy(t_ext, rh, t_int, flow):
    h_in = enthalpy_numpy(np.float64(t_int), np.float64(loads._RH_IN))
    return flow / 3600.0 * loads._RHO_AIR * (enthalpy_numpy(t_ext, rh) - h_in) * 1000.0


def hourly_numpy(record, weather):
    t_ext, rh = weather.temperature_series(), weather.humidity_series()
    n = len(t_ext)
    lat = weather.climate_zones["lat"]
    az = {"N": 0.0, "E": 90.0, "S": 180.0, "W": 270.0}
    solar = sum(window_gain_numpy(lat, az[w.orientation], w.tilt_deg, w.shgc, w.area, weather.solar_series())
                for w in record.windows)
    internal = internal_numpy(record, n)
    flow = np.full(n, 990.0)  # the office's ASHRAE 62.1 flow: (2.5 x 50 + 0.3 x 500) L/s
    vent_c = ventilation_numpy(t_ext, rh, loads._T_COOL, flow)
    vent_h = ventilation_numpy(t_ext, rh, loads._T_HEAT, flow)
    net_c = -envelope_numpy(record, t_ext, loads._T_COOL, loads._T_GROUND) + solar + internal + vent_c
    net_h = -envelope_numpy(record, t_ext, loads._T_HEAT, loads._T_GROUND) + solar + internal + vent_h
    cool = np.where(t_ext >= float(loads._ENG["cooling_balance_temperature_c"]), np.maximum(net_c, 0.0), 0.0) / 1000
    heat = np.where(t_ext <= float(loads._ENG["heating_balance_temperature_c"]), np.maximum(-net_h, 0.0), 0.0) / 1000
    return {"hourly_cooling_load_kw": cool, "hourly_heating_load_kw": heat,
            "annual_cooling_load_kwh": cool.sum(), "annual_heating_load_kwh": heat.sum(),
            "peak_cooling_load_kw": cool.max(), "peak_heating_load_kw": heat.max(),
            "annual_ventilation_load_kwh": np.maximum(vent_c, 0.0).sum() / 1000 + np.maximum(-vent_h, 0.0).sum() / 1000}


def main():
    record = BuildingHVACInput()
    bl = loads.BuildingLoads(record)
    t_ext = bl._weather.temperature_series()
    n = len(t_ext)

    t_v, q_v = best_of(lambda: bl._envelope_flux(t_ext, loads._T_COOL), REPEAT)
    t_p, q_p = best_of(lambda: envelope_numpy(record, t_ext, loads._T_COOL, loads._T_GROUND), REPEAT)
    np.testing.assert_allclose(q_v, q_p, rtol=REL_TOL, atol=1e-9 * np.abs(q_p).max())
    report("envelope conduction, 8760 hours", t_v, t_p)

    ghi = bl._weather.solar_series()
    lat = bl._weather.climate_zones["lat"]
    az = {"N": 0.0, "E": 90.0, "S": 180.0, "W": 270.0}
    t_v, s_v = best_of(bl._solar_flux_year, REPEAT)
    t_p, s_p = best_of(lambda: sum(window_gain_numpy(lat, az[w.orientation], w.tilt_deg, w.shgc, w.area, ghi)
                                   for w in record.windows), REPEAT)
    slack = azimuth_slack(ghi, _solar_position_year(lat, n)[1], position_numpy(lat, n)[1])
    assert_close(s_v, s_p, sum(w.area for w in record.windows) * slack)
    report("window solar gains, 8760 hours", t_v, t_p)

    t_v, i_v = best_of(lambda: bl._internal_flux(n), REPEAT)
    t_p, i_p = best_of(lambda: internal_numpy(record, n), REPEAT)
    np.testing.assert_allclose(i_v, i_p, rtol=1e-14)
    report("internal gains, 8760 hours", t_v, t_p)

    t_v, d_v = best_of(lambda: bl._dcv_flow_series(n), REPEAT)
    t_p, d_p = best_of(lambda: dcv_numpy(record, n), REPEAT)
    np.testing.assert_allclose(d_v, d_p, rtol=1e-14)
    report("demand-controlled outdoor air, 8760 hours", t_v, t_p)

    rh = bl._weather.humidity_series()
    flow = np.full(n, 990.0)
    t_v, v_v = best_of(lambda: bl._ventilation_flux(t_ext, rh, loads._T_COOL, flow), REPEAT)
    t_p, v_p = best_of(lambda: ventilation_numpy(t_ext, rh, loads._T_COOL, flow), REPEAT)
    np.testing.assert_allclose(v_v, v_p, rtol=1e-12, atol=1e-9 * np.abs(v_p).max())
    report("outdoor-air load, 8760 hours", t_v, t_p)

    t_v, year_v = best_of(bl.run_hourly, REPEAT)
    t_p, year_p = best_of(lambda: hourly_numpy(record, bl._weather), REPEAT)
    for key, value in year_p.items():
        np.testing.assert_allclose(year_v[key], value, rtol=1e-9, atol=1e-9 * max(1.0, np.abs(value).max()))
    report("full-year hourly loads of the office", t_v, t_p)
    print(f"full year of the 500 m² office (run_hourly): {t_v:.3f} s; design days (run): "
          f"{best_of(bl.run, REPEAT)[0]:.3f} s; fixed against demand-controlled outdoor air "
          f"(dcv_ventilation_savings): {best_of(bl.dcv_ventilation_savings, REPEAT)[0]:.3f} s")


if __name__ == "__main__":
    main()
