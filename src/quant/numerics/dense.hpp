// Small dense linear algebra for the filters: products, sums, transposes,
// scaling, a Gauss-Jordan inverse and Cholesky factorisations (plain and
// with diagonal jitter).
//
// A `Matrix` is a rectangular table read as a sequence of rows (m[i][j],
// m.size() rows, m[i].size() columns), stored row-major in one buffer so a
// result costs one allocation. Matrices stay small (the filters stop at 64
// by 64), so every routine is a plain loop nest that allocates its result
// and never changes its inputs. The results are part of what the filters
// promise, so the arithmetic is fixed: every sum starts at 0.0 and adds its
// terms in ascending index order, every product is rounded before it is
// added (the build forbids fused multiply-add), and failure tests are
// ordinary IEEE comparisons, so a NaN never makes a factorisation fail.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::quant {

// Rows as Python hands them over and receives them (possibly ragged).
using Rows = std::vector<std::vector<double>>;

// A matrix argument as Python hands it over, in one row-major block:
// `rows` rows of `cols` items, `cols` being the length of row 0 (0 without
// rows). Rows of unequal length set `ragged` (the block then holds every
// item in order) and every function taking one refuses that with its own
// message. The block is `data`, or, when `external` is set, the caller's
// own memory, which outlives the call.
struct RowBlock {
    size_t rows = 0, cols = 0;
    bool ragged = false;
    std::vector<double> data;
    const double* external = nullptr;

    const double* row(size_t i) const { return (external ? external : data.data()) + i * cols; }
};

class Matrix {
public:
    Matrix() = default;
    // rows x cols zeros.
    Matrix(size_t rows, size_t cols) : rows_(rows), cols_(cols), data_(rows * cols, 0.0) {}
    // From rectangular rows (the column count is the length of row 0).
    explicit Matrix(const Rows& rows);
    Matrix(std::initializer_list<std::initializer_list<double>> rows);

    size_t size() const { return rows_; }  // number of rows
    size_t cols() const { return cols_; }
    bool empty() const { return rows_ == 0; }
    std::span<double> operator[](size_t i) { return {data_.data() + i * cols_, cols_}; }
    std::span<const double> operator[](size_t i) const { return {data_.data() + i * cols_, cols_}; }
    double* data() { return data_.data(); }
    const double* data() const { return data_.data(); }

    Rows to_rows() const;
    bool operator==(const Matrix& o) const = default;

private:
    size_t rows_ = 0, cols_ = 0;
    std::vector<double> data_;
};

// n by n with 1.0 on the diagonal.
Matrix identity_matrix(size_t n);

// A (r by k) times B (k by c). An A without rows gives an empty matrix.
Matrix mat_mul(const Matrix& a, const Matrix& b);

// out (r x c) = A (r x k) times B (k x c), all row-major blocks, each entry
// summed from 0.0 in ascending k. Allocates nothing, never throws and does
// not poll: a caller with large products calls it a few rows at a time and
// polls in between.
void mat_mul_into(const double* pa, const double* pb, size_t r, size_t k, size_t c, double* out) noexcept;

// M times v (v at least as long as a row).
std::vector<double> mat_vec(const Matrix& m, std::span<const double> v);

// Entry-wise sum and difference over the shape of A (B at least as large).
Matrix mat_add(const Matrix& a, const Matrix& b);
Matrix mat_sub(const Matrix& a, const Matrix& b);

Matrix transpose(const Matrix& a);

// A times the scalar s.
Matrix mat_scale(double s, const Matrix& a);

// v v^T.
Matrix outer_product(std::span<const double> v);

// Gauss-Jordan with partial pivoting (strictly larger magnitude wins, ties
// keep the upper row); absent when a best pivot is below 1e-15 in magnitude.
std::optional<Matrix> mat_inverse(const Matrix& a);

// Lower-triangular L with L L^T = A, reading only the lower triangle of A;
// absent for a negative radicand or a divisor below 1e-15 in magnitude.
std::optional<Matrix> cholesky(const Matrix& a);

// `cholesky`, else `cholesky` of A with 1e-10, 1e-9, ..., 1e-1 added to its
// diagonal (not cumulatively), else a diagonal factor of
// max(sqrt(mean |A[j][j]|), 1e-6). Never fails.
Matrix cholesky_with_jitter(const Matrix& a);

}  // namespace quorvel::quant
