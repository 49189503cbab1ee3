// velanor.suites.thermal.furnace.budget: the steady heat budget of a furnace
// design and the operations built on it.
//
// The module's namespace holds the collaborators and constants every
// operation reads at call time (module.hpp): run_combustion, FurnaceWall, and
// the "furnace_engineering" table with the constants taken from it at
// import.  Each group of operations adds its callables through its own
// register_* function: the budget itself (heat_budget_bind.cpp), the flue
// oxygen and O2 trim (flue_oxygen_bind.cpp), the gas radiation and zone
// uniformity (radiation_bind.cpp) and the design assembly (design_bind.cpp).
#include <nanobind/nanobind.h>

#include "module.hpp"
#include "velanor/py.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace fb = velanor::furnace_budget;

VELANOR_NATIVE_MODULE(budget, m) {
    py::init_module(m);
    m.doc() =
        "Steady heat budget of a furnace design (powers kW, temperatures °C, efficiency %).\n\n"
        "The fuel flow that covers the useful load and the wall loss once the flue-gas loss and the\n"
        "other losses are paid, in closed form, and the split of the fuel input into useful heat,\n"
        "flue-gas loss, wall loss and other losses.  Combustion figures come from\n"
        "velanor.suites.thermal.furnace.combustion, the wall from velanor.suites.thermal.furnace.wall,\n"
        "the specific heats and the other-loss fraction from the 'furnace_engineering' table.\n\n"
        "Built on the budget: furnace_design (the design result with its energy-saving measures and\n"
        "optional heat recovery), and the assessments flue_o2_dry_pct, excess_air_for_flue_o2,\n"
        "o2_trim_assessment (flue oxygen and O2 trim), radiation_assessment and zonal_uniformity.";
    m.attr("__all__") = nb::make_tuple("FurnaceBudget", "run_budget", "furnace_design");

    // Collaborators, bound by name: every run reads them from here.
    m.attr("run_combustion") = py::import_attr("velanor.suites.thermal.furnace.combustion", "run_combustion");
    m.attr("FurnaceWall") = py::import_attr("velanor.suites.thermal.furnace.wall", "FurnaceWall");

    // Table constants, read once at import.
    nb::object table = py::import_attr("velanor.data.thermal_data_loader", "load_key_values")("furnace_engineering");
    m.attr("_FUR_ENG") = table;
    m.attr("_CP_FLUE") = py::float_of(py::get_item(table, nb::str("furnace_cp_flue_kj_kgk")));
    m.attr("_CP_AIR") = py::float_of(py::get_item(table, nb::str("furnace_cp_air_kj_kgk")));
    m.attr("_OTHER_FRACTION") = py::float_of(py::get_item(table, nb::str("furnace_other_loss_fraction")));
    m.attr("_PREHEAT_TEMP") = py::float_of(py::get_item(table, nb::str("furnace_air_preheat_ref_c")));

    fb::register_heat_budget(m);
    fb::register_flue_oxygen(m);
    fb::register_radiation(m);
    fb::register_design(m);
}
