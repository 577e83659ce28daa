// Cross-impact estimation (see cross_impact.hpp).
//
// The Gram matrix X'X of the design (the signed volumes) and its Cholesky
// factor do not depend on the market being regressed, so they are formed
// once; only X'y and the two triangular solves run per market. The factor
// follows the textbook row-by-row order with fixed floors (1e-10 on the
// diagonal, 1e-20 pivot guard) so a degenerate design never divides by
// zero.
#include "quant/execution/cross_impact.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <eigen3/Eigen/Eigenvalues>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/dense.hpp"
#include "quant/numerics/finite.hpp"
#include "quant/numerics/guarded_cholesky.hpp"

namespace quorvel::quant {

// Prints at most the first three eigenvalues in their stored order, and appends "..." when there
// are four or more.
std::string CrossImpactMatrix::repr() const {
    std::string s = "CrossImpactMatrix(n_markets=" + std::to_string(matrix.size()) + ", eigenvalues=[";
    for (size_t i = 0; i < eigenvalues.size() && i < 3; ++i) {
        if (i > 0) s += ", ";
        s += fmt_fixed(eigenvalues[i], 4);
    }
    if (eigenvalues.size() >= 4) s += ", ...";
    s += "], psd=";
    s += fmt_bool(is_psd);
    s += ")";
    return s;
}

CrossImpactMatrix compute_cross_impact(const Rows& returns, const Rows& volumes, std::vector<std::string> names) {
    const size_t N = volumes.size();
    // N and T are taken from the volumes; the caller guarantees that returns has the same shape.
    const size_t T = volumes.empty() ? 0 : volumes[0].size();

    // The design X (T x N, X[t][j] = volumes[j][t]): one product row then
    // gives a series' dot products with every market's volumes at once,
    // each still summed from 0.0 in ascending t.
    std::vector<double> X(T * N);
    // Example: N = 2 and T = 3 store X row by row as [v0[0], v1[0], v0[1], v1[1], v0[2], v1[2]].
    for (size_t t = 0; t < T; ++t)
        for (size_t j = 0; j < N; ++j) X[t * N + j] = volumes[j][t];
    // G = X'X + ridge and RX[i][a] = (X'r_i)[a], a few rows at a time.
    std::vector<double> G(N * N), RX(N * N), block;
    // Copies up to eight series into one contiguous block and multiplies it by X, so row a + q of
    // out holds that series' dot product with each market's volumes. Example: N = 20 takes blocks
    // of 8, 8 and 4 rows.
    const auto rows_times_x = [&](const Rows& rows, std::vector<double>& out) {
        for (size_t a = 0; a < N; a += 8) {
            const size_t count = std::min<size_t>(8, N - a);
            block.resize(count * T);
            for (size_t q = 0; q < count; ++q) std::copy(rows[a + q].begin(), rows[a + q].end(), &block[q * T]);
            mat_mul_into(block.data(), X.data(), count, T, N, &out[a * N]);
            poll_interrupt();
        }
    };
    // G[a][b] is volumes_a · volumes_b, which is X'X. RX[i][a] is returns_i · volumes_a, the
    // right-hand side of market i's regression.
    rows_times_x(volumes, G);
    rows_times_x(returns, RX);
    for (double& x : G) x = keep_finite(x);
    // The 1e-8 ridge on the diagonal keeps G positive definite when two markets' volume series are
    // collinear, for example identical, which would leave X'X singular.
    for (size_t a = 0; a < N; ++a) G[a * N + a] += 1e-8;

    // Cholesky G = L L'.
    std::vector<double> L;
    guarded_cholesky(G, N, L, [] { poll_interrupt(); });

    // Row i of B: coefficients of market i's return on every market's flow.
    std::vector<double> B(N * N), g(N), z(N);
    // Row i of B comes from market i's returns alone. B need not be symmetric, since flow in
    // market a can move market b differently from how flow in b moves a.
    for (size_t i = 0; i < N; ++i) {
        for (size_t a = 0; a < N; ++a) g[a] = keep_finite(RX[i * N + a]);
        guarded_cholesky_solve(L, N, g.data(), z, &B[i * N]);
        poll_interrupt();
    }

    // S = (B + B')/2 is the symmetric part that a self-adjoint solver needs; the antisymmetric
    // part of B is discarded.
    Eigen::MatrixXd S(static_cast<Eigen::Index>(N), static_cast<Eigen::Index>(N));
    for (size_t a = 0; a < N; ++a)
        for (size_t b = 0; b < N; ++b)
            S(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) =
                keep_finite((B[a * N + b] + B[b * N + a]) * 0.5);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(S);
    Eigen::VectorXd mu = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(N));
    Eigen::MatrixXd V = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(N), static_cast<Eigen::Index>(N));
    // If the solver fails, mu stays zero and V stays the identity, so every eigenvalue reports 0,
    // the matrix is all zeros and is_psd stays true.
    if (es.info() == Eigen::Success) {
        mu = es.eigenvalues();
        V = es.eigenvectors();
    }

    std::vector<size_t> order(N);
    std::iota(order.begin(), order.end(), 0);
    // Eigen returns eigenvalues in ascending order; this sorts the indices by magnitude,
    // descending, and ties keep their ascending order. Example: mu = [-3, 1, 2] gives order [0, 2,
    // 1] and reported eigenvalues [0, 2, 1], since -3 is clipped to 0.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return std::fabs(mu(static_cast<Eigen::Index>(x))) > std::fabs(mu(static_cast<Eigen::Index>(y)));
    });

    CrossImpactMatrix out;
    out.market_names = std::move(names);
    out.eigenvalues.reserve(N);
    out.is_psd = true;
    out.matrix.assign(N, std::vector<double>(N, 0.0));
    for (size_t idx : order) {
        const double m = keep_finite(mu(static_cast<Eigen::Index>(idx)));
        // The -1e-10 tolerance lets rounding noise around zero pass. Any eigenvalue below it marks
        // the symmetrised estimate as not PSD, even though the matrix returned is built from
        // clipped eigenvalues.
        if (m < -1e-10) out.is_psd = false;
        const double clipped = std::max(m, 0.0);
        out.eigenvalues.push_back(clipped);
        // Clipped eigenvalues under 1e-20 add nothing, so their rank-one terms are skipped; the
        // matrix is the sum of clipped * v v' over the rest.
        if (clipped < 1e-20) continue;
        const auto v = V.col(static_cast<Eigen::Index>(idx));
        for (size_t a = 0; a < N; ++a)
            for (size_t b = 0; b < N; ++b)
                out.matrix[a][b] += clipped * v(static_cast<Eigen::Index>(a)) * v(static_cast<Eigen::Index>(b));
    }
    for (auto& row : out.matrix)
        for (double& x : row) x = keep_finite(x);
    return out;
}

CallResult<CrossImpactMatrix> estimate_cross_impact(const Rows& returns_matrix, const Rows& volume_matrix,
                                                    const std::vector<std::string>& names) {
    const size_t N = returns_matrix.size();
    // Checks run in this order: market count, matching row counts, names, T against N from the
    // first return row, then each row's length and the finiteness of every value. The first
    // failure is returned. Example: N = 3 needs T of at least 4.
    if (N <= 1) return PlainError::value("need at least 2 markets");
    if (volume_matrix.size() != N)
        return PlainError::value("returns_matrix and volume_matrix must have same number of markets");
    if (names.size() != N) return PlainError::value("names must match number of markets");
    const size_t T = returns_matrix[0].size();
    if (T <= N) return PlainError::value("need more observations than number of markets");
    for (size_t i = 0; i < N; ++i) {
        if (returns_matrix[i].size() != T || volume_matrix[i].size() != T)
            return PlainError::value("inconsistent length at market " + std::to_string(i));
        for (size_t j = 0; j < T; ++j)
            if (!std::isfinite(returns_matrix[i][j]) || !std::isfinite(volume_matrix[i][j]))
                return PlainError::value("non-finite value at market " + std::to_string(i) + ", index " +
                                         std::to_string(j));
    }
    return compute_cross_impact(returns_matrix, volume_matrix, names);
}

// ---- the rolling estimator -----------------------------------------------------------------

CrossImpactEstimator::CrossImpactEstimator(uint64_t n_markets, uint64_t lookback)
    : n_markets_(n_markets),
      lookback_(lookback),
      g_(Window{Rows(static_cast<size_t>(n_markets)), Rows(static_cast<size_t>(n_markets))}) {}

CallResult<CrossImpactEstimator> CrossImpactEstimator::create(uint64_t n_markets, uint64_t lookback) {
    if (n_markets < 2) return PlainError::value("need at least 2 markets");
    if (lookback < 10) return PlainError::value("lookback must be at least 10");
    // n_markets is checked with allocation_fits against two vector headers per market, the two
    // Rows of n_markets empty series that the constructor builds.
    if (!allocation_fits(n_markets, 2 * sizeof(std::vector<double>)))
        return PlainError::value("n_markets is too large");
    return CrossImpactEstimator(n_markets, lookback);
}

CallResult<void> CrossImpactEstimator::add_observation(const std::vector<double>& returns,
                                                       const std::vector<double>& signed_volumes) const {
    // Both vectors must have exactly n_markets entries. Shapes are checked before any value, and
    // nothing is stored unless every check passes.
    if (returns.size() != n_markets_)
        return PlainError::value("expected " + std::to_string(n_markets_) + " returns, got " +
                                 std::to_string(returns.size()));
    if (signed_volumes.size() != n_markets_)
        return PlainError::value("expected " + std::to_string(n_markets_) + " volumes, got " +
                                 std::to_string(signed_volumes.size()));
    // A non-finite value is refused, as estimate_cross_impact refuses it:
    // kept in the window it would stand for a plausible 0.0 until it ages out.
    for (size_t i = 0; i < returns.size(); ++i) {
        if (!std::isfinite(returns[i]))
            return PlainError::value("returns[" + std::to_string(i) + "] is not finite");
        if (!std::isfinite(signed_volumes[i]))
            return PlainError::value("signed_volumes[" + std::to_string(i) + "] is not finite");
    }
    // Until lookback observations are held, each series grows by push_back while head stays 0.
    // After that the slot at head is overwritten and head advances, wrapping at count, which then
    // equals lookback. Example: with lookback = 10, the 11th observation overwrites index 0 and
    // head becomes 1, where the oldest value now sits.
    g_.with([&](Window& w) {
        const size_t n = w.returns.size();
        if (w.count < lookback_) {
            for (size_t i = 0; i < n; ++i) {
                w.returns[i].push_back(returns[i]);
                w.volumes[i].push_back(signed_volumes[i]);
            }
            ++w.count;
        } else {
            // Full: the newest value replaces the oldest.
            for (size_t i = 0; i < n; ++i) {
                w.returns[i][w.head] = returns[i];
                w.volumes[i][w.head] = signed_volumes[i];
            }
            w.head = w.head + 1 == w.count ? 0 : w.head + 1;
        }
    });
    return {};
}

namespace {
// The series of a ring buffer as rows, oldest first.
Rows oldest_first(const Rows& ring, size_t head, size_t count) {
    // Rotates each ring so the oldest value comes first: the slice from head to the end, then the
    // slice before head. Before the window fills, head is 0 and each series is copied unchanged.
    Rows out(ring.size());
    for (size_t i = 0; i < ring.size(); ++i) {
        out[i].reserve(count);
        out[i].insert(out[i].end(), ring[i].begin() + static_cast<std::ptrdiff_t>(head), ring[i].end());
        out[i].insert(out[i].end(), ring[i].begin(), ring[i].begin() + static_cast<std::ptrdiff_t>(head));
    }
    return out;
}
}  // namespace

CallResult<CrossImpactMatrix> CrossImpactEstimator::estimate() const {
    return g_.with([&](const Window& w) -> CallResult<CrossImpactMatrix> {
        const uint64_t T = w.count;
        // The minimum of n_markets + 1 observations matches compute_cross_impact's need for T >= N
        // + 1.
        if (T < n_markets_ + 1)
            return PlainError::value("need at least " + std::to_string(n_markets_ + 1) + " observations (got " +
                                     std::to_string(T) + ")");
        std::vector<std::string> names;
        names.reserve(w.returns.size());
        // The window carries no names, so markets are labelled market_0, market_1 and so on by row
        // index.
        for (size_t i = 0; i < w.returns.size(); ++i) names.push_back("market_" + std::to_string(i));
        // The rows handed on are copies in time order, so the regression pairs each return with
        // the volume from the same observation.
        return compute_cross_impact(oldest_first(w.returns, w.head, w.count),
                                    oldest_first(w.volumes, w.head, w.count), std::move(names));
    });
}

size_t CrossImpactEstimator::size() const {
    // Once the window is full this stays at lookback.
    return g_.with([](const Window& w) { return w.count; });
}

}  // namespace quorvel::quant
