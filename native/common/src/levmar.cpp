// MINPACK's lmdif with its helpers fdjac2, qrfac, lmpar, qrsolv and enorm,
// kept close to the Fortran (0-based, column-major Jacobian) so the
// iteration can be compared line by line.
#include "velanor/levmar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velanor/interrupt.hpp"

namespace velanor::levmar {

namespace {

constexpr double kEpsmch = std::numeric_limits<double>::epsilon();
constexpr double kDwarf = std::numeric_limits<double>::min();

// Euclidean norm of n values, safe against overflow and underflow.
double enorm(std::size_t n, const double* x) {
    constexpr double rdwarf = 3.834e-20, rgiant = 1.304e19;
    double s1 = 0.0, s2 = 0.0, s3 = 0.0, x1max = 0.0, x3max = 0.0;
    const double agiant = rgiant / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double xabs = std::fabs(x[i]);
        if (xabs > rdwarf && xabs < agiant) {
            s2 += xabs * xabs;
        } else if (xabs <= rdwarf) {
            if (xabs > x3max) {
                const double r = x3max / xabs;
                s3 = 1.0 + s3 * r * r;
                x3max = xabs;
            } else if (xabs != 0.0) {
                const double r = xabs / x3max;
                s3 += r * r;
            }
        } else {
            if (xabs <= x1max) {
                const double r = xabs / x1max;
                s1 += r * r;
            } else {
                const double r = x1max / xabs;
                s1 = 1.0 + s1 * r * r;
                x1max = xabs;
            }
        }
    }
    if (s1 != 0.0) return x1max * std::sqrt(s1 + (s2 / x1max) / x1max);
    if (s2 != 0.0) {
        if (s2 >= x3max) return std::sqrt(s2 * (1.0 + (x3max / s2) * x3max));
        return std::sqrt(x3max * ((s2 / x3max) + (x3max * s2)));
    }
    return x3max * std::sqrt(s3);
}

// QR factorisation with column pivoting of the m x n matrix a (column-major,
// leading dimension m) by Householder transformations.  On return the upper
// triangle of a holds R without its diagonal, the lower part the Householder
// vectors; rdiag the diagonal of R, acnorm the norms of the columns of the
// original matrix, ipvt the permutation.
void qrfac(std::size_t m, std::size_t n, double* a, std::size_t* ipvt, double* rdiag, double* acnorm, double* wa) {
    for (std::size_t j = 0; j < n; ++j) {
        acnorm[j] = enorm(m, a + j * m);
        rdiag[j] = acnorm[j];
        wa[j] = rdiag[j];
        ipvt[j] = j;
    }
    const std::size_t minmn = std::min(m, n);
    for (std::size_t j = 0; j < minmn; ++j) {
        // Bring the column of largest norm into the pivot position.
        std::size_t kmax = j;
        for (std::size_t k = j; k < n; ++k)
            if (rdiag[k] > rdiag[kmax]) kmax = k;
        if (kmax != j) {
            for (std::size_t i = 0; i < m; ++i) std::swap(a[i + j * m], a[i + kmax * m]);
            rdiag[kmax] = rdiag[j];
            wa[kmax] = wa[j];
            std::swap(ipvt[j], ipvt[kmax]);
        }
        // The Householder transformation reducing column j to a multiple of
        // the j-th unit vector.
        double ajnorm = enorm(m - j, a + j + j * m);
        if (ajnorm != 0.0) {
            if (a[j + j * m] < 0.0) ajnorm = -ajnorm;
            for (std::size_t i = j; i < m; ++i) a[i + j * m] /= ajnorm;
            a[j + j * m] += 1.0;
            // Apply it to the remaining columns and update their norms.
            for (std::size_t k = j + 1; k < n; ++k) {
                double sum = 0.0;
                for (std::size_t i = j; i < m; ++i) sum += a[i + j * m] * a[i + k * m];
                const double temp = sum / a[j + j * m];
                for (std::size_t i = j; i < m; ++i) a[i + k * m] -= temp * a[i + j * m];
                if (rdiag[k] != 0.0) {
                    const double t = a[j + k * m] / rdiag[k];
                    rdiag[k] *= std::sqrt(std::max(0.0, 1.0 - t * t));
                    const double q = rdiag[k] / wa[k];
                    if (0.05 * q * q <= kEpsmch) {
                        rdiag[k] = enorm(m - j - 1, a + (j + 1) + k * m);
                        wa[k] = rdiag[k];
                    }
                }
            }
        }
        rdiag[j] = -ajnorm;
    }
}

// Solves (R; D P) z ~ (Q^T b; 0) in the least-squares sense given the QR
// factorisation of A P; r (n x n, leading dimension ldr) as left by qrfac in
// its upper triangle; on return its strict lower triangle holds S^T and sdiag
// the diagonal of S, where P^T (A^T A + D D) P = S^T S.
void qrsolv(std::size_t n, double* r, std::size_t ldr, const std::size_t* ipvt, const double* diag, const double* qtb,
            double* x, double* sdiag, double* wa) {
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = j; i < n; ++i) r[i + j * ldr] = r[j + i * ldr];
        x[j] = r[j + j * ldr];
        wa[j] = qtb[j];
    }
    // Eliminate the diagonal matrix d with Givens rotations.
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t l = ipvt[j];
        if (diag[l] != 0.0) {
            for (std::size_t k = j; k < n; ++k) sdiag[k] = 0.0;
            sdiag[j] = diag[l];
            double qtbpj = 0.0;
            for (std::size_t k = j; k < n; ++k) {
                if (sdiag[k] == 0.0) continue;
                double sin, cos;
                if (std::fabs(r[k + k * ldr]) < std::fabs(sdiag[k])) {
                    const double cotan = r[k + k * ldr] / sdiag[k];
                    sin = 0.5 / std::sqrt(0.25 + 0.25 * cotan * cotan);
                    cos = sin * cotan;
                } else {
                    const double tan = sdiag[k] / r[k + k * ldr];
                    cos = 0.5 / std::sqrt(0.25 + 0.25 * tan * tan);
                    sin = cos * tan;
                }
                r[k + k * ldr] = cos * r[k + k * ldr] + sin * sdiag[k];
                const double temp = cos * wa[k] + sin * qtbpj;
                qtbpj = -sin * wa[k] + cos * qtbpj;
                wa[k] = temp;
                for (std::size_t i = k + 1; i < n; ++i) {
                    const double t = cos * r[i + k * ldr] + sin * sdiag[i];
                    sdiag[i] = -sin * r[i + k * ldr] + cos * sdiag[i];
                    r[i + k * ldr] = t;
                }
            }
        }
        sdiag[j] = r[j + j * ldr];
        r[j + j * ldr] = x[j];
    }
    // Solve the triangular system; a singular one gets a least-squares solution.
    std::size_t nsing = n;
    for (std::size_t j = 0; j < n; ++j) {
        if (sdiag[j] == 0.0 && nsing == n) nsing = j;
        if (nsing < n) wa[j] = 0.0;
    }
    for (std::size_t k = 0; k < nsing; ++k) {
        const std::size_t j = nsing - k - 1;
        double sum = 0.0;
        for (std::size_t i = j + 1; i < nsing; ++i) sum += r[i + j * ldr] * wa[i];
        wa[j] = (wa[j] - sum) / sdiag[j];
    }
    for (std::size_t j = 0; j < n; ++j) x[ipvt[j]] = wa[j];
}

// The Levenberg-Marquardt parameter par for which the scaled step x solving
// the damped system has a length within 10 % of delta (or par = 0 when the
// Gauss-Newton step is short enough).
void lmpar(std::size_t n, double* r, std::size_t ldr, const std::size_t* ipvt, const double* diag, const double* qtb,
           double delta, double& par, double* x, double* sdiag, double* wa1, double* wa2) {
    // The Gauss-Newton direction; a rank-deficient Jacobian gets a
    // least-squares solution.
    std::size_t nsing = n;
    for (std::size_t j = 0; j < n; ++j) {
        wa1[j] = qtb[j];
        if (r[j + j * ldr] == 0.0 && nsing == n) nsing = j;
        if (nsing < n) wa1[j] = 0.0;
    }
    for (std::size_t k = 0; k < nsing; ++k) {
        const std::size_t j = nsing - k - 1;
        wa1[j] /= r[j + j * ldr];
        const double temp = wa1[j];
        for (std::size_t i = 0; i < j; ++i) wa1[i] -= r[i + j * ldr] * temp;
    }
    for (std::size_t j = 0; j < n; ++j) x[ipvt[j]] = wa1[j];

    int iter = 0;
    for (std::size_t j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
    double dxnorm = enorm(n, wa2);
    double fp = dxnorm - delta;
    if (fp <= 0.1 * delta) {
        par = 0.0;
        return;
    }
    // Lower bound parl of the zero (0 for a rank-deficient Jacobian).
    double parl = 0.0;
    if (nsing >= n) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < j; ++i) sum += r[i + j * ldr] * wa1[i];
            wa1[j] = (wa1[j] - sum) / r[j + j * ldr];
        }
        const double temp = enorm(n, wa1);
        parl = ((fp / delta) / temp) / temp;
    }
    // Upper bound paru.
    for (std::size_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i <= j; ++i) sum += r[i + j * ldr] * qtb[i];
        wa1[j] = sum / diag[ipvt[j]];
    }
    const double gnorm = enorm(n, wa1);
    double paru = gnorm / delta;
    if (paru == 0.0) paru = kDwarf / std::min(delta, 0.1);
    // Fortran's dmax1/dmin1.
    par = std::max(par, parl);
    par = std::min(par, paru);
    if (par == 0.0) par = gnorm / dxnorm;

    for (;;) {
        ++iter;
        if (par == 0.0) par = std::max(kDwarf, 0.001 * paru);
        const double sp = std::sqrt(par);
        for (std::size_t j = 0; j < n; ++j) wa1[j] = sp * diag[j];
        qrsolv(n, r, ldr, ipvt, wa1, qtb, x, sdiag, wa2);
        for (std::size_t j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
        dxnorm = enorm(n, wa2);
        const double temp = fp;
        fp = dxnorm - delta;
        if (std::fabs(fp) <= 0.1 * delta || (parl == 0.0 && fp <= temp && temp < 0.0) || iter == 10) break;
        // Newton correction.
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (std::size_t j = 0; j < n; ++j) {
            wa1[j] /= sdiag[j];
            const double t = wa1[j];
            for (std::size_t i = j + 1; i < n; ++i) wa1[i] -= r[i + j * ldr] * t;
        }
        const double tn = enorm(n, wa1);
        const double parc = ((fp / delta) / tn) / tn;
        if (fp > 0.0) parl = std::max(parl, par);
        if (fp < 0.0) paru = std::min(paru, par);
        par = std::max(parl, par + parc);
    }
    if (iter == 0) par = 0.0;
}

}  // namespace

LmdifResult lmdif(const Residuals& f, std::size_t m, std::vector<double> x0, const LmdifOptions& options) {
    const std::size_t n = x0.size();
    LmdifResult out;
    out.x = std::move(x0);
    out.fvec.assign(m, 0.0);
    const int maxfev = options.maxfev > 0 ? options.maxfev : 200 * static_cast<int>(n + 1);
    const double ftol = options.ftol, xtol = options.xtol, gtol = options.gtol, factor = options.factor;
    if (n == 0 || m < n || ftol < 0.0 || xtol < 0.0 || gtol < 0.0 || maxfev <= 0 || factor <= 0.0) return out;

    std::vector<double>& x = out.x;
    std::vector<double>& fvec = out.fvec;
    std::vector<double> fjac(m * n), diag(n), qtf(n), wa1(n), wa2(n), wa3(n), wa4(m);
    std::vector<std::size_t> ipvt(n);
    const double eps = std::sqrt(std::max(options.epsfcn, kEpsmch));

    int& nfev = out.nfev;
    int& info = out.info;
    f(x.data(), fvec.data());
    nfev = 1;
    double fnorm = enorm(m, fvec.data());
    double par = 0.0, delta = 0.0, xnorm = 0.0;
    int iter = 1;

    for (;;) {
        check_interrupt();
        // Forward-difference Jacobian.
        for (std::size_t j = 0; j < n; ++j) {
            const double temp = x[j];
            double h = eps * std::fabs(temp);
            if (h == 0.0) h = eps;
            x[j] = temp + h;
            f(x.data(), wa4.data());
            x[j] = temp;
            for (std::size_t i = 0; i < m; ++i) fjac[i + j * m] = (wa4[i] - fvec[i]) / h;
        }
        nfev += static_cast<int>(n);

        qrfac(m, n, fjac.data(), ipvt.data(), wa1.data(), wa2.data(), wa3.data());

        // On the first iteration scale by the column norms of the Jacobian
        // and set the step bound.
        if (iter == 1) {
            for (std::size_t j = 0; j < n; ++j) diag[j] = wa2[j] == 0.0 ? 1.0 : wa2[j];
            for (std::size_t j = 0; j < n; ++j) wa3[j] = diag[j] * x[j];
            xnorm = enorm(n, wa3.data());
            delta = factor * xnorm;
            if (delta == 0.0) delta = factor;
        }

        // Q^T fvec, its first n components in qtf.
        for (std::size_t i = 0; i < m; ++i) wa4[i] = fvec[i];
        for (std::size_t j = 0; j < n; ++j) {
            if (fjac[j + j * m] != 0.0) {
                double sum = 0.0;
                for (std::size_t i = j; i < m; ++i) sum += fjac[i + j * m] * wa4[i];
                const double temp = -sum / fjac[j + j * m];
                for (std::size_t i = j; i < m; ++i) wa4[i] += fjac[i + j * m] * temp;
            }
            fjac[j + j * m] = wa1[j];
            qtf[j] = wa4[j];
        }

        // Norm of the scaled gradient.
        double gnorm = 0.0;
        if (fnorm != 0.0) {
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t l = ipvt[j];
                if (wa2[l] == 0.0) continue;
                double sum = 0.0;
                for (std::size_t i = 0; i <= j; ++i) sum += fjac[i + j * m] * (qtf[i] / fnorm);
                gnorm = std::max(gnorm, std::fabs(sum / wa2[l]));
            }
        }
        if (gnorm <= gtol) info = 4;
        if (info != 0) return out;

        for (std::size_t j = 0; j < n; ++j) diag[j] = std::max(diag[j], wa2[j]);

        // Inner loop: trial steps until one reduces the sum of squares.
        double ratio = 0.0;
        do {
            lmpar(n, fjac.data(), m, ipvt.data(), diag.data(), qtf.data(), delta, par, wa1.data(), wa2.data(),
                  wa3.data(), wa4.data());
            for (std::size_t j = 0; j < n; ++j) {
                wa1[j] = -wa1[j];
                wa2[j] = x[j] + wa1[j];
                wa3[j] = diag[j] * wa1[j];
            }
            const double pnorm = enorm(n, wa3.data());
            if (iter == 1) delta = std::min(delta, pnorm);

            f(wa2.data(), wa4.data());
            ++nfev;
            const double fnorm1 = enorm(m, wa4.data());

            // Scaled actual and predicted reductions, directional derivative.
            double actred = -1.0;
            if (0.1 * fnorm1 < fnorm) {
                const double q = fnorm1 / fnorm;
                actred = 1.0 - q * q;
            }
            for (std::size_t j = 0; j < n; ++j) {
                wa3[j] = 0.0;
                const double temp = wa1[ipvt[j]];
                for (std::size_t i = 0; i <= j; ++i) wa3[i] += fjac[i + j * m] * temp;
            }
            const double temp1 = enorm(n, wa3.data()) / fnorm;
            const double temp2 = (std::sqrt(par) * pnorm) / fnorm;
            const double prered = temp1 * temp1 + temp2 * temp2 / 0.5;
            const double dirder = -(temp1 * temp1 + temp2 * temp2);
            ratio = prered != 0.0 ? actred / prered : 0.0;

            // Update the step bound.
            // Comparisons as the Fortran writes them, so NaN takes the same branches.
            if (!(ratio > 0.25)) {
                double temp = actred >= 0.0 ? 0.5 : 0.5 * dirder / (dirder + 0.5 * actred);
                if (0.1 * fnorm1 >= fnorm || temp < 0.1) temp = 0.1;
                delta = temp * std::min(delta, pnorm / 0.1);
                par /= temp;
            } else if (par == 0.0 || ratio >= 0.75) {
                delta = pnorm / 0.5;
                par *= 0.5;
            }

            if (!(ratio < 1e-4)) {
                // Successful iteration.
                for (std::size_t j = 0; j < n; ++j) {
                    x[j] = wa2[j];
                    wa2[j] = diag[j] * x[j];
                }
                for (std::size_t i = 0; i < m; ++i) fvec[i] = wa4[i];
                xnorm = enorm(n, wa2.data());
                fnorm = fnorm1;
                ++iter;
            }

            // Convergence.
            if (std::fabs(actred) <= ftol && prered <= ftol && 0.5 * ratio <= 1.0) info = 1;
            if (delta <= xtol * xnorm) info = 2;
            if (std::fabs(actred) <= ftol && prered <= ftol && 0.5 * ratio <= 1.0 && info == 2) info = 3;
            if (info != 0) return out;
            // Termination and stringent tolerances.
            if (nfev >= maxfev) info = 5;
            if (std::fabs(actred) <= kEpsmch && prered <= kEpsmch && 0.5 * ratio <= 1.0) info = 6;
            if (delta <= kEpsmch * xnorm) info = 7;
            if (gnorm <= kEpsmch) info = 8;
            if (info != 0) return out;
        } while (ratio < 1e-4);
    }
}

}  // namespace velanor::levmar
