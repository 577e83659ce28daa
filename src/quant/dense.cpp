// Dense routines of dense.hpp. The product loops run i, t, j so that the
// innermost loop walks contiguous rows; each entry still receives its terms
// in ascending t starting from 0.0, which is the summation order the
// results are defined by.
#include "quant/dense.hpp"

#include <cmath>
#include <utility>

namespace quorvel::quant {

namespace {
Matrix zeros(size_t rows, size_t cols) { return Matrix(rows, std::vector<double>(cols, 0.0)); }
}  // namespace

Matrix identity_matrix(size_t n) {
    Matrix out = zeros(n, n);
    for (size_t i = 0; i < n; ++i) out[i][i] = 1.0;
    return out;
}

// Inner size k comes from a's first row and column count from b's first row, so b must have at
// least k rows of that width; an empty b gives r rows of no columns. For example, a 2x3 times a
// 3x4 gives a 2x4 result.
Matrix mat_mul(const Matrix& a, const Matrix& b) {
    if (a.empty()) return {};
    const size_t r = a.size();
    const size_t k = a[0].size();
    const size_t c = b.empty() ? 0 : b[0].size();
    Matrix out = zeros(r, c);
    for (size_t i = 0; i < r; ++i) {
        double* o = out[i].data();
        const double* ai = a[i].data();
        for (size_t t = 0; t < k; ++t) {
            const double x = ai[t];
            const double* bt = b[t].data();
            for (size_t j = 0; j < c; ++j) o[j] = o[j] + x * bt[j];
        }
    }
    return out;
}

// Each row is dotted with v over that row's own length, so v must be at least as long as the
// longest row; an empty matrix gives an empty vector.
std::vector<double> mat_vec(const Matrix& m, std::span<const double> v) {
    std::vector<double> out(m.size(), 0.0);
    for (size_t i = 0; i < m.size(); ++i) {
        double s = 0.0;
        const std::vector<double>& row = m[i];
        for (size_t t = 0; t < row.size(); ++t) s = s + row[t] * v[t];
        out[i] = s;
    }
    return out;
}

// The width is taken from a's first row and b is indexed with a's shape, so b must be at least as
// large in both dimensions.
Matrix mat_add(const Matrix& a, const Matrix& b) {
    const size_t c = a.empty() ? 0 : a[0].size();
    Matrix out = zeros(a.size(), c);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < c; ++j) out[i][j] = a[i][j] + b[i][j];
    return out;
}

Matrix mat_sub(const Matrix& a, const Matrix& b) {
    const size_t c = a.empty() ? 0 : a[0].size();
    Matrix out = zeros(a.size(), c);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < c; ++j) out[i][j] = a[i][j] - b[i][j];
    return out;
}

Matrix transpose(const Matrix& a) {
    if (a.empty()) return {};
    const size_t r = a.size();
    const size_t c = a[0].size();
    Matrix out = zeros(c, r);
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < c; ++j) out[j][i] = a[i][j];
    return out;
}

Matrix mat_scale(double s, const Matrix& a) {
    if (a.empty()) return {};
    const size_t c = a[0].size();
    Matrix out = zeros(a.size(), c);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < c; ++j) out[i][j] = a[i][j] * s;
    return out;
}

// The result is v times v-transposed: n by n and symmetric, and empty for an empty v.
Matrix outer_product(std::span<const double> v) {
    const size_t n = v.size();
    Matrix out = zeros(n, n);
    for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) out[j][k] = v[j] * v[k];
    return out;
}

// Gauss-Jordan elimination on [A | I] with partial pivoting: each column's largest remaining entry
// becomes the pivot. When A is reduced to the identity, the right half holds the inverse. For n =
// 0 the result is an empty matrix.
std::optional<Matrix> mat_inverse(const Matrix& a) {
    const size_t n = a.size();
    const size_t w = 2 * n;
    Matrix aug = zeros(n, w);
    for (size_t j = 0; j < n; ++j) {
        for (size_t c = 0; c < n; ++c) aug[j][c] = a[j][c];
        aug[j][n + j] = 1.0;
    }
    for (size_t l = 0; l < n; ++l) {
        size_t best_row = l;
        double best = std::fabs(aug[l][l]);
        for (size_t m = l + 1; m < n; ++m) {
            const double mag = std::fabs(aug[m][l]);
            if (mag > best) {
                best = mag;
                best_row = m;
            }
        }
        // The cut-off is an absolute magnitude, not scaled to A, so a uniformly tiny but regular
        // matrix is also reported singular.
        if (best < 1e-15) return std::nullopt;
        if (best_row != l) std::swap(aug[l], aug[best_row]);
        const double pivot = aug[l][l];
        double* pl = aug[l].data();
        for (size_t c = 0; c < w; ++c) pl[c] = pl[c] / pivot;
        // The elimination runs over every other row, above as well as below, which leaves the left
        // half as the identity rather than a triangle.
        for (size_t v = 0; v < n; ++v) {
            if (v == l) continue;
            double* pv = aug[v].data();
            const double f = pv[l];
            for (size_t c = 0; c < w; ++c) pv[c] = pv[c] - pl[c] * f;
        }
    }
    Matrix out = zeros(n, n);
    for (size_t j = 0; j < n; ++j)
        for (size_t c = 0; c < n; ++c) out[j][c] = aug[j][n + c];
    return out;
}

// Reads only the lower triangle (a[j][k] with k <= j) and builds L with L times L-transposed equal
// to A. For example, [[4,2],[2,3]] gives L = [[2,0],[1,sqrt 2]]. A negative remaining diagonal
// fails, and so does a later row that must divide by a zero diagonal.
std::optional<Matrix> cholesky(const Matrix& a) {
    const size_t n = a.size();
    Matrix l = zeros(n, n);
    for (size_t j = 0; j < n; ++j) {
        const double* lj = l[j].data();
        for (size_t k = 0; k < j; ++k) {
            const double* lk = l[k].data();
            double s = 0.0;
            for (size_t t = 0; t < k; ++t) s = s + lj[t] * lk[t];
            if (std::fabs(lk[k]) < 1e-15) return std::nullopt;
            l[j][k] = (a[j][k] - s) / lk[k];
        }
        double s = 0.0;
        for (size_t t = 0; t < j; ++t) s = s + lj[t] * lj[t];
        const double d = a[j][j] - s;
        if (d < 0.0) return std::nullopt;
        l[j][j] = std::sqrt(d);
    }
    return l;
}

// A factor is always returned. For an empty matrix, cholesky already succeeds, so the mean below
// never divides by zero.
Matrix cholesky_with_jitter(const Matrix& a) {
    if (auto l = cholesky(a)) return std::move(*l);
    const size_t n = a.size();
    Matrix copy = a;
    double jitter = 1e-10;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Each attempt adds the jitter to the original diagonal, not to the previous attempt, so
        // the ten attempts try 1e-10, 1e-9 and so on up to 1e-1.
        for (size_t j = 0; j < n; ++j) copy[j][j] = a[j][j] + jitter;
        if (auto l = cholesky(copy)) return std::move(*l);
        jitter *= 10.0;
    }
    // Fallback: a diagonal factor of sqrt(mean |a_jj|), at least 1e-6. For diagonals 4 and 16 the
    // mean is 10, which gives about 3.162.
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j) sum = sum + std::fabs(a[j][j]);
    const double root = std::sqrt(sum / static_cast<double>(n));
    const double d = root > 1e-6 ? root : 1e-6;
    Matrix out = zeros(n, n);
    for (size_t j = 0; j < n; ++j) out[j][j] = d;
    return out;
}

}  // namespace quorvel::quant
