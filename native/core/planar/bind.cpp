// velanor.core.planar: transient two-dimensional conduction on a quarter
// domain.
//
// The Python face: the records RectangularDomain, BC2D and Solution2D, and
// CaloricSolver2D with its operator, far-face rows and the theta stepping of
// planar.cpp.  Fields cross the interface as (nx, ny) arrays whose element
// [i][j] is grid point (i, j); inside, the state is in node order j * nx + i.
#include <nanobind/nanobind.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "planar.hpp"
#include "velanor/errors.hpp"
#include "velanor/numeric.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace linalg = velanor::linalg;
using namespace velanor::planar;
using velanor::py::equals;

namespace {

// Made once at import, kept for the life of the process.
PyObject* g_solution = nullptr;

// ------------------------------------------------------------------ domain

// The grid checks of a domain, at construction and again when a solver reads
// it (lengths or spacings, point counts).
void check_grid(double x, double y, long long nx, long long ny) {
    if (x <= 0 || y <= 0) py::raise_value("Lx and Ly must be positive.");
    if (nx < 3 || ny < 3) py::raise_value("nx and ny must be >= 3.");
}

void domain_post_init(nb::handle self) {
    const double Lx = py::to_float(py::attr(self, "Lx"), "Lx");
    const double Ly = py::to_float(py::attr(self, "Ly"), "Ly");
    const long long nx = py::to_int(py::attr(self, "nx"), "nx");
    const long long ny = py::to_int(py::attr(self, "ny"), "ny");
    self.attr("Lx") = nb::float_(Lx);
    self.attr("Ly") = nb::float_(Ly);
    self.attr("nx") = nb::int_(nx);
    self.attr("ny") = nb::int_(ny);
    check_grid(Lx, Ly, nx, ny);
}

// Length / (points - 1), read from the record's current fields.
double spacing(nb::handle self, const char* length, const char* points) {
    const double L = py::to_float(py::attr(self, length), length);
    const double n = py::to_float(py::attr(self, points), points);
    return velanor::py_div(L, n - 1.0);
}

nb::object axis(nb::handle self, const char* length, const char* points) {
    const double L = py::to_float(py::attr(self, length), length);
    const int n = py::to_int32(py::attr(self, points), points);
    if (n < 0) py::raise_value(py::fmt("Number of samples, {}, must be non-negative.", n));
    return py::to_array(velanor::linspace(0.0, L, static_cast<std::size_t>(n)));
}

nb::object domain_grid(nb::handle self) { return nb::make_tuple(axis(self, "Lx", "nx"), axis(self, "Ly", "ny")); }

nb::object domain_meshgrid(nb::handle self) {
    const auto [xs, ys] = py::unpack_pair(py::attr(self, "grid")());
    const py::ArrayView x = py::as_array(xs), y = py::as_array(ys);
    const std::size_t nx = x.size, ny = y.size;
    double *X = nullptr, *Y = nullptr;
    nb::object Xa = py::empty_array2(nx, ny, &X), Ya = py::empty_array2(nx, ny, &Y);
    for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j) {
            X[i * ny + j] = x[i];
            Y[i * ny + j] = y[j];
        }
    return nb::make_tuple(Xa, Ya);
}

// ------------------------------------------------------------------ solver

struct Solver2D {
    nb::object domain, k, cp, method, A_py;
    double rho = 0.0;
    Grid grid;
    linalg::Csr A;
    // Keeps the analysis of the step system's pattern (fixed by the grid)
    // from one solve to the next; the values are factorised anew in each.
    linalg::DirectSolver lu;

    // The Python objects held (material functions and the domain may refer
    // back to the solver): the cyclic garbage collector sees them through this.
    template <class F>
    void for_each_object(F&& f) {
        for (nb::object* o : {&domain, &k, &cp, &method, &A_py}) f(*o);
    }
};

void check_method(nb::handle method) {
    if (equals(method, "implicit") || equals(method, "crank_nicolson")) return;
    // formatted as Python text, so a method given as any text (a lone surrogate too) is shown as given
    py::raise_fmt(PyExc_ValueError, "Unknown method '{}'; supported: implicit, crank_nicolson.", method);
}

// Bound far beyond any meant use, refused before anything is allocated: the
// grid of a solver.
constexpr long long kMaxNodes = 10'000'000;

// The fixed time grid of a run, its step count bounded (py::bounded_time_grid).
velanor::TimeGrid run_grid(double t0, double tf, double dt) { return py::bounded_time_grid(t0, tf, dt); }

// One far face of a BC2D record as the rows read it.
FaceCondition face_of(nb::handle bc, const char* type_name, const char* value_name, const char* ambient_name) {
    FaceCondition f;
    nb::object type = py::attr(bc, type_name);
    const std::string field = std::string("bc.") + type_name;
    f.type_text = PyUnicode_Check(type.ptr()) ? py::text(type, field.c_str()) : py::str(type);
    if (equals(type, "dirichlet")) f.kind = FaceKind::Dirichlet;
    else if (equals(type, "neumann")) f.kind = FaceKind::Neumann;
    else if (equals(type, "convection")) f.kind = FaceKind::Convection;
    else return f;  // refused where the face's rows are written
    f.value = py::to_float(py::attr(bc, value_name), value_name);
    // h = 0 is an insulated face; a negative h would drive heat against the
    // temperature difference.  Refused where the face's rows are written.
    if (f.kind == FaceKind::Convection && f.value < 0.0)
        f.value_error = py::fmt("{} must be >= 0 for a convection face (h in W/(m²·K)), got {}", value_name, f.value);
    nb::object T_inf = py::attr(bc, ambient_name);
    if (T_inf.is_none()) return f;
    f.has_ambient = true;
    if (py::is_real(T_inf)) {
        f.ambient_value = py::to_float(T_inf, ambient_name);
    } else {
        // a function of time; anything else fails with a type error where it is used
        const bool callable = py::is_callable(T_inf);
        f.ambient_fn = [T_inf, callable, ambient_name](double t) {
            return py::to_float(callable ? T_inf(t) : T_inf, ambient_name);
        };
    }
    return f;
}

void read_faces(nb::handle bc, FaceCondition& x_face, FaceCondition& y_face) {
    x_face = face_of(bc, "type_x", "value_x", "T_inf_x");
    y_face = face_of(bc, "type_y", "value_y", "T_inf_y");
}

// The material values the stepping can use: finite and above zero.  A zero,
// negative or non-finite conductivity, density or heat capacity has no
// physical meaning, and the scheme would turn it into a plausible-looking
// field (or an overflowing one) without complaint.
struct PropertyName {
    const char* name;   // the argument, "k"
    const char* label;  // as the messages word it, "Thermal conductivity k"
};
constexpr PropertyName kConductivity{"k", "Thermal conductivity k"};
constexpr PropertyName kDensity{"rho", "Density rho"};
constexpr PropertyName kHeatCapacity{"cp", "Specific heat cp"};

bool usable(double v) { return std::isfinite(v) && v > 0.0; }

// A constant property, checked when the solver is built.
double checked_constant(double v, const PropertyName& p) {
    if (!usable(v)) py::raise_value(py::fmt("{} must be finite and > 0, got {}", p.label, v));
    return v;
}

// A property as the stepping reads it: a number (checked when the solver was
// built), or a function of one temperature called node by node, each value
// checked as it comes.
void property_of(nb::handle p, const PropertyName& prop, double& value, std::function<double(double)>& fn) {
    if (py::is_callable(p)) {
        nb::object f = nb::borrow(p);
        fn = [f, &prop](double T) {
            const double v = py::to_float(f(T), prop.name);
            if (!usable(v))
                py::raise_value(py::fmt("{} must be finite and > 0, got {} at T = {} °C", prop.label, v, T));
            return v;
        };
    } else {
        value = py::to_float(p, prop.name);
    }
}

// Hands each new state to Python as a fresh numpy array and calls the
// progress callback with its (nx, ny) view: the callback sees the working
// state itself, and what it changes there is what the next step starts from.
class CallbackSink : public StateSink {
public:
    CallbackSink(nb::handle cb, std::int64_t nx, std::int64_t ny) : cb_(nb::borrow(cb)), nx_(nx), ny_(ny) {}
    double* next(std::size_t N) override {
        double* p = nullptr;
        previous_ = std::move(current_);
        current_ = py::empty_array(N, &p);
        return p;
    }
    void after_step(double t_end) override { cb_(t_end, field_view(current_)); }
    nb::object field_view(nb::handle state) const { return py::attr(state, "reshape")(ny_, nx_).attr("T"); }

private:
    nb::object cb_, current_, previous_;
    std::int64_t nx_, ny_;
};

// The solver's factorisation, taken out for the length of one solve: a solve
// started from inside a callback finds none and makes its own, so it cannot
// change the system the outer solve is stepping with.
class BorrowedFactor {
public:
    explicit BorrowedFactor(Solver2D& s) : s_(s), lu_(std::move(s.lu)) { s.lu = linalg::DirectSolver(); }
    ~BorrowedFactor() { s_.lu = std::move(lu_); }
    BorrowedFactor(const BorrowedFactor&) = delete;
    BorrowedFactor& operator=(const BorrowedFactor&) = delete;
    linalg::DirectSolver& get() { return lu_; }

private:
    Solver2D& s_;
    linalg::DirectSolver lu_;
};

// The (nx, ny) field of a node-order state, as a new C-contiguous array.
nb::object field_of(const Grid& g, const double* T) {
    double* out = nullptr;
    nb::object a = py::empty_array2(static_cast<std::size_t>(g.nx), static_cast<std::size_t>(g.ny), &out);
    for (std::int64_t i = 0; i < g.nx; ++i)
        for (std::int64_t j = 0; j < g.ny; ++j) out[i * g.ny + j] = T[j * g.nx + i];
    return a;
}

nb::object solve(Solver2D& s, nb::handle T_initial, nb::handle bc, nb::handle t_span, nb::handle dt_obj,
                 nb::handle callback) {
    const auto [t0, tf] = py::time_span(t_span);
    const double dt = py::to_float(dt_obj, "dt");
    py::require_callable(callback, "callback", true);
    const velanor::TimeGrid tg = run_grid(t0, tf, dt);

    const Grid& g = s.grid;
    const py::ArrayView v = py::as_array(T_initial, "T_initial");
    if (static_cast<std::int64_t>(v.size) != g.N)
        py::raise_value(py::fmt("T_initial must hold nx * ny = {} values.", g.N));
    // row-major (nx, ny) values to node order
    std::vector<double> T0(v.size);
    for (std::int64_t i = 0; i < g.nx; ++i)
        for (std::int64_t j = 0; j < g.ny; ++j) T0[j * g.nx + i] = v[i * g.ny + j];

    nb::object method = s.method;  // checked when it was set
    const double theta = equals(method, "implicit") ? 1.0 : 0.5;

    Material mat;
    mat.rho = s.rho;
    property_of(s.k, kConductivity, mat.k, mat.k_fn);
    property_of(s.cp, kHeatCapacity, mat.cp, mat.cp_fn);
    const FaceReader reader = [bc](FaceCondition& x, FaceCondition& y) { read_faces(bc, x, y); };

    BorrowedFactor lu(s);
    StateSink plain;
    std::optional<CallbackSink> with_callback;
    if (!callback.is_none()) with_callback.emplace(callback, g.nx, g.ny);
    StateSink& sink = with_callback ? static_cast<StateSink&>(*with_callback) : plain;
    History h = run_theta(g, s.A, theta, T0.data(), tg, mat, reader, lu.get(), sink);
    nb::object T_final = field_of(g, h.final_state);
    nb::object t = py::to_array(std::vector<double>(tg.t));
    nb::object center = py::to_array(std::move(h.center));
    nb::object corner = py::to_array(std::move(h.corner));
    return nb::borrow(g_solution)(t, nb::none(), T_final, center, corner, method, tg.n_steps);
}

nb::object apply_bc(Solver2D& s, nb::handle LHS, nb::handle RHS, nb::handle, nb::handle bc, nb::handle t_obj,
                    nb::handle k_vals, nb::handle) {
    const Grid& g = s.grid;
    const double t = py::to_float(t_obj, "t");
    const linalg::Csr M = py::to_csr(LHS, "LHS");
    if (M.n_rows != g.N || M.n_cols != g.N) py::raise_value(py::fmt("LHS must be {0} x {0}.", g.N));
    const py::ArrayView k = py::as_array(k_vals);
    if (static_cast<std::int64_t>(k.size) != g.N) py::raise_value(py::fmt("k_vals must hold {} values.", g.N));

    FaceCondition x_face, y_face;
    read_faces(bc, x_face, y_face);
    std::vector<FaceRow> rows;
    face_rows(g, x_face, y_face, k.data, t, rows);

    // RHS changed in place at the face nodes, in the order the rows come
    double* r = py::array_data(RHS, static_cast<std::size_t>(g.N));
    for (const FaceRow& row : rows) {
        if (r) r[row.node] = row.rhs;
        else RHS.attr("__setitem__")(row.node, row.rhs);
    }
    // LHS with every face row replaced by the last row written for its node
    std::vector<std::int64_t> last(static_cast<std::size_t>(g.N), -1);
    for (std::size_t q = 0; q < rows.size(); ++q) last[rows[q].node] = static_cast<std::int64_t>(q);
    linalg::Csr out;
    out.n_rows = out.n_cols = g.N;
    out.indptr.assign(static_cast<std::size_t>(g.N) + 1, 0);
    for (std::int64_t n = 0; n < g.N; ++n) {
        if (last[n] >= 0) {
            const FaceRow& row = rows[last[n]];
            if (row.has_off && row.off != 0.0) {
                out.indices.push_back(row.inner);
                out.data.push_back(row.off);
            }
            out.indices.push_back(n);
            out.data.push_back(1.0);
        } else {
            for (std::int64_t p = M.indptr[n]; p < M.indptr[n + 1]; ++p) {
                out.indices.push_back(M.indices[p]);
                out.data.push_back(M.data[p]);
            }
        }
        out.indptr[n + 1] = static_cast<std::int64_t>(out.indices.size());
    }
    return nb::make_tuple(py::to_scipy_csr(out), nb::borrow(RHS));
}

void init_solver(Solver2D* self, nb::handle domain, nb::handle k, nb::handle rho, nb::handle cp, nb::handle method) {
    Solver2D s;
    s.domain = nb::borrow(domain);
    s.k = nb::borrow(k);
    s.rho = py::to_float(rho, "rho");
    s.cp = nb::borrow(cp);
    check_method(method);
    s.method = nb::borrow(method);
    Grid& g = s.grid;
    g.nx = py::to_int32(py::attr(domain, "nx"), "nx");
    g.ny = py::to_int32(py::attr(domain, "ny"), "ny");
    g.dx = py::to_float(py::attr(domain, "dx"), "dx");
    g.dy = py::to_float(py::attr(domain, "dy"), "dy");
    g.N = py::to_int(py::attr(domain, "n_nodes"), "n_nodes");
    // a domain changed after its checks ran must still describe a grid
    check_grid(g.dx, g.dy, g.nx, g.ny);
    if (g.N != g.nx * g.ny) py::raise_value("n_nodes must equal nx * ny.");
    if (g.N > kMaxNodes)
        py::raise_value("n_nodes = " + std::to_string(g.N) + " (nx = " + std::to_string(g.nx) + ", ny = " +
                        std::to_string(g.ny) + ") exceeds the solver's bound of " + std::to_string(kMaxNodes) +
                        " nodes");
    // the material: constants now, a function's values as the stepping asks for them
    if (!py::is_callable(k)) checked_constant(py::to_float(k, "k"), kConductivity);
    checked_constant(s.rho, kDensity);
    if (!py::is_callable(cp)) checked_constant(py::to_float(cp, "cp"), kHeatCapacity);
    s.A = build_laplacian(g);
    s.A_py = py::to_scipy_csr(s.A);
    new (self) Solver2D(std::move(s));
}

}  // namespace

VELANOR_NATIVE_MODULE(planar, m) {
    py::init_module(m);
    m.doc() = "Transient two-dimensional conduction on the quarter of a rectangle symmetric about both centre lines.";

    nb::object property = py::import_attr("builtins", "property");
    nb::object dict = py::import_attr("builtins", "dict");
    {
        nb::dict ns;
        ns["__post_init__"] = py::declared_method(
            "RectangularDomain",
            "def __post_init__(self) -> None",
            &domain_post_init,
            "Converts the fields (Lx, Ly to float, nx, ny to int) and checks them.");
        ns["dx"] = property(py::declared_method(
            "RectangularDomain",
            "def dx(self) -> float",
            [](nb::handle self) { return spacing(self, "Lx", "nx"); },
            "Grid spacing along x in m: Lx / (nx - 1)."));
        ns["dy"] = property(py::declared_method(
            "RectangularDomain",
            "def dy(self) -> float",
            [](nb::handle self) { return spacing(self, "Ly", "ny"); },
            "Grid spacing along y in m: Ly / (ny - 1)."));
        ns["n_nodes"] = property(py::declared_method(
            "RectangularDomain",
            "def n_nodes(self) -> int",
            [](nb::handle self) {
                const nb::int_ nx(py::to_int(py::attr(self, "nx"), "nx"));
                const nb::int_ ny(py::to_int(py::attr(self, "ny"), "ny"));
                return py::checked(PyNumber_Multiply(nx.ptr(), ny.ptr()));  // exact, whatever the size
            },
            "Number of grid points, nx * ny."));
        ns["grid"] = py::declared_method(
            "RectangularDomain",
            "def grid(self) -> tuple[numpy.ndarray, numpy.ndarray]",
            &domain_grid,
            "(x, y): nx points from 0 to Lx and ny points from 0 to Ly, in m.");
        ns["meshgrid"] = py::declared_method(
            "RectangularDomain",
            "def meshgrid(self) -> tuple[numpy.ndarray, numpy.ndarray]",
            &domain_meshgrid,
            "(X, Y): the grid's coordinates in m as two (nx, ny) arrays, X[i][j] = x[i], Y[i][j] = y[j].");
        py::make_record(m, "RectangularDomain",
                        {py::required("Lx", "float"), py::required("Ly", "float"),
                         py::with_default("nx", nb::int_(50), "int"), py::with_default("ny", nb::int_(50), "int")},
                        ns,
                        "The quarter domain 0 <= x <= Lx, 0 <= y <= Ly (m) of a body 2 Lx wide and 2 Ly high, "
                        "on nx x ny grid points, both ends included.");
    }
    py::make_record(m, "BC2D",
                    {py::with_default("type_x", nb::str("convection"), "str"),
                     py::with_default("type_y", nb::str("convection"), "str"),
                     py::with_default("value_x", nb::float_(500.0), "float"),
                     py::with_default("value_y", nb::float_(500.0), "float"),
                     py::with_default("T_inf_x", nb::none(), "float | collections.abc.Callable[[float], float] | None"),
                     py::with_default("T_inf_y", nb::none(), "float | collections.abc.Callable[[float], float] | None")},
                    nb::dict(),
                    "Conditions of the far faces x = Lx and y = Ly: 'dirichlet' (value: face temperature, °C), "
                    "'neumann' (value: outgoing heat flux, W/m²) or 'convection' (value: h in W/(m²·K), with the "
                    "ambient temperature T_inf in °C, a number or a function of the time in s).");
    g_solution = py::make_record(m, "Solution2D",
                                 {py::required("t", "numpy.ndarray"), py::required("T_history", "numpy.ndarray | None"),
                                  py::required("T_final", "numpy.ndarray"), py::required("T_center", "numpy.ndarray"),
                                  py::required("T_corner", "numpy.ndarray"), py::required("method", "str"),
                                  py::required("n_steps", "int"), py::with_factory("metadata", dict, "dict")},
                                 nb::dict(),
                                 "Result of a two-dimensional conduction run.\n\n"
                                 "t: the n_steps + 1 time points in s.  T_history: None (no field history is kept).\n"
                                 "T_final: the final field in °C, an (nx, ny) array, [i][j] at grid point (i, j).\n"
                                 "T_center, T_corner: the temperatures of (0, 0) and (Lx, Ly) at every time point, °C.\n"
                                 "method: the scheme's name.  n_steps: the steps taken.  metadata: free annotations.")
                     .release()
                     .ptr();

    auto cls_CaloricSolver2D = nb::class_<Solver2D>(m, "CaloricSolver2D",
                                                    "Transient conduction on a RectangularDomain by implicit or Crank-Nicolson steps.\n\n"
                                                    "A grid holds at most 10000000 nodes and a run takes at most 100000000 steps; more is\n"
                                                    "refused with a ValueError that names n_nodes, or t_span and dt.",
                                                    nb::type_slots(py::gc_slots<Solver2D>()))
        .def_prop_rw(
            "method", [](Solver2D& s) { return s.method; },
            [](Solver2D& s, nb::handle v) {
                check_method(v);
                s.method = nb::borrow(v);
            },
            py::guarded(), nb::for_getter(nb::sig("def method(self) -> str")),
            nb::for_setter(nb::sig("def method(self, value: str, /) -> None")),
            "The scheme of the next solve: 'implicit' or 'crank_nicolson'.")
        .def_ro("_domain", &Solver2D::domain, py::guarded())
        .def_ro("_k", &Solver2D::k, py::guarded())
        .def_ro("_rho", &Solver2D::rho, py::guarded())
        .def_ro("_cp", &Solver2D::cp, py::guarded())
        .def_prop_ro("_nx", [](Solver2D& s) { return s.grid.nx; }, py::guarded())
        .def_prop_ro("_ny", [](Solver2D& s) { return s.grid.ny; }, py::guarded())
        .def_prop_ro("_dx", [](Solver2D& s) { return s.grid.dx; }, py::guarded())
        .def_prop_ro("_dy", [](Solver2D& s) { return s.grid.dy; }, py::guarded())
        .def_prop_ro("_N", [](Solver2D& s) { return s.grid.N; }, py::guarded())
        .def_ro("_A", &Solver2D::A_py, py::guarded())
        .def("_build_laplacian_2d", [](Solver2D& s) { return py::to_scipy_csr(build_laplacian(s.grid)); },
             py::guarded());
    py::def_method(cls_CaloricSolver2D,
                   "def _apply_bc(self, LHS: typing.Any, RHS: numpy.ndarray, T: numpy.ndarray | None, bc: BC2D, "
                   "t: float, k_vals: numpy.typing.ArrayLike, dt: float | None) -> typing.Any",
                   &apply_bc);
    py::def_method(cls_CaloricSolver2D,
                   "def __init__(self, domain: RectangularDomain, k: float | collections.abc.Callable[[float], float] = 0.5, "
                   "rho: float = 1000.0, cp: float | collections.abc.Callable[[float], float] = 4180.0, "
                   "method: str = 'crank_nicolson') -> None",
                   &init_solver,
                   "k: conductivity in W/(m·K) and cp: specific heat in J/(kg·K), each a number or a function of\n"
                   "the temperature in °C (called node by node); rho: density in kg/m³.  Each must be finite and\n"
                   "above zero (a function's values are checked as they come: a ValueError names the property,\n"
                   "the value and the temperature).  method: 'implicit' or 'crank_nicolson'.  The domain's grid\n"
                   "is read once; the operator is built here.");
    py::def_method(cls_CaloricSolver2D,
                   "def solve(self, T_initial: numpy.typing.ArrayLike, bc: BC2D, t_span: tuple[float, float], "
                   "dt: float, callback: collections.abc.Callable[[float, numpy.ndarray], None] | None = None) -> Solution2D",
                   &solve,
                   "Integrates from t_span[0] to t_span[1] (s) in ceil((tf - t0) / dt) equal steps (dt in s)\n"
                   "and returns a Solution2D.  T_initial: the initial field in °C, an (nx, ny) array or its\n"
                   "row-major flattening.  bc: the far-face conditions (a convection face needs T_inf and\n"
                   "h = value >= 0).  callback(t, F), when given, is called after every step with the time\n"
                   "(s) and the working field (°C, an (nx, ny) view); what it writes there is what the next\n"
                   "step starts from.  A k or cp function's values must be finite and above zero.");
}
