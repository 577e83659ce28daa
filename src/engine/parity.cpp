// The parity rule, the records' representations and the two pair-trading
// statistics. The statistics follow the textbook formulas directly, with
// two-pass sums (means first, then centred sums) so that price series far
// from zero do not lose their variance to cancellation.
#include "engine/parity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace quorvel {

// ---------------------------------------------------------------------------
// Representations

std::string ParityResult::repr() const {
    std::string s = "ParityResult(";
    s += market_id;
    s += " yes=";
    append_fixed(s, yes_price, 4);
    s += " no=";
    append_fixed(s, no_price, 4);
    s += " dev=";
    append_fixed(s, deviation, 4);
    s += " violation=";
    s += fmt_bool(is_violation);
    s += ')';
    return s;
}

std::string ArbitrageOpportunity::repr() const {
    std::string s = "ArbitrageOpportunity(";
    s += market_id;
    s += " buy@";
    s += buy_exchange;
    s += '=';
    append_fixed(s, buy_price, 4);
    s += " sell@";
    s += sell_exchange;
    s += '=';
    append_fixed(s, sell_price, 4);
    s += " edge=";
    append_fixed(s, raw_edge, 4);
    s += " net=";
    append_fixed(s, net_edge, 4);
    s += " size=";
    append_fixed(s, max_size, 1);
    s += ')';
    return s;
}

std::string EventArbitrageOpportunity::repr() const {
    std::string s = "EventArbitrageOpportunity(event='";
    s += event_id;
    s += "' sum=";
    append_fixed(s, price_sum, 4);
    s += " overround=";
    append_fixed(s, overround, 4);
    s += " dir=";
    s += direction;
    s += " edge=";
    append_fixed(s, net_edge, 4);
    s += ')';
    return s;
}

std::string ParityArbitrageOpportunity::repr() const {
    std::string s = "ParityArbitrageOpportunity(";
    s += market_id;
    s += " yes_ask=";
    append_fixed(s, yes_ask, 4);
    s += " no_ask=";
    append_fixed(s, no_ask, 4);
    s += " cost=";
    append_fixed(s, total_cost, 4);
    s += " edge=";
    append_fixed(s, net_edge, 4);
    s += ')';
    return s;
}

std::string LatencyArbOpportunity::repr() const {
    std::string s = "LatencyArbOpportunity(dir=";
    s += direction;
    s += " expected=";
    append_fixed(s, expected_price, 4);
    s += " market=";
    append_fixed(s, market_price, 4);
    s += " edge=";
    append_fixed(s, edge, 4);
    s += " stale=";
    append_fixed(s, staleness_ms, 0);
    s += "ms)";
    return s;
}

// ---------------------------------------------------------------------------
// Parity rule

ParityResult check_parity(std::string_view market_id, double yes_price, double no_price, double threshold,
                          std::string_view exchange) {
    ParityResult r{.market_id = std::string(market_id),
                   .yes_price = yes_price,
                   .no_price = no_price,
                   .exchange = std::string(exchange)};
    if (!std::isfinite(yes_price) || !std::isfinite(no_price)) {
        r.deviation = std::numeric_limits<double>::quiet_NaN();
        r.is_violation = false;
    } else {
        r.deviation = std::fabs(yes_price + no_price - 1.0);
        r.is_violation = r.deviation > threshold;  // false for a NaN threshold
    }
    return r;
}

// ---------------------------------------------------------------------------
// Statistics

double spread_zscore(const std::vector<double>& residuals, uint64_t lookback) {
    const size_t n = residuals.size();
    if (n == 0 || lookback == 0) return 0.0;
    const size_t m = lookback >= n ? n : static_cast<size_t>(lookback);
    if (m < 2) return 0.0;
    const double* w = residuals.data() + (n - m);
    double sum = 0.0;
    for (size_t i = 0; i < m; ++i) sum += w[i];
    const double mean = sum / static_cast<double>(m);
    double ss = 0.0;
    for (size_t i = 0; i < m; ++i) ss += (w[i] - mean) * (w[i] - mean);
    const double sd = std::sqrt(ss / static_cast<double>(m - 1));
    // A NaN standard deviation passes this test on purpose: NaN in, NaN out.
    if (sd < 1e-12) return 0.0;
    return (w[m - 1] - mean) / sd;
}

namespace {

// Prices handled between interrupt polls in each pass over a caller's series.
constexpr size_t kPricesPerPoll = 1 << 16;

double mean_of(const double* x, size_t n) {
    double s = 0.0;
    polled_for(0, n, kPricesPerPoll, [&](size_t i) { s += x[i]; });
    return s / static_cast<double>(n);
}

// Dickey-Fuller t-statistic of dr_i = alpha + gamma * r_(i-1), i = 1..n-1.
double dickey_fuller(const std::vector<double>& r) {
    constexpr double kNegInf = -std::numeric_limits<double>::infinity();
    const size_t k = r.size() - 1;
    const double* x = r.data();  // x_i = r_(i-1)
    double y_sum = 0.0;
    polled_for(1, k + 1, kPricesPerPoll, [&](size_t i) { y_sum += r[i] - r[i - 1]; });
    const double x_mean = mean_of(x, k);
    const double y_mean = y_sum / static_cast<double>(k);
    double sxx = 0.0, sxy = 0.0;
    polled_for(0, k, kPricesPerPoll, [&](size_t i) {
        const double dx = x[i] - x_mean;
        sxx += dx * dx;
        sxy += dx * ((r[i + 1] - r[i]) - y_mean);
    });
    // The lagged residuals do not vary (all zero when a is an exact multiple
    // of b): reported as the most stationary value.
    if (sxx < 1e-30) return kNegInf;
    const double gamma = sxy / sxx;
    const double alpha = y_mean - gamma * x_mean;
    double ssr = 0.0;
    polled_for(0, k, kPricesPerPoll, [&](size_t i) {
        const double e = (r[i + 1] - r[i]) - (alpha + gamma * x[i]);
        ssr += e * e;
    });
    const double dof = static_cast<double>(std::max<size_t>(k >= 2 ? k - 2 : 0, 1));
    const double se = std::sqrt(ssr / dof / sxx);
    if (se < 1e-30) {
        // An exact fit: the statistic is infinite in the direction of gamma.
        // Only a negative gamma (pull back towards the mean) is stationary; a
        // trend (gamma 0) or an explosive series (gamma > 0) must not come
        // out as the most stationary value there is.
        if (gamma < 0.0) return kNegInf;
        if (gamma > 0.0) return std::numeric_limits<double>::infinity();
        return std::numeric_limits<double>::quiet_NaN();
    }
    return gamma / se;
}

}  // namespace

CallResult<CointegrationResult> cointegration_test(const std::vector<double>& prices_a,
                                                   const std::vector<double>& prices_b) {
    if (prices_a.size() != prices_b.size())
        return PlainError::value("prices_a and prices_b must have the same length");
    const size_t n = prices_a.size();
    if (n < 5) return PlainError::value("need at least 5 observations for cointegration test");
    auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(prices_a.begin(), prices_a.end(), finite) ||
        !std::all_of(prices_b.begin(), prices_b.end(), finite))
        return PlainError::value("price series contain non-finite values");

    const double a_mean = mean_of(prices_a.data(), n);
    const double b_mean = mean_of(prices_b.data(), n);
    double var_b = 0.0, cov = 0.0;
    polled_for(0, n, kPricesPerPoll, [&](size_t i) {
        const double db = prices_b[i] - b_mean;
        var_b += db * db;
        cov += db * (prices_a[i] - a_mean);
    });
    if (var_b < 1e-30) return PlainError::value("prices_b has zero variance");
    const double beta = cov / var_b;

    // No intercept is taken out: the Dickey-Fuller regression has its own.
    std::vector<double> residuals(n);
    polled_for(0, n, kPricesPerPoll, [&](size_t i) { residuals[i] = prices_a[i] - beta * prices_b[i]; });
    const double stat = dickey_fuller(residuals);
    return CointegrationResult{beta, std::move(residuals), stat};
}

}  // namespace quorvel
