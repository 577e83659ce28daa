// ACD(1,1) model (see acd.hpp).
#include "quant/execution/acd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace quorvel::quant {

namespace {
// A psi at or below this value counts as degenerate: surprise reports 1.0, hazard_rate reports
// 0.0, and acd_log_likelihood skips that term.
constexpr double kMinPsi = 1e-15;
bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }
// This is omega / (1 - alpha - beta), with the denominator floored at 1e-10. For example, omega
// 0.2, alpha 0.1 and beta 0.8 give 2.0.
double unconditional_mean(double omega, double alpha, double beta) {
    return omega / std::max(1.0 - alpha - beta, 1e-10);
}
}  // namespace

std::string AcdState::repr() const {
    return "AcdState(expected=" + fmt_fixed(expected_duration, 4) + ", actual=" + fmt_fixed(actual_duration, 4) +
           ", surprise=" + fmt_fixed(surprise, 4) + ", unusual=" + std::string(fmt_bool(is_unusual)) + ")";
}

AcdModel::AcdModel(double omega, double alpha, double beta)
    : omega_(omega), alpha_(alpha), beta_(beta), g_(State{unconditional_mean(omega, alpha, beta)}) {}

CallResult<AcdModel> AcdModel::create(double omega, double alpha, double beta) {
    // Writing the checks as negated comparisons also rejects NaN parameters.
    if (!(omega > 0.0) || !(alpha >= 0.0) || !(beta >= 0.0))
        return PlainError::value("omega must be positive, alpha and beta must be non-negative");
    if (alpha + beta >= 1.0) return PlainError::value("alpha + beta must be < 1 for stationarity");
    return AcdModel(omega, alpha, beta);
}

CallResult<AcdState> AcdModel::update(double t) const {
    if (!std::isfinite(t)) return PlainError::value("event_time must be finite");
    return g_.with([&](State& s) {
        // A negative last_event_time marks that no event has been seen yet. The first event only
        // records its time and reports surprise 1.0, with psi left unchanged.
        if (s.last_event_time < 0.0) {
            s.last_event_time = t;
            s.event_count = 1;
            return AcdState{s.psi, 0.0, 1.0, false};
        }
        const double t0 = s.last_event_time;
        s.last_event_time = t;
        // The event count saturates at UINT64_MAX instead of wrapping.
        if (s.event_count != UINT64_MAX) ++s.event_count;
        // The recursion uses the previous duration, not this one. For example, omega 0.2, alpha
        // 0.1, last 3 and psi 2 with beta 0.8 give 2.1; a new gap of 5 then gives r of about 2.38,
        // which is flagged unusual.
        double psi = (omega_ + alpha_ * s.last_duration) + beta_ * s.psi;
        if (!positive_finite(psi)) psi = omega_;
        // An event time earlier than the last one counts as a zero duration.
        const double d = std::max(t - t0, 0.0);
        const double r = psi > kMinPsi ? d / psi : 1.0;
        s.psi = psi;
        s.last_duration = d;
        return AcdState{psi, d, std::isfinite(r) ? r : 1.0, r > 2.0 || r < 0.5};
    });
}

double AcdModel::expected_duration() const {
    return g_.with([](const State& s) { return s.psi; });
}

double AcdModel::surprise() const {
    return g_.with([](const State& s) {
        if (s.psi > kMinPsi) {
            const double r = s.last_duration / s.psi;
            if (std::isfinite(r)) return r;
        }
        return 1.0;
    });
}

// The hazard is a constant 1/psi whatever the elapsed time; a negative or NaN elapsed time gives
// 0.0.
double AcdModel::hazard_rate(double elapsed) const {
    return g_.with([&](const State& s) {
        if (std::isnan(elapsed) || elapsed < 0.0) return 0.0;
        return s.psi > kMinPsi ? 1.0 / s.psi : 0.0;
    });
}

std::string AcdModel::repr() const {
    return g_.with([&](const State& s) {
        return "AcdModel(omega=" + fmt_fixed(omega_, 4) + ", alpha=" + fmt_fixed(alpha_, 4) +
               ", beta=" + fmt_fixed(beta_, 4) + ", events=" + std::to_string(s.event_count) + ")";
    });
}

// Non-positive or non-finite durations are skipped and do not advance psi. The first valid
// duration is scored against the unconditional mean, and each term is -log(psi) - d/psi.
double acd_log_likelihood(const std::vector<double>& x, double omega, double alpha, double beta) {
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    if (x.size() < 2 || !(omega > 0.0) || !(alpha >= 0.0) || !(beta >= 0.0) || alpha + beta >= 1.0) return kNegInf;
    double psi = unconditional_mean(omega, alpha, beta);
    double L = 0.0;
    bool have_prev = false;
    double prev = 0.0;
    InterruptPoller poll(1 << 16);
    for (double d : x) {
        poll.tick();
        if (!positive_finite(d)) continue;
        if (have_prev) {
            psi = (omega + alpha * prev) + beta * psi;
            if (!positive_finite(psi)) psi = omega;
        }
        if (psi > kMinPsi) L += -std::log(psi) - d / psi;
        prev = d;
        have_prev = true;
    }
    return std::isfinite(L) ? L : kNegInf;
}

CallResult<AcdModel> fit_acd(const std::vector<double>& x) {
    // This size check counts every entry, including the ones the mean below skips as invalid.
    if (x.size() < 5) return PlainError::value("need at least 5 durations to fit ACD model");
    double sum = 0.0;
    size_t count = 0;
    for (double d : x)
        if (positive_finite(d)) {
            sum += d;
            ++count;
        }
    if (count == 0) return PlainError::value("no valid durations");
    const double m = sum / static_cast<double>(count);
    double best_omega = 0.1 * m, best_alpha = 0.1, best_beta = 0.8;
    double best = -std::numeric_limits<double>::infinity();
    static constexpr double kScales[] = {0.01, 0.05, 0.1, 0.2};
    static constexpr double kAlphas[] = {0.05, 0.1, 0.15, 0.2, 0.3};
    static constexpr double kBetas[] = {0.5, 0.6, 0.7, 0.8, 0.85, 0.9};
    for (double s : kScales)
        for (double a : kAlphas)
            for (double b : kBetas) {
                if (a + b >= 0.99) continue;
                // Omega is chosen so that the unconditional mean equals s times m. For example, m
                // 10 and s 0.1 give a mean of 1.0 for every alpha and beta.
                const double omega = (1.0 - a - b) * (s * m);
                const double ll = acd_log_likelihood(x, omega, a, b);
                if (ll > best) {
                    best = ll;
                    best_omega = omega;
                    best_alpha = a;
                    best_beta = b;
                }
                poll_interrupt();
            }
    // If no grid point beats negative infinity, the starting values of 0.1m, 0.1 and 0.8 are
    // passed to create.
    return AcdModel::create(best_omega, best_alpha, best_beta);
}

}  // namespace quorvel::quant
