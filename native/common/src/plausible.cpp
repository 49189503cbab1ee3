#include "velanor/plausible.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "velanor/py.hpp"

namespace velanor::plausible {

namespace {

constexpr double kOpenSide = kOpen;

// The same quantity in another unit: the bounds times `factor` (value in the
// new unit = value in the base unit x factor), with the slips of that unit.
constexpr Quantity scaled(const Quantity& base, const char* key, const char* unit, double factor,
                          const char* slip_below, const char* slip_above) {
    return Quantity{key,
                    unit,
                    base.what,
                    base.refuse_below * factor,
                    base.warn_below * factor,
                    base.warn_above * factor,
                    base.refuse_above * factor,
                    base.reason_below,
                    base.reason_above,
                    slip_below,
                    slip_above};
}

// ---------------------------------------------------------------- temperatures, °C and K
//
// A temperature in kelvin where degrees Celsius are asked is 273.15 too high:
// every process temperature of the freeze-drying suite and every outdoor,
// ground or loop temperature lies far below 100 °C, so the refusal bound sits
// at 100 °C (and higher where the process is hot), below 273 K.

constexpr Quantity kDryerTemperature{
    "dryer_temperature_c", "°C", "freeze-dryer temperature", kOpenSide, kOpenSide, 70.0, 100.0, nullptr,
    // freeze-dryer shelves run from about -70 to +60 °C, condensers colder; a
    // chamber wall or gas above 100 °C is a steam-sterilised dryer, not a cycle
    "drying cycles run their shelves at about -70 to +60 °C, condensers colder",
    nullptr, "in K"};

constexpr Quantity kFrozenProductTemperature{
    "frozen_product_temperature_c", "°C", "temperature of the frozen product", kOpenSide, kOpenSide, 20.0, 100.0,
    nullptr,
    // freezing points, nucleation, anneal and final freezing temperatures lie
    // below 0 °C; glass transitions Tg' of freeze concentrates lie between
    // about -50 and -5 °C, eutectics between about -80 (LiCl) and -1.5 °C
    // (mannitol), collapse temperatures of crystalline cakes up to about +10 °C
    "the freezing, collapse, eutectic and glass-transition temperatures of aqueous products lie below about "
    "+10 °C",
    nullptr, "in K"};

constexpr Quantity kOutdoorTemperature{
    "outdoor_temperature_c", "°C", "outdoor air temperature", -90.0, kOpenSide, 50.0, 70.0,
    // the extremes measured at weather stations: -89.2 °C (Vostok, 1983) and
    // 56.7 °C (Death Valley, 1913)
    "the coldest air measured on Earth was -89.2 °C", "the hottest air measured on Earth was 56.7 °C", nullptr,
    "in K"};

constexpr Quantity kIndoorTemperature{
    "indoor_temperature_c", "°C", "indoor temperature", kOpenSide, kOpenSide, 40.0, 70.0, nullptr,
    // rooms are kept at about 16 to 30 °C; no occupied room reaches 70 °C
    "occupied rooms are kept at about 16 to 30 °C; the comfort model of ISO 7730 takes 10 to 40 °C", nullptr,
    "in K"};

constexpr Quantity kGroundTemperature{
    "ground_temperature_c", "°C", "undisturbed ground temperature", kOpenSide, kOpenSide, 40.0, 100.0, nullptr,
    // at borehole depth the ground is near the mean annual air temperature
    // plus 1-2 K (VDI 4640-1): about 0 to 30 °C outside geothermal anomalies
    "undisturbed ground at borehole depth lies near the mean annual air temperature, about 0 to 30 °C", nullptr,
    "in K"};

constexpr Quantity kLoopFluidTemperature{
    "loop_fluid_temperature_c", "°C", "ground-loop fluid temperature", -60.0, kOpenSide, 60.0, 100.0,
    // water-glycol loops run between about -10 and 45 °C; no antifreeze mix
    // in use stays liquid below about -50 °C, and water boils at 100 °C
    "ground-loop fluids run between about -10 and 45 °C; no antifreeze in use stays liquid below about -50 °C",
    "ground-loop fluids run between about -10 and 45 °C, and water boils at 100 °C", nullptr, "in K"};

constexpr Quantity kFurnaceTemperature{
    "furnace_temperature_c", "°C", "furnace temperature", kOpenSide, kOpenSide, kOpenSide, 2000.0, nullptr,
    // refractory-lined fuel-fired furnaces (glass, steel reheating, ceramics)
    // run at most at about 1700-1800 °C
    "fuel-fired, refractory-lined furnaces run at most at about 1800 °C", nullptr, "in K"};

constexpr Quantity kEvaporatingTemperature{
    "evaporating_temperature_c", "°C", "evaporating temperature", kOpenSide, kOpenSide, 70.0, 100.0, nullptr,
    // even heat pumps on waste heat evaporate below about 80 °C
    "even heat pumps on waste heat evaporate below about 80 °C",
    nullptr, "in K"};

constexpr Quantity kCondensingTemperature{
    "condensing_temperature_c", "°C", "condensing temperature", kOpenSide, kOpenSide, 130.0, 200.0, nullptr,
    // industrial high-temperature heat pumps deliver at most about 160 °C
    "high-temperature heat pumps condense at most at about 160 °C", nullptr, "in K"};

constexpr Quantity kGaugeCalibrationTemperature{
    "gauge_calibration_temperature_k", "K", "gauge calibration temperature", 150.0, 250.0, 350.0, kOpenSide,
    // a thermal-conductivity gauge is calibrated near room temperature (295 K)
    "a vacuum gauge is calibrated near room temperature (about 295 K)",
    "a vacuum gauge is calibrated near room temperature (about 295 K)", "in °C", nullptr};

// ---------------------------------------------------------------- pressures, Pa

constexpr Quantity kChamberPressure{
    "chamber_pressure_pa", "Pa", "chamber pressure", 0.1, kOpenSide, 300.0, 1.2e5,
    // primary drying runs at about 3 to 70 Pa; no dryer controls its chamber
    // below about 0.1 Pa.  A pressure above 0.1 Pa but at or below the
    // condenser's ice vapour pressure (1.08 Pa at -60 °C) stays allowed: the
    // safety checks report it as condenser overload, and the design space
    // maps that region.  No warning below: design-space scans and optimisers
    // vary the pressure widely there.  Above a few hundred Pa nothing
    // sublimes from a frozen product (ice has 260 Pa at -10 °C, 611 Pa at
    // 0 °C): such a pressure is a dryer let up towards the atmosphere or a
    // pressure in mTorr or µbar given as Pa (100 mTorr is 13.3 Pa, 100 µbar
    // 10 Pa).
    "primary drying runs at about 3 to 70 Pa; no dryer controls its chamber below about 0.1 Pa",
    "freeze dryers run their chambers at about 3 to 70 Pa (20 to 500 mTorr, 30 to 700 µbar), at most a few "
    "hundred Pa: ice sublimes only below its vapour pressure (260 Pa at -10 °C, 611 Pa at 0 °C), and a drying "
    "chamber is a vacuum vessel, never above the atmosphere's pressure",
    "in kPa or mbar", "in mTorr or µbar"};

constexpr Quantity kAirPressure{
    "air_pressure_pa", "Pa", "air pressure", 1e4, 5e4, kOpenSide, 2e5,
    // the highest permanent settlements (about 5100 m) have about 53 kPa
    "the air pressure of inhabited places is about 50 to 105 kPa",
    "the air pressure of inhabited places is about 50 to 105 kPa", "in kPa or hPa", nullptr};

// ---------------------------------------------------------------- fractions

constexpr Quantity kSolidsFraction{
    "solids_fraction", "kg/kg", "solids fraction", kOpenSide, kOpenSide, 0.4, kOpenSide, nullptr,
    // freeze-dried fills hold about 1 to 30 % w/w solids; a fraction of 0.5
    // is often a percentage given as a fraction (0.5 % is 0.005)
    "freeze-dried fills hold about 0.01 to 0.3 kg/kg of solids; 0.5 % is 0.005, not 0.5", nullptr, nullptr};

// ---------------------------------------------------------------- lengths, m

constexpr Quantity kFillDepth{
    "fill_depth_m", "m", "fill height", kOpenSide, kOpenSide, 0.05, 0.2, nullptr,
    // vial fills are about 2 to 30 mm deep, bulk trays up to about 50 mm
    "vial fills are about 2 to 30 mm deep, tray fills up to about 50 mm", nullptr, "in mm"};

constexpr Quantity kVialDiameter{
    "vial_diameter_m", "m", "vial diameter", kOpenSide, kOpenSide, 0.1, 1.0, nullptr,
    // tubing and moulded vials are about 10 to 60 mm across
    "vials are about 10 to 60 mm across", nullptr, "in mm"};

constexpr Quantity kVialGap{
    "vial_gap_m", "m", "vial-to-shelf gap", kOpenSide, kOpenSide, 0.003, 0.01, nullptr,
    // the effective gap under a vial bottom (its concave base) is 0.1 to 1 mm
    "the effective gap under a vial bottom is about 0.1 to 1 mm", nullptr, "in mm"};

constexpr Quantity kPoreRadius{
    "pore_radius_m", "m", "dried-layer pore radius", kOpenSide, kOpenSide, 3e-4, 1e-3, nullptr,
    // dried cakes have pores of about 1 to 100 µm
    "dried cakes have pores of about 1 to 100 µm", nullptr, "in µm or mm"};

constexpr Quantity kBoreDiameter{
    "bore_diameter_m", "m", "borehole diameter", kOpenSide, kOpenSide, 0.3, 0.5, nullptr,
    // ground heat-exchanger bores are drilled 100 to 200 mm wide
    "ground heat-exchanger bores are drilled about 100 to 200 mm wide", nullptr, "in mm"};

constexpr Quantity kPipeDiameter{
    "loop_pipe_diameter_m", "m", "U-tube pipe diameter", kOpenSide, kOpenSide, 0.075, 0.2, nullptr,
    // ground-loop U-tubes are PE pipes of 20 to 63 mm outer diameter
    "ground-loop U-tubes are PE pipes of about 20 to 63 mm", nullptr, "in mm"};

constexpr Quantity kLayerThickness{
    "layer_thickness_m", "m", "layer thickness", kOpenSide, kOpenSide, 1.0, 3.0, nullptr,
    // the thickest single layers in use (masonry, refractory linings) are well
    // under 1 m
    "single layers of walls, roofs, floors and furnace linings are well under 1 m thick", nullptr, "in mm"};

constexpr Quantity kBoreholeDepth{
    "borehole_depth_m", "m", "borehole depth", kOpenSide, 10.0, 400.0, 15000.0,
    // vertical ground-loop bores are drilled about 50 to 300 m deep (VDI
    // 4640-2), energy piles 10 to 30 m; the deepest borehole ever drilled
    // (Kola SG-3) reached 12262 m
    "ground-loop bores are drilled about 50 to 300 m deep, energy piles 10 to 30 m",
    "ground-loop bores are drilled about 50 to 300 m deep; the deepest borehole ever drilled reached 12262 m",
    nullptr, "in cm or mm"};

constexpr Quantity kShellDiameter{
    "shell_diameter_m", "m", "furnace shell diameter", kOpenSide, kOpenSide, 10.0, 30.0, nullptr,
    // the widest cylindrical furnaces and kilns are about 8 m across
    "cylindrical furnaces and kilns are at most about 8 m across", nullptr, "in mm"};

constexpr Quantity kShellLength{
    "shell_length_m", "m", "furnace shell length", kOpenSide, kOpenSide, 300.0, 1000.0, nullptr,
    // the longest rotary kilns are about 230 m
    "the longest rotary kilns are about 230 m", nullptr, "in mm"};

// The named dimensions of a building junction's cross-section (a thermal
// bridge model, EN ISO 10211).  No warning bands: the junction refuses what
// cannot be meant and takes the rest as given.

constexpr Quantity kElementThickness{
    "building_element_thickness_m", "m", "wall, floor, roof or column dimension", 0.005, kOpenSide, kOpenSide, 3.0,
    // insulation boards start at about 10 mm, masonry walls and floor slabs
    // at about 100 mm; the thickest walls, slabs and columns in buildings stay
    // under 1 to 2 m
    "insulation boards are at least about 10 mm thick, walls and floor slabs about 100 mm",
    "walls, floor slabs, columns and their insulation are well under 2 m thick", nullptr, "in mm"};

constexpr Quantity kWindowDimension{
    "window_dimension_m", "m", "window frame or glazing dimension", 0.003, kOpenSide, kOpenSide, 1.0,
    // a single glazing pane is about 4 mm thick; frames are about 50 to
    // 150 mm wide and deep, and EN ISO 10077-2 shows 190 mm of the glazing
    "a single glazing pane is about 4 mm thick",
    "window frames are about 50 to 150 mm wide and deep, glazing units 4 to 60 mm thick", nullptr, "in mm"};

constexpr Quantity kBalconyDepth{
    "balcony_depth_m", "m", "balcony depth", 0.05, kOpenSide, kOpenSide, 10.0,
    // balconies and canopies project about 0.5 to 3 m from the wall
    "a balcony or canopy projects some 0.5 to 3 m from the wall",
    "a balcony or canopy projects some 0.5 to 3 m from the wall", nullptr, "in mm"};

constexpr Quantity kFlankLength{
    "flank_length_m", "m", "flanking element length", kOpenSide, kOpenSide, kOpenSide, 10.0, nullptr,
    // EN ISO 10211 cuts the flanking elements off at least 1 m, or three times
    // their thickness, from the junction; further out they add nothing
    "EN ISO 10211 cuts the flanking elements off 1 m, or three times their thickness, from the junction", nullptr,
    "in mm"};

constexpr Quantity kJunctionCell{
    "junction_grid_cell_m", "m", "grid cell of a junction model", kOpenSide, kOpenSide, kOpenSide, 1.0, nullptr,
    // junction models take cells of about 1 to 50 mm: EN ISO 10211 asks for a
    // grid whose halving changes the result by less than 1 %
    "junction models take cells of about 1 to 50 mm (EN ISO 10211: halving them changes the result by under 1 %)",
    nullptr, "in mm"};

// ---------------------------------------------------------------- volumes, m³

constexpr Quantity kDryerChamberVolume{
    "dryer_chamber_volume_m3", "m³", "drying-chamber volume", kOpenSide, kOpenSide, 60.0, 200.0, nullptr,
    // production freeze dryers have up to about 40 m² of shelves in about 40 m³
    "production freeze-dryer chambers hold about 40 m³ at most", nullptr, "in L"};

// ---------------------------------------------------------------- times

constexpr Quantity kCycleTime{
    "drying_cycle_time_h", "h", "freeze-drying cycle time", kOpenSide, kOpenSide, kOpenSide, 2000.0, nullptr,
    // vial cycles last 1 to 5 days, bulk and tray cycles up to about 10 days;
    // no warning band: a run's time limit is often set generously
    "vial cycles last about 1 to 5 days, bulk cycles up to about 10", nullptr,
    "in min"};

constexpr Quantity kFreezingRate{
    "shelf_ramp_rate_c_per_min", "°C/min", "shelf ramp rate", kOpenSide, kOpenSide, 10.0, 50.0, nullptr,
    // shelves ramp at about 0.1 to 2 °C/min; none follows 50 °C/min
    "shelves ramp at about 0.1 to 2 °C/min", nullptr, "in °C/h"};

constexpr Quantity kFurnaceStageTime{
    "furnace_stage_time_h", "h", "furnace warm-up, soak or cool-down time", kOpenSide, kOpenSide, 168.0, 720.0,
    nullptr,
    // batch furnaces warm up, soak and cool over hours to a few days
    "batch furnaces warm up, soak and cool over hours to a few days", nullptr, "in min"};

constexpr Quantity kPeakPulse{
    "peak_pulse_h", "h", "peak-load pulse", kOpenSide, kOpenSide, 24.0, 744.0, nullptr,
    // the short peak pulse of borefield sizing is a few hours of a design day
    "borefield sizing takes a peak of about 4 to 6 h", nullptr, "in min"};

constexpr Quantity kMonthPulse{
    "month_pulse_days", "days", "monthly ground-load pulse", kOpenSide, kOpenSide, 31.0, 366.0, nullptr,
    // the design-month pulse of the three-pulse method is about 30 days
    "the design-month pulse is about 30 days", nullptr,
    "in h"};

constexpr Quantity kBinHours{
    "bin_hours_h", "h", "hours of a temperature bin", kOpenSide, kOpenSide, kOpenSide, 8784.0, nullptr,
    // a bin of a year's temperatures cannot hold more hours than a leap year
    "a leap year has 8784 h", nullptr, "in min"};

// ---------------------------------------------------------------- powers, kW

constexpr Quantity kHeatPumpCapacity{
    "heat_pump_capacity_kw", "kW", "heat-pump or ground-loop capacity", kOpenSide, kOpenSide, 2e4, 1e6, nullptr,
    // the largest heat pumps and chillers deliver about 20 MW; a gigawatt of
    // ground load is no single plant
    "the largest heat pumps and chillers deliver about 20 MW", nullptr, "in W"};

constexpr Quantity kRatedHeatPumpCapacity{
    "rated_heat_pump_capacity_kw", "kW", "rated heat-pump capacity", kOpenSide, kOpenSide, 2000.0, 1e6, nullptr,
    // one heat pump or chiller rated by a seasonal standard (EN 14825, AHRI
    // 210/240, GB 50189): packaged air-to-water units and chillers reach
    // about 1-2 MW, the largest single chillers about 20 MW.  A unit of
    // 10 kW given in W (10000) is warned about, 1e7 refused as the loads of
    // heat_pump_capacity_kw are.
    "heat pumps and chillers rated by EN 14825, AHRI 210/240 or GB 50189 deliver up to about 2 MW (2000 kW) "
    "a unit, the largest chillers about 20 MW",
    nullptr, "in W"};

constexpr Quantity kFurnaceDuty{
    "furnace_duty_kw", "kW", "furnace heat load", kOpenSide, kOpenSide, 3e5, 1e7, nullptr,
    // the largest industrial furnaces fire a few hundred MW
    "the largest industrial furnaces fire a few hundred MW", nullptr, "in W"};

// ---------------------------------------------------------------- heat transfer and thermal properties

constexpr Quantity kSoilDiffusivityDay{
    "soil_diffusivity_m2_day", "m²/day", "ground thermal diffusivity", 0.01, 0.02, 0.35, 1.0,
    // soils and rocks: about 0.02 (dry sand, peat) to 0.3 m²/day (quartzite,
    // rock salt); VDI 4640-1:2010 Table 1
    "soils and rocks have about 0.02 (dry sand, peat) to 0.3 m²/day (quartzite, rock salt)",
    "soils and rocks have about 0.02 (dry sand, peat) to 0.3 m²/day (quartzite, rock salt)", "in m²/s", nullptr};

constexpr Quantity kSoilDiffusivitySecond =
    scaled(kSoilDiffusivityDay, "soil_diffusivity_m2_s", "m²/s", 1.0 / 86400.0, nullptr, "in m²/day or mm²/s");

constexpr Quantity kSpecificHeat{
    "specific_heat_j_kgk", "J/(kg·K)", "specific heat capacity", 100.0, kOpenSide, kOpenSide, 10000.0,
    // solids and liquids in use: lead 130, steel 450, concrete 880, water 4186
    // J/(kg·K)
    "solids and liquids in use have about 130 (lead) to 4186 J/(kg·K) (water)",
    "solids and liquids in use have about 130 (lead) to 4186 J/(kg·K) (water)", "in kJ/(kg·K)",
    "as a volumetric heat capacity in J/(m³·K)"};

constexpr Quantity kSpecificHeatKilo =
    scaled(kSpecificHeat, "specific_heat_kj_kgk", "kJ/(kg·K)", 1e-3, nullptr, "in J/(kg·K)");

constexpr Quantity kDensity{
    "density_kg_m3", "kg/m³", "density", 0.5, 5.0, kOpenSide, 25000.0,
    // air in a cavity layer weighs about 1.2 kg/m³ (less at altitude; models
    // give massless layers a token 1 kg/m³), the lightest solid insulations
    // about 10 kg/m³; the densest element, osmium, 22590 kg/m³
    "still air weighs about 1.2 kg/m³, the lightest solid insulations about 10 kg/m³",
    "osmium, the densest material, has 22590 kg/m³", "in g/cm³ or t/m³", nullptr};

constexpr Quantity kSublimationEnthalpy{
    "sublimation_enthalpy_j_kg", "J/kg", "sublimation enthalpy of ice", 1e6, 2.5e6, 3.0e6, 1e7,
    // 2.83-2.84 MJ/kg between -60 and 0 °C (Feistel and Wagner 2007)
    "the sublimation enthalpy of ice is about 2.84e6 J/kg", "the sublimation enthalpy of ice is about 2.84e6 J/kg",
    "in kJ/kg", nullptr};

constexpr Quantity kActivationEnergy{
    "activation_energy_j_mol", "J/mol", "activation energy", 1000.0, 5000.0, kOpenSide, 1e6,
    // desorption, crystallisation and degradation energies are 10 to 300 kJ/mol
    "desorption, crystallisation and degradation energies are about 10 to 300 kJ/mol",
    "desorption, crystallisation and degradation energies are about 10 to 300 kJ/mol", "in kJ/mol", nullptr};

constexpr Quantity kShelfTransfer{
    "shelf_heat_transfer_w_m2k", "W/(m²·K)", "shelf-to-vial heat-transfer coefficient", 0.5, kOpenSide,
    kOpenSide, kOpenSide,
    // Kv of vials and trays on a shelf: about 2 to 60 W/(m²·K) (Pikal, Roy and
    // Shah 1984); no warning band: calibrations and optimisers vary it widely
    "vials and trays on a shelf have Kv of about 2 to 60 W/(m²·K)", nullptr,
    "in kW/(m²·K) or cal/(s·cm²·K)", nullptr};

constexpr Quantity kFilmCoefficient{
    "film_coefficient_w_m2k", "W/(m²·K)", "surface film coefficient", 1.0, 3.0, kOpenSide, 1e6,
    // still air with radiation gives about 5-10 W/(m²·K) on a surface, flowing
    // liquids hundreds to thousands, boiling and condensing water about 1e4 to
    // 1e5 (VDI Heat Atlas)
    "still air with radiation gives at least about 5 W/(m²·K) on a surface",
    "boiling and condensing water, the highest film coefficients, give about 1e4 to 1e5 W/(m²·K)",
    "in kW/(m²·K)", nullptr};

constexpr Quantity kThermalConductivity{
    "thermal_conductivity_w_mk", "W/(m·K)", "thermal conductivity", 1e-3, kOpenSide, kOpenSide, 5000.0,
    // vacuum insulation panels, the best insulation built in, have about
    // 0.004 W/(m·K) (0.002 at the centre of a new panel); silver has 430,
    // diamond about 2000 W/(m·K)
    "vacuum insulation panels, the best insulation, have about 0.002 to 0.008 W/(m·K)",
    "silver conducts 430 W/(m·K), diamond, the best conductor, about 2000", nullptr, "in mW/(m·K)"};

// ---------------------------------------------------------------- combustion and economics

constexpr Quantity kHeatingValue{
    "heating_value_mj_kg", "MJ/kg", "lower heating value", 1.0, 2.0, kOpenSide, 150.0,
    // hydrogen has 120 MJ/kg; blast-furnace gas, the leanest fuel gas fired,
    // about 2.5 MJ/kg
    "fuels fired have about 2.5 (blast-furnace gas) to 120 MJ/kg (hydrogen)",
    "fuels fired have about 2.5 (blast-furnace gas) to 120 MJ/kg (hydrogen)", nullptr, "in kJ/kg"};

constexpr Quantity kExcessAirRatio{
    "excess_air_ratio", "", "excess-air ratio", 0.5, 0.8, 3.0, 5.0,
    // furnace burners fire at about 1.02-1.5 times their stoichiometric air,
    // reducing atmospheres down to about 0.8
    "furnace burners fire at about 1.02 to 1.5 times their stoichiometric air, reducing ones down to 0.8",
    "furnace burners fire at about 1.02 to 1.5 times their stoichiometric air, reducing ones down to 0.8",
    "as the excess-air fraction (10 % excess air is a ratio of 1.1, not 0.1)",
    "as a percentage of excess air (10 % excess air is a ratio of 1.1)"};

constexpr Quantity kFuelPrice{
    "fuel_price_per_kwh", "per kWh", "fuel price", kOpenSide, kOpenSide, 10.0, kOpenSide, nullptr,
    // fuels cost well under 2 per kWh in any currency the price tables use
    "fuels cost well under 2 per kWh in any currency the price tables use", nullptr, "per MWh"};

constexpr Quantity kPlantCop{
    "plant_cop", "", "coefficient of performance", kOpenSide, kOpenSide, 10.0, 20.0, nullptr,
    // seasonal COPs of real plants are about 2 to 8
    "heat pump and chiller plants reach seasonal COPs of about 2 to 8", nullptr,
    "as an EER in Btu/(W·h) (COP = EER / 3.412) or a percentage"};

// ---------------------------------------------------------------- occupants

constexpr Quantity kOccupancyDensity{
    "occupancy_density_per_m2", "persons/m²", "occupancy density", kOpenSide, kOpenSide, 1.5, 5.0, nullptr,
    // ASHRAE 62.1 Table 6-1 lists at most 1.5 persons/m² (auditoria); a
    // packed standing crowd holds about 4 persons/m²
    "ASHRAE 62.1 lists at most 1.5 persons/m²; a packed standing crowd holds about 4", nullptr,
    "as m² per person"};

constexpr Quantity kAirSpeed{
    "indoor_air_speed_m_s", "m/s", "air speed at the occupants", kOpenSide, kOpenSide, 1.0, 10.0, nullptr,
    // ISO 7730 takes 0 to 1 m/s; a 10 m/s draught is a gale indoors
    "indoor air at the occupants moves at about 0.05 to 1 m/s, the range of ISO 7730", nullptr,
    "in cm/s or ft/min"};

constexpr Quantity kMetabolicRate{
    "metabolic_rate_met", "met", "metabolic rate", kOpenSide, 0.8, 4.0, 10.0,
    // ISO 7730 takes 0.8 to 4 met; sustained heavy work is about 8 met
    "the comfort model of ISO 7730 takes 0.8 to 4 met",
    "the comfort model of ISO 7730 takes 0.8 to 4 met; sustained heavy work is about 8 met", nullptr,
    "in W/m² (1 met is 58.2 W/m²)"};

// ---------------------------------------------------------------- the table

constexpr std::array kTable = {
    kDryerTemperature,
    kFrozenProductTemperature,
    kOutdoorTemperature,
    kIndoorTemperature,
    kGroundTemperature,
    kLoopFluidTemperature,
    kFurnaceTemperature,
    kEvaporatingTemperature,
    kCondensingTemperature,
    kGaugeCalibrationTemperature,
    kChamberPressure,
    kAirPressure,
    kSolidsFraction,
    kFillDepth,
    kVialDiameter,
    kVialGap,
    kPoreRadius,
    kBoreDiameter,
    // the borehole as its radius: the same bounds halved
    scaled(kBoreDiameter, "bore_radius_m", "m", 0.5, nullptr, "in mm"),
    kPipeDiameter,
    kLayerThickness,
    kBoreholeDepth,
    kShellDiameter,
    kShellLength,
    kElementThickness,
    kWindowDimension,
    kBalconyDepth,
    kFlankLength,
    kJunctionCell,
    kDryerChamberVolume,
    kCycleTime,
    // set-point profile times and recipe holds: the cycle bounds in minutes
    scaled(kCycleTime, "drying_time_min", "min", 60.0, nullptr, "in s"),
    kFreezingRate,
    kFurnaceStageTime,
    kPeakPulse,
    kMonthPulse,
    kBinHours,
    kHeatPumpCapacity,
    kRatedHeatPumpCapacity,
    kFurnaceDuty,
    kSoilDiffusivityDay,
    kSoilDiffusivitySecond,
    kSpecificHeat,
    kSpecificHeatKilo,
    kDensity,
    kSublimationEnthalpy,
    kActivationEnergy,
    kShelfTransfer,
    kFilmCoefficient,
    kThermalConductivity,
    kHeatingValue,
    kExcessAirRatio,
    kFuelPrice,
    kPlantCop,
    kOccupancyDensity,
    kAirSpeed,
    kMetabolicRate,
};

// A bound as the messages write it: a whole number in full, three
// significant digits for a small one (a bound scaled to another unit).
std::string bound_text(double b) {
    const double a = std::fabs(b);
    if (a < 1e15 && b == std::floor(b)) return py::format(b, ".0f");
    return py::format(b, a < 1e-3 ? ".3g" : ".7g");
}

std::string with_unit(const Quantity& q, const std::string& number) {
    return q.unit[0] == '\0' ? number : number + " " + q.unit;
}

// "{field} = {value} {unit} is ...{bound}..." then the reason and the likely slip.
std::string message(const Quantity& q, const std::string& field, double value, bool below, double bound,
                    bool refused) {
    const char* reason = below ? q.reason_below : q.reason_above;
    const char* slip = below ? q.slip_below : q.slip_above;
    std::string out = field + " = " + with_unit(q, py::repr(value)) + " is ";
    const std::string side = std::string(below ? "below " : "above ") + with_unit(q, bound_text(bound));
    out += refused ? side + ", beyond any real " + q.what : "unusual: " + side;
    if (reason) out += std::string(" (") + reason + ")";
    if (q.unit[0] != '\0') out += std::string("; the unit is ") + q.unit;
    // a slip is named only where the value cannot be meant: an unusual value
    // is no slip of the same size
    if (slip && refused) out += std::string(q.unit[0] != '\0' ? ", " : "; ") + "was it given " + slip + "?";
    return out;
}

}  // namespace

std::span<const Quantity> table() { return kTable; }

namespace {

// The keys of the rows as views, their lengths counted once at compile time:
// a lookup compares lengths before any text.
constexpr std::array<std::string_view, kTable.size()> key_views() {
    std::array<std::string_view, kTable.size()> out{};
    for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i].key;
    return out;
}
constexpr auto kKeys = key_views();

}  // namespace

// The row last found for a key text, by the address of the text (the
// callers' literals): one comparison confirms it.  A slot holds the row index
// plus one (0: none yet).
namespace {
std::array<std::atomic<std::uint32_t>, 256> g_last_row{};
}  // namespace

const Quantity* find(std::string_view key) {
    const std::uint64_t at = reinterpret_cast<std::uintptr_t>(key.data());
    std::atomic<std::uint32_t>& slot = g_last_row[(at * 0x9E3779B97F4A7C15ull) >> (64 - 8)];  // 256 slots
    if (const std::uint32_t held = slot.load(std::memory_order_relaxed); held != 0 && kKeys[held - 1] == key)
        return &kTable[held - 1];
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) {
            slot.store(static_cast<std::uint32_t>(i + 1), std::memory_order_relaxed);
            return &kTable[i];
        }
    return nullptr;
}

const Quantity& quantity(std::string_view key) {
    if (const Quantity* q = find(key)) return *q;
    throw std::logic_error("no plausibility row '" + std::string(key) + "'");
}

std::string refusal_text(const Quantity& q, const std::string& field, double value) {
    if (value < q.refuse_below) return message(q, field, value, true, q.refuse_below, true);
    if (value > q.refuse_above) return message(q, field, value, false, q.refuse_above, true);
    return {};
}

std::string warning_text(const Quantity& q, const std::string& field, double value) {
    if (value < q.warn_below) return message(q, field, value, true, q.warn_below, false);
    if (value > q.warn_above) return message(q, field, value, false, q.warn_above, false);
    return {};
}

void check(std::string_view key, std::string_view field_name, double value, bool warn) {
    const Quantity& q = quantity(key);
    if (std::isnan(value)) return;
    // a plausible value, the usual case, is passed without forming any text
    // (an open bound is NaN: no comparison with it holds)
    const bool refused = value < q.refuse_below || value > q.refuse_above;
    const bool unusual = value < q.warn_below || value > q.warn_above;
    if (!refused && !(warn && unusual)) return;
    const std::string field(field_name);
    if (std::string text = refusal_text(q, field, value); !text.empty()) py::raise_value(text);
    if (!warn) return;
    if (std::string text = warning_text(q, field, value); !text.empty()) py::warn_from_caller(text);
}

}  // namespace velanor::plausible
