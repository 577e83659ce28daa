// The criticality monitor; see criticality.hpp.
#include "hive/criticality.hpp"

#include <algorithm>
#include <cmath>
#include <eigen3/Eigen/Eigenvalues>
#include <map>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "hive/ids.hpp"

namespace quorvel::hive {

// Stamps the report with the current `wall_clock` time; every other field keeps its member
// default.
CriticalityReport CriticalityReport::create() {
    CriticalityReport r;
    r.timestamp = wall_clock();
    return r;
}

// Counts the indicators beyond fixed thresholds, one per indicator. Booleans and comparisons add
// as 0 or 1, and the tests are strict. Example: correlation_convergence 0.8 and liquidity_score
// 0.2, with all else quiet, give 2, while a value of exactly 0.7 does not count.
uint32_t CriticalityReport::warning_count() const {
    uint32_t n = 0;
    n += correlation_convergence > 0.7;
    n += contagion_score > 0.7;
    n += regime_shift_detected;
    n += hurst_exponent > 0.7;
    n += vol_signature_noise > 0.5;
    n += two_scale_vol_ratio > 2.0;
    n += market_entropy < 0.3;
    n += transfer_entropy_surge > 0.7;
    n += vpin_aggregate > 0.7;
    n += liquidity_score < 0.3;
    n += spread_widening > 0.5;
    n += amihud_ratio > 0.7;
    n += bocpd_probability > 0.7;
    n += cusum_trigger_count > 5;
    n += vine_tail_risk > 0.1;
    return n;
}

// Lists the same indicators as `warning_count`, in a fixed order. The regime flag becomes 1.0 or
// 0.0 and the trigger count becomes a double.
std::vector<std::pair<std::string, double>> CriticalityReport::to_dict() const {
    return {{"correlation_convergence", correlation_convergence},
            {"contagion_score", contagion_score},
            {"regime_shift_detected", regime_shift_detected ? 1.0 : 0.0},
            {"hurst_exponent", hurst_exponent},
            {"vol_signature_noise", vol_signature_noise},
            {"two_scale_vol_ratio", two_scale_vol_ratio},
            {"market_entropy", market_entropy},
            {"transfer_entropy_surge", transfer_entropy_surge},
            {"vpin_aggregate", vpin_aggregate},
            {"liquidity_score", liquidity_score},
            {"spread_widening", spread_widening},
            {"amihud_ratio", amihud_ratio},
            {"bocpd_probability", bocpd_probability},
            {"cusum_trigger_count", static_cast<double>(cusum_trigger_count)},
            {"vine_tail_risk", vine_tail_risk}};
}

namespace {

// Every caller passes n of at least 1, so the division is defined.
double mean_of(const double* v, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += v[i];
    return s / static_cast<double>(n);
}

// Population standard deviation.
double std_of(const double* v, std::size_t n) {
    double m = mean_of(v, n), s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (v[i] - m) * (v[i] - m);
    return std::sqrt(s / static_cast<double>(n));
}

// Uses only the first min(a, b) points of each series. Fewer than two points, or a flat series,
// gives 0. The clamp keeps rounding from pushing the result past ±1.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
    std::size_t m = std::min(a.size(), b.size());
    if (m < 2) return 0.0;
    double ma = mean_of(a.data(), m), mb = mean_of(b.data(), m);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    double d = std::sqrt(saa * sbb);
    if (d < 1e-15) return 0.0;
    return std::clamp(sab / d, -1.0, 1.0);
}

// Returns 0.5 when all x are equal. Otherwise the slope is clamped to [0, 1].
double least_squares_slope(const std::vector<std::pair<double, double>>& pts) {
    double mx = 0.0, my = 0.0;
    for (auto [x, y] : pts) {
        mx += x;
        my += y;
    }
    mx /= static_cast<double>(pts.size());
    my /= static_cast<double>(pts.size());
    double sxy = 0.0, sxx = 0.0;
    for (auto [x, y] : pts) {
        sxy += (x - mx) * (y - my);
        sxx += (x - mx) * (x - mx);
    }
    if (std::fabs(sxx) < 1e-15) return 0.5;
    return std::clamp(sxy / sxx, 0.0, 1.0);
}

// Rescaled-range estimate. For each window size 10 through 320 that fits, the series is cut into
// whole, non-overlapping chunks. For each chunk, the range of its running deviation sum is divided
// by its standard deviation, and these ratios are averaged. The slope of log(average) against
// log(window) is the estimate. Example: n = 50 uses windows 10, 20 and 40 with 5, 2 and 1 chunks.
// Fewer than 20 points, or fewer than two usable windows, gives 0.5.
double hurst(const std::vector<double>& r) {
    std::size_t n = r.size();
    if (n < 20) return 0.5;
    std::vector<std::pair<double, double>> pts;
    for (std::size_t w : {10u, 20u, 40u, 80u, 160u, 320u}) {
        if (w > n) continue;
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t c = 0; c + w <= (n / w) * w; c += w) {
            const double* x = r.data() + c;
            double m = mean_of(x, w), s = std_of(x, w);
            // Flat chunks are skipped, since their ratio would divide by zero.
            if (s < 1e-15) continue;
            double y = 0.0, lo = 0.0, hi = 0.0;
            for (std::size_t t = 0; t < w; ++t) {
                y += x[t] - m;
                // Setting lo and hi at t == 0 makes the range cover the running sums alone,
                // without the starting 0.
                if (t == 0 || y < lo) lo = y;
                if (t == 0 || y > hi) hi = y;
            }
            sum += (hi - lo) / s;
            ++count;
        }
        if (count == 0) continue;
        double avg = sum / static_cast<double>(count);
        if (avg > 0.0) pts.emplace_back(std::log(static_cast<double>(w)), std::log(avg));
    }
    if (pts.size() < 2) return 0.5;
    return least_squares_slope(pts);
}

// Estimates information flow from a to b over the first m points. Each series is mapped to three
// symbols: below -0.5σ is 0, above +0.5σ is 2, anything else is 1. The sum runs over observed
// triples (previous target, previous source, next target) of p · log(p(next | both previous) /
// p(next | previous target)), using natural logs. Fewer than 10 points gives 0.
double transfer_entropy(const std::vector<double>& a, const std::vector<double>& b) {
    std::size_t m = std::min(a.size(), b.size());
    if (m < 10) return 0.0;
    auto symbols = [m](const std::vector<double>& v) {
        double th = 0.5 * std_of(v.data(), m);
        std::vector<int> s(m);
        for (std::size_t i = 0; i < m; ++i) s[i] = v[i] < -th ? 0 : (v[i] > th ? 2 : 1);
        return s;
    };
    std::vector<int> src = symbols(a), tgt = symbols(b);
    double triple[3][3][3] = {}, yx[3][3] = {}, yy[3][3] = {}, y0[3] = {};
    for (std::size_t t = 1; t < m; ++t) {
        int yp = tgt[t - 1], xp = src[t - 1], yn = tgt[t];
        triple[yp][xp][yn] += 1;
        yx[yp][xp] += 1;
        yy[yp][yn] += 1;
        y0[yp] += 1;
    }
    double total = static_cast<double>(m - 1), te = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) {
                double c = triple[i][j][k];
                if (c == 0) continue;
                // A nonzero triple count means `yx`, `yy` and `y0` for it are nonzero too, so no
                // division by zero happens here.
                te += (c / total) * std::log((c / yx[i][j]) / (yy[i][k] / y0[i]));
            }
    return te < 0.0 ? 0.0 : te;
}

}  // namespace

// Takes log returns per market, pools them in name order and derives every indicator from those
// returns. Cross-market measures need at least two markets with two or more prices; until then
// they keep their starting values.
SeriesIndicators series_indicators(const SeriesMap& price_series, const SeriesMap& volume_series) {
    SeriesIndicators out{0.0, 0.0, 0.5, 0.0, 1.0, 1.0, 0.0, 0.0, 0};
    // Markets in byte order of their names.
    std::vector<const std::pair<std::string, std::vector<double>>*> markets;
    for (const auto& kv : price_series) markets.push_back(&kv);
    // Sorting by name makes pooling order and pair order independent of the input map's iteration
    // order.
    std::sort(markets.begin(), markets.end(), [](auto* p, auto* q) { return p->first < q->first; });

    std::vector<std::vector<double>> series;
    std::vector<const std::string*> names;
    for (const auto* kv : markets) {
        const auto& p = kv->second;
        // Markets with fewer than two prices are dropped. `names` is kept index-parallel with
        // `series` for the volume lookup later.
        if (p.size() < 2) continue;
        std::vector<double> r(p.size() - 1);
        for (std::size_t i = 0; i + 1 < p.size(); ++i) {
            // A zero, negative or non-finite price makes this non-finite, and that return is then
            // stored as 0.
            double x = std::log(p[i + 1] / p[i]);
            r[i] = std::isfinite(x) ? x : 0.0;
        }
        series.push_back(std::move(r));
        names.push_back(&kv->first);
    }
    std::vector<double> pooled;
    // Markets are concatenated end to end. Hurst chunks and the sampling below can therefore span
    // the boundary between two markets.
    for (const auto& s : series) pooled.insert(pooled.end(), s.begin(), s.end());
    const std::size_t n = series.size(), big_n = pooled.size();

    if (n >= 2) {
        // The poller is fed each pair's length as the work done for that step.
        InterruptPoller poller(1 << 16);
        std::vector<double> corr(n * n, 0.0);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            corr[i * n + i] = 1.0;
            for (std::size_t j = i + 1; j < n; ++j) {
                poller.tick(std::min(series[i].size(), series[j].size()));
                double r = correlation(series[i], series[j]);
                corr[i * n + j] = corr[j * n + i] = r;
                sum += std::fabs(r);
            }
        }
        // Mean absolute correlation over the n(n-1)/2 pairs. Example: three markets with |r| of
        // 0.9, 0.6 and 0.3 give 0.6.
        out.correlation_convergence = sum / (static_cast<double>(n * (n - 1)) / 2.0);
        // The largest eigenvalue, from the symmetric eigen-solver. Power
        // iteration from the uniform vector would miss it whenever that
        // vector has no part in its eigenvector: for two anti-correlated
        // markets the uniform vector is the eigenvector of 1 + rho, the
        // smaller one.
        poll_interrupt();
        const auto N = static_cast<Eigen::Index>(n);
        const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> cm(
            corr.data(), N, N);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(cm, Eigen::EigenvaluesOnly);
        // Dividing the largest eigenvalue by n gives 1 when all markets move together (the
        // eigenvalue equals n) and about 1/n when they are uncorrelated. Solver failure or a
        // non-finite result counts as 1.0.
        double lambda = es.info() == Eigen::Success ? es.eigenvalues().maxCoeff() : 1.0;
        if (!std::isfinite(lambda)) lambda = 1.0;
        out.contagion_score = std::clamp(lambda / static_cast<double>(n), 0.0, 1.0);

        // Both directions of every pair are tried, n(n-1) estimates in all, and the largest is
        // kept.
        double best = 0.0;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b)
                if (a != b) {
                    poller.tick(std::min(series[a].size(), series[b].size()));
                    best = std::max(best, transfer_entropy(series[a], series[b]));
                }
        out.transfer_entropy_surge = best;
    }

    out.hurst_exponent = hurst(pooled);

    // Each entry is the RMS of every k-th pooled return, starting at index 0, not of returns
    // summed over k steps. Steps longer than the data give 0, and those zeros still enter the
    // noise figure.
    double vol[5];
    const std::size_t steps[5] = {1, 2, 5, 10, 20};
    for (int s = 0; s < 5; ++s) {
        std::size_t k = steps[s];
        if (k > big_n || big_n == 0) {
            vol[s] = 0.0;
            continue;
        }
        double sq = 0.0;
        std::size_t cnt = 0;
        for (std::size_t i = 0; i < big_n; i += k) {
            sq += pooled[i] * pooled[i];
            ++cnt;
        }
        vol[s] = std::sqrt(sq / static_cast<double>(cnt));
    }
    out.vol_signature_noise = std_of(vol, 5);
    // Example: 15 pooled returns leave the 20-step entry at 0, so the ratio falls back to 1.0.
    out.two_scale_vol_ratio = vol[4] < 1e-15 ? 1.0 : vol[0] / vol[4];

    // Shannon entropy of the pooled returns over 20 bins spanning the min to max. Rounding sends
    // the minimum to bin 0 and the maximum to bin 19. The result is divided by a fixed constant
    // and clamped to [0, 1]. Identical returns give 0.
    if (big_n > 0) {
        auto [lo_it, hi_it] = std::minmax_element(pooled.begin(), pooled.end());
        double lo = *lo_it, span = *hi_it - lo;
        if (span < 1e-15) {
            out.market_entropy = 0.0;
        } else {
            std::size_t bins[20] = {};
            for (double x : pooled) {
                double b = std::round((x - lo) / span * 19.0);
                ++bins[std::min<std::size_t>(19, static_cast<std::size_t>(b))];
            }
            double h = 0.0;
            for (std::size_t c : bins)
                if (c) {
                    double p = static_cast<double>(c) / static_cast<double>(big_n);
                    h -= p * std::log(p);
                }
            out.market_entropy = std::clamp(h / 2.995732273553991, 0.0, 1.0);
        }
    }

    double terms = 0.0;
    std::size_t nterms = 0;
    // Volume index l is paired with the return from price l to l+1. Markets with no volume entry
    // are skipped, as are volumes at or below 1e-15. The result is the mean of |return| / volume
    // over the pairs that remain.
    std::map<std::string, const std::vector<double>*> volumes;
    for (const auto& [name, v] : volume_series) volumes[name] = &v;
    for (std::size_t i = 0; i < n; ++i) {
        auto it = volumes.find(*names[i]);
        if (it == volumes.end()) continue;
        const auto& r = series[i];
        const auto& v = *it->second;
        for (std::size_t l = 0; l < std::min(r.size(), v.size()); ++l)
            if (v[l] > 1e-15) {
                terms += std::fabs(r[l]) / v[l];
                ++nterms;
            }
    }
    out.amihud_ratio = nterms ? terms / static_cast<double>(nterms) : 0.0;

    // Counts pooled returns more than twice the population standard deviation from zero.
    if (big_n >= 2) {
        double sd = std_of(pooled.data(), big_n);
        uint32_t c = 0;
        for (double x : pooled) c += std::fabs(x) > 2.0 * sd;
        out.cusum_trigger_count = c;
    }
    return out;
}

// The reserve starts full at pct × total. The same pct × total is the ceiling that
// `replenish_reserve` enforces later.
CriticalityMonitor CriticalityMonitor::create(double avalanche_reserve_pct, double avalanche_deploy_threshold,
                                              double total_capital) {
    CriticalityMonitor m;
    m.state_.with([&](State& s) {
        s.reserve_pct = avalanche_reserve_pct;
        s.deploy_threshold = avalanche_deploy_threshold;
        s.total_capital = total_capital;
        s.reserve = avalanche_reserve_pct * total_capital;
    });
    return m;
}

double CriticalityMonitor::reserve_remaining() const {
    return state_.with([](State& s) { return s.reserve; });
}

// Releases a share of the remaining reserve that grows with how far |drawdown| passes the
// threshold. Example: threshold 0.1 and reserve 15000; a drawdown of -0.15 gives f = 0.5 and
// releases 7500, leaving 7500. A drawdown of 0.25 clamps f to 1 and releases everything. A NaN
// drawdown releases nothing. Only `replenish_reserve` adds money back.
double CriticalityMonitor::avalanche_check(double market_drawdown) const {
    return state_.with([&](State& s) {
        double d = std::fabs(market_drawdown), t = s.deploy_threshold;
        if (!(d > t && s.reserve > 0.0)) return 0.0;
        double f = d / t - 1.0;
        f = std::isnan(f) ? f : std::clamp(f, 0.0, 1.0);
        double release = f * s.reserve;
        if (std::isnan(release)) release = s.reserve;
        release = std::min(release, s.reserve);
        s.reserve -= release;
        return release;
    });
}

// Spreads are checked and averaged before the lock is taken, so bad input leaves the state
// untouched. The regime flag compares this call's convergence with the value stored by the
// previous call, or the state's initial value on the first call, and then stores the new one.
CallResult<CriticalityReport> CriticalityMonitor::compute_report(const SeriesMap& price_series,
                                                                 const SeriesMap& volume_series,
                                                                 const ValueMap& feed_spreads, double vpin_aggregate,
                                                                 double bocpd_probability,
                                                                 double vine_tail_risk) const {
    for (const auto& [name, v] : feed_spreads)
        if (!std::isfinite(v))
            return PlainError::value("feed_spreads['" + name + "'] must be finite, got " + fmt_plain(v));
    // With no spreads, s stays 0 and 0 is still appended to the history, while liquidity_score
    // keeps its default.
    double s = 0.0;
    if (!feed_spreads.empty()) {
        for (const auto& [name, v] : feed_spreads) s += v;
        s /= static_cast<double>(feed_spreads.size());
        // Finite spreads can still overflow when summed, which this catches.
        if (!std::isfinite(s)) return PlainError::value("feed_spreads are too large: their mean overflows");
    }
    // The indicators depend on the arguments alone: they are computed before
    // the lock is taken, so an interrupt while they run leaves the monitor
    // untouched and usable.
    SeriesIndicators ind = series_indicators(price_series, volume_series);
    return state_.with([&](State& st) {
        CriticalityReport r;
        r.correlation_convergence = ind.correlation_convergence;
        r.contagion_score = ind.contagion_score;
        r.regime_shift_detected = std::fabs(r.correlation_convergence - st.previous_correlation) > 0.3;
        st.previous_correlation = r.correlation_convergence;
        r.hurst_exponent = ind.hurst_exponent;
        r.vol_signature_noise = ind.vol_signature_noise;
        r.two_scale_vol_ratio = ind.two_scale_vol_ratio;
        r.market_entropy = ind.market_entropy;
        r.transfer_entropy_surge = ind.transfer_entropy_surge;
        r.amihud_ratio = ind.amihud_ratio;
        r.cusum_trigger_count = ind.cusum_trigger_count;

        if (!feed_spreads.empty()) r.liquidity_score = std::clamp(1.0 - s, 0.0, 1.0);
        // The history holds at most 120 means; the oldest is dropped first.
        if (st.spread_history.size() >= 120) st.spread_history.pop_front();
        st.spread_history.push_back(s);
        std::size_t len = st.spread_history.size();
        // Least-squares slope of the spread means against their index, kept only when positive.
        // Example: a history of 0.01, 0.02 and 0.03 gives a slope of 0.06 / 6 = 0.01.
        if (len >= 2) {
            double si = 0.0, ss = 0.0, sis = 0.0, sii = 0.0;
            for (std::size_t i = 0; i < len; ++i) {
                double x = static_cast<double>(i), y = st.spread_history[i];
                si += x;
                ss += y;
                sis += x * y;
                sii += x * x;
            }
            double l = static_cast<double>(len);
            double den = l * sii - si * si;
            if (std::fabs(den) >= 1e-15) {
                double slope = (l * sis - si * ss) / den;
                if (slope > 0.0) r.spread_widening = slope;
            }
        }
        // These three inputs are copied into the report without any check.
        r.vpin_aggregate = vpin_aggregate;
        r.bocpd_probability = bocpd_probability;
        r.vine_tail_risk = vine_tail_risk;
        r.timestamp = wall_clock();
        return r;
    });
}

// `!(amount >= 0.0)` rejects NaN as well as negatives. The reserve is capped at total × pct.
// Example: cap 15000, reserve 7500 and amount 10000 give 15000. An infinite amount also lands on
// the cap.
CallResult<void> CriticalityMonitor::replenish_reserve(double amount) const {
    if (!(amount >= 0.0))
        return PlainError::value("replenishment amount must be non-negative, got " + fmt_plain(amount));
    state_.with([&](State& s) {
        double cap = s.total_capital * s.reserve_pct;
        double next = s.reserve + amount;
        s.reserve = std::isnan(next) ? cap : std::min(next, cap);
    });
    return {};
}

}  // namespace quorvel::hive
