// The Jacobi eigen-decomposition: the worked 2 x 2 cases to the last bit, and
// bit-for-bit agreement with a plain full-scan implementation of the same
// rotations on random symmetric, asymmetric and tied matrices (the kept
// row maxima must pick exactly the pivots a full scan picks); the stable
// descending sort with ties and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/rng.hpp"
#include "quant/numerics/jacobi.hpp"
#include "test_support.hpp"

using namespace quorvel::quant;
using quorvel::test::kNaN;

namespace {

// The rotations written out with a full pivot scan per rotation.
EigenPairs naive_jacobi(const Matrix& input) {
    const size_t n = input.size();
    Matrix a = input;
    Matrix v = identity_matrix(n);
    for (size_t it = 0; it < 100 * n * n; ++it) {
        double best = 0.0;
        size_t p = 0, q = 1;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                if (std::fabs(a[i][j]) > best) {
                    best = std::fabs(a[i][j]);
                    p = i;
                    q = j;
                }
        if (best < 1e-12) break;
        const double F = a[p][p], G = a[q][q], H = a[p][q];
        const double theta = std::fabs(F - G) < 1e-30 ? 0.7853981633974483 : 0.5 * std::atan((H + H) / (F - G));
        const double c = std::cos(theta), s = std::sin(theta);
        std::vector<double> colp(n), colq(n);
        for (size_t k = 0; k < n; ++k) {
            colp[k] = a[k][p];
            colq[k] = a[k][q];
        }
        for (size_t k = 0; k < n; ++k) {
            if (k == p || k == q) continue;
            a[k][p] = a[p][k] = s * colq[k] + c * colp[k];
            a[k][q] = a[q][k] = c * colq[k] - s * colp[k];
        }
        const double h = H * ((c + c) * s);
        a[p][p] = (F * (c * c) + h) + G * (s * s);
        a[q][q] = (F * (s * s) - h) + G * (c * c);
        a[p][q] = a[q][p] = 0.0;
        for (size_t l = 0; l < n; ++l) {
            const double vp = v[l][p], vq = v[l][q];
            v[l][p] = s * vq + c * vp;
            v[l][q] = c * vq - s * vp;
        }
    }
    EigenPairs e;
    for (size_t k = 0; k < n; ++k) e.values.push_back(std::isfinite(a[k][k]) ? a[k][k] : 0.0);
    e.vectors = v;
    return e;
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

}  // namespace

TEST(Jacobi, WorkedTwoByTwo) {
    EigenPairs e = jacobi_eigen(Matrix{{2.0, 1.0}, {1.0, 2.0}});
    EXPECT_EQ(e.values, (std::vector<double>{3.0, 1.0}));
    EXPECT_EQ(e.vectors, (Matrix{{0.7071067811865476, -0.7071067811865475}, {0.7071067811865475, 0.7071067811865476}}));

    e = jacobi_eigen(Matrix{{1.0, 0.0}, {0.0, 3.0}});
    EXPECT_EQ(e.values, (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(e.vectors, identity_matrix(2));
    sort_eigenpairs_descending(e);
    EXPECT_EQ(e.values, (std::vector<double>{3.0, 1.0}));
    EXPECT_EQ(e.vectors, (Matrix{{0.0, 1.0}, {1.0, 0.0}}));

    e = jacobi_eigen(Matrix{{5.0}});
    EXPECT_EQ(e.values, (std::vector<double>{5.0}));
    EXPECT_EQ(e.vectors, identity_matrix(1));
}

TEST(Jacobi, SamePivotsAsAFullScan) {
    quorvel::SeededRng rng(7);
    for (size_t n : {3u, 7u, 16u, 33u}) {
        for (int kind = 0; kind < 3; ++kind) {
            Matrix m(n, n);
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j <= i; ++j) {
                    // kind 1: few distinct values, so equal magnitudes tie;
                    // kind 2: asymmetric input.
                    double x = kind == 1 ? std::floor(rng.next_f64() * 4.0) - 2.0 : rng.next_f64() * 2.0 - 1.0;
                    m[i][j] = x;
                    m[j][i] = kind == 2 ? rng.next_f64() - 0.5 : x;
                }
            EigenPairs fast = jacobi_eigen(m), slow = naive_jacobi(m);
            for (size_t k = 0; k < n; ++k) ASSERT_TRUE(same_bits(fast.values[k], slow.values[k])) << n << " " << kind;
            for (size_t i = 0; i < n; ++i)
                for (size_t k = 0; k < n; ++k) ASSERT_TRUE(same_bits(fast.vectors[i][k], slow.vectors[i][k]));
        }
    }
}

TEST(Jacobi, SortIsStableAndNaNSafe) {
    EigenPairs e{{1.0, 3.0, 1.0, kNaN, 2.0}, identity_matrix(5)};
    sort_eigenpairs_descending(e);
    // 3 moves ahead of the first 1; the NaN stops everything behind it.
    EXPECT_EQ(e.values[0], 3.0);
    EXPECT_EQ(e.values[1], 1.0);
    EXPECT_EQ(e.values[2], 1.0);
    EXPECT_TRUE(std::isnan(e.values[3]));
    EXPECT_EQ(e.values[4], 2.0);
    EXPECT_EQ(e.vectors[0][1], 1.0);  // first 1.0 kept before the second
    EXPECT_EQ(e.vectors[2][2], 1.0);
}
