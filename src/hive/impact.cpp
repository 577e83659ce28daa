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

// An eigenvalue of the normal matrix at or below this fraction of the
// largest counts as zero. The rounding of the sums (at most 10,000 terms)
// leaves the zero eigenvalues of dependent columns near 1e-16 of the
// largest, far below it; and a system that ill-conditioned would lose most
// of its digits to Cramer's rule anyway.
constexpr double kSingularRatio = 1e-10;

// How the normal equations M c = v of the fit are solved.
enum class Fit { Regular, MinimumNorm, Unidentified };

// Classifies M by its eigenvalues relative to the largest: all three
// above the ratio, Regular (Cramer's rule solves it, as it always has);
// exactly one at or below it, MinimumNorm, with `c` set to the
// minimum-norm least-squares solution M^+ v (as a singular hedge
// covariance is solved); more, Unidentified: the fills all stand at one
// point of (sqrt(V/ADV), sigma), which tells the level of impact there and
// nothing of how it grows, so the coefficients stay as they were.
Fit classify_fit(const double (&m)[3][3], const double (&v)[3], double (&c)[3]) {
    Eigen::Matrix3d M;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) M(i, j) = m[i][j];
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(M);
    if (es.info() != Eigen::Success) return Fit::Unidentified;
    const Eigen::Vector3d& lambda = es.eigenvalues();  // ascending
    const double floor = kSingularRatio * lambda(2);
    if (!(floor > 0.0) || !std::isfinite(floor)) return Fit::Unidentified;
    if (lambda(0) > floor) return Fit::Regular;
    if (!(lambda(1) > floor)) return Fit::Unidentified;
    c[0] = c[1] = c[2] = 0.0;
    for (int k = 1; k < 3; ++k) {
        const auto e = es.eigenvectors().col(k);
        const double scale = (e(0) * v[0] + e(1) * v[1] + e(2) * v[2]) / lambda(k);
        for (int i = 0; i < 3; ++i) c[i] += scale * e(i);
    }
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
        double n = 0, sx = 0, ss = 0, sy = 0, sxx = 0, sss = 0, sxs = 0, sxy = 0, ssy = 0;
        for (const auto& o : s.observations) {
            n += 1;
            sx += o.x;
            ss += o.sigma;
            sy += o.y;
            sxx += o.x * o.x;
            sss += o.sigma * o.sigma;
            sxs += o.x * o.sigma;
            sxy += o.x * o.y;
            ssy += o.sigma * o.y;
        }
        // Fills that share a size and ADV, or a volatility, make the
        // system singular, and rounding leaves a determinant of noise that
        // Cramer's rule would turn into coefficients. Singularity is
        // judged relative to the matrix's own scale instead.
        const double m[3][3] = {{n, sx, ss}, {sx, sxx, sxs}, {ss, sxs, sss}};
        const double v[3] = {sy, sxy, ssy};
        double c[3];
        double a, b, g;
        switch (classify_fit(m, v, c)) {
            case Fit::Unidentified:
                return;
            case Fit::MinimumNorm:
                a = c[0];
                b = c[1];
                g = c[2];
                break;
            case Fit::Regular:
            default: {
                const double det = det3(n, sx, ss, sx, sxx, sxs, ss, sxs, sss);
                a = det3(sy, sx, ss, sxy, sxx, sxs, ssy, sxs, sss) / det;
                b = det3(n, sy, ss, sx, sxy, sxs, ss, ssy, sss) / det;
                g = det3(n, sx, sy, sx, sxx, sxy, ss, sxs, ssy) / det;
                break;
            }
        }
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
