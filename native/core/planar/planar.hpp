// Transient two-dimensional conduction on the quarter of a rectangle that is
// symmetric about both centre lines: grid point (i, j) at x = i dx, y = j dy,
// node number j * nx + i (x runs fastest).  The edges x = 0 and y = 0 are
// mirror planes; the far faces x = Lx and y = Ly carry one condition each.
// Plain C++: Python objects (material functions, ambient temperatures,
// progress callbacks) reach the stepping as std::function values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velanor/errors.hpp"
#include "velanor/linalg.hpp"
#include "velanor/numeric.hpp"
#include "velanor/sparse_lu.hpp"

namespace velanor::planar {

struct Grid {
    std::int64_t nx = 0, ny = 0, N = 0;
    double dx = 0.0, dy = 0.0;
};

// d2/dx2 + d2/dy2 as an N x N CSR matrix (columns sorted, the x and y parts
// of the diagonal summed): mirror rows (2 T1 - 2 T0) / h^2 on the symmetry
// planes, one-sided rows (T_inner - T) / h^2 on the far faces.  Every row sums
// to zero.  Needs nx >= 3 and ny >= 3.
linalg::Csr build_laplacian(const Grid& g);

enum class FaceKind { Dirichlet, Neumann, Convection, Unknown };

// The condition of one far face as the rows use it.
struct FaceCondition {
    FaceKind kind = FaceKind::Unknown;
    std::string type_text;  // the type as given, for messages
    double value = 0.0;     // face temperature, outgoing heat flux, or h
    // Set when the value cannot be meant (a negative h): the message the
    // face's rows raise, after the checks of the type and the ambient.
    std::string value_error;
    bool has_ambient = false;
    double ambient_value = 0.0;
    std::function<double(double)> ambient_fn;  // set when T_inf is a function of time
};

// One far-face row of a step's system: T[node] + off * T[inner] = rhs.
// A Dirichlet row has no off-diagonal entry (has_off false, off 0).
struct FaceRow {
    std::int64_t node = 0, inner = 0;
    double off = 0.0, rhs = 0.0;
    bool has_off = false;
};

// The rows of both far faces, with the node conductivities k and the ambient
// temperatures taken at time t: first the x face (j = 0 .. ny-1), then the y
// face (i = 0 .. nx-1).  The corner appears in both; its y-face row is the
// later one and the one that holds.  The face's condition is checked as the
// face is reached ("Unknown BC type: ...", "Convection BC requires T_inf (ambient
// temperature)", then a negative h), and an ambient function is called once per
// node.
void face_rows(const Grid& g, const FaceCondition& x_face, const FaceCondition& y_face, const double* k, double t,
               std::vector<FaceRow>& rows);

// Material: a constant or a per-node function of temperature for k and cp.
struct Material {
    double rho = 0.0;
    double k = 0.0, cp = 0.0;
    std::function<double(double)> k_fn, cp_fn;  // set when the property depends on T
};

// Where each new state lives and what happens after each step.  The default
// keeps two buffers; the Python face hands out a fresh numpy array per step and
// calls the progress callback with a view of it.
class StateSink {
public:
    virtual ~StateSink() = default;
    virtual double* next(std::size_t N);
    virtual void after_step(double /*t_end*/) {}

private:
    std::vector<double> buf_[2];
    int which_ = 0;
};

struct History {
    std::vector<double> center, corner;   // node 0 and node N-1 at every time point
    const double* final_state = nullptr;  // owned by the sink
};

// Reads the far-face conditions at the start of a step.
using FaceReader = std::function<void(FaceCondition& x_face, FaceCondition& y_face)>;

// The theta scheme (1: implicit, 0.5: Crank-Nicolson) from the state T0 over
// the time grid tg.  Each step evaluates k and cp node by node at the step's
// start, forms (I - theta dt D) T_new = (I + (1 - theta) dt D) T with
// D = diag(k / (rho cp)) A, writes the far-face rows for the step's end time
// and solves.  The system is refactorised only when its matrix changes (new
// property values or new face-row coefficients); `solver` keeps its analysis
// of the fixed pattern from one call to the next.
History run_theta(const Grid& g, const linalg::Csr& A, double theta, const double* T0, const TimeGrid& tg,
                  const Material& mat, const FaceReader& read_faces, linalg::DirectSolver& solver,
                  StateSink& sink);

}  // namespace velanor::planar
