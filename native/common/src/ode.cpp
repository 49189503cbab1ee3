/*
 * Integrates y' = f(t, y) with either an implicit BDF method of variable order or an explicit
 * Runge-Kutta 5(4) pair, and keeps piecewise polynomials for evaluation between the steps. Both
 * entry points let begin check the options and settle trivial cases, then build a stepper that
 * drive advances until t_bound or a failure. After each accepted step a callback copies the
 * stepper's polynomial into the dense solution, before the next step overwrites it. The steppers
 * write their evaluation counts straight into the caller's Solution, and direction_ lets the same
 * code run backwards in time.
 */
#include "velanor/ode.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/linalg.hpp"

namespace velanor::ode {

// ---------------------------------------------------------------- dense output

void DenseSolution::append_bdf(double t, double h, int order, const double* D) {
    // ts_ holds one entry more than the other arrays, as it begins with the start time: segment k
    // runs from ts_[k] to ts_[k + 1]. The h stored here is the spacing the differences in D are
    // scaled to, which may differ from the segment's length.
    ts_.push_back(t);
    h_.push_back(h);
    order_.push_back(order);
    rk_.push_back(0);
    offset_.push_back(d_.size());
    d_.insert(d_.end(), D, D + static_cast<std::size_t>(order + 1) * n_);
}

// Stores y_old followed by the n_ x terms matrix Q in one block, the layout eval unpacks. For such
// a segment order_ holds the number of powers, not a method order.
void DenseSolution::append_rk(double t, double h, const double* y_old, const double* Q, int terms) {
    ts_.push_back(t);
    h_.push_back(h);
    order_.push_back(terms);
    rk_.push_back(1);
    offset_.push_back(d_.size());
    d_.insert(d_.end(), y_old, y_old + n_);
    d_.insert(d_.end(), Q, Q + static_cast<std::size_t>(terms) * n_);
}

// Finds the segment containing t and evaluates its polynomial. Times outside the covered range use
// the first or last segment, so they are extrapolated. At least one segment must exist.
void DenseSolution::eval(double t, double* y) const {
    const std::size_t n_seg = order_.size();
    std::ptrdiff_t ind;
    std::size_t seg;
    if (ts_.back() >= ts_.front()) {
        // The step that ends at t owns a breakpoint t (searchsorted, side left).
        ind = std::lower_bound(ts_.begin(), ts_.end(), t) - ts_.begin();
        // With breakpoints 0, 1, 2 the time 1 is found at index 1 and belongs to segment 0. Time 0
        // would give -1 and time 3 would give 2; the clamp turns them into 0 and 1.
        seg = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(ind - 1, 0, static_cast<std::ptrdiff_t>(n_seg) - 1));
    } else {
        // Backward runs store descending times, so the search goes through them reversed and the
        // index is flipped back. With 2, 1, 0 the time 1 gives ind = 2 and segment 0, again the
        // step that ends there.
        ind = std::upper_bound(ts_.rbegin(), ts_.rend(), t) - ts_.rbegin();
        seg = n_seg - 1 -
              static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(ind - 1, 0, static_cast<std::ptrdiff_t>(n_seg) - 1));
    }
    const double h = h_[seg];
    const int order = order_[seg];
    if (rk_[seg]) {
        // y(t) = y_old + h Q (x, x^2, ..)
        const double* y_old = d_.data() + offset_[seg];
        const double* Q = y_old + n_;
        // Runs from 0 at the start of the step to 1 at its end in either direction, because h
        // carries the sign.
        const double x = (t - ts_[seg]) / h;
        // Eight slots are enough for the four powers of the Runge-Kutta pair.
        std::array<double, 8> p{};
        double acc = 1.0;
        for (int m = 0; m < order; ++m) p[static_cast<std::size_t>(m)] = acc *= x;
        for (std::size_t i = 0; i < n_; ++i) {
            double s = 0.0;
            for (int j = 0; j < order; ++j) s += Q[i * static_cast<std::size_t>(order) + static_cast<std::size_t>(j)] * p[static_cast<std::size_t>(j)];
            y[i] = h * s + y_old[i];
        }
        return;
    }
    const double t_end = ts_[seg + 1];
    const double* D = d_.data() + offset_[seg];
    // y(t) = D0 + sum_j D_j prod_{m<j} (t - (t_end - m h)) / ((m + 1) h)
    std::array<double, 8> p{};
    // At t = t_end the first factor is zero and the result is D0, the state at the end of the
    // step. Half a step earlier, order 2 gives the products -0.5 and -0.125. At order 0 the loop
    // does not run, so a segment with h = 0 is never divided by it.
    double acc = 1.0;
    for (int m = 0; m < order; ++m) {
        acc *= (t - (t_end - h * m)) / (h * (1 + m));
        p[static_cast<std::size_t>(m)] = acc;
    }
    for (std::size_t i = 0; i < n_; ++i) {
        double s = 0.0;
        for (int j = 1; j <= order; ++j) s += D[static_cast<std::size_t>(j) * n_ + i] * p[static_cast<std::size_t>(j - 1)];
        y[i] = s + D[i];
    }
}

std::vector<double> DenseSolution::operator()(double t) const {
    std::vector<double> y(n_);
    eval(t, y.data());
    return y;
}

// ---------------------------------------------------------------- BDF

namespace {

constexpr int kMaxOrder = 5;
constexpr int kNewtonMaxIter = 4;
constexpr double kMinFactor = 0.2;
constexpr double kMaxFactor = 10.0;
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A step of order k writes rows up to k + 2, which is row 7 at order 5.
constexpr int kRows = kMaxOrder + 3;  // rows of the difference array

const char* const kTooSmallStep = "Required step size is less than spacing between numbers.";

// Root-mean-square norm of x / scale.
double rms(const double* x, const double* scale, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i] / scale[i];
        s += v * v;
    }
    return std::sqrt(s) / std::sqrt(static_cast<double>(n));
}

// R(order, factor) of Shampine and Reichelt: the (order+1) x (order+1)
// matrix that rescales backward differences to a new step size.
std::vector<double> compute_R(int order, double factor) {
    // Row 0 is all ones and each later row is multiplied by the one above, giving cumulative
    // products. For order 1 and factor 0.5 the rows are (1, 1) and (0, -0.5).
    const std::size_t m = static_cast<std::size_t>(order + 1);
    std::vector<double> M(m * m, 0.0);
    for (std::size_t j = 0; j < m; ++j) M[j] = 1.0;
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t j = 1; j < m; ++j)
            M[i * m + j] = (static_cast<double>(i) - 1.0 - factor * static_cast<double>(j)) / static_cast<double>(i);
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) M[i * m + j] *= M[(i - 1) * m + j];
    return M;
}

// Variable-order BDF stepper. Row 0 of D_ is the current state and row k its k-th backward
// difference at the present step size. The rows are therefore tied to the step size: whoever
// changes h must call change_D by the same ratio, restart n_equal_steps_, and decide whether the
// LU factors can stay. The function objects and the Solution are held by reference and must
// outlive the stepper.
class Bdf {
public:
    Bdf(const Rhs& f, const Jacobian& jac, double t0, const std::vector<double>& y0, double t_bound,
        const BdfOptions& opt, Solution& out)
        : f_(f), jac_(jac), n_(y0.size()), t_(t0), t_bound_(t_bound), y_(y0), out_(out) {
        direction_ = t_bound >= t0 ? 1.0 : -1.0;
        // Tolerances below kMinRtol are raised to it before anything is derived from them.
        rtol_ = opt.rtol < kMinRtol ? kMinRtol : opt.rtol;
        atol_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) atol_[i] = opt.atol.size() == 1 ? opt.atol[0] : opt.atol[i];
        max_step_ = opt.max_step;

        std::vector<double> f0(n_);
        fun(t_, y_.data(), f0.data());
        // initial_step reads the tolerances, max_step_ and direction_, so those are set before
        // this point.
        if (opt.first_step > 0.0) h_abs_ = opt.first_step;
        else h_abs_ = initial_step(f0);
        // Tolerance on the Newton error in units of the step's error scale: rtol = 1e-6 gives
        // 0.001, while rtol = 1e-3 hits the cap of 0.03. The first term keeps it above rounding
        // level.
        newton_tol_ = std::max(10.0 * kEps / rtol_, std::min(0.03, std::sqrt(rtol_)));

        J_.assign(n_ * n_, 0.0);
        jacobian(t_, y_.data(), J_.data());

        const double kappa[kMaxOrder + 1] = {0.0, -0.1850, -1.0 / 9.0, -0.0823, -0.0415, 0.0};
        gamma_[0] = 0.0;
        // gamma_[k] is the sum 1 + 1/2 + ... + 1/k. With it, order 1 gets alpha = 1.185 and an
        // error constant of -0.185 + 0.5 = 0.315. At order 5 kappa is zero, which leaves the plain
        // BDF formula.
        for (int k = 1; k <= kMaxOrder; ++k) gamma_[k] = gamma_[k - 1] + 1.0 / k;
        for (int k = 0; k <= kMaxOrder; ++k) {
            alpha_[k] = (1.0 - kappa[k]) * gamma_[k];
            error_const_[k] = kappa[k] * gamma_[k] + 1.0 / (k + 1);
        }

        D_.assign(static_cast<std::size_t>(kRows) * n_, 0.0);
        for (std::size_t i = 0; i < n_; ++i) {
            D_[i] = y_[i];
            // The first difference over one step is h f, with the sign of the direction. The
            // higher rows are still zero, matching the start at order 1.
            D_[n_ + i] = f0[i] * h_abs_ * direction_;
        }
    }

    // One step; false (with the reason) when no step can be taken.
    bool step(std::string& message) {
        const double t = t_;
        // Ten times the gap to the next representable time in the direction of travel; smaller
        // steps would be lost in rounding.
        const double min_step = 10.0 * std::fabs(std::nextafter(t, direction_ * kInf) - t);
        double h_abs;
        if (h_abs_ > max_step_) {
            // The local step size and the differences are brought to the limit together, or the
            // predictor would extrapolate over the wrong distance.
            h_abs = max_step_;
            change_D(order_, max_step_ / h_abs_);
            n_equal_steps_ = 0;
        } else if (h_abs_ < min_step) {
            h_abs = min_step;
            change_D(order_, min_step / h_abs_);
            n_equal_steps_ = 0;
        } else {
            h_abs = h_abs_;
        }

        const int order = order_;
        std::vector<double> y_predict(n_), scale(n_), psi(n_), y_new(n_), d(n_);
        // Set once the Jacobian has been evaluated within this call. It is not cleared when the
        // step shrinks, so a call refreshes the Jacobian at most once.
        bool current_jac = false;
        double safety = 0.0;
        double error_norm = 0.0;
        double t_new = t;
        bool accepted = false;
        while (!accepted) {
            // Written so that a NaN step size also ends here.
            if (!(h_abs >= min_step)) {
                message = kTooSmallStep;
                return false;
            }
            double h = h_abs * direction_;
            t_new = t + h;
            if (direction_ * (t_new - t_bound_) > 0.0) {
                // Lands exactly on t_bound. The size check above has already passed, so a final
                // step shorter than min_step is still taken.
                t_new = t_bound_;
                change_D(order, std::fabs(t_new - t) / h_abs);
                n_equal_steps_ = 0;
                have_lu_ = false;
            }
            // Recomputed from the rounded times, so that h is the distance really covered.
            h = t_new - t;
            h_abs = std::fabs(h);

            // Summing rows 0 to order extrapolates the old polynomial to t_new, which is the
            // Newton start. psi collects the part of the implicit formula that depends on known
            // differences alone.
            for (std::size_t i = 0; i < n_; ++i) {
                double s = 0.0;
                for (int k = 0; k <= order; ++k) s += D_[static_cast<std::size_t>(k) * n_ + i];
                y_predict[i] = s;
                scale[i] = atol_[i] + rtol_ * std::fabs(s);
                double p = 0.0;
                for (int k = 1; k <= order; ++k) p += D_[static_cast<std::size_t>(k) * n_ + i] * gamma_[k];
                psi[i] = p / alpha_[order];
            }

            // The corrected state is y_predict + d, where d solves d = c f(t_new, y_predict + d) -
            // psi.
            const double c = h / alpha_[order];
            bool converged = false;
            int n_iter = 0;
            // Tries first with whatever Jacobian and factors are at hand. If that fails, the
            // Jacobian is renewed at the predicted state, the matrix refactored and the iteration
            // repeated; with a Jacobian already renewed in this call it gives up and the step is
            // halved.
            while (!converged) {
                if (!have_lu_) {
                    std::vector<double> m(n_ * n_);
                    for (std::size_t i = 0; i < n_; ++i)
                        for (std::size_t j = 0; j < n_; ++j)
                            m[i * n_ + j] = (i == j ? 1.0 : 0.0) - c * J_[i * n_ + j];
                    lu_.factor(std::move(m), n_);
                    ++out_.nlu;
                    have_lu_ = true;
                }
                converged = newton(t_new, y_predict, c, psi, scale, n_iter, y_new, d);
                if (!converged) {
                    if (current_jac) break;
                    jacobian(t_new, y_predict.data(), J_.data());
                    have_lu_ = false;
                    current_jac = true;
                }
            }
            if (!converged) {
                h_abs *= 0.5;
                change_D(order, 0.5);
                n_equal_steps_ = 0;
                // c follows h, so the matrix is rebuilt for the halved step.
                have_lu_ = false;
                continue;
            }

            // Slower Newton convergence makes the next step more cautious: one iteration gives 0.9
            // and four give 0.675.
            safety = 0.9 * (2 * kNewtonMaxIter + 1) / (2 * kNewtonMaxIter + n_iter);
            std::vector<double> error(n_);
            for (std::size_t i = 0; i < n_; ++i) {
                // The weights now use the corrected state instead of the predicted one, and they
                // are reused below when orders are compared.
                scale[i] = atol_[i] + rtol_ * std::fabs(y_new[i]);
                error[i] = error_const_[order] * d[i];
            }
            error_norm = rms(error.data(), scale.data(), n_);
            // A NaN error (NaN tolerances) is a rejection, not an acceptance.
            if (!(error_norm <= 1.0)) {
                // At order 2 an error norm of 8 gives 8^(-1/3) = 0.5 times safety. The result is
                // kept from falling below 0.2, which is also used when the norm is infinite or
                // NaN.
                const double factor =
                    std::isfinite(error_norm)
                        ? std::max(kMinFactor, safety * std::pow(error_norm, -1.0 / (order + 1)))
                        : kMinFactor;
                h_abs *= factor;
                // The LU factors stay in use although c changes. They only steer the Newton
                // corrections, while the residual is formed with the new c, and a failed iteration
                // leads to a new factorisation.
                change_D(order, factor);
                n_equal_steps_ = 0;
            } else {
                accepted = true;
            }
        }

        ++n_equal_steps_;
        t_ = t_new;
        y_ = y_new;
        h_abs_ = h_abs;

        // Backward differences of the new interpolating polynomial.
        double* Dp = D_.data();
        // Row order + 2 needs the old row order + 1, so it is written first.
        for (std::size_t i = 0; i < n_; ++i) {
            Dp[static_cast<std::size_t>(order + 2) * n_ + i] = d[i] - Dp[static_cast<std::size_t>(order + 1) * n_ + i];
            Dp[static_cast<std::size_t>(order + 1) * n_ + i] = d[i];
        }
        // Goes downwards because each row adds the already updated row above it. At order 1 row 1
        // becomes D1 + d and row 0 becomes D0 + D1 + d, which is y_new.
        for (int k = order; k >= 0; --k)
            for (std::size_t i = 0; i < n_; ++i)
                Dp[static_cast<std::size_t>(k) * n_ + i] += Dp[static_cast<std::size_t>(k + 1) * n_ + i];

        // Order and step size are reconsidered only after order + 1 steps of equal size, when the
        // higher differences used below come from evenly spaced points.
        if (n_equal_steps_ < order + 1) return true;

        std::vector<double> tmp(n_);
        // Infinity marks an order that is not available. Its power below is 0, so order 0 and
        // order 6 cannot win against a finite error norm.
        double error_m_norm = kInf, error_p_norm = kInf;
        if (order > 1) {
            for (std::size_t i = 0; i < n_; ++i)
                tmp[i] = error_const_[order - 1] * Dp[static_cast<std::size_t>(order) * n_ + i];
            error_m_norm = rms(tmp.data(), scale.data(), n_);
        }
        if (order < kMaxOrder) {
            for (std::size_t i = 0; i < n_; ++i)
                tmp[i] = error_const_[order + 1] * Dp[static_cast<std::size_t>(order + 2) * n_ + i];
            error_p_norm = rms(tmp.data(), scale.data(), n_);
        }
        const double norms[3] = {error_m_norm, error_norm, error_p_norm};
        double factors[3];
        int best = 0;
        for (int k = 0; k < 3; ++k) {
            // Step growth each order would allow; the exponents are -1/order, -1/(order + 1) and
            // -1/(order + 2) for one order lower, the same and one higher. A zero error gives
            // infinity, which the cap of 10 limits.
            factors[k] = std::pow(norms[k], -1.0 / (order + k));
            if (factors[k] > factors[best]) best = k;
        }
        // best = 0 lowers the order, 1 keeps it and 2 raises it.
        order_ = order + best - 1;
        const double factor = std::min(kMaxFactor, safety * factors[best]);
        h_abs_ *= factor;
        // Rescales with the new order, so that the rows up to order_ match the new h_abs_. The
        // matrix c depends on both, hence the discarded factors.
        change_D(order_, factor);
        n_equal_steps_ = 0;
        have_lu_ = false;
        return true;
    }

    double t() const { return t_; }
    const std::vector<double>& y() const { return y_; }
    // Signed step size that the rows of D_ are currently scaled to. After step this is the size
    // proposed for the next step, not the one just taken.
    double h() const { return h_abs_ * direction_; }
    int order() const { return order_; }
    const double* D() const { return D_.data(); }
    double direction() const { return direction_; }

private:
    void fun(double t, const double* y, double* dydt) {
        ++out_.nfev;
        f_(t, y, dydt);
    }

    // Fills J row by row, J[i * n_ + j] being the derivative of component i by y_j. Without a
    // supplied Jacobian this costs n_ + 1 calls of the right-hand side, all counted in nfev.
    void jacobian(double t, const double* y, double* J) {
        ++out_.njev;
        if (jac_) {
            jac_(t, y, J);
            return;
        }
        // Forward differences, each column stepped away from zero in the
        // direction of its derivative, by sqrt(eps) of max(|y_j|, atol_j).
        std::vector<double> fy(n_), fp(n_), yp(y, y + n_);
        fun(t, y, fy.data());
        for (std::size_t j = 0; j < n_; ++j) {
            const double sign = fy[j] >= 0.0 ? 1.0 : -1.0;
            // A component at zero takes its step size from atol: with atol = 1e-6 the step is
            // about 1.5e-14.
            const double y_scale = sign * std::max(atol_[j], std::fabs(y[j]));
            double factor = std::sqrt(kEps);
            // Adding and subtracting y[j] gives the step that survives rounding, so the division
            // below uses the true distance.
            double h = (y[j] + factor * y_scale) - y[j];
            // Enlarges a step that rounding has swallowed; the bound on factor ends the loop.
            while (h == 0.0 && factor < 1.0) {
                factor *= 10.0;
                h = (y[j] + factor * y_scale) - y[j];
            }
            yp[j] = y[j] + h;
            fun(t, yp.data(), fp.data());
            yp[j] = y[j];
            for (std::size_t i = 0; i < n_; ++i) J[i * n_ + j] = (fp[i] - fy[i]) / h;
        }
    }

    // Picks the first step for order 1. h0 compares the sizes of the state and its slope, and one
    // explicit Euler step of that length estimates the second derivative d2. With d1 = 1 and d2 =
    // 4 the error-based size is sqrt(0.01 / 4) = 0.05.
    double initial_step(const std::vector<double>& f0) {
        const double interval = std::fabs(t_bound_ - t_);
        std::vector<double> scale(n_), diff(n_), y1(n_), f1(n_);
        for (std::size_t i = 0; i < n_; ++i) scale[i] = atol_[i] + std::fabs(y_[i]) * rtol_;
        const double d0 = rms(y_.data(), scale.data(), n_);
        const double d1 = rms(f0.data(), scale.data(), n_);
        double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
        h0 = std::min(h0, interval);
        for (std::size_t i = 0; i < n_; ++i) y1[i] = y_[i] + h0 * direction_ * f0[i];
        fun(t_ + h0 * direction_, y1.data(), f1.data());
        for (std::size_t i = 0; i < n_; ++i) diff[i] = f1[i] - f0[i];
        const double d2 = rms(diff.data(), scale.data(), n_) / h0;
        const double h1 = (d1 <= 1e-15 && d2 <= 1e-15) ? std::max(1e-6, h0 * 1e-3)
                                                       : std::pow(0.01 / std::max(d1, d2), 1.0 / 2.0);
        // Limits growth over the trial step to a factor of 100 and respects the span and
        // max_step_.
        return std::min({100.0 * h0, h1, interval, max_step_});
    }

    // D[:order+1] <- (R(factor) U)^T D[:order+1]: the differences for a step
    // size changed by `factor`.
    void change_D(int order, double factor) {
        // For order 1 and factor 0.5 the product R U is the diagonal matrix (1, 0.5): the state
        // stays and the first difference is halved. Rows above order are left as they were.
        const std::size_t m = static_cast<std::size_t>(order + 1);
        const std::vector<double> R = compute_R(order, factor);
        const std::vector<double> U = compute_R(order, 1.0);
        std::vector<double> RU(m * m, 0.0);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t k = 0; k < m; ++k)
                for (std::size_t j = 0; j < m; ++j) RU[i * m + j] += R[i * m + k] * U[k * m + j];
        // Built in a separate array, since each new row still needs the old values of the others.
        std::vector<double> out(m * n_, 0.0);
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t k = 0; k < m; ++k) {
                const double w = RU[k * m + j];
                for (std::size_t i = 0; i < n_; ++i) out[j * n_ + i] += w * D_[k * n_ + i];
            }
        std::copy(out.begin(), out.end(), D_.begin());
    }

    // The simplified Newton iteration for the implicit formula; true when it
    // converged, with the iteration count, the new state and the correction d.
    bool newton(double t_new, const std::vector<double>& y_predict, double c, const std::vector<double>& psi,
                const std::vector<double>& scale, int& n_iter, std::vector<double>& y, std::vector<double>& d) {
        // d is kept equal to y - y_predict throughout, and step later uses it both as the error
        // estimate and as the newest difference. lu_ must hold factors of I - c J, possibly with a
        // slightly older c or J.
        y = y_predict;
        std::fill(d.begin(), d.end(), 0.0);
        std::vector<double> fv(n_), dy(n_);
        double dy_norm_old = 0.0;
        bool have_old = false;
        bool converged = false;
        int k = 0;
        for (; k < kNewtonMaxIter; ++k) {
            fun(t_new, y.data(), fv.data());
            bool finite = true;
            for (double v : fv) finite = finite && std::isfinite(v);
            // A right-hand side that is not finite counts as no convergence, so the caller can
            // retry with a shorter step.
            if (!finite) break;
            for (std::size_t i = 0; i < n_; ++i) dy[i] = c * fv[i] - psi[i] - d[i];
            lu_.solve(dy.data());
            const double dy_norm = rms(dy.data(), scale.data(), n_);
            // Dividing by a zero pivot yields an infinity or NaN, which ends the attempt here
            // before y is touched.
            if (!std::isfinite(dy_norm)) break;
            double rate = 0.0;
            if (have_old) {
                rate = dy_norm / dy_norm_old;
                // Stops early if the corrections grow, or if the iterations left cannot reach the
                // tolerance. With rate 0.5 at k = 1 the forecast is 0.125 / 0.5 = 0.25 of dy_norm.
                // Testing rate >= 1 first keeps the denominator positive.
                if (rate >= 1.0 || std::pow(rate, kNewtonMaxIter - k) / (1.0 - rate) * dy_norm > newton_tol_) break;
            }
            for (std::size_t i = 0; i < n_; ++i) {
                y[i] += dy[i];
                d[i] += dy[i];
            }
            // rate / (1 - rate) * dy_norm estimates what all further corrections would add up to.
            // A rate needs two corrections, so a single iteration suffices only when its
            // correction is exactly zero.
            if (dy_norm == 0.0 || (have_old && rate / (1.0 - rate) * dy_norm < newton_tol_)) {
                converged = true;
                break;
            }
            dy_norm_old = dy_norm;
            have_old = true;
        }
        // After a break k is the index of the current iteration, after a full loop it is already
        // 4; both cases yield a count from 1 to 4.
        n_iter = (k < kNewtonMaxIter ? k : kNewtonMaxIter - 1) + 1;
        return converged;
    }

    const Rhs& f_;
    const Jacobian& jac_;
    std::size_t n_;
    double t_, t_bound_, direction_ = 1.0;
    std::vector<double> y_;
    Solution& out_;
    double rtol_ = 1e-3;
    std::vector<double> atol_;
    double max_step_ = kInf;
    // Size to try next; the rows of D_ are scaled to it between steps.
    double h_abs_ = 0.0;
    double newton_tol_ = 0.0;
    std::vector<double> J_;
    linalg::DenseLU lu_;
    // Cleared whenever lu_ has to be rebuilt before the next Newton attempt.
    bool have_lu_ = false;
    double gamma_[kMaxOrder + 1] = {};
    double alpha_[kMaxOrder + 1] = {};
    double error_const_[kMaxOrder + 1] = {};
    std::vector<double> D_;
    int order_ = 1;
    // Steps accepted since the step size or order last changed.
    int n_equal_steps_ = 0;
};

}  // namespace

namespace {

// The checks and the start shared by the integrators: throws for invalid
// options; returns false when the integration ends before its first step
// (a span or start that is not finite: failure; a zero span or an empty
// state: success with a constant solution), out then being complete.
bool begin(Solution& out, double t0, const std::vector<double>& y0, double t_bound, const std::vector<double>& atol,
           double max_step, double first_step) {
    const std::size_t n = y0.size();
    if (atol.size() != 1 && atol.size() != n) throw ValueError("`atol` has wrong shape.");
    for (double a : atol)
        if (a < 0.0) throw ValueError("`atol` must be positive.");
    // Negated so that a NaN is refused as well.
    if (!(max_step > 0.0)) throw ValueError("`max_step` must be positive.");
    if (first_step < 0.0) throw ValueError("`first_step` must be positive.");
    // Comparisons with a NaN are false, so a NaN bound passes here and is reported by the message
    // below instead of an exception.
    if (first_step > std::fabs(t_bound - t0)) throw ValueError("`first_step` exceeds bounds.");

    // Filled in before the early returns, so that a result ending here still carries its start
    // state.
    out.t = t0;
    out.y = y0;
    out.dense.reset(n);
    out.dense.start(t0);
    if (!std::isfinite(t0) || !std::isfinite(t_bound)) {
        out.message = "The integration span is not finite.";
        return false;
    }
    for (double v : y0)
        if (!std::isfinite(v)) {
            out.message = "The initial state is not finite.";
            return false;
        }
    if (n == 0 || t0 == t_bound) {
        // A constant segment of order 0 lets the dense solution be evaluated even though no step
        // was taken.
        out.dense.append_bdf(t_bound, 0.0, 0, y0.data());
        out.t = t_bound;
        out.success = true;
        return false;
    }
    return true;
}

// Steps until t_bound is reached or a step fails, handing each accepted step
// to record (which appends its polynomial to the dense solution).
template <class Stepper, class Record>
void drive(Stepper& s, Solution& out, double t_bound, Record record) {
    for (;;) {
        check_interrupt();
        std::string message;
        if (!s.step(message)) {
            // A failed step leaves the stepper at its last accepted time and state, which become
            // the result together with the reason.
            out.message = message;
            out.t = s.t();
            out.y = s.y();
            return;
        }
        ++out.n_steps;
        record();
        // Multiplying by the direction makes one test serve forward and backward runs.
        if (s.direction() * (s.t() - t_bound) >= 0.0) break;
    }
    out.success = true;
    out.t = s.t();
    out.y = s.y();
}

}  // namespace

Solution solve_bdf(const Rhs& f, double t0, const std::vector<double>& y0, double t_bound, const BdfOptions& options,
                   const Jacobian& jac) {
    Solution out;
    if (!begin(out, t0, y0, t_bound, options.atol, options.max_step, options.first_step)) return out;
    Bdf bdf(f, jac, t0, y0, t_bound, options, out);
    // The size, order and differences are read together after the step. They may already be
    // rescaled for the next one, but they still belong together; pairing these differences with
    // the length of the step taken would give a wrong polynomial.
    drive(bdf, out, t_bound, [&] { out.dense.append_bdf(bdf.t(), bdf.h(), bdf.order(), bdf.D()); });
    return out;
}

// ---------------------------------------------------------------- RK45

namespace {

// The Dormand-Prince tableau: nodes C, stage coefficients A (row s holds the
// s weights of the earlier stages), fifth-order weights B, error weights E
// (fifth minus fourth order, seven stages with the FSAL stage last) and the
// dense-output matrix P (seven stages by four powers).
constexpr int kStages = 6;
constexpr double kC[kStages] = {0.0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1.0};
// Each row adds up to its node in kC, for example 3/40 + 9/40 = 3/10 in row 2.
constexpr double kA[kStages][kStages - 1] = {
    {0, 0, 0, 0, 0},
    {1.0 / 5, 0, 0, 0, 0},
    {3.0 / 40, 9.0 / 40, 0, 0, 0},
    {44.0 / 45, -56.0 / 15, 32.0 / 9, 0, 0},
    {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729, 0},
    {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656}};
constexpr double kB[kStages] = {35.0 / 384, 0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84};
constexpr double kE[kStages + 1] = {-71.0 / 57600, 0, 71.0 / 16695, -71.0 / 1920, 17253.0 / 339200, -22.0 / 525,
                                    1.0 / 40};
constexpr int kDenseTerms = 4;
// Each row adds up to the matching weight in kB, and the last row to zero. At the end of a step
// the dense output therefore meets y_new up to rounding.
constexpr double kP[kStages + 1][kDenseTerms] = {
    {1, -8048581381.0 / 2820520608, 8663915743.0 / 2820520608, -12715105075.0 / 11282082432},
    {0, 0, 0, 0},
    {0, 131558114200.0 / 32700410799, -68118460800.0 / 10900136933, 87487479700.0 / 32700410799},
    {0, -1754552775.0 / 470086768, 14199869525.0 / 1410260304, -10690763975.0 / 1880347072},
    {0, 127303824393.0 / 49829197408, -318862633887.0 / 49829197408, 701980252875.0 / 199316789632},
    {0, -282668133.0 / 205662961, 2019193451.0 / 616988883, -1453857185.0 / 822651844},
    {0, 40617522.0 / 29380423, -110615467.0 / 29380423, 69997945.0 / 29380423}};
constexpr double kSafety = 0.9;
constexpr double kRkMinFactor = 0.2;
constexpr double kRkMaxFactor = 10.0;
constexpr double kErrorExponent = -1.0 / 5.0;  // error estimator of order 4

// Explicit stepper with error control. Between steps f_now_ is the derivative at (t_, y_), which
// serves as the first stage of the next step.
class Rk45 {
public:
    Rk45(const Rhs& f, double t0, const std::vector<double>& y0, double t_bound, const RkOptions& opt, Solution& out)
        : f_(f), n_(y0.size()), t_(t0), t_bound_(t_bound), y_(y0), out_(out) {
        direction_ = t_bound >= t0 ? 1.0 : -1.0;
        rtol_ = opt.rtol < kMinRtol ? kMinRtol : opt.rtol;
        atol_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) atol_[i] = opt.atol.size() == 1 ? opt.atol[0] : opt.atol[i];
        max_step_ = opt.max_step;
        f_now_.resize(n_);
        fun(t_, y_.data(), f_now_.data());
        // initial_step uses f_now_, so the derivative is evaluated first.
        h_abs_ = opt.first_step > 0.0 ? opt.first_step : initial_step();
        K_.assign(static_cast<std::size_t>(kStages + 1) * n_, 0.0);
    }

    // One step; false (with the reason) when no step can be taken.  On
    // success y_old() and the stages hold the step just taken.
    bool step(std::string& message) {
        const double t = t_;
        const double min_step = 10.0 * std::fabs(std::nextafter(t, direction_ * kInf) - t);
        // Worked on as a local copy; h_abs_ changes only when a step is accepted.
        double h_abs = h_abs_ > max_step_ ? max_step_ : (h_abs_ < min_step ? min_step : h_abs_);
        bool rejected = false;
        std::vector<double> y_new(n_), f_new(n_), tmp(n_), scale(n_), err(n_);
        double t_new = t;
        for (;;) {
            // Written so that a NaN step size also ends here.
            if (!(h_abs >= min_step)) {
                message = kTooSmallStep;
                return false;
            }
            t_new = t + h_abs * direction_;
            // Shortens the last step to end exactly at t_bound.
            if (direction_ * (t_new - t_bound_) > 0.0) t_new = t_bound_;
            const double h = t_new - t;
            h_abs = std::fabs(h);

            // The stages; K row s holds f at stage s, the last row f(t_new, y_new).
            std::copy(f_now_.begin(), f_now_.end(), K_.begin());
            for (int s = 1; s < kStages; ++s) {
                for (std::size_t i = 0; i < n_; ++i) {
                    double dy = 0.0;
                    for (int k = 0; k < s; ++k) dy += K_[static_cast<std::size_t>(k) * n_ + i] * kA[s][k];
                    tmp[i] = y_[i] + dy * h;
                }
                fun(t + kC[s] * h, tmp.data(), K_.data() + static_cast<std::size_t>(s) * n_);
            }
            for (std::size_t i = 0; i < n_; ++i) {
                double b = 0.0;
                for (int k = 0; k < kStages; ++k) b += K_[static_cast<std::size_t>(k) * n_ + i] * kB[k];
                y_new[i] = y_[i] + h * b;
            }
            fun(t + h, y_new.data(), f_new.data());
            std::copy(f_new.begin(), f_new.end(), K_.begin() + static_cast<std::ptrdiff_t>(kStages * n_));

            for (std::size_t i = 0; i < n_; ++i) {
                double e = 0.0;
                for (int k = 0; k <= kStages; ++k) e += K_[static_cast<std::size_t>(k) * n_ + i] * kE[k];
                // Weighted by the larger of the old and new magnitudes, so a component passing
                // through zero is not held to atol alone.
                scale[i] = atol_[i] + std::max(std::fabs(y_[i]), std::fabs(y_new[i])) * rtol_;
                err[i] = e * h / scale[i];
            }
            double ss = 0.0;
            for (double v : err) ss += v * v;
            const double error_norm = std::sqrt(ss) / std::sqrt(static_cast<double>(n_));

            if (error_norm < 1.0) {
                // An error norm of 1/32 gives 32^(1/5) = 2, so the step grows by 1.8.
                double factor = error_norm == 0.0
                                    ? kRkMaxFactor
                                    : std::min(kRkMaxFactor, kSafety * std::pow(error_norm, kErrorExponent));
                // A size that has just failed is not exceeded at once.
                if (rejected) factor = std::min(1.0, factor);
                h_abs *= factor;
                break;
            }
            // A NaN error norm is a rejection; the step then shrinks by the
            // smallest factor (Python's max(0.2, nan) is 0.2).
            const double shrink = kSafety * std::pow(error_norm, kErrorExponent);
            // An error norm of 32 shrinks the step to 0.9 * 0.5 = 0.45 of its size.
            h_abs *= shrink > kRkMinFactor ? shrink : kRkMinFactor;
            rejected = true;
        }
        // Saved before y_ is replaced, since the dense output starts from the old state.
        y_old_ = y_;
        t_old_ = t;
        t_ = t_new;
        y_ = y_new;
        h_abs_ = h_abs;
        // The last stage was evaluated at the new point and becomes the next first stage.
        f_now_ = f_new;
        return true;
    }

    // Q = K^T P: the dense-output coefficients of the last step, n x 4.
    std::vector<double> dense_coefficients() const {
        // Reads the stages left in K_, so it must run before the next step overwrites them.
        std::vector<double> Q(n_ * kDenseTerms, 0.0);
        for (std::size_t i = 0; i < n_; ++i)
            for (int j = 0; j < kDenseTerms; ++j) {
                double s = 0.0;
                for (int k = 0; k <= kStages; ++k) s += K_[static_cast<std::size_t>(k) * n_ + i] * kP[k][j];
                Q[i * kDenseTerms + static_cast<std::size_t>(j)] = s;
            }
        return Q;
    }

    double t() const { return t_; }
    double t_old() const { return t_old_; }
    const std::vector<double>& y() const { return y_; }
    const std::vector<double>& y_old() const { return y_old_; }
    double direction() const { return direction_; }

private:
    void fun(double t, const double* y, double* dydt) {
        ++out_.nfev;
        f_(t, y, dydt);
    }

    // Hairer, Norsett and Wanner's choice of the first step, for an error
    // estimator of order 4.
    double initial_step() {
        // Same scheme as in the BDF stepper, but with the exponent 1/5 of this pair: a larger
        // derivative norm of 1000 gives (1e-5)^(1/5) = 0.1.
        const double interval = std::fabs(t_bound_ - t_);
        if (interval == 0.0) return 0.0;
        std::vector<double> scale(n_), diff(n_), y1(n_), f1(n_);
        for (std::size_t i = 0; i < n_; ++i) scale[i] = atol_[i] + std::fabs(y_[i]) * rtol_;
        const double d0 = rms(y_.data(), scale.data(), n_);
        const double d1 = rms(f_now_.data(), scale.data(), n_);
        double h0 = (d0 < 1e-5 || d1 < 1e-5) ? 1e-6 : 0.01 * d0 / d1;
        h0 = interval < h0 ? interval : h0;
        for (std::size_t i = 0; i < n_; ++i) y1[i] = y_[i] + h0 * direction_ * f_now_[i];
        fun(t_ + h0 * direction_, y1.data(), f1.data());
        for (std::size_t i = 0; i < n_; ++i) diff[i] = f1[i] - f_now_[i];
        const double d2 = rms(diff.data(), scale.data(), n_) / h0;
        const double h1 = (d1 <= 1e-15 && d2 <= 1e-15) ? std::max(1e-6, h0 * 1e-3)
                                                       : std::pow(0.01 / std::max(d1, d2), 1.0 / 5.0);
        return std::min({100.0 * h0, h1, interval, max_step_});
    }

    const Rhs& f_;
    std::size_t n_;
    double t_, t_bound_, direction_ = 1.0;
    double t_old_ = 0.0;
    std::vector<double> y_, y_old_, f_now_;
    Solution& out_;
    double rtol_ = 1e-3;
    std::vector<double> atol_;
    double max_step_ = kInf;
    double h_abs_ = 0.0;
    // kStages + 1 rows of n_ derivatives, one row per stage.
    std::vector<double> K_;
};

}  // namespace

Solution solve_rk45(const Rhs& f, double t0, const std::vector<double>& y0, double t_bound,
                    const RkOptions& options) {
    Solution out;
    if (!begin(out, t0, y0, t_bound, options.atol, options.max_step, options.first_step)) return out;
    Rk45 rk(f, t0, y0, t_bound, options, out);
    drive(rk, out, t_bound, [&] {
        const std::vector<double> Q = rk.dense_coefficients();
        // The difference of the two times is the signed length of the step just taken; the
        // stepper's own h_abs_ already holds the next proposal.
        out.dense.append_rk(rk.t(), rk.t() - rk.t_old(), rk.y_old().data(), Q.data(), kDenseTerms);
    });
    return out;
}

}  // namespace velanor::ode
