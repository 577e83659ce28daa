// Hierarchical risk parity, Marcenko-Pastur denoising and detoning.
//
// The single-linkage clustering is the plain "closest active pair, merge,
// take the minimum distance" loop; to keep it quadratic instead of cubic,
// each active slot keeps the first column of its smallest distance to a
// later active slot, refreshed only where a merge changed something, and
// the merge pair is the first slot whose kept minimum is strictly the
// smallest: the same pair, ties included, as a full scan in (i, j) order.
#include "quant/portfolio/hrp.hpp"

#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/jacobi.hpp"

namespace quorvel::quant {

namespace {

// Shows at most the first three weights, comma separated, and appends ", ..." only when a fourth
// exists; exactly three weights print with no ellipsis.
std::string weights_preview(const std::vector<double>& w) {
    std::string s;
    for (size_t i = 0; i < w.size() && i < 3; ++i) {
        if (i) s += ", ";
        append_fixed(s, w[i], 4);
    }
    if (w.size() >= 4) s += ", ...";
    return s;
}

// kNone marks a row with no usable later column; RowMin's defaults, +inf and kNone, are what
// scan_active returns when nothing qualifies.
constexpr size_t kNone = std::numeric_limits<size_t>::max();

struct RowMin {
    double value = std::numeric_limits<double>::infinity();
    size_t col = kNone;
};

// Only columns after i are scanned, so each pair is held by its lower slot; the strict < keeps the
// first column on ties and never accepts a NaN or +inf entry, leaving col at kNone when every
// later entry is like that.
RowMin scan_active(const Matrix& d, const std::vector<char>& active, size_t i) {
    RowMin r;
    const auto row = d[i];
    for (size_t j = i + 1; j < row.size(); ++j) {
        if (active[j] && row[j] < r.value) {
            r.value = row[j];
            r.col = j;
        }
    }
    return r;
}

}  // namespace

std::string HRPResult::repr() const {
    return "HRPResult(n_assets=" + std::to_string(weights.size()) + ", weights=[" + weights_preview(weights) + "])";
}

std::string DenoisedCov::repr() const {
    return "DenoisedCov(n=" + std::to_string(covariance.size()) + ", n_signals=" + std::to_string(n_signals) +
           ", n_noise=" + std::to_string(n_noise) + ")";
}

// Fails on an empty matrix or at the first row of the wrong length: three rows with row 1 of
// length 2 give "row 1 has length 2 but expected 3".
CallResult<size_t> validate_square_matrix(const Rows& m) {
    if (m.empty()) return PlainError::value("matrix must not be empty");
    const size_t n = m.size();
    for (size_t i = 0; i < n; ++i)
        if (m[i].size() != n)
            return PlainError::value("matrix must be square: row " + std::to_string(i) + " has length " +
                                     std::to_string(m[i].size()) + " but expected " + std::to_string(n));
    return n;
}

// Reads only m[i][i] for i < n, so it must run after validate_square_matrix; off-diagonal entries
// are never checked, and -0.0 passes since it is not below 0.0.
CallResult<void> validate_covariance_diagonal(const Rows& m, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const double x = m[i][i];
        const std::string at = "diagonal element [" + std::to_string(i) + "][" + std::to_string(i) + "]";
        if (!std::isfinite(x)) return PlainError::value(at + " is not finite");
        if (x < 0.0) return PlainError::value(at + " = " + fmt_plain(x) + " is negative (not a valid covariance matrix)");
    }
    return {};
}

// Weights are inverse diagonal variances normalised to 1: variances 1 and 4 with zero covariance
// give weights 0.8 and 0.2 and variance 0.64 + 0.16 = 0.8. An empty list gives 1e-30 and one asset
// its own variance.
double cluster_variance(const Matrix& cov, const std::vector<size_t>& assets) {
    const size_t k = assets.size();
    if (k == 0) return 1e-30;
    std::vector<double> w(k, 1.0);
    if (k >= 2) {
        double total = 0.0;
        for (size_t a = 0; a < k; ++a) {
            double d = cov[assets[a]][assets[a]];
            if (std::isnan(d)) d = 1e-15;
            w[a] = 1.0 / std::max(d, 1e-15);
            total += w[a];
        }
        for (size_t a = 0; a < k; ++a) w[a] = total < 1e-30 ? 1.0 / static_cast<double>(k) : w[a] / total;
    }
    double var = 0.0;
    for (size_t a = 0; a < k; ++a) {
        const auto row = cov[assets[a]];
        for (size_t b = 0; b < k; ++b) var += (w[b] * w[a]) * row[assets[b]];
    }
    // NaN is floored to 1e-30 but +inf returns 0, so in hrp_weights 1/0 makes s infinite and that
    // split falls back to alpha = 0.5.
    if (std::isnan(var)) return 1e-30;
    if (var == std::numeric_limits<double>::infinity()) return 0.0;
    return std::max(var, 1e-30);
}

CallResult<HRPResult> hrp_weights(const Rows& covariance) {
    auto n_or = validate_square_matrix(covariance);
    if (!n_or.ok()) return std::move(n_or).error();
    const size_t n = n_or.value();
    if (auto d = validate_covariance_diagonal(covariance, n); !d.ok()) return std::move(d).error();

    HRPResult out;
    if (n == 1) {
        out.weights = {1.0};
        out.sorted_indices = {0};
        return out;
    }
    const Matrix cov(covariance);
    std::vector<double> sd(n);
    // sd is floored at 1e-15 so a zero-variance asset does not divide by zero; the resulting
    // correlations are clamped to [-1, 1].
    for (size_t i = 0; i < n; ++i) sd[i] = std::max(std::sqrt(std::max(cov[i][i], 0.0)), 1e-15);

    // Distances from the upper triangle of the correlation matrix.
    Matrix dist(n, n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            // Distances are sqrt((1 - rho) / 2): rho 1 gives 0, rho 0 about 0.707, rho -1 gives 1.
            // A NaN rho skips the clamp and ends at distance 0.
            double rho = cov[i][j] / (sd[i] * sd[j]);
            if (!std::isnan(rho)) rho = std::min(1.0, std::max(-1.0, rho));
            double arg = 0.5 * (1.0 - rho);
            double d = std::isnan(arg) ? 0.0 : std::sqrt(std::max(arg, 0.0));
            dist[i][j] = d;
            dist[j][i] = d;
        }
    }

    // Single linkage.
    std::vector<char> active(n, 1);
    // Leaves are ids 0..n-1 and the k-th merge becomes id n + k, stored in the surviving slot bi.
    std::vector<uint64_t> cluster(n);
    for (size_t i = 0; i < n; ++i) cluster[i] = i;
    std::vector<RowMin> rows(n);
    for (size_t i = 0; i < n; ++i) rows[i] = scan_active(dist, active, i);
    out.linkage.reserve(n - 1);
    InterruptPoller poller(1u << 16);
    for (size_t k = 0; k + 1 < n; ++k) {
        double best = std::numeric_limits<double>::infinity();
        size_t bi = kNone, bj = kNone;
        for (size_t i = 0; i < n; ++i) {
            if (active[i] && rows[i].col != kNone && rows[i].value < best) {
                best = rows[i].value;
                bi = i;
                bj = rows[i].col;
            }
        }
        if (bi == kNone) {
            // Only reachable when every remaining distance is +inf or NaN,
            // which the distance rule excludes; merge the first two slots.
            bi = 0;
            while (!active[bi]) ++bi;
            bj = bi + 1;
            while (!active[bj]) ++bj;
            best = dist[bi][bj];
        }
        // bi < bj always, since bj is a later column, so each linkage row lists the lower slot's
        // cluster first.
        out.linkage.emplace_back(cluster[bi], cluster[bj], best);
        for (size_t l = 0; l < n; ++l) {
            if (!active[l] || l == bi || l == bj) continue;
            double dil = dist[bi][l];
            // Single linkage keeps the smaller distance; a NaN in row bi is replaced by the bj
            // value, and std::min returns dil when dist[bj][l] is NaN.
            double m = std::isnan(dil) ? dist[bj][l] : std::min(dil, dist[bj][l]);
            dist[bi][l] = m;
            dist[l][bi] = m;
        }
        active[bj] = 0;
        cluster[bi] = n + k;
        for (size_t l = 0; l < n; ++l) {
            if (!active[l]) continue;
            // Row bi and rows whose kept column was bj (now gone) or bi are rescanned. For any
            // other l < bi only column bi changed among its later columns, so comparing with it,
            // smaller column winning ties, equals a rescan; rows with l > bi have no changed later
            // column.
            if (l == bi || rows[l].col == bj || rows[l].col == bi) {
                rows[l] = scan_active(dist, active, l);
            } else if (l < bi) {
                const double v = dist[l][bi];
                if (v < rows[l].value || (v == rows[l].value && bi < rows[l].col)) rows[l] = {v, bi};
            }
        }
        poller.tick(n);
    }

    // Seriation: depth first, cluster_a before cluster_b.
    out.sorted_indices.reserve(n);
    // The last merge, n + (n - 2) = 2n - 2, is the root. Pushing cluster_b before cluster_a pops a
    // first: for n = 3 with linkage (0, 2) then (1, 3) the order is 1, 0, 2.
    std::vector<uint64_t> stack{2 * n - 2};
    while (!stack.empty()) {
        uint64_t c = stack.back();
        stack.pop_back();
        if (c < n) {
            out.sorted_indices.push_back(c);
        } else {
            const auto& row = out.linkage[c - n];
            stack.push_back(std::get<1>(row));
            stack.push_back(std::get<0>(row));
        }
    }

    // Recursive bisection.
    out.weights.assign(n, 1.0);
    struct Item {
        std::vector<size_t> assets;
        double factor;
    };
    std::vector<Item> items;
    items.push_back({std::vector<size_t>(out.sorted_indices.begin(), out.sorted_indices.end()), 1.0});
    while (!items.empty()) {
        Item it = std::move(items.back());
        items.pop_back();
        const size_t m = it.assets.size();
        if (m == 1) {
            out.weights[it.assets[0]] = it.factor;
            continue;
        }
        if (m == 0) continue;
        // The list is halved by position, not by the tree, the left half taking floor(m / 2); with
        // m >= 2 both halves are non-empty.
        const size_t half = m / 2;
        std::vector<size_t> left(it.assets.begin(), it.assets.begin() + static_cast<std::ptrdiff_t>(half));
        std::vector<size_t> right(it.assets.begin() + static_cast<std::ptrdiff_t>(half), it.assets.end());
        const double vl = cluster_variance(cov, left), vr = cluster_variance(cov, right);
        const double s = 1.0 / vl + 1.0 / vr;
        // alpha = (1/vl) / (1/vl + 1/vr) gives the less risky half more budget: vl = 1 and vr = 3
        // give alpha 0.75. The two shares add to f, so leaf factors already sum to 1.
        const double alpha = (std::isfinite(s) && s > 1e-30) ? (1.0 / vl) / s : 0.5;
        const double f = it.factor;
        items.push_back({std::move(left), f * alpha});
        items.push_back({std::move(right), f * (1.0 - alpha)});
        poller.tick(m * m / 2 + 1);
    }

    double total = 0.0;
    for (double w : out.weights) total += w;
    // Each index appears once in sorted_indices, so every starting 1.0 is overwritten; the
    // division only absorbs rounding and is skipped for a near-zero or infinite total.
    if (total > 1e-15 && total != std::numeric_limits<double>::infinity())
        for (double& w : out.weights) w /= total;
    return out;
}

CallResult<DenoisedCov> denoise_covariance(const Rows& covariance, uint64_t n_observations) {
    auto n_or = validate_square_matrix(covariance);
    if (!n_or.ok()) return std::move(n_or).error();
    const size_t n = n_or.value();
    if (auto d = validate_covariance_diagonal(covariance, n); !d.ok()) return std::move(d).error();
    if (n_observations < 2) return PlainError::value("n_observations must be at least 2");

    DenoisedCov out;
    // A 1 x 1 input comes back unchanged, counted as one signal and no noise.
    if (n == 1) {
        out.covariance = covariance;
        out.eigenvalues = {covariance[0][0]};
        out.n_signals = 1;
        return out;
    }
    EigenPairs e = jacobi_eigen(Matrix(covariance));
    sort_eigenpairs_descending(e);

    double trace = -0.0;
    for (double l : e.values) trace += l;
    // sigma2 is the mean eigenvalue, floored at 1e-15. With n = 4, T = 16 and eigenvalues 2.5,
    // 0.8, 0.4, 0.3 the mean is 1 and edge = 1 x 1.5^2 = 2.25.
    const double q = trace / static_cast<double>(n);
    const double sigma2 = std::isnan(q) ? 1e-15 : std::max(q, 1e-15);
    const double root = std::sqrt(static_cast<double>(n) / static_cast<double>(n_observations)) + 1.0;
    const double edge = sigma2 * (root * root);

    double noise_sum = 0.0;
    for (double l : e.values) {
        // A value equal to edge counts as noise, the same test the clipping loop uses.
        if (l > edge) {
            ++out.n_signals;
        } else {
            ++out.n_noise;
            noise_sum += l;
        }
    }
    // In the example only 2.5 is signal; the other three average 0.5, so clipped becomes 2.5, 0.5,
    // 0.5, 0.5 and the trace stays 4.
    const double r = out.n_noise > 0 ? std::max(noise_sum / static_cast<double>(out.n_noise), 1e-15) : 1e-15;
    std::vector<double> clipped = e.values;
    for (double& l : clipped)
        if (l <= edge) l = r;
    out.covariance = reconstruct_from_eigen(clipped, e.vectors).to_rows();
    // eigenvalues keeps the values before clipping, in descending order.
    out.eigenvalues = std::move(e.values);
    return out;
}

CallResult<Rows> detone_covariance(const Rows& covariance) {
    auto n_or = validate_square_matrix(covariance);
    if (!n_or.ok()) return std::move(n_or).error();
    const size_t n = n_or.value();
    if (auto d = validate_covariance_diagonal(covariance, n); !d.ok()) return std::move(d).error();
    // The single mode is the whole matrix, so removing it leaves [[0.0]].
    if (n == 1) return Rows{{0.0}};
    EigenPairs e = jacobi_eigen(Matrix(covariance));
    sort_eigenpairs_descending(e);
    std::vector<double> values = e.values;
    // After the descending sort index 0 holds the largest eigenvalue; zeroing it keeps every other
    // mode and eigenvector, so eigenvalues 3 and 1 become 0 and 1.
    values[0] = 0.0;
    return reconstruct_from_eigen(values, e.vectors).to_rows();
}

}  // namespace quorvel::quant
