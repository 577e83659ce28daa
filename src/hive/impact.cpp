// The self-impact model; see impact.hpp.
#include "hive/impact.hpp"

#include <algorithm>
#include <cmath>
#include <eigen3/Eigen/Eigenvalues>

#include "core/format.hpp"
#include "hive/ids.hpp"

namespace quorvel::hive {

namespace {
constexpr std::size_t kObservationCap = 10000;

double det3(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// An eigenvalue of the scaled normal matrix (see solve_fit) at or below
// this fraction of the largest counts as zero. The rounding of the sums (at
// most 10,000 terms) leaves the zero eigenvalue of a dependent column below
// about 1e-12 of the largest, far below it; and a system that
// ill-conditioned would lose most of its digits to Cramer's rule anyway.
constexpr double kSingularRatio = 1e-10;

// How the normal equations M c = v of the fit were solved.
enum class Fit { Regular, MinimumNorm, Unidentified };

// The power of two that brings the largest magnitude `top` of a column near
// 1 (exact: scaling by it changes no digit); 1 for a column of zeros or an
// infinite one.
double unit_scale(double top) {
    return top > 0.0 && std::isfinite(top) ? std::ldexp(1.0, -std::ilogb(top)) : 1.0;
}

// A dependency within one column or two: a column of zeros, or two columns
// in proportion (a constant column repeats the intercept: one size and ADV,
// or one volatility, on every fill). Such a dependency is exact in the
// data, and a column outside it must keep its coefficient exactly: the
// eigenvector of the scaled matrix carries rounding into that column's
// component, which the caller's units magnify without bound (a per-second
// volatility's coefficient is some 1e5 times the intercept's). Writes the
// direction in the caller's units into `null`, zero outside the
// dependency, marks its columns in `part` and returns true; false when all
// three columns take part. `top` is the scaled matrix's largest eigenvalue.
bool dependency(const double (&m)[3][3], const double (&s)[3][3], double top, const double (&unit)[3],
                double (&null)[3], bool (&part)[3]) {
    for (int i = 0; i < 3; ++i) {
        null[i] = 0.0;
        part[i] = false;
    }
    for (int i = 0; i < 3; ++i)
        if (!(m[i][i] > 0.0)) {
            null[i] = unit[i];
            part[i] = true;
            return true;
        }
    // The pair whose 2x2 scaled matrix has the smallest eigenvalue, when
    // that is zero by the same ratio as the whole matrix's.
    int pa = -1, pb = -1;
    double least = kSingularRatio * top;
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
            const double low = 0.5 * (s[a][a] + s[b][b]) - std::hypot(0.5 * (s[a][a] - s[b][b]), s[a][b]);
            if (low <= least) {
                least = low;
                pa = a;
                pb = b;
            }
        }
    if (pa < 0) return false;
    // Column b is rho times column a (least squares over the fills): rho
    // times a unit of coefficient a less one of b changes nothing.
    const double rho = m[pa][pb] / m[pa][pa];
    null[pa] = rho * unit[pa];
    null[pb] = -unit[pb];
    part[pa] = part[pb] = true;
    return true;
}

// Solves the normal equations M c = v of the fit's columns into `c`, in the
// caller's units: coefficient i is the solution's times unit[i]. Each
// column is first scaled to unit norm (M_ij divided by sqrt(M_ii M_jj)), so
// that whether the columns are independent does not depend on their units:
// per-second volatilities of 1e-5 are as good a column as annual ones of
// 0.3. Then, by the scaled matrix's eigenvalues relative to the largest:
// all three above the ratio, Regular, solved by Cramer's rule; exactly one
// at or below it, MinimumNorm: one column repeats the others (one size and
// ADV, or one volatility, on every fill), and `c` is the least-squares
// solution of least norm in the caller's units (as a singular hedge
// covariance is solved); more, Unidentified: the fills all stand at one
// point of (sqrt(V/ADV), sigma), which tells the level of impact there and
// nothing of how it grows, so the coefficients stay as they were.
Fit solve_fit(const double (&m)[3][3], const double (&v)[3], const double (&unit)[3], double (&c)[3]) {
    double d[3];  // the column scales; a column of zeros keeps 1 and stays zero
    for (int i = 0; i < 3; ++i) d[i] = m[i][i] > 0.0 ? 1.0 / std::sqrt(m[i][i]) : 1.0;
    double s[3][3], w[3];
    Eigen::Matrix3d M;
    for (int i = 0; i < 3; ++i) {
        w[i] = d[i] * v[i];
        for (int j = 0; j < 3; ++j) M(i, j) = s[i][j] = d[i] * m[i][j] * d[j];
    }
    if (!M.allFinite() || !std::isfinite(w[0] + w[1] + w[2])) return Fit::Unidentified;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(M);
    if (es.info() != Eigen::Success) return Fit::Unidentified;
    const Eigen::Vector3d& lambda = es.eigenvalues();  // ascending
    const double floor = kSingularRatio * lambda(2);
    if (!(floor > 0.0) || !std::isfinite(floor)) return Fit::Unidentified;
    if (lambda(0) > floor) {
        const double det = det3(s[0][0], s[0][1], s[0][2], s[1][0], s[1][1], s[1][2], s[2][0], s[2][1], s[2][2]);
        c[0] = det3(w[0], s[0][1], s[0][2], w[1], s[1][1], s[1][2], w[2], s[2][1], s[2][2]) / det;
        c[1] = det3(s[0][0], w[0], s[0][2], s[1][0], w[1], s[1][2], s[2][0], w[2], s[2][2]) / det;
        c[2] = det3(s[0][0], s[0][1], w[0], s[1][0], s[1][1], w[1], s[2][0], s[2][1], w[2]) / det;
        for (int i = 0; i < 3; ++i) c[i] *= d[i] * unit[i];
        return Fit::Regular;
    }
    if (!(lambda(1) > floor)) return Fit::Unidentified;
    // One direction of the coefficients changes no fitted value: `null`, in
    // the caller's units (brought near 1 against overflow). A least-squares
    // solution is fitted on the two other columns, leaving out a column j
    // that takes part in the dependency and, among those, the one that
    // weighs most in `null` (so that solution is small in the caller's
    // units and little cancels below); taking its part along `null` out
    // leaves the solution of least norm in those units.
    double null[3];
    bool part[3];
    if (!dependency(m, s, lambda(2), unit, null, part)) {
        // All three columns take part: the direction is the scaled matrix's
        // eigenvector of the zero eigenvalue; j is left out among the
        // columns that weigh in it (|u_j| >= 0.1, so the two left are well
        // apart).
        const auto u = es.eigenvectors().col(0);
        for (int i = 0; i < 3; ++i) {
            null[i] = u(i) * d[i] * unit[i];
            part[i] = std::fabs(u(i)) >= 0.1;
        }
    }
    double top = 0.0;
    for (double n : null) top = std::max(top, std::fabs(n));
    const double to_one = unit_scale(top);
    int j = -1;
    for (int i = 0; i < 3; ++i) {
        null[i] *= to_one;
        if (part[i] && (j < 0 || std::fabs(null[i]) > std::fabs(null[j]))) j = i;
    }
    if (j < 0) return Fit::Unidentified;
    const int a = j == 0 ? 1 : 0, b = j == 2 ? 1 : 2;
    const double det = s[a][a] * s[b][b] - s[a][b] * s[b][a];
    c[j] = 0.0;
    c[a] = (w[a] * s[b][b] - s[a][b] * w[b]) / det * d[a] * unit[a];
    c[b] = (s[a][a] * w[b] - s[b][a] * w[a]) / det * d[b] * unit[b];
    // Only the columns of the dependency enter the projection: a column
    // outside it keeps its coefficient exactly, however large its units
    // make that coefficient beside the others.
    double cn = 0.0, nn = 0.0;
    for (int i = 0; i < 3; ++i) {
        if (null[i] == 0.0) continue;
        cn += c[i] * null[i];
        nn += null[i] * null[i];
    }
    const double along = cn / nn;
    for (int i = 0; i < 3; ++i)
        if (null[i] != 0.0) c[i] -= along * null[i];
    return Fit::MinimumNorm;
}
}  // namespace

SelfImpactModel SelfImpactModel::create(double impact_gate_margin, bool internal_crossing) {
    SelfImpactModel m;
    m.state_.with([&](State& s) {
        s.gate_margin = impact_gate_margin;
        s.crossing = internal_crossing;
    });
    return m;
}

CallResult<void> SelfImpactModel::record_fill(std::string market_id, double size, double expected_price,
                                              double actual_price, double adv, double volatility) const {
    auto bad = [](const char* what, double v) {
        return PlainError::value(std::string(what) + " must be " +
                                 (std::string_view(what) == "size" || std::string_view(what) == "adv"
                                      ? "finite and non-negative"
                                      : "finite") +
                                 ", got " + fmt_plain(v));
    };
    if (!std::isfinite(size) || size < 0.0) return bad("size", size);
    if (!std::isfinite(adv) || adv < 0.0) return bad("adv", adv);
    if (!std::isfinite(expected_price)) return bad("expected_price", expected_price);
    if (!std::isfinite(actual_price)) return bad("actual_price", actual_price);
    if (!std::isfinite(volatility)) return bad("volatility", volatility);
    double x = adv > 1e-15 ? std::sqrt(size / adv) : 0.0;
    double y = std::fabs(expected_price) > 1e-15 ? std::fabs((actual_price - expected_price) / expected_price) : 0.0;
    // Finite inputs can still give an observation that overflows; kept, it
    // would make every later fit fail until it left the window.
    if (!std::isfinite(x))
        return PlainError::value("size / adv overflows (size " + fmt_plain(size) + ", adv " + fmt_plain(adv) +
                                 "): the fill cannot be fitted");
    if (!std::isfinite(y))
        return PlainError::value("the slippage (actual_price - expected_price) / expected_price overflows (" +
                                 fmt_plain(actual_price) + " against " + fmt_plain(expected_price) +
                                 "): the fill cannot be fitted");
    state_.with([&](State& s) {
        s.adv[market_id] = adv;
        s.volatility[std::move(market_id)] = volatility;
        s.observations.push_back({x, volatility, y});
        ++s.total_fills;
        if (s.observations.size() > kObservationCap) s.observations.pop_front();
    });
    return {};
}

void SelfImpactModel::calibrate() const {
    state_.with([](State& s) {
        if (s.observations.size() < 4) return;
        // The sums are taken over the columns brought near 1 by powers of
        // two, so that neither tiny nor huge units underflow or overflow
        // their squares.
        double top_x = 0, top_s = 0, top_y = 0;
        for (const auto& o : s.observations) {
            top_x = std::max(top_x, o.x);
            top_s = std::max(top_s, std::fabs(o.sigma));
            top_y = std::max(top_y, o.y);
        }
        const double px = unit_scale(top_x), ps = unit_scale(top_s), py = unit_scale(top_y);
        double n = 0, sx = 0, ss = 0, sy = 0, sxx = 0, sss = 0, sxs = 0, sxy = 0, ssy = 0;
        for (const auto& o : s.observations) {
            const double x = o.x * px, sigma = o.sigma * ps, y = o.y * py;
            n += 1;
            sx += x;
            ss += sigma;
            sy += y;
            sxx += x * x;
            sss += sigma * sigma;
            sxs += x * sigma;
            sxy += x * y;
            ssy += sigma * y;
        }
        const double m[3][3] = {{n, sx, ss}, {sx, sxx, sxs}, {ss, sxs, sss}};
        const double v[3] = {sy, sxy, ssy};
        const double unit[3] = {1.0 / py, px / py, ps / py};
        double c[3];
        if (solve_fit(m, v, unit, c) == Fit::Unidentified) return;
        const double a = c[0], b = c[1], g = c[2];
        // Only a fit that produced usable coefficients counts as a calibration.
        if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(g))) return;
        s.alpha = a;
        s.beta = std::max(b, 0.0);
        s.gamma = std::max(g, 0.0);
        ++s.calibration_count;
    });
}

double SelfImpactModel::State::raw_impact(std::string_view market_id, double size) const {
    std::string id(market_id);
    auto a = adv.find(id);
    auto v = volatility.find(id);
    double adv_v = a == adv.end() ? 1000000.0 : a->second;
    double sigma = v == volatility.end() ? 0.01 : v->second;
    double x = adv_v > 1e-15 ? std::sqrt(size / adv_v) : 0.0;
    return alpha + beta * x + gamma * sigma;
}

double SelfImpactModel::predict_impact(std::string_view market_id, double size) const {
    return state_.with([&](State& s) {
        double i = s.raw_impact(market_id, size);
        return std::isnan(i) ? 0.0 : std::max(i, 0.0);
    });
}

bool SelfImpactModel::gate_order(std::string_view market_id, double size, double alpha_estimate) const {
    return state_.with(
        [&](State& s) { return std::fabs(alpha_estimate) * s.gate_margin >= s.raw_impact(market_id, size); });
}

CallResult<double> SelfImpactModel::submit_for_crossing(std::string market_id, std::string side, double size) const {
    if (!std::isfinite(size)) return PlainError::value("size must be finite, got " + fmt_plain(size));
    double now = wall_clock();
    return state_.with([&](State& s) {
        if (!(size > 0.0) || !s.crossing || (side != "buy" && side != "sell")) return 0.0;
        const std::string_view opposite = side == "buy" ? "sell" : "buy";
        double remaining = size, crossed = 0.0;
        // One pass: the opposite orders of the market are crossed in turn
        // until the size is used up, and those filled are dropped as the
        // others move up (erasing each in place would take time quadratic
        // in the pending orders).
        std::size_t kept = 0;
        for (std::size_t i = 0; i < s.pending.size(); ++i) {
            Order& o = s.pending[i];
            if (remaining > 1e-15 && o.market_id == market_id && o.side == opposite) {
                double m = std::min(o.size, remaining);
                remaining -= m;
                crossed += m;
                if (o.size - m < 1e-15) continue;
                o.size -= m;
            }
            if (kept != i) s.pending[kept] = std::move(o);
            ++kept;
        }
        s.pending.resize(kept);
        if (remaining > 1e-15) s.pending.push_back({std::move(market_id), std::move(side), remaining, now});
        s.total_crossed += crossed;
        return crossed;
    });
}

void SelfImpactModel::flush_stale(double max_age_seconds) const {
    double cutoff = wall_clock() - max_age_seconds;
    state_.with([&](State& s) { std::erase_if(s.pending, [&](const Order& o) { return !(o.timestamp >= cutoff); }); });
}

ImpactStatus SelfImpactModel::status() const {
    return state_.with([](State& s) {
        return ImpactStatus{s.alpha,         s.beta, s.gamma, s.total_fills, s.observations.size(), s.calibration_count,
                            s.total_crossed, s.pending.size(), s.crossing, s.gate_margin};
    });
}

}  // namespace quorvel::hive
