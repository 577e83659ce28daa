// The dense routines on the factorisation and inversion cases that matter to
// the filters (zero pivots, strict tests, jitter, fallbacks, NaN) and on
// random symmetric positive definite matrices against their defining
// identities.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>

#include "core/rng.hpp"
#include "quant/numerics/dense.hpp"
#include "test_support.hpp"

using namespace quorvel::quant;
using quorvel::test::kNaN;

namespace {

void expect_matrix_near(const Matrix& got, const Matrix& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.cols(), want.cols());
    for (size_t i = 0; i < want.size(); ++i) {
        for (size_t j = 0; j < want[i].size(); ++j)
            EXPECT_NEAR(got[i][j], want[i][j], tol) << "[" << i << "][" << j << "]";
    }
}

// A random symmetric positive definite matrix B B^T + n I.
Matrix random_spd(quorvel::SeededRng& rng, size_t n) {
    Matrix b(n, n);
    for (size_t i = 0; i < n; ++i)
        for (double& x : b[i]) x = rng.next_f64() * 2.0 - 1.0;
    Matrix a = mat_mul(b, transpose(b));
    for (size_t i = 0; i < n; ++i) a[i][i] += static_cast<double>(n);
    return a;
}

}  // namespace

TEST(Dense, CholeskyCases) {
    expect_matrix_near(*cholesky({{4, 2}, {2, 3}}), {{2, 0}, {1, std::sqrt(2.0)}}, 0);
    // Only the lower triangle is read.
    EXPECT_EQ(*cholesky({{4, 99}, {2, 3}}), *cholesky({{4, 2}, {2, 3}}));
    // A zero pivot that nothing divides by is accepted.
    EXPECT_EQ(*cholesky({{1, 1}, {1, 1}}), (Matrix{{1, 0}, {1, 0}}));
    EXPECT_FALSE(cholesky({{0, 0}, {0, 1}}).has_value());
    EXPECT_FALSE(cholesky({{-1e-18}}).has_value());
    EXPECT_EQ(cholesky(Matrix{})->size(), 0u);
    auto nan = cholesky({{kNaN}});
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan((*nan)[0][0]));
}

TEST(Dense, CholeskyWithJitterAttemptsAndFallback) {
    const double j = 1e-10;
    EXPECT_EQ(cholesky_with_jitter({{0, 0}, {0, 1}}), *cholesky({{j, 0}, {0, 1 + j}}));
    EXPECT_EQ(cholesky_with_jitter({{-1, 0}, {0, -3}}), (Matrix{{std::sqrt(2.0), 0}, {0, std::sqrt(2.0)}}));
    EXPECT_EQ(cholesky_with_jitter({{0}}), (Matrix{{0}}));
    EXPECT_EQ(cholesky_with_jitter({{-1e-20}}), (Matrix{{std::sqrt(1e-10 - 1e-20)}}));
    // A diagonal too negative for the largest jitter ends in the floor 1e-6
    // when the mean magnitude is tiny.
    EXPECT_EQ(cholesky_with_jitter({{-1e-20, 0}, {0, -1e-20}}), *cholesky({{1e-10 - 1e-20, 0}, {0, 1e-10 - 1e-20}}));
    EXPECT_EQ(cholesky_with_jitter({{-1, 5}, {5, -1e-30}})[0][0], std::sqrt(0.5));
}

TEST(Dense, InverseCases) {
    EXPECT_EQ(*mat_inverse({{0, 1}, {1, 0}}), (Matrix{{0, 1}, {1, 0}}));
    EXPECT_FALSE(mat_inverse({{1, 2}, {2, 4}}).has_value());
    EXPECT_FALSE(mat_inverse({{1e-16}}).has_value());
    EXPECT_EQ(mat_inverse(Matrix{})->size(), 0u);
    // Equal magnitudes keep the upper row as pivot: row 1 is reduced by row 0.
    EXPECT_EQ(*mat_inverse({{1, 0}, {-1, 1}}), (Matrix{{1, 0}, {1, 1}}));
    auto nan = mat_inverse({{kNaN, 0}, {0, 1}});
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan((*nan)[0][0]));
}

TEST(Dense, RandomSpdIdentities) {
    quorvel::SeededRng rng(7);
    for (size_t n : {1u, 2u, 5u, 17u, 64u}) {
        const Matrix a = random_spd(rng, n);
        const Matrix l = *cholesky(a);
        for (size_t i = 0; i < n; ++i)
            for (size_t k = i + 1; k < n; ++k) EXPECT_EQ(l[i][k], 0.0);
        expect_matrix_near(mat_mul(l, transpose(l)), a, 1e-12 * static_cast<double>(n) * n);
        expect_matrix_near(mat_mul(a, *mat_inverse(a)), identity_matrix(n), 1e-12 * static_cast<double>(n));
        EXPECT_EQ(cholesky_with_jitter(a), l);
    }
}

// Every entry of a product is its terms summed from 0.0 in ascending order,
// whichever block computes it: shapes with long sums (four rows at a time)
// and with leftover rows and columns, against a plain loop, bit for bit.
TEST(Dense, ProductSumsInOrderInEveryBlock) {
    quorvel::SeededRng rng(9);
    for (auto [r, k, c] : {std::array<size_t, 3>{7, 300, 29}, {4, 64, 8}, {9, 63, 17}, {5, 1000, 60}}) {
        Matrix a(r, k), b(k, c);
        for (size_t i = 0; i < r; ++i)
            for (size_t t = 0; t < k; ++t) a[i][t] = std::ldexp(rng.next_f64() - 0.5, static_cast<int>(t % 40) - 20);
        for (size_t t = 0; t < k; ++t)
            for (size_t j = 0; j < c; ++j) b[t][j] = rng.next_f64() - 0.3;
        const Matrix got = mat_mul(a, b);
        for (size_t i = 0; i < r; ++i)
            for (size_t j = 0; j < c; ++j) {
                double want = 0.0;
                for (size_t t = 0; t < k; ++t) want = want + a[i][t] * b[t][j];
                ASSERT_EQ(got[i][j], want) << r << "x" << k << "x" << c << " [" << i << "][" << j << "]";
            }
    }
}

TEST(Dense, ProductsAndShapes) {
    const Matrix a{{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(mat_mul(a, transpose(a)), (Matrix{{14, 32}, {32, 77}}));
    EXPECT_EQ(transpose(a), (Matrix{{1, 4}, {2, 5}, {3, 6}}));
    EXPECT_EQ(mat_vec(a, std::vector<double>{1, 0, -1}), (std::vector<double>{-2, -2}));
    EXPECT_EQ(mat_add(a, a), mat_scale(2.0, a));
    EXPECT_EQ(mat_sub(a, a), (Matrix{{0, 0, 0}, {0, 0, 0}}));
    EXPECT_EQ(outer_product(std::vector<double>{1, -2}), (Matrix{{1, -2}, {-2, 4}}));
    EXPECT_EQ(identity_matrix(2), (Matrix{{1, 0}, {0, 1}}));
    EXPECT_TRUE(mat_mul(Matrix{}, a).empty());
    EXPECT_TRUE(transpose(Matrix{}).empty());
    EXPECT_TRUE(mat_scale(3.0, Matrix{}).empty());
    // Rows from Python become one rectangular table and back.
    const Rows rows{{1, 2}, {3, 4}, {5, 6}};
    EXPECT_EQ(Matrix(rows), (Matrix{{1, 2}, {3, 4}, {5, 6}}));
    EXPECT_EQ(Matrix(rows).to_rows(), rows);
}
