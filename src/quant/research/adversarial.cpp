/*
 * Produces synthetic adversary orders on a price scale held between 0.01 and 0.99, and scores how
 * much a strategy's P&L series degrades when run against them. The whale draws its size and side
 * from a call-local seeded generator, so equal arguments always give an equal action. The spoofer
 * lays a ladder of cancelled bids, the front-runner shadows a detected order at half its size, and
 * the drainer takes both sides of the book. Scoring runs summarize_pnls on each series, and
 * compute_simulation_metrics differences the two summaries. No state is shared between calls.
 */
#include "quant/research/adversarial.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// A NaN passes through unchanged because both comparisons are false. This is why
// vulnerability_score wraps its result in finite_or_zero afterwards.
double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }
// Copies the member name into a std::string so that the repr methods can join pieces with +.
std::string name_of(AdversaryType t) { return std::string(member_name(t)); }

// "<prefix>{:.0} @ {:.4}" with size and price.
std::string size_at_price(std::string prefix, double size, double price) {
    append_fixed(prefix, size, 0);
    prefix += " @ ";
    append_fixed(prefix, price, 4);
    return prefix;
}

}  // namespace

// The brace list follows the field order (type, intensity, market_id, size_multiplier), not the
// parameter order. Reordering either one silently swaps values.
AdversaryConfig AdversaryConfig::create(AdversaryType adversary_type, std::string market_id, double intensity,
                                        double size_multiplier) {
    return {adversary_type, intensity, std::move(market_id), size_multiplier};
}

// The printed form omits size_multiplier and shows intensity to two decimals.
std::string AdversaryConfig::repr() const {
    std::string s = "AdversaryConfig(type=" + name_of(adversary_type) + ", market='" + market_id + "', intensity=";
    append_fixed(s, intensity, 2);
    return s + ")";
}

std::string AdversaryAction::repr() const {
    std::string s = "AdversaryAction(" + name_of(adversary_type) + ", " + side + ", size=";
    append_fixed(s, size, 2);
    s += ", price=";
    append_fixed(s, price, 4);
    return s + ")";
}

// Here the arguments are already in field order, so the aggregate initialises them one to one.
SimulationMetrics SimulationMetrics::create(double total_pnl, double max_drawdown, double sharpe_ratio,
                                            uint64_t num_trades, double win_rate, double avg_slippage) {
    return {total_pnl, max_drawdown, sharpe_ratio, num_trades, win_rate, avg_slippage};
}

// Only pnl, drawdown and Sharpe are printed. num_trades, win_rate and avg_slippage do not appear.
std::string SimulationMetrics::repr() const {
    std::string s = "SimulationMetrics(pnl=";
    append_fixed(s, total_pnl, 4);
    s += ", dd=";
    append_fixed(s, max_drawdown, 4);
    s += ", sharpe=";
    append_fixed(s, sharpe_ratio, 4);
    return s + ")";
}

std::string AdversarialResult::repr() const {
    std::string s = "AdversarialResult(pnl_impact=";
    append_fixed(s, pnl_impact, 4);
    s += ", vuln_score=";
    append_fixed(s, vulnerability_score, 4);
    return s + ")";
}

// The first draw fixes the size, the second the side. Since u1 lies in [0, 1), the size is 3 to
// just under 10 times avg_size * intensity. With intensity 1 and a price of 0.50, a buy is priced
// at 0.52 and a sell at 0.48; results are then clamped to [0.01, 0.99]. A NaN price fails both
// clamp tests and is kept.
AdversaryAction whale_action(std::string market_id, double current_price, double avg_size, double intensity,
                             uint64_t seed) {
    // A call-local LCG with increment 1 whose state starts at the seed.
    uint64_t state = seed;
    auto draw = [&] {
        // Unsigned multiplication wraps modulo 2^64, so the update is well defined for any seed.
        state = state * 6364136223846793005ULL + 1ULL;
        // Keeps the top 53 bits and scales them by 2^-53, giving a double in [0, 1).
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    const double u1 = draw();
    const double size = (u1 * 7.0 + 3.0) * (avg_size * intensity);
    // A draw exactly 0.5 counts as a sell.
    const bool buy = draw() > 0.5;
    double price = buy ? current_price + intensity * 0.02 : current_price - intensity * 0.02;
    if (price < 0.01)
        price = 0.01;
    else if (price > 0.99)
        price = 0.99;
    AdversaryAction a;
    a.adversary_type = AdversaryType::Whale;
    a.market_id = std::move(market_id);
    a.side = buy ? "buy" : "sell";
    a.size = size;
    a.price = price;
    a.description = size_at_price("Whale " + a.side + " ", size, price);
    return a;
}

std::vector<AdversaryAction> spoofing_action(const std::string& market_id, double current_price, double spoof_size,
                                             uint32_t levels) {
    // Capacity is checked through allocation_fits before anything is built, and std::bad_alloc is
    // thrown when it refuses.
    if (!allocation_fits(levels, sizeof(AdversaryAction))) throw std::bad_alloc();
    std::vector<AdversaryAction> out;
    out.reserve(levels);
    InterruptPoller poller(1 << 14);
    // The counter is 64-bit because a 32-bit i <= levels would never end when levels is
    // UINT32_MAX. With levels = 0 the result is empty.
    for (uint64_t i = 1; i <= levels; ++i) {
        // Each level sits one cent lower than the last: from 0.50, level 3 is at 0.47. The floor
        // test p > 0.01 also sends a NaN to 0.01.
        const double p = current_price - 0.01 * static_cast<double>(i);
        AdversaryAction a;
        a.adversary_type = AdversaryType::Spoofing;
        a.market_id = market_id;
        a.side = "buy";
        a.size = spoof_size;
        a.price = p > 0.01 ? p : 0.01;
        a.is_cancel = true;
        a.description = "Spoof bid level " + std::to_string(i);
        out.push_back(std::move(a));
        poller.tick();
    }
    return out;
}

AdversaryAction front_runner_action(std::string market_id, std::string detected_side, double detected_price,
                                    double detected_size, double edge_bps) {
    // 25 bps becomes an edge of 0.0025. Any side other than exactly "buy" takes the else branch.
    // The negated tests send NaN to the bound as well: a detected buy at 0.60 with 50 bps gives
    // 0.595.
    const double edge = edge_bps / 10000.0;
    double price;
    if (detected_side == "buy") {
        price = detected_price - edge;
        if (!(price > 0.01)) price = 0.01;
    } else {
        price = detected_price + edge;
        if (!(price < 0.99)) price = 0.99;
    }
    AdversaryAction a;
    a.adversary_type = AdversaryType::FrontRunner;
    a.market_id = std::move(market_id);
    a.size = detected_size * 0.5;
    a.price = price;
    // The description is built from detected_side before that string is moved into a.side.
    // Swapping these two lines would read a moved-from string.
    a.description = size_at_price("Front-run " + detected_side + " ", a.size, price);
    a.side = std::move(detected_side);
    return a;
}

std::vector<AdversaryAction> liquidity_drainer_action(const std::string& market_id, double bid_price,
                                                      double ask_price, double available_size) {
    std::vector<AdversaryAction> out;
    // A non-positive or NaN size yields no actions. Otherwise up to two actions follow, each for
    // the full size and each only when its price is positive.
    if (!(available_size > 0.0)) return out;
    auto take = [&](const char* side, double price, const char* prefix) {
        AdversaryAction a;
        a.adversary_type = AdversaryType::LiquidityDrainer;
        a.market_id = market_id;
        a.side = side;
        a.size = available_size;
        a.price = price;
        a.description = size_at_price(prefix, available_size, price);
        out.push_back(std::move(a));
    };
    if (bid_price > 0.0) take("sell", bid_price, "Drain bids: sell ");
    if (ask_price > 0.0) take("buy", ask_price, "Drain asks: buy ");
    return out;
}

// Each half is clamped to [0, 1], so adversary gains count as 0. For example, bs = 2, as = 1 gives
// 0.25, and bp = 100, ap = 40 gives 0.3, for a total of 0.55. A non-positive baseline Sharpe or a
// near-zero baseline P&L drops that half.
double vulnerability_score(double bs, double as, double bp, double ap) {
    const double sharpe_part = bs > 0.0 ? clamp01((bs - as) / bs) * 0.5 : 0.0;
    const double pnl_part = std::abs(bp) > 1e-10 ? clamp01((bp - ap) / std::abs(bp)) * 0.5 : 0.0;
    return finite_or_zero(clamp01(sharpe_part + pnl_part));
}

// An empty series returns all zeros. avg_slippage is never set here.
SimulationMetrics summarize_pnls(const std::vector<double>& x) {
    SimulationMetrics m;
    const size_t n = x.size();
    if (n == 0) return m;
    double total = 0.0;
    for (double v : x) total += v;
    const double mean = total / static_cast<double>(n);
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    // Dividing by max(n - 1, 1) keeps n = 1 finite: its deviation is 0, so the Sharpe ratio
    // becomes 0.
    const double sd = std::sqrt(ss / static_cast<double>(std::max<size_t>(n - 1, 1)));
    m.sharpe_ratio = sd > 1e-10 ? finite_or_zero(mean / sd) : 0.0;
    // The peak starts at 0, so early losses count: [1, -3, 2] gives cumulative values 1, -2, 0 and
    // a drawdown of 3, and [-2, -1] gives 3.
    double cum = 0.0, peak = 0.0, dd = 0.0;
    size_t wins = 0;
    for (double v : x) {
        cum += v;
        peak = std::max(peak, cum);
        dd = std::max(dd, peak - cum);
        wins += v > 0.0;
    }
    m.total_pnl = finite_or_zero(total);
    m.max_drawdown = finite_or_zero(dd);
    m.win_rate = finite_or_zero(static_cast<double>(wins) / static_cast<double>(n));
    m.num_trades = n;
    return m;
}

// Every impact is adversarial minus baseline, so a loss shows as a negative pnl_impact. The score
// is the share of the baseline's absolute P&L that was lost: baseline 200 and adversarial 50 give
// 0.75. Near a zero baseline, the score is 1 only if the adversarial run lost money.
AdversarialResult compute_simulation_metrics(const std::vector<double>& baseline_pnls,
                                             const std::vector<double>& adversarial_pnls) {
    AdversarialResult r;
    r.baseline = summarize_pnls(baseline_pnls);
    r.adversarial = summarize_pnls(adversarial_pnls);
    r.pnl_impact = finite_or_zero(r.adversarial.total_pnl - r.baseline.total_pnl);
    r.drawdown_impact = finite_or_zero(r.adversarial.max_drawdown - r.baseline.max_drawdown);
    r.sharpe_impact = finite_or_zero(r.adversarial.sharpe_ratio - r.baseline.sharpe_ratio);
    const double base = std::abs(r.baseline.total_pnl);
    if (base > 1e-10)
        r.vulnerability_score = clamp01(-r.pnl_impact / base);
    else
        r.vulnerability_score = r.adversarial.total_pnl < 0.0 ? 1.0 : 0.0;
    return r;
}

}  // namespace quorvel::quant
