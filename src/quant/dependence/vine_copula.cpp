// Vine copulas (see vine_copula.hpp).
//
// The sampler spends nearly all its time in the bisection that inverts a
// conditional distribution: 80 steps of two copula distribution values
// each. Within one inversion the conditioning value is fixed, so its two
// shifted margins (and their t quantiles) are prepared once, and each
// midpoint's margin is prepared once for both values; a step that leaves
// the bracket unchanged ends the bisection, since every later step would
// repeat it. None of this changes a result.
#include "quant/dependence/vine_copula.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/rng.hpp"
#include "quant/numerics/arg_rules.hpp"

namespace quorvel::quant {

namespace {

constexpr double kLo = 1e-10;
constexpr double kHi = 0.9999999999;
constexpr double kStep = 1e-5;

struct Edge {
    CopulaFamily family;
    double theta;
};

// The conditioning side of a conditional distribution, prepared once.
struct Conditioning {
    CopulaMargin plus, minus;
    double width;
};

Conditioning prepare(const Edge& e, double c) {
    Conditioning p;
    p.plus = copula_margin(e.family, copula_clamp(c + kStep));
    p.minus = copula_margin(e.family, copula_clamp(c - kStep));
    p.width = p.plus.u - p.minus.u;
    return p;
}

// (C(c+, v) - C(c-, v)) / (c+ - c-), clamped; NaN becomes `nan_value`.
double conditional(const Edge& e, const Conditioning& c, const CopulaMargin& v, double nan_value) {
    const double h =
        (copula_cdf_prepared(e.family, e.theta, c.plus, v) - copula_cdf_prepared(e.family, e.theta, c.minus, v)) /
        c.width;
    if (std::isnan(h)) return nan_value;
    return copula_clamp(h);
}

// h_sample: the conditional distribution used while sampling (NaN gives 0).
double h_sample(const Edge& e, double c, double v) {
    return conditional(e, prepare(e, c), copula_margin(e.family, v), 0.0);
}

// The x with h_sample(e, c, x) = y, by 80 bisection steps.
double h_inverse(const Edge& e, double c, double y) {
    const Conditioning cond = prepare(e, copula_clamp(c));
    y = copula_clamp(y);
    double lo = kLo, hi = kHi;
    for (int i = 0; i < 80; ++i) {
        const double mid = (lo + hi) / 2.0;
        const double h = conditional(e, cond, copula_margin(e.family, mid), 0.0);
        const double nlo = h < y ? mid : lo, nhi = h < y ? hi : mid;
        if (nlo == lo && nhi == hi) break;
        lo = nlo;
        hi = nhi;
    }
    return copula_clamp((lo + hi) / 2.0);
}

// h_function over two vectors: out[m] = F(v[m] | u[m]).
std::vector<double> h_vector(const Edge& e, const std::vector<double>& u, const std::vector<double>& v) {
    std::vector<double> out(u.size());
    for (size_t m = 0; m < u.size(); ++m) {
        poll_interrupt_every(m, 1023);
        out[m] = conditional(e, prepare(e, u[m]), copula_margin(e.family, v[m]), 1e-10);
    }
    return out;
}

PairCopula record(const CopulaFit& fit, uint64_t var1, uint64_t var2, uint64_t cond_from, uint64_t cond_to) {
    PairCopula p;
    p.family = fit.family;
    p.parameter = fit.parameter;
    p.var1 = var1;
    p.var2 = var2;
    for (uint64_t c = cond_from; c < cond_to; ++c) p.conditioning.push_back(c);
    return p;
}

// Index of the edge joining a and b (first in list order), or -1.
std::vector<std::vector<int64_t>> edge_table(const VineCopulaResult& vine, size_t k) {
    std::vector<std::vector<int64_t>> t(k, std::vector<int64_t>(k, -1));
    for (size_t idx = vine.pair_copulas.size(); idx-- > 0;) {
        const PairCopula& p = vine.pair_copulas[idx];
        if (p.var1 < k && p.var2 < k) {
            t[p.var1][p.var2] = static_cast<int64_t>(idx);
            t[p.var2][p.var1] = static_cast<int64_t>(idx);
        }
    }
    return t;
}

// Draws n samples and hands each (k values) to `sink`, in order.
void sample_vine(const VineCopulaResult& vine, uint64_t n, uint64_t seed,
                 const std::function<void(const std::vector<double>&)>& sink) {
    const size_t k = static_cast<size_t>(vine.n_variables);
    if (n == 0 || k == 0) return;
    const auto table = edge_table(vine, k);
    std::vector<Edge> edges;
    for (const PairCopula& p : vine.pair_copulas) edges.push_back(Edge{p.family, p.parameter});
    auto edge = [&](size_t a, size_t b) -> const Edge* {
        const int64_t idx = table[a][b];
        return idx < 0 ? nullptr : &edges[static_cast<size_t>(idx)];
    };
    SeededRng rng(seed);
    std::vector<double> w(k), x(k), d(k), b(k), nb(k);
    const bool cvine = vine.vine_type == VineType::CVine;
    for (uint64_t s = 0; s < n; ++s) {
        poll_interrupt();
        for (size_t i = 0; i < k; ++i) w[i] = std::min(std::max(rng.next_f64(), kLo), kHi);
        x[0] = w[0];
        d[0] = x[0];
        b[0] = x[0];
        for (size_t i = 1; i < k; ++i) {
            double y = w[i];
            if (cvine) {
                // Edge (a, i) is in tree a, conditioned on F(x_a | x_0..x_{a-1}).
                for (size_t a = i; a-- > 0;)
                    if (const Edge* e = edge(a, i)) y = h_inverse(*e, d[a], y);
                x[i] = y;
                // F(x_i | x_0..x_{i-1}), forward through the edges (a, i).
                double v = x[i];
                for (size_t a = 0; a < i; ++a)
                    if (const Edge* e = edge(a, i)) v = h_sample(*e, d[a], v);
                d[i] = v;
            } else {
                // Edge (a, i) is in tree i - a - 1, conditioned on
                // b[a] = F(x_a | x_{a+1}..x_{i-1}); the highest tree first.
                for (size_t a = 0; a < i; ++a)
                    if (const Edge* e = edge(a, i)) y = h_inverse(*e, b[a], y);
                x[i] = y;
                // b[a] becomes F(x_a | x_{a+1}..x_i); g walks F(x_i | x_a..x_{i-1}).
                double g = x[i];
                for (size_t a = i; a-- > 0;) {
                    const Edge* e = edge(a, i);
                    if (!e) {
                        nb[a] = b[a];
                        continue;
                    }
                    nb[a] = h_sample(*e, g, b[a]);
                    if (a > 0) g = h_sample(*e, b[a], g);
                }
                for (size_t a = 0; a < i; ++a) b[a] = nb[a];
                b[i] = x[i];
            }
        }
        sink(x);
    }
}

std::string uint_list(const std::vector<uint64_t>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(v[i]);
    }
    return s + "]";
}

}  // namespace

std::string PairCopula::repr() const {
    return "PairCopula(family=" + std::string(member_name(family)) + ", param=" + fmt_fixed(parameter, 4) +
           ", var1=" + std::to_string(var1) + ", var2=" + std::to_string(var2) + ", cond=" + uint_list(conditioning) +
           ")";
}

std::string VineCopulaResult::repr() const {
    return "VineCopulaResult(type=" + std::string(member_name(vine_type)) + ", n_vars=" + std::to_string(n_variables) +
           ", n_pairs=" + std::to_string(pair_copulas.size()) + ", ll=" + fmt_fixed(log_likelihood, 4) + ")";
}

double h_function(CopulaFamily family, double theta, double u, double v) {
    const Edge e{family, theta};
    return conditional(e, prepare(e, u), copula_margin(family, v), 1e-10);
}

CallResult<VineCopulaResult> fit_vine(const std::vector<std::vector<double>>& data, VineType vine_type) {
    const size_t k = data.size();
    if (k <= 2) return PlainError::value("vine copula requires at least 3 variables");
    const size_t n = data[0].size();
    if (n < 10) return PlainError::value("need at least 10 observations per variable");
    for (size_t i = 0; i < k; ++i) {
        if (data[i].size() != n)
            return PlainError::value("variable " + std::to_string(i) + " has " + std::to_string(data[i].size()) +
                                     " observations, expected " + std::to_string(n));
        for (size_t m = 0; m < n; ++m)
            if (!std::isfinite(data[i][m]))
                return PlainError::value("non-finite value at variable " + std::to_string(i) + ", index " +
                                         std::to_string(m));
    }
    VineCopulaResult out;
    out.vine_type = vine_type;
    out.n_variables = k;
    double total = 0.0;
    std::vector<std::vector<double>> u(k);
    for (size_t i = 0; i < k; ++i) u[i] = rank_transform(data[i]);

    if (vine_type == VineType::CVine) {
        std::vector<std::vector<double>> w = std::move(u);
        for (size_t t = 0; t + 1 < k; ++t) {
            std::vector<std::vector<double>> next;
            for (size_t j = 0; j + 1 < w.size(); ++j) {
                const CopulaFit fit = select_best_copula(w[0], w[j + 1]);
                total += fit.log_likelihood;
                out.pair_copulas.push_back(record(fit, t, t + 1 + j, 0, t));
                if (t + 2 < k) next.push_back(h_vector(Edge{fit.family, fit.parameter}, w[0], w[j + 1]));
            }
            w = std::move(next);
        }
    } else {
        // Edge i of tree t joins left[i] = F(x_i | between) and
        // right[i] = F(x_{i+t+1} | between).
        std::vector<std::vector<double>> left(u.begin(), u.end() - 1), right(u.begin() + 1, u.end());
        for (size_t t = 0; t + 1 < k; ++t) {
            const size_t p = left.size();
            std::vector<Edge> edges;
            for (size_t i = 0; i < p; ++i) {
                const CopulaFit fit = select_best_copula(left[i], right[i]);
                total += fit.log_likelihood;
                out.pair_copulas.push_back(record(fit, i, i + t + 1, i + 1, i + t + 1));
                edges.push_back(Edge{fit.family, fit.parameter});
            }
            if (t + 2 >= k) break;
            std::vector<std::vector<double>> nl, nr;
            for (size_t i = 0; i + 1 < p; ++i) {
                nl.push_back(h_vector(edges[i], right[i], left[i]));              // F(x_i | ..., x_{i+t+1})
                nr.push_back(h_vector(edges[i + 1], left[i + 1], right[i + 1]));  // F(x_{i+t+2} | x_{i+1}, ...)
            }
            left = std::move(nl);
            right = std::move(nr);
        }
    }
    out.log_likelihood = std::isfinite(total) ? total : 0.0;
    return out;
}

CallResult<std::vector<std::vector<double>>> vine_sample(const VineCopulaResult& vine, uint64_t n, uint64_t seed) {
    const uint64_t k = vine.n_variables;
    uint64_t cells;
    // Each value also becomes a Python float in a list.
    if (!checked_mul(n, k, cells) || !allocation_fits(cells, 40)) return PlainError::value("n is too large");
    std::vector<std::vector<double>> out(static_cast<size_t>(k));
    for (auto& col : out) col.reserve(static_cast<size_t>(n));
    sample_vine(vine, n, seed, [&](const std::vector<double>& x) {
        for (size_t i = 0; i < x.size(); ++i) out[i].push_back(x[i]);
    });
    return out;
}

CallResult<double> vine_tail_risk(const VineCopulaResult& vine, double threshold, uint64_t n_sim, uint64_t seed) {
    if (!(threshold > 0.0 && threshold < 1.0)) return PlainError::value("threshold must be in (0, 1)");
    if (n_sim == 0) return 0.0;
    uint64_t count = 0;
    sample_vine(vine, n_sim, seed, [&](const std::vector<double>& x) {
        bool all = true;
        for (double v : x) all = all && v > threshold;
        if (all) ++count;
    });
    const double r = static_cast<double>(count) / static_cast<double>(n_sim);
    return std::isfinite(r) ? r : 0.0;
}

}  // namespace quorvel::quant
