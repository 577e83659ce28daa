// Elastic-net regression by cyclic coordinate descent (see elastic_net.hpp).
//
// The centred design is stored feature by feature so each coordinate step
// walks one contiguous column; the residual is updated incrementally and
// left alone when a coefficient moves by at most 1e-15. Fits poll for
// Ctrl-C between coordinate steps once enough work has been done.
#include "quant/stats/elastic_net.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace quorvel::quant {

namespace {

// Each coordinate step adds n to a work counter. When the counter reaches 2^20 (1,048,576) it is
// zeroed and poll_interrupt runs, so with 1000 rows the poll comes about every 1049 steps.
constexpr uint64_t kPollWork = uint64_t{1} << 20;

struct Shape {
    size_t n = 0, p = 0;
};

// Checks run in this order: empty input, row-count mismatch, zero columns, ragged rows. The first
// failure is returned as a value error.
CallResult<Shape> validate_design(const RowBlock& x, const std::vector<double>& y) {
    if (x.rows == 0 || y.empty()) return PlainError::value("x and y must not be empty");
    if (x.rows != y.size()) return PlainError::value("x and y must have the same number of rows");
    if (x.cols == 0) return PlainError::value("x must have at least one feature");
    if (x.ragged) return PlainError::value("all rows in x must have the same length");
    return Shape{x.rows, x.cols};
}

struct Fit {
    std::vector<double> beta;
    double intercept = 0.0;
};

// Coordinate descent on the rows `rows` of x (all rows when empty). Assumes
// a validated, rectangular design with at least one row.
Fit coordinate_descent(const RowBlock& x, const std::vector<double>& y, const std::vector<size_t>* rows, double alpha,
                       double l1_ratio, uint64_t max_iter, double tol) {
    // rows, when present, holds indices into x and y. The row and yv lambdas map a local index
    // through it, so the same code fits either the whole design or one training fold.
    const size_t n = rows ? rows->size() : x.rows;
    const size_t p = x.cols;
    auto row = [&](size_t i) { return x.row(rows ? (*rows)[i] : i); };
    auto yv = [&](size_t i) { return y[rows ? (*rows)[i] : i]; };
    const double nf = static_cast<double>(n);

    double ybar = 0.0;
    for (size_t i = 0; i < n; ++i) ybar += yv(i);
    ybar /= nf;
    // Every coefficient starts at zero, so the residual of the centred problem is simply y minus
    // its mean.
    std::vector<double> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = yv(i) - ybar;

    // Column means and the centred columns, read row by row: each column's
    // sums still take its entries in ascending row order.
    std::vector<double> xbar(p, 0.0), xc(n * p), c(p, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double* xi = row(i);
        for (size_t j = 0; j < p; ++j) xbar[j] += xi[j];
    }
    for (size_t j = 0; j < p; ++j) xbar[j] /= nf;
    for (size_t i = 0; i < n; ++i) {
        const double* xi = row(i);
        for (size_t j = 0; j < p; ++j) {
            const double v = xi[j] - xbar[j];
            // Column-major layout: column j occupies xc[j*n] through xc[j*n+n-1]. c[j] gathers
            // that column's centred sum of squares.
            xc[j * n + i] = v;
            c[j] += v * v;
        }
    }

    Fit f;
    f.beta.assign(p, 0.0);
    // With alpha 0.1 and l1_ratio 0.7, l1 is 0.07 and l2 is 0.03, up to rounding.
    const double l1 = alpha * l1_ratio;
    const double l2 = (1.0 - l1_ratio) * alpha;
    uint64_t work = 0;
    for (uint64_t it = 0; it < max_iter; ++it) {
        double m = 0.0;
        for (size_t j = 0; j < p; ++j) {
            if (c[j] < 1e-15) continue;  // a constant feature keeps its coefficient
            const double* col = xc.data() + j * n;
            const double bj = f.beta[j];
            double rho = 0.0;
            // rho is the mean product of the column with the partial residual, that is r with
            // feature j's current contribution bj*col added back.
            for (size_t i = 0; i < n; ++i) rho += (bj * col[i] + r[i]) * col[i];
            rho /= nf;
            double s;
            // Soft thresholding shrinks rho toward zero by l1 and zeroes it inside [-l1, l1],
            // which is how coefficients become exactly zero. For example, rho 0.5 with l1 0.2
            // gives s 0.3.
            if (rho > l1)
                s = rho - l1;
            else if (rho < -l1)
                s = rho + l1;
            else
                s = 0.0;
            // With c[j]/n equal to 1 and l2 equal to 0.1, s of 0.3 gives nb of about 0.2727.
            const double nb = s / (c[j] / nf + l2);
            const double delta = nb - bj;
            // Subtracting delta times the column keeps r equal to the centred y minus the centred
            // design times beta. Changes of at most 1e-15 skip this pass and do not count toward
            // m.
            if (std::fabs(delta) > 1e-15) {
                for (size_t i = 0; i < n; ++i) r[i] -= col[i] * delta;
                const double ad = std::fabs(delta);
                if (ad > m) m = ad;
            }
            f.beta[j] = nb;
            work += n;
            if (work >= kPollWork) {
                work = 0;
                poll_interrupt();
            }
        }
        // The loop stops after the first sweep whose largest change is below tol. A NaN tol never
        // satisfies this test, so all max_iter sweeps then run.
        if (tol > m) break;
    }

    // The unpenalised intercept undoes the centring, so predictions on raw x need no centring of
    // their own.
    double b = ybar;
    for (size_t j = 0; j < p; ++j) b -= xbar[j] * f.beta[j];
    f.intercept = b;
    return f;
}

// R^2 of a fit on the given rows (all rows when `rows` is null), with those
// rows' own mean of y; 0.0 when their spread is nil or the value not finite.
double r_squared(const RowBlock& x, const std::vector<double>& y, const std::vector<size_t>* rows, const Fit& f) {
    const size_t n = rows ? rows->size() : x.rows;
    auto idx = [&](size_t i) { return rows ? (*rows)[i] : i; };
    double ybar = 0.0;
    for (size_t i = 0; i < n; ++i) ybar += y[idx(i)];
    ybar /= static_cast<double>(n);
    double ss_res = 0.0, ss_tot = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double* xr = x.row(idx(i));
        double yhat = f.intercept;
        for (size_t j = 0; j < f.beta.size(); ++j) yhat += f.beta[j] * xr[j];
        const double yi = y[idx(i)];
        ss_res += (yi - yhat) * (yi - yhat);
        ss_tot += (yi - ybar) * (yi - ybar);
    }
    // A constant y, with total sum of squares under 1e-15, scores 0.0.
    if (ss_tot < 1e-15) return 0.0;
    const double r2 = 1.0 - ss_res / ss_tot;
    return std::isfinite(r2) ? r2 : 0.0;
}

// Every public fit goes through here. It validates, rejects negative alpha, clamps l1_ratio, fits
// on all rows and measures R^2 on those same rows.
CallResult<ElasticNetResult> fit_elastic_net(const RowBlock& x, const std::vector<double>& y, double alpha,
                                             double l1_ratio, uint64_t max_iter, double tol) {
    auto shape = validate_design(x, y);
    if (!shape.ok()) return std::move(shape).error();
    if (alpha < 0.0) return PlainError::value("alpha must be non-negative");
    if (l1_ratio < 0.0) l1_ratio = 0.0;
    if (l1_ratio > 1.0) l1_ratio = 1.0;  // NaN stays NaN
    Fit f = coordinate_descent(x, y, nullptr, alpha, l1_ratio, max_iter, tol);
    ElasticNetResult out;
    // Coefficients with magnitude at most 1e-10 are not counted but are returned unchanged.
    for (double b : f.beta)
        if (std::fabs(b) > 1e-10) ++out.nonzero_count;
    out.r_squared = r_squared(x, y, nullptr, f);
    // A non-finite intercept is reported as 0.0.
    out.intercept = std::isfinite(f.intercept) ? f.intercept : 0.0;
    out.coefficients = std::move(f.beta);
    out.alpha = alpha;
    out.l1_ratio = l1_ratio;
    return out;
}

}  // namespace

std::string ElasticNetResult::repr() const {
    std::string s = "ElasticNetResult(alpha=";
    append_fixed(s, alpha, 6);
    s += ", l1_ratio=";
    append_fixed(s, l1_ratio, 2);
    s += ", nonzero=";
    s += std::to_string(nonzero_count);
    s += ", R\xC2\xB2=";
    append_fixed(s, r_squared, 4);
    s += ')';
    return s;
}

CallResult<ElasticNetResult> elastic_net_fit(const RowBlock& x, const std::vector<double>& y, double alpha,
                                             double l1_ratio, uint64_t max_iter, double tol) {
    return fit_elastic_net(x, y, alpha, l1_ratio, max_iter, tol);
}

// Pure L1 penalty, with 1000 sweeps and tolerance 1e-6.
CallResult<ElasticNetResult> lasso_fit(const RowBlock& x, const std::vector<double>& y, double alpha) {
    return fit_elastic_net(x, y, alpha, 1.0, 1000, 1e-6);
}

// Pure L2 penalty, with the same limits as lasso_fit.
CallResult<ElasticNetResult> ridge_fit(const RowBlock& x, const std::vector<double>& y, double alpha) {
    return fit_elastic_net(x, y, alpha, 0.0, 1000, 1e-6);
}

CallResult<ElasticNetResult> elastic_net_cv(const RowBlock& x, const std::vector<double>& y,
                                            const std::optional<std::vector<double>>& alphas_arg,
                                            const std::optional<std::vector<double>>& l1_arg, uint64_t n_folds) {
    auto shape = validate_design(x, y);
    if (!shape.ok()) return std::move(shape).error();
    static const std::vector<double> kAlphas{0.001, 0.01, 0.1, 1.0, 10.0};
    static const std::vector<double> kRatios{0.1, 0.5, 0.7, 0.9, 1.0};
    const std::vector<double>& alphas = alphas_arg ? *alphas_arg : kAlphas;
    const std::vector<double>& ratios = l1_arg ? *l1_arg : kRatios;
    // With an empty grid there is no candidate to fit.
    if (alphas.empty()) return PlainError::value("alphas must not be empty");
    if (ratios.empty()) return PlainError::value("l1_ratios must not be empty");

    const size_t n = shape.value().n;
    // The fold count is n_folds raised to at least 2 and capped at n. For example, n 10 with
    // n_folds 3 gives k 3 and q 3, so the folds are rows 0-2, 3-5 and 6-9, with the last fold
    // taking the remainder.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, std::max<uint64_t>(n_folds, 2)));
    const size_t q = n / k;
    // Test and training rows of each fold, in their order in x.
    std::vector<std::vector<size_t>> test(k), train(k);
    for (size_t f = 0; f < k; ++f) {
        // Folds are contiguous blocks in row order, with no shuffling.
        const size_t lo = f * q, hi = f + 1 == k ? n : (f + 1) * q;
        for (size_t i = 0; i < n; ++i) (i >= lo && i < hi ? test[f] : train[f]).push_back(i);
    }

    double best_alpha = alphas[0], best_ratio = ratios[0];
    double best_score = -std::numeric_limits<double>::infinity();
    for (double a : alphas) {
        for (double l1 : ratios) {
            double total = 0.0;
            size_t valid = 0;
            for (size_t f = 0; f < k; ++f) {
                // Such folds are left out of the average. With n 1 the only fold has no training
                // rows, no candidate is scored, and the first grid values are used.
                if (train[f].size() < 2 || test[f].empty()) continue;
                Fit fit = coordinate_descent(x, y, &train[f], a, l1, 500, 1e-5);
                total += r_squared(x, y, &test[f], fit);
                ++valid;
            }
            if (valid >= 1) {
                const double score = total / static_cast<double>(valid);
                // The strict comparison keeps the earliest candidate on ties, with alphas in the
                // outer loop and ratios in the inner loop.
                if (score > best_score) {
                    best_score = score;
                    best_alpha = a;
                    best_ratio = l1;
                }
            }
        }
    }
    // Scoring used 500 sweeps and tolerance 1e-5. The winner is refitted on every row, so the
    // returned r_squared is in-sample, not the cross-validated score.
    return fit_elastic_net(x, y, best_alpha, best_ratio, 1000, 1e-6);
}

CallResult<std::vector<double>> elastic_net_predict(const RowBlock& x, const ElasticNetResult& result) {
    const auto& coef = result.coefficients;
    std::vector<double> out;
    // An empty x yields an empty result before any width check.
    if (x.rows == 0) return out;
    // Ragged rows cannot all have the model's width.
    if (x.ragged || x.cols != coef.size()) return PlainError::value("feature dimension mismatch");
    out.reserve(x.rows);
    for (size_t i = 0; i < x.rows; ++i) {
        const double* row = x.row(i);
        double v = result.intercept;
        for (size_t j = 0; j < coef.size(); ++j) v += row[j] * coef[j];
        // A non-finite prediction is returned as 0.0.
        out.push_back(std::isfinite(v) ? v : 0.0);
    }
    return out;
}

}  // namespace quorvel::quant
