// A Cholesky factorisation A = L L^T that never fails, and the solve with
// it, for the small ridge-regularised least-squares systems of the quant
// models: a non-positive pivot becomes 1e-10, a division by a pivot of
// magnitude 1e-20 or less gives 0, and a non-finite solution entry becomes 0.
// Matrices are n x n, row-major, in flat vectors.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

// l = the factor of the symmetric matrix a (only its lower triangle is
// read); after_row() runs once after each row of l is complete.
template <class AfterRow>
void guarded_cholesky(const std::vector<double>& a, std::size_t n, std::vector<double>& l, AfterRow&& after_row) {
    l.assign(n * n, 0.0);
    for (std::size_t m = 0; m < n; ++m) {
        for (std::size_t j = 0; j <= m; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < j; ++k) s += l[m * n + k] * l[j * n + k];
            if (j == m) {
                const double d = a[m * n + m] - s;
                l[m * n + m] = d > 0.0 ? std::sqrt(d) : 1e-10;
            } else {
                const double p = l[j * n + j];
                l[m * n + j] = std::fabs(p) > 1e-20 ? (a[m * n + j] - s) / p : 0.0;
            }
        }
        after_row();
    }
}

inline void guarded_cholesky(const std::vector<double>& a, std::size_t n, std::vector<double>& l) {
    guarded_cholesky(a, n, l, [] {});
}

// x = the solution of L L^T x = rhs (rhs and x hold n values each); z is
// scratch for the forward substitution.
inline void guarded_cholesky_solve(const std::vector<double>& l, std::size_t n, const double* rhs,
                                   std::vector<double>& z, double* x) {
    z.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        double s = rhs[i];
        for (std::size_t k = 0; k < i; ++k) s -= l[i * n + k] * z[k];
        const double p = l[i * n + i];
        z[i] = std::fabs(p) > 1e-20 ? s / p : 0.0;
    }
    for (std::size_t i = n; i-- > 0;) {
        double s = z[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * x[k];
        const double p = l[i * n + i];
        x[i] = keep_finite(std::fabs(p) > 1e-20 ? s / p : 0.0);
    }
}

}  // namespace quorvel::quant
