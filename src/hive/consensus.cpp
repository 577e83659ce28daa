// The consensus engine; see consensus.hpp.
#include "hive/consensus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "hive/ids.hpp"

namespace quorvel::hive {

// Draws a 12-digit id with an empty prefix and checks it against no table; create_market below
// does not call this and builds its markets itself, with the cm- prefix and a collision check.
InternalMarket InternalMarket::create(std::string question, double deadline) {
    InternalMarket m;
    m.market_id = new_hive_id("", 12);
    m.question = std::move(question);
    m.deadline = deadline;
    m.created_at = wall_clock();
    return m;
}

// A NaN deadline is refused because deadline <= now is false for NaN, so expire_markets would
// never close the market; an infinite deadline is accepted and likewise never expires.
CallResult<std::string> ConsensusEngine::create_market(std::string question, double deadline) const {
    if (std::isnan(deadline)) return PlainError::value("deadline must not be NaN");
    return table_.with([&](Table& t) {
        // Ids cut to 12 digits can coincide by chance: draw again while the
        // id is taken, so a new market never replaces another.
        std::string id = new_hive_id("cm-", 12);
        while (t.count(id)) id = new_hive_id("cm-", 12);
        InternalMarket m;
        m.market_id = id;
        m.question = std::move(question);
        m.deadline = deadline;
        m.created_at = wall_clock();
        // The entry starts with no views, so the market reports 0.5 until its first view.
        t.emplace(id, Entry{std::move(m), {}});
        return id;
    });
}

namespace {
bool in_unit(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }
}  // namespace

CallResult<void> ConsensusEngine::submit_view(std::string_view market_id, std::string agent_id, double probability,
                                              double confidence, double capital_weight) const {
    if (!in_unit(probability))
        return PlainError::value("probability must lie in [0, 1], got " + fmt_plain(probability));
    if (!in_unit(confidence)) return PlainError::value("confidence must lie in [0, 1], got " + fmt_plain(confidence));
    if (!std::isfinite(capital_weight) || capital_weight < 0.0)
        return PlainError::value("capital_weight must be finite and non-negative, got " + fmt_plain(capital_weight));
    // Example: probability 0.8, confidence 0.5, capital_weight 100 give (0.3 × 0.5) × 100 = 15;
    // probability 0.2 gives -15 and 0.5 gives 0.
    double stake = ((probability - 0.5) * confidence) * capital_weight;
    // A view for an unknown or resolved market is dropped, yet the call still returns success.
    table_.with([&](Table& t) {
        auto it = t.find(std::string(market_id));
        if (it == t.end() || it->second.market.resolved) return;
        auto& views = it->second.views;
        // One view per agent: a resubmission overwrites all four values in place.
        auto v = std::find_if(views.begin(), views.end(), [&](const View& x) { return x.agent_id == agent_id; });
        if (v != views.end()) {
            v->probability = probability;
            v->confidence = confidence;
            v->capital_weight = capital_weight;
            v->stake = stake;
        } else {
            views.push_back({std::move(agent_id), probability, confidence, capital_weight, stake});
        }
        // Mean of probabilities weighted by confidence × capital_weight, each weight floored at
        // 1e-15 so den is never 0: (0.9, weight 2) and (0.3, weight 1) give 2.1 / 3 = 0.7; when
        // every weight is 0, all weigh 1e-15 alike and the plain mean results.
        double num = 0.0, den = 0.0;
        for (const View& x : views) {
            double w = std::fabs(x.confidence * x.capital_weight);
            if (!(w >= 1e-15)) w = 1e-15;
            num += w * x.probability;
            den += w;
        }
        double c = num / den;
        // A NaN quotient is stored as is; any other is clamped into [0, 1] against rounding.
        it->second.market.consensus_probability = std::isnan(c) ? c : std::clamp(c, 0.0, 1.0);
    });
    return {};
}

Payouts ConsensusEngine::resolve_market(std::string_view market_id, bool outcome) const {
    return table_.with([&](Table& t) {
        Payouts out;
        auto it = t.find(std::string(market_id));
        // Only the first resolution pays; an unknown market or one already resolved, including by
        // expire_markets, returns an empty list.
        if (it == t.end() || it->second.market.resolved) return out;
        it->second.market.resolved = true;
        it->second.market.outcome = outcome;
        double lose_total = 0.0, win_total = 0.0;
        std::vector<std::pair<const View*, double>> winners;
        for (const View& v : it->second.views) {
            double a = std::fabs(v.stake);
            // A view at exactly 0.5 counts as losing, though its stake of 0 loses nothing.
            bool right = outcome ? v.probability > 0.5 : v.probability < 0.5;
            if (right) {
                winners.emplace_back(&v, a);
                win_total += a;
            } else {
                out.emplace_back(v.agent_id, -a);
                lose_total += a;
            }
        }
        // Winners split the losers' total in proportion to their stakes: losers of 10 and 5 give
        // 15, shared by winners of 20 and 10 as 10 and 5. With no winning stake above 1e-15, only
        // the losers' negative entries are returned.
        if (win_total > 1e-15)
            for (const auto& [v, a] : winners) out.emplace_back(v->agent_id, (a / win_total) * lose_total);
        return out;
    });
}

double ConsensusEngine::consensus_probability(std::string_view market_id) const {
    return table_.with([&](Table& t) {
        auto it = t.find(std::string(market_id));
        // An unknown id reads as 0.5; a resolved market keeps its last consensus.
        return it == t.end() ? 0.5 : it->second.market.consensus_probability;
    });
}

std::vector<InternalMarket> ConsensusEngine::active_markets() const {
    return table_.with([](Table& t) {
        std::vector<InternalMarket> out;
        for (const auto& [id, e] : t)
            if (!e.market.resolved) out.push_back(e.market);
        return out;
    });
}

void ConsensusEngine::expire_markets() const {
    double now = wall_clock();
    table_.with([&](Table& t) {
        for (auto& [id, e] : t)
            if (!e.market.resolved && e.market.deadline <= now) {
                // Expiry resolves with outcome false but computes no payouts, and resolve_market
                // afterwards ignores the market.
                e.market.resolved = true;
                e.market.outcome = false;
            }
    });
}

double ConsensusEngine::ic_weighted_combine(const NamedValues& signals,
                                            const std::unordered_map<std::string, double>& ics) {
    double s = 0.0, total = 0.0;
    InterruptPoller poll(1 << 14);
    for (const auto& [name, signal] : signals) {
        poll.tick();
        auto it = ics.find(name);
        if (it == ics.end()) continue;
        s += signal * it->second;
        total += std::fabs(it->second);
    }
    // Divides by the sum of absolute ICs, so a negative IC flips its signal: a = 1, b = -1 with
    // ICs 0.2 and -0.1 give 0.3 / 0.3 = 1.0. Signals without an IC add nothing; a total under
    // 1e-15 gives 0.
    return total < 1e-15 ? 0.0 : s / total;
}

CallResult<NamedValues> ConsensusEngine::compute_expert_weights(const NamedSeries& agent_returns,
                                                                double temperature) {
    if (!std::isfinite(temperature))
        return PlainError::value("temperature must be finite, got " + fmt_plain(temperature));
    NamedValues out;
    if (agent_returns.empty()) return out;
    std::vector<double> means;
    // Ticks once per return summed and per agent.
    InterruptPoller poll(1 << 16);
    for (const auto& [name, r] : agent_returns) {
        poll.tick(r.size() + 1);
        double s = 0.0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (!std::isfinite(r[i]))
                return PlainError::value("agent_returns['" + name + "'][" + std::to_string(i) + "] is not finite");
            s += r[i];
        }
        const double n = static_cast<double>(r.size());
        double m = r.empty() ? 0.0 : s / n;
        if (!std::isfinite(m)) {
            // The sum overflowed: the mean of returns each divided first.
            m = 0.0;
            // Dividing each return by n first keeps the terms finite: two returns of 1e308 sum to
            // infinity but give 5e307 + 5e307 = 1e308.
            for (double x : r) m += x / n;
        }
        means.push_back(m);
    }
    double temp = std::fabs(temperature) < 1e-15 ? 1.0 : temperature;
    // Shifted by the mean with the largest exponent (the highest mean for a
    // positive temperature, the lowest for a negative one): every exponent is
    // at most 0, so no term overflows and the leader's is exactly 1.
    double lead = means.front();
    for (double m : means)
        if (temp > 0.0 ? m > lead : m < lead) lead = m;
    std::vector<double> e;
    double z = 0.0;
    for (double m : means) {
        poll.tick();
        // Example: means 0.01 and 0.03 at temperature 0.01 give lead 0.03, terms exp(-2) ≈ 0.135
        // and 1, z ≈ 1.135, weights ≈ 0.119 and 0.881.
        e.push_back(std::exp((m - lead) / temp));
        z += e.back();
    }
    for (std::size_t i = 0; i < agent_returns.size(); ++i) out.emplace_back(agent_returns[i].first, e[i] / z);
    return out;
}

NamedValues ConsensusEngine::dempster_shafer_combine(const std::vector<NamedValues>& beliefs) {
    if (beliefs.empty()) return {};
    NamedValues acc = beliefs.front();
    // Ticks once per pair of keys and per key searched.
    InterruptPoller poll(1 << 14);
    for (std::size_t k = 1; k < beliefs.size(); ++k) {
        const NamedValues& m = beliefs[k];
        NamedValues combined;
        double conflict = 0.0;
        for (const auto& [a, ma] : acc) {
            poll.tick(m.size() + combined.size());
            for (const auto& [b, mb] : m) {
                // Products below 1e-20 are dropped, counting as neither agreement nor conflict.
                double p = mb * ma;
                if (p < 1e-20) continue;
                // Hypotheses agree only when their names are equal; different names count wholly
                // as conflict.
                if (a == b) {
                    auto it = std::find_if(combined.begin(), combined.end(), [&](const auto& kv) { return kv.first == a; });
                    if (it == combined.end()) combined.emplace_back(a, p);
                    else it->second += p;
                } else {
                    conflict += p;
                }
            }
        }
        // Total conflict leaves nothing to normalise, so the result is uniform over every key of
        // both sides in first-seen order: {A: 1} with {B: 1} gives A 0.5, B 0.5.
        if (1.0 - conflict < 1e-15) {
            NamedValues keys;
            for (const NamedValues* side : {static_cast<const NamedValues*>(&acc), &m})
                for (const auto& [key, v] : *side) {
                    poll.tick(keys.size() + 1);
                    if (std::none_of(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; }))
                        keys.emplace_back(key, 0.0);
                }
            for (auto& kv : keys) kv.second = 1.0 / static_cast<double>(keys.size());
            combined = std::move(keys);
        } else {
            // {A: 0.6, B: 0.4} with {A: 0.5, B: 0.5} give A 0.3, B 0.2 and conflict 0.5, hence A
            // 0.6, B 0.4.
            for (auto& kv : combined) kv.second /= (1.0 - conflict);
        }
        acc = std::move(combined);
    }
    return acc;
}

}  // namespace quorvel::hive
