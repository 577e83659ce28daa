// Dense routines of dense.hpp. The product keeps a block of one output row
// (or, for long shared dimensions, of four rows, so that each row of B is
// read once per four output rows) in registers while t walks the shared
// dimension; each entry still receives its terms in ascending t starting
// from 0.0, which is the summation order the results are defined by.
// Vector width does not change a result (lanes run over independent
// entries and nothing is fused), so the hot loops are also built for AVX2
// and the wider clone is chosen where the CPU has it.
#include "quant/numerics/dense.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/interrupt.hpp"

namespace quorvel::quant {

Matrix::Matrix(const Rows& rows) : rows_(rows.size()), cols_(rows.empty() ? 0 : rows[0].size()) {
    data_.resize(rows_ * cols_);
    for (size_t i = 0; i < rows_; ++i) std::copy_n(rows[i].begin(), cols_, data_.begin() + i * cols_);
}

Matrix::Matrix(std::initializer_list<std::initializer_list<double>> rows)
    : rows_(rows.size()), cols_(rows.size() == 0 ? 0 : rows.begin()->size()) {
    data_.reserve(rows_ * cols_);
    for (const auto& r : rows) data_.insert(data_.end(), r.begin(), r.end());
    data_.resize(rows_ * cols_);
}

Rows Matrix::to_rows() const {
    Rows out(rows_);
    for (size_t i = 0; i < rows_; ++i) out[i].assign(data_.begin() + i * cols_, data_.begin() + (i + 1) * cols_);
    return out;
}

Matrix identity_matrix(size_t n) {
    Matrix out(n, n);
    for (size_t i = 0; i < n; ++i) out[i][i] = 1.0;
    return out;
}

namespace {

// Four doubles, loadable from any address (GCC vector extension: the
// operations are entry-wise IEEE, exactly as the scalar code).
typedef double v4d __attribute__((vector_size(32), aligned(8), may_alias));

// out[j0 .. j0 + 16) of one output row: sixteen running sums kept in
// registers while t walks the shared dimension in ascending order.
inline void row_block16(const double* ai, const double* b, size_t k, size_t c, size_t j0, double* oi) {
    v4d a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (size_t t = 0; t < k; ++t) {
        const double x = ai[t];
        const double* bt = b + t * c + j0;
        a0 = a0 + x * *reinterpret_cast<const v4d*>(bt);
        a1 = a1 + x * *reinterpret_cast<const v4d*>(bt + 4);
        a2 = a2 + x * *reinterpret_cast<const v4d*>(bt + 8);
        a3 = a3 + x * *reinterpret_cast<const v4d*>(bt + 12);
    }
    *reinterpret_cast<v4d*>(oi + j0) = a0;
    *reinterpret_cast<v4d*>(oi + j0 + 4) = a1;
    *reinterpret_cast<v4d*>(oi + j0 + 8) = a2;
    *reinterpret_cast<v4d*>(oi + j0 + 12) = a3;
}

inline void row_block4(const double* ai, const double* b, size_t k, size_t c, size_t j0, double* oi) {
    v4d a0 = {};
    for (size_t t = 0; t < k; ++t) a0 = a0 + ai[t] * *reinterpret_cast<const v4d*>(b + t * c + j0);
    *reinterpret_cast<v4d*>(oi + j0) = a0;
}

inline void row_block1(const double* ai, const double* b, size_t k, size_t c, size_t j0, double* oi) {
    double acc = 0.0;
    for (size_t t = 0; t < k; ++t) acc = acc + ai[t] * b[t * c + j0];
    oi[j0] = acc;
}

// out[i0 + q][j0 .. j0 + 8) for the four rows q = 0..3 starting at ai:
// thirty-two running sums in registers, each row of B read once for four
// output rows instead of once per row; t ascends as in the blocks above.
__attribute__((always_inline)) inline void rows4_block8(const double* ai, const double* b, size_t k, size_t c, size_t j0, double* oi) {
    v4d s00 = {}, s01 = {}, s10 = {}, s11 = {}, s20 = {}, s21 = {}, s30 = {}, s31 = {};
    const double *a0 = ai, *a1 = ai + k, *a2 = ai + 2 * k, *a3 = ai + 3 * k;
    for (size_t t = 0; t < k; ++t) {
        const double* bt = b + t * c + j0;
        const v4d b0 = *reinterpret_cast<const v4d*>(bt), b1 = *reinterpret_cast<const v4d*>(bt + 4);
        s00 = s00 + a0[t] * b0;
        s01 = s01 + a0[t] * b1;
        s10 = s10 + a1[t] * b0;
        s11 = s11 + a1[t] * b1;
        s20 = s20 + a2[t] * b0;
        s21 = s21 + a2[t] * b1;
        s30 = s30 + a3[t] * b0;
        s31 = s31 + a3[t] * b1;
    }
    *reinterpret_cast<v4d*>(oi + j0) = s00;
    *reinterpret_cast<v4d*>(oi + j0 + 4) = s01;
    *reinterpret_cast<v4d*>(oi + c + j0) = s10;
    *reinterpret_cast<v4d*>(oi + c + j0 + 4) = s11;
    *reinterpret_cast<v4d*>(oi + 2 * c + j0) = s20;
    *reinterpret_cast<v4d*>(oi + 2 * c + j0 + 4) = s21;
    *reinterpret_cast<v4d*>(oi + 3 * c + j0) = s30;
    *reinterpret_cast<v4d*>(oi + 3 * c + j0 + 4) = s31;
}

// Columns j0 .. c of one output row.
inline void row_tail(const double* ai, const double* b, size_t k, size_t c, size_t j0, double* oi) {
    for (; j0 + 16 <= c; j0 += 16) row_block16(ai, b, k, c, j0, oi);
    for (; j0 + 4 <= c; j0 += 4) row_block4(ai, b, k, c, j0, oi);
    for (; j0 < c; ++j0) row_block1(ai, b, k, c, j0, oi);
}

}  // namespace

QUORVEL_CPU_CLONES void mat_mul_into(const double* pa, const double* pb, size_t r, size_t k, size_t c,
                                     double* out) noexcept {
    size_t i = 0;
    if (k >= 64)  // long sums: four rows at a time share each row of B
        for (; i + 4 <= r; i += 4) {
            const double* ai = pa + i * k;
            double* oi = out + i * c;
            size_t j0 = 0;
            for (; j0 + 8 <= c; j0 += 8) rows4_block8(ai, pb, k, c, j0, oi);
            for (size_t q = 0; q < 4; ++q) row_tail(ai + q * k, pb, k, c, j0, oi + q * c);
        }
    for (; i < r; ++i) row_tail(pa + i * k, pb, k, c, 0, out + i * c);
}

Matrix mat_mul(const Matrix& a, const Matrix& b) {
    if (a.empty()) return {};
    const size_t r = a.size(), k = a.cols(), c = b.cols();
    Matrix out(r, c);
    mat_mul_into(a.data(), b.data(), r, k, c, out.data());
    return out;
}

std::vector<double> mat_vec(const Matrix& m, std::span<const double> v) {
    std::vector<double> out(m.size(), 0.0);
    const size_t c = m.cols();
    for (size_t i = 0; i < m.size(); ++i) {
        const double* row = m.data() + i * c;
        double s = 0.0;
        for (size_t t = 0; t < c; ++t) s = s + row[t] * v[t];
        out[i] = s;
    }
    return out;
}

Matrix mat_add(const Matrix& a, const Matrix& b) {
    Matrix out(a.size(), a.cols());
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a.cols(); ++j) out[i][j] = a[i][j] + b[i][j];
    return out;
}

Matrix mat_sub(const Matrix& a, const Matrix& b) {
    Matrix out(a.size(), a.cols());
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a.cols(); ++j) out[i][j] = a[i][j] - b[i][j];
    return out;
}

Matrix transpose(const Matrix& a) {
    if (a.empty()) return {};
    Matrix out(a.cols(), a.size());
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a.cols(); ++j) out[j][i] = a[i][j];
    return out;
}

Matrix mat_scale(double s, const Matrix& a) {
    if (a.empty()) return {};
    Matrix out(a.size(), a.cols());
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < a.cols(); ++j) out[i][j] = a[i][j] * s;
    return out;
}

Matrix outer_product(std::span<const double> v) {
    const size_t n = v.size();
    Matrix out(n, n);
    for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k) out[j][k] = v[j] * v[k];
    return out;
}

std::optional<Matrix> mat_inverse(const Matrix& a) {
    const size_t n = a.size();
    const size_t w = 2 * n;
    Matrix aug(n, w);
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
        if (best < 1e-15) return std::nullopt;
        if (best_row != l) std::swap_ranges(aug[l].begin(), aug[l].end(), aug[best_row].begin());
        double* pl = aug[l].data();
        const double pivot = pl[l];
        for (size_t c = 0; c < w; ++c) pl[c] = pl[c] / pivot;
        for (size_t v = 0; v < n; ++v) {
            if (v == l) continue;
            double* pv = aug[v].data();
            const double f = pv[l];
            for (size_t c = 0; c < w; ++c) pv[c] = pv[c] - pl[c] * f;
        }
    }
    Matrix out(n, n);
    for (size_t j = 0; j < n; ++j)
        for (size_t c = 0; c < n; ++c) out[j][c] = aug[j][n + c];
    return out;
}

std::optional<Matrix> cholesky(const Matrix& a) {
    const size_t n = a.size();
    Matrix l(n, n);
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

Matrix cholesky_with_jitter(const Matrix& a) {
    if (auto l = cholesky(a)) return std::move(*l);
    const size_t n = a.size();
    Matrix copy = a;
    double jitter = 1e-10;
    for (int attempt = 0; attempt < 10; ++attempt) {
        for (size_t j = 0; j < n; ++j) copy[j][j] = a[j][j] + jitter;
        if (auto l = cholesky(copy)) return std::move(*l);
        jitter *= 10.0;
    }
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j) sum = sum + std::fabs(a[j][j]);
    const double root = std::sqrt(sum / static_cast<double>(n));
    const double d = root > 1e-6 ? root : 1e-6;
    Matrix out(n, n);
    for (size_t j = 0; j < n; ++j) out[j][j] = d;
    return out;
}

}  // namespace quorvel::quant
