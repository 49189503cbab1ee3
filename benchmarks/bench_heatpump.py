"""Heat-pump rating: velanor beside plain NumPy/SciPy.

Three workloads, the same model on both sides:

* the typical weather year of a city (8760 hours of temperature, humidity and
  irradiance from monthly normals, the day-to-day spreads and the humidity
  scales found by Brent's method, spells out of season or too deep mirrored
  or damped and the year fitted again), vectorised NumPy with SciPy's brentq
  against one velanor call;
* the refrigerant cycle of every bin of a year (35 solves of the
  Peng-Robinson cycle with the default compressor: built-in volume ratio
  2.2, drive efficiency 0.9, fixed loss 0.04 kW per kW of duty): NumPy's
  polynomial roots, Newton's method for the saturation pressure and SciPy's
  brentq for the isentropic discharge against velanor's solves;
* reading the example COP map (table cop_map_example) at 100 000 points:
  SciPy's RegularGridInterpolator against the map's own interpolator;
* the annual bin simulation of the default design (Beijing, R32) without the
  seasonal ratings: the city's year binned with NumPy's histogram, the load
  lines to the city's design temperatures, the cycle of every bin and the
  bin energies, against annual_simulation (each side holds the city's
  weather year from an earlier call, as annual_simulation reuses its bins).
"""

from __future__ import annotations

import math

import numpy as np
from scipy.interpolate import RegularGridInterpolator
from scipy.optimize import brentq
from timing import best_of, report

from velanor.core.refrigerant_cycle import VaporCompressionCycle
from velanor.core.weather_data import load_city
from velanor.data.thermal_data_loader import load_key_values, load_thermal_table
from velanor.suites.thermal.heatpump.annual import annual_simulation
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput
from velanor.suites.thermal.heatpump.ratings import CopMap

REPEAT = 5
MONTH_DAYS = np.array([31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31])
FIRST_DAY = np.concatenate([[0], np.cumsum(MONTH_DAYS)[:-1]])
MONTH_OF_DAY = np.repeat(np.arange(12), MONTH_DAYS)
RANGE_FRACTION = np.array([0.82, 0.88, 0.92, 0.95, 0.98, 1.00, 0.98, 0.91, 0.74, 0.55, 0.38, 0.23,
                           0.13, 0.05, 0.00, 0.00, 0.06, 0.14, 0.24, 0.39, 0.50, 0.59, 0.68, 0.75])
MASK = (1 << 64) - 1


# ---------------------------------------------------------------- the weather year in NumPy


def splitmix(seed):
    state = seed

    def uniform():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        return (z >> 11) * 2.0 ** -53

    return uniform


def fnv1a(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & MASK
    return h


def daily_from_monthly(monthly):
    mid = FIRST_DAY + (MONTH_DAYS - 1) / 2.0
    x = np.concatenate([[mid[11] - 365], mid, [mid[0] + 365]])
    target = np.array(monthly, dtype=float)
    days = np.arange(365.0)
    for _ in range(40):
        daily = np.interp(days, x, np.concatenate([[target[11]], target, [target[0]]]))
        means = np.add.reduceat(daily, FIRST_DAY) / MONTH_DAYS
        miss = monthly - means
        target += miss
        if np.abs(miss).max() < 1e-12:
            break
    return daily


def match_monthly_means(hourly, monthly):
    means = np.add.reduceat(hourly, 24 * FIRST_DAY) / (24 * MONTH_DAYS)
    return hourly + np.repeat(monthly - means, 24 * MONTH_DAYS)


def noon_interpolation(at_noon):
    rel = np.arange(8760) - 12
    d0 = np.floor_divide(rel, 24)
    w = (rel - 24.0 * d0) / 24.0
    a, b = at_noon[d0 % 365], at_noon[(d0 + 1) % 365]
    return a + w * (b - a)


def fit_temperature(z, normals, site, t_clim, coldness, cloud_ratio):
    """The hourly temperature of the day-to-day draws z: (temp, gw, gs, sw, ss)."""
    t_mean = normals["t"]
    # split-normal winter skew: below zero stretched by 1 + 0.5 c, above zero shrunk by it
    c = coldness[MONTH_OF_DAY]
    stretch = 1.0 + 0.5 * c
    g = np.where(z < 0.0, stretch * z, z / stretch)
    gw, gs = c * g, (1.0 - c) * g
    gw -= np.repeat(np.add.reduceat(gw, FIRST_DAY) / MONTH_DAYS, MONTH_DAYS)
    gs -= np.repeat(np.add.reduceat(gs, FIRST_DAY) / MONTH_DAYS, MONTH_DAYS)
    W = match_monthly_means(noon_interpolation(gw), np.zeros(12))
    S = match_monthly_means(noon_interpolation(gs), np.zeros(12))
    shape = np.tile(RANGE_FRACTION.mean() - RANGE_FRACTION, 365) * np.repeat(0.6 + 0.4 * cloud_ratio, 24)

    def calibrate(tail, target, rising):
        at_lo, at_hi = tail(0.0) - target, tail(30.0) - target
        if (at_lo >= 0.0) if rising else (at_lo <= 0.0):
            return 0.0
        if (at_hi <= 0.0) if rising else (at_hi >= 0.0):
            return 30.0
        return brentq(lambda x: tail(x) - target, 0.0, 30.0, xtol=1e-12)

    range_target = normals["range"].copy()
    sw, ss = 3.0, 1.5
    for p in range(3):
        base = match_monthly_means(noon_interpolation(t_clim) + shape * np.repeat(daily_from_monthly(range_target),
                                                                                   24), t_mean)

        def cold(x, s):
            return np.partition(base + x * W + s * S, 35)[35]

        def warm(w, x):
            return np.partition(base + w * W + x * S, 8760 - 36)[8760 - 36]

        for _ in range(12 if p == 2 else 1):
            sw = calibrate(lambda x: cold(x, ss), site["heat"], False)
            ss = calibrate(lambda x: warm(sw, x), site["cool"], True)
            if abs(cold(sw, ss) - site["heat"]) < 1e-9:
                break
        temp = base + sw * W + ss * S
        days = temp.reshape(365, 24)
        mean_range = np.add.reduceat(days.max(axis=1) - days.min(axis=1), FIRST_DAY) / MONTH_DAYS
        range_target = np.maximum(0.0, range_target + normals["range"] - mean_range)
    return temp, gw, gs, sw, ss


def first_violation(temp, site, coldest, warmest):
    """The heart of the first spell out of bounds and whether it is out of season; None if the year holds."""
    daily = temp.reshape(365, 24).mean(axis=1)
    cold_day, hot_day = int(daily.argmin()), int(daily.argmax())
    cold_hour, hot_hour = int(temp.argmin()), int(temp.argmax())
    if not coldest[MONTH_OF_DAY[cold_day]]:
        return cold_day, True
    if not warmest[MONTH_OF_DAY[hot_day]]:
        return hot_day, True
    if daily[cold_day] < site["heat"] - 5.0:
        return cold_day, False
    if temp[cold_hour] < site["heat"] - 10.0:
        return cold_hour // 24, False
    if daily[hot_day] > site["cool"]:
        return hot_day, False
    if temp[hot_hour] > site["cool"] + 5.0:
        return hot_hour // 24, False
    return None


def numpy_year(city, normals, site):
    lat = site["lat"] * math.pi / 180.0
    seed = fnv1a(city)
    # irradiance: Haurwitz clear sky, hour means of 12 sub-steps, monthly totals matched
    n = np.arange(1, 366)[:, None, None]
    t = np.arange(24)[None, :, None] - 0.5 + (np.arange(12)[None, None, :] + 0.5) / 12
    decl = 23.45 * math.pi / 180.0 * np.sin(2 * math.pi * (284.0 + n) / 365.0)
    cz = np.sin(lat) * np.sin(decl) + np.cos(lat) * np.cos(decl) * np.cos(15.0 * math.pi / 180.0 * (t - 12.0))
    with np.errstate(divide="ignore"):
        clear = np.where(cz > 0, 1098.0 * cz * np.exp(-0.057 / np.where(cz > 0, cz, 1.0)), 0.0).mean(axis=2)
    clear_day = clear.sum(axis=1)
    cloud = splitmix(seed ^ 0x5DEECE66D)
    r = np.array([2.0 * cloud() - 1.0 for _ in range(365)])
    total = np.add.reduceat(clear_day, FIRST_DAY)
    k = normals["ghi"] * 1000.0 * MONTH_DAYS / total
    shift = np.add.reduceat(r * clear_day, FIRST_DAY) / total
    spread = 0.45 * np.maximum(0.0, np.minimum(k - 0.05, 1.0 - k))
    clearness = k[MONTH_OF_DAY] + spread[MONTH_OF_DAY] * (r - shift[MONTH_OF_DAY])
    cloud_ratio = clearness / k[MONTH_OF_DAY]
    ghi = (clearness[:, None] * clear).ravel()
    # temperature
    t_mean = normals["t"]
    t_clim = daily_from_monthly(t_mean)
    t_warm, t_cold = t_mean.max(), t_mean.min()
    coldness = (t_warm - t_mean) / (t_warm - t_cold) if t_warm > t_cold else np.full(12, 0.5)
    order = np.argsort(t_mean, kind="stable")
    coldest, warmest = np.isin(np.arange(12), order[:3]), np.isin(np.arange(12), order[-3:])
    rng = splitmix(seed)

    def normal():
        s = 0.0
        for _ in range(12):
            s += rng()
        return s - 6.0

    z = np.empty(365)
    z[0] = normal()
    for d in range(1, 365):
        z[d] = 0.7 * z[d - 1] + math.sqrt(1.0 - 0.49) * normal()
    temp, gw, gs, sw, ss = fit_temperature(z, normals, site, t_clim, coldness, cloud_ratio)
    # a spell out of bounds (its day and three on each side, cyclic) is mirrored when out of season
    # and not mirrored before, damped otherwise; the year is fitted again
    mirrored = np.zeros(365, dtype=bool)
    for _ in range(60):
        event = first_violation(temp, site, coldest, warmest)
        if event is None:
            break
        day, out_of_season = event
        mirror = out_of_season and not mirrored[day]
        spell = np.arange(day - 3, day + 4) % 365
        z[spell] *= -1.0 if mirror else 0.7
        mirrored[spell] |= mirror
        temp, gw, gs, sw, ss = fit_temperature(z, normals, site, t_clim, coldness, cloud_ratio)
    # humidity
    tm = t_mean[MONTH_OF_DAY]
    gamma = 0.6 * 17.625 * 243.04 / (243.04 + tm) ** 2
    q = 100.0 * np.repeat(np.exp(gamma * (sw * gw + ss * gs)), 24) / (6.1094 * np.exp(17.625 * temp / (temp + 243.04)))
    rh = np.empty(8760)
    for m in range(12):
        sl = slice(24 * FIRST_DAY[m], 24 * (FIRST_DAY[m] + MONTH_DAYS[m]))
        hi = 100.0 / q[sl].min()
        target = normals["rh"][m]
        scale = hi if target >= 100.0 else brentq(lambda x: np.minimum(100.0, x * q[sl]).mean() - target, 0.0, hi,
                                                  xtol=1e-14)
        rh[sl] = np.minimum(100.0, scale * q[sl])
    return temp, rh, ghi


def city_data(city):
    rows = [r for r in load_thermal_table("weather_monthly_normals") if r["city"] == city]
    normals = {key: np.array([float(r[col]) for r in rows]) for key, col in
               (("t", "t_mean_c"), ("range", "t_range_k"), ("rh", "rh_pct"), ("ghi", "ghi_kwh_m2_day"))}
    (row,) = [r for r in load_thermal_table("weather_cities") if r["city"] == city]
    site = {"lat": float(row["latitude_deg"]), "heat": float(row["heating_design_c"]),
            "cool": float(row["cooling_design_c"])}
    return normals, site


# ---------------------------------------------------------------- the cycle in NumPy/SciPy

R = 8.314462618


def pr_fluid(row):
    M, Tc, Pc, w = (float(row[k]) for k in ("molar_mass_g_mol", "t_crit_k", "p_crit_mpa", "acentric"))
    Pc *= 1e6
    c0, c1 = float(row["cp0_298_j_molk"]), float(row["cp0_slope_j_molk2"])
    a, b = 0.45724 * R * R * Tc * Tc / Pc, 0.07780 * R * Tc / Pc
    kap = 0.37464 + 1.54226 * w - 0.26992 * w * w
    s2 = math.sqrt(2.0)

    def roots(T, P):
        sq = 1 + kap * (1 - math.sqrt(T / Tc))
        A, B = a * sq * sq * P / (R * T) ** 2, b * P / (R * T)
        z = np.roots([1.0, -(1 - B), A - 3 * B * B - 2 * B, -(A * B - B * B - B ** 3)])
        return sorted(x.real for x in z if abs(x.imag) < 1e-9 and x.real > B), A, B

    def lnphi(Z, A, B):
        return Z - 1 - math.log(Z - B) - A / (2 * s2 * B) * math.log((Z + (1 + s2) * B) / (Z + (1 - s2) * B))

    def hs(T, P, Z):
        sq = 1 + kap * (1 - math.sqrt(T / Tc))
        aa, da = a * sq * sq, -a * kap * sq / math.sqrt(T * Tc)
        B = b * P / (R * T)
        L = math.log((Z + (1 + s2) * B) / (Z + (1 - s2) * B))
        dT = T - 298.15
        h = c0 * dT + 0.5 * c1 * dT * dT + R * T * (Z - 1) + (T * da - aa) / (2 * s2 * b) * L
        s = ((c0 - c1 * 298.15) * math.log(T / 298.15) + c1 * dT - R * math.log(P / 101325.0) + R * math.log(Z - B)
             + da / (2 * s2 * b) * L)
        return h / M, s / M

    def sat(T):
        lnP = math.log(Pc) + 5.373 * (1 + w) * (1 - Tc / T)
        for _ in range(200):
            P = math.exp(lnP)
            z, A, B = roots(T, P)
            if len(z) >= 2:
                step = (lnphi(z[0], A, B) - lnphi(z[-1], A, B)) / (z[-1] - z[0])
                if abs(step) < 1e-13:
                    return P, hs(T, P, z[0]), hs(T, P, z[-1])
                lnP += max(-0.5, min(0.5, step))
            else:
                lnP += -0.2 if z[0] / B < 3.95 else 0.2
        raise RuntimeError("no saturation")

    def vapour(T, P):
        z, _, _ = roots(T, P)
        return hs(T, P, z[-1])

    def liquid(T, P):
        z, _, _ = roots(T, P)
        return hs(T, P, z[0])

    def cycle_cop(te, tc, sh, sc, eta):
        Te, Tk = te + 273.15, tc + 273.15
        Pe, _, _ = sat(Te)
        Pk, liq, vap = sat(Tk)
        h1, s1 = vapour(Te + sh, Pe)
        h3, _ = liquid(Tk - sc, Pk)
        T2 = Tk
        if s1 <= vap[1]:
            h2s = liq[0] + (s1 - liq[1]) / (vap[1] - liq[1]) * (vap[0] - liq[0])
        else:
            T2 = brentq(lambda T: vapour(T, Pk)[1] - s1, Tk, Tk + 400.0, xtol=1e-10)
            h2s = vapour(T2, Pk)[0]
        # the default compressor: built-in volume ratio 2.2, drive 0.9, fixed loss 0.04 of the duty
        pr, v_i = Pk / Pe, 2.2
        m = math.log(T2 / (Te + sh)) / math.log(pr)
        pr_i = v_i ** (1.0 / (1.0 - m))
        eta_vi = min(1.0, (math.expm1(m * math.log(pr)) / m) / (math.expm1(m * math.log(pr_i)) / m
                                                                + (pr - pr_i) / v_i))
        electric = (h2s - h1) / (eta * eta_vi) / 0.9 + 0.04 * (h1 - h3)
        return (h1 - h3) / electric

    return cycle_cop


# ---------------------------------------------------------------- the annual bin simulation in NumPy


def numpy_annual(temp, site, cop_cooling, hp, cond):
    """Delivered and electric energy (kWh) and the seasonal COP of the default design's year of bins."""
    inp = HeatPumpDesignInput()
    sh, sc, eta, te, tc, q = (inp.superheat, inp.subcooling, inp.isentropic_efficiency, inp.evaporating_temp,
                              inp.condensing_temp, inp.cooling_capacity)

    def bins(edges, line, heating):
        # bins of 2 K added beyond the edges until the end bin at the design side is at full load
        while line(0.5 * (edges[0] + edges[1]) if heating else 0.5 * (edges[-2] + edges[-1])) < 1.0:
            edges = np.concatenate([[edges[0] - 2.0], edges]) if heating else np.append(edges, edges[-1] + 2.0)
        hours = np.histogram(temp, edges)[0].astype(float)
        mid = 0.5 * (edges[:-1] + edges[1:])
        lf = line(mid)
        if lf[0] == 1.0:
            hours[0] += np.count_nonzero(temp < edges[0])
        if lf[-1] == 1.0:
            hours[-1] += np.count_nonzero(temp > edges[-1])
        keep = hours > 0.0
        return mid[keep], hours[keep], lf[keep]

    b_h, b_c = cond["heating_balance_temperature_c"], cond["cooling_balance_temperature_c"]
    t_h, h_h, lf_h = bins(np.arange(-26.0, 19.0, 2.0), lambda t: np.clip((b_h - t) / (b_h - site["heat"]), 0, 1), True)
    t_c, h_c, lf_c = bins(np.arange(20.0, 47.0, 2.0), lambda t: np.clip((t - b_c) / (site["cool"] - b_c), 0, 1), False)
    cop_h = np.array([1.0 + cop_cooling(max(t - hp["annual_dt_evap_slide_k"], -40.0), tc, sh, sc, eta) for t in t_h])
    frost = (t_h >= hp["defrost_frost_t_min_c"]) & (t_h <= hp["defrost_frost_t_max_c"])
    cop_h[frost] *= 1.0 - hp["defrost_fraction_per_hour"] * (1.0 - hp["defrost_recovery_ratio"])
    cop_c = np.array([cop_cooling(te, min(t + hp["annual_dt_cond_slide_k"], 70.0), sh, sc, eta) for t in t_c])
    design_kw = q * (1.0 + 1.0 / cop_cooling(te, tc, sh, sc, eta))  # the condenser duty at the design point
    heat, cool = h_h * lf_h * design_kw, h_c * lf_c * q
    delivered = heat.sum() + cool.sum()
    electric = (heat / cop_h).sum() + (cool / cop_c).sum()
    return delivered, electric, delivered / electric


# ---------------------------------------------------------------- runs


def main():
    # Harbin's first draws hold; Denver's year has two spells mirrored into their season
    for city in ("Harbin", "Denver"):
        normals, site = city_data(city)
        t_v, year = best_of(lambda: load_city(city), REPEAT)
        t_p, (temp, rh, ghi) = best_of(lambda: numpy_year(city, normals, site), REPEAT)
        assert np.allclose(year.temperature_series(), temp, rtol=0, atol=1e-6)
        assert np.allclose(year.humidity_series(), rh, rtol=0, atol=1e-6)
        assert np.allclose(year.solar_series(), ghi, rtol=1e-9, atol=1e-9)
        report(f"typical weather year of {city} (8760 h)", t_v, t_p)

    row = next(r for r in load_thermal_table("refrigerant_properties") if r["refrigerant"] == "R32")
    cop_np = pr_fluid(row)
    points = [(t - 8.0, 45.0) for t in range(-25, 19, 2)] + [(7.0, t + 12.0) for t in range(21, 47, 2)]
    cycle = VaporCompressionCycle("R32")

    def velanor_cycles():
        return [cycle.solve(T_evap=te, T_cond=tc, superheat=5.0, subcooling=5.0, eta_isentropic=0.7).cop
                for te, tc in points]

    t_v, cops_v = best_of(velanor_cycles, REPEAT)
    t_p, cops_p = best_of(lambda: [cop_np(te, tc, 5.0, 5.0, 0.7) for te, tc in points], REPEAT)
    assert np.allclose(cops_v, cops_p, rtol=1e-8)
    report(f"R32 cycle of {len(points)} bins (Peng-Robinson)", t_v, t_p)

    m = CopMap.from_rows(load_thermal_table("cop_map_example"))
    rng = np.random.default_rng(7)
    pts = np.column_stack([rng.uniform(-25.0, 20.0, 100_000), rng.uniform(0.0, 1.0, 100_000)])
    grid_values = m._interp.values
    t_v, out_v = best_of(lambda: m._interp(pts), REPEAT)
    t_p, out_p = best_of(lambda: RegularGridInterpolator((m._t, m._p), grid_values, bounds_error=False,
                                                         fill_value=np.nan)(pts), REPEAT)
    assert np.allclose(out_v, out_p, rtol=1e-13)
    report("COP map read at 100 000 points", t_v, t_p)

    # the default design, its city's year made once on both sides
    inp = HeatPumpDesignInput(seasonal_standards=[])
    _, site = city_data(inp.city)
    temp = load_city(inp.city).temperature_series()
    hp, cond = load_key_values("heat_pump_engineering"), load_key_values("hvac_design_conditions")
    annual_simulation(inp)
    t_v, out_v = best_of(lambda: annual_simulation(inp), REPEAT)
    t_p, out_p = best_of(lambda: numpy_annual(temp, site, cop_np, hp, cond), REPEAT)
    got = (out_v["annual_delivered_kwh"], out_v["annual_energy_kwh"], out_v["seasonal_cop"])
    assert np.allclose(got, out_p, rtol=1e-8), (got, out_p)
    report(f"annual bins of {inp.city}, R32 (no ratings)", t_v, t_p)


if __name__ == "__main__":
    main()
