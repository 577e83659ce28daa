// Reputation system; see reputation.hpp.
#include "hive/reputation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/finite.hpp"
#include "quant/numerics/nan_order.hpp"

namespace quorvel::hive {

namespace {
// Keeps each agent's reputation as a pair of success and failure tallies, alpha and beta, and
// derives from them a score, alpha / (alpha + beta), with a confidence that grows with the tally
// total. update adds weighted outcomes, and decay pulls both tallies back toward 1 over a
// half-life. The capital and pheromone weights are clamped functions of score and confidence. Each
// agent also keeps a style fingerprint: a moving average and a running variance per named
// statistic, which detect_style_drift compares new statistics against. ranking sorts by score for
// the top and bottom queries. Every read or write goes through table_.
constexpr double kNegLn2 = -0.6931471805599453;
constexpr double kFingerprintAlpha = 0.1;
// Agents visited between interrupt polls.
constexpr unsigned long kAgentsPerPoll = 1 << 14;
}  // namespace

// With no tallies the score falls back to 0.5. The confidence is clamped at 0: a total of 2 gives
// 1 - 2/2 = 0, and a total of 14 gives 1 - 2/4 = 0.5. A smaller or NaN total gives a negative or
// NaN value that becomes 0.
void AgentReputation::refresh() {
    double n = alpha + beta;
    score = n > 0.0 ? alpha / n : 0.5;
    double c = 1.0 - 2.0 / std::sqrt(n + 2.0);
    confidence = (c < 0.0 || std::isnan(c)) ? 0.0 : c;
}

void ReputationSystem::update(std::string_view agent_id, bool success, double magnitude) const {
    // A NaN magnitude counts as a full outcome; any other is taken as its absolute value capped at
    // 1, so -0.3 adds 0.3 and 5 adds 1.
    double m = std::isnan(magnitude) ? 1.0 : std::min(std::fabs(magnitude), 1.0);
    table_.with([&](Table& t) {
        // operator[] creates the record on an agent's first update, so an unseen id is never
        // refused.
        AgentReputation& r = t[std::string(agent_id)];
        (success ? r.alpha : r.beta) += m;
        r.refresh();
    });
}

std::pair<double, double> ReputationSystem::get(std::string_view agent_id) const {
    return table_.with([&](Table& t) -> std::pair<double, double> {
        auto it = t.find(std::string(agent_id));
        if (it == t.end()) return {0.5, 0.0};
        return {it->second.score, it->second.confidence};
    });
}

void ReputationSystem::decay(double dt_seconds, double halflife) const {
    if (dt_seconds <= 0.0 || halflife <= 0.0) return;
    // The factor is 0.5 raised to dt/halflife, so a step of one half-life gives 0.5 and two give
    // 0.25.
    double factor = std::exp(dt_seconds * kNegLn2 / halflife);
    if (std::isnan(factor)) return;  // a NaN step or half-life leaves every record as it was
    // The walk over the table answers Ctrl-C and changes nothing; the
    // records it found are then decayed all together.
    table_.update([](Table& t) { return value_pointers(t, kAgentsPerPoll); },
                  [&](Table&, std::vector<AgentReputation*> records) {
                      for (AgentReputation* r : records) {
                          // Only the excess over 1 shrinks: alpha 5 with factor 0.5 becomes 3.
                          r->alpha = (r->alpha - 1.0) * factor + 1.0;
                          r->beta = (r->beta - 1.0) * factor + 1.0;
                          r->refresh();
                      }
                  });
}

double ReputationSystem::capital_weight(std::string_view agent_id) const {
    double s = get(agent_id).first;
    // An unknown agent scores 0.5 and gets 0.25; a score of 0.2 squares to 0.04 and is raised to
    // 0.1.
    return std::fmin(std::fmax(s * s, 0.1), 2.0);
}

double ReputationSystem::pheromone_weight(std::string_view agent_id) const {
    return table_.with([&](Table& t) {
        auto it = t.find(std::string(agent_id));
        if (it == t.end()) return 1.0;
        // Confidence 0.5 with score 0.8 gives 1.2; with score 0.2 it gives 0.3, which is raised to
        // 0.5.
        double w = (it->second.confidence + 1.0) * it->second.score;
        return std::fmin(std::fmax(w, 0.5), 2.0);
    });
}

namespace {

// Reports only the first non-finite statistic met in the map's order.
std::optional<PlainError> find_non_finite_stat(const StatMap& stats) {
    for (const auto& [name, x] : stats)
        if (!std::isfinite(x))
            return PlainError::value("statistic '" + name + "' must be finite, got " + fmt_plain(x));
    return std::nullopt;
}

// A statistic whose deviations would overflow its running variance, refused
// wherever it comes: kept as a first observation, it would make every
// ordinary one after it overflow.
std::optional<PlainError> find_oversized_stat(const StatMap& stats) {
    for (const auto& [name, x] : stats)
        if (!quant::fits_running_variance(x))
            return PlainError::value("statistic '" + name + "' = " + fmt_plain(x) +
                                     " is too large: the fingerprint's variance overflows (statistics must be at "
                                     "most 1e144 in magnitude)");
    return std::nullopt;
}

}  // namespace

CallResult<bool> ReputationSystem::detect_style_drift(std::string_view agent_id, const StatMap& current_stats,
                                                      double threshold) const {
    // Both checks run before the table is touched; an unknown agent then reports no drift.
    if (auto e = find_non_finite_stat(current_stats)) return *e;
    if (std::isnan(threshold)) return PlainError::value("threshold must not be NaN");
    return table_.with([&](Table& t) {
        auto it = t.find(std::string(agent_id));
        if (it == t.end()) return false;
        const AgentReputation& r = it->second;
        for (const auto& [name, x] : current_stats) {
            auto ema = r.fingerprint.find(name);
            auto st = r.fingerprint_stats.find(name);
            // A statistic is judged only once it has been seen at least twice and is in both the
            // average and the variance maps.
            if (ema == r.fingerprint.end() || st == r.fingerprint_stats.end() || st->second.count < 2) continue;
            // A spread within rounding of the statistic's own size is none,
            // whatever its units.
            double sd = std::sqrt(st->second.m2 / static_cast<double>(st->second.count));
            // The negated test also skips a NaN deviation.
            if (!(sd > 1e-15 * std::fabs(st->second.mean))) continue;
            // With an average of 10, a deviation of 2 and a threshold of 3, drift means a value
            // below 4 or above 16.
            if (std::fabs(x - ema->second) > sd * threshold) return true;
        }
        return false;
    });
}

CallResult<void> ReputationSystem::update_fingerprint(std::string_view agent_id, const StatMap& stats) const {
    if (auto e = find_non_finite_stat(stats)) return *e;
    // Every statistic is checked before any is recorded, so a refused call leaves the fingerprint
    // unchanged.
    if (auto e = find_oversized_stat(stats)) return *e;
    table_.with([&](Table& t) {
        AgentReputation& r = t[std::string(agent_id)];
        for (const auto& [name, x] : stats) {
            // A statistic seen for the first time starts its moving average
            // at itself.
            double& ema = r.fingerprint.try_emplace(name, x).first->second;
            // A first value x gives x*0.9 + x*0.1 = x; later, an average of 10 meeting 20 becomes
            // 11.
            ema = ema * (1.0 - kFingerprintAlpha) + x * kFingerprintAlpha;
            RunningStat& st = r.fingerprint_stats[name];
            st.count += 1;
            // Welford's update: values 4 then 6 give mean 5 and m2 2, so a deviation of sqrt(2/2)
            // = 1.
            double delta = x - st.mean;
            st.mean += delta / static_cast<double>(st.count);
            st.m2 += (x - st.mean) * delta;
        }
    });
    return {};
}

std::vector<RankEntry> ReputationSystem::ranking() const {
    // Rows are copied under the read lock, and the sort runs on the copy afterwards.
    std::vector<RankEntry> out = table_.read([](const Table& t) {
        std::vector<RankEntry> rows;
        rows.reserve(t.size());
        InterruptPoller poll(kAgentsPerPoll);
        for (const auto& [id, r] : t) {
            poll.tick();
            rows.emplace_back(id, r.score, r.confidence);
        }
        return rows;
    });
    // The sort is stable, so agents with equal scores keep the table's iteration order; NaN scores
    // go last.
    polled_stable_sort(out.begin(), out.end(), [](const RankEntry& a, const RankEntry& b) {
        return quant::descending_nan_last(std::get<1>(a), std::get<1>(b));
    });
    return out;
}

std::size_t ReputationSystem::take_count(std::size_t n, double fraction) {
    // NaN takes nothing. Otherwise the count rounds up, so 10 agents at 0.25 give 3; a fraction at
    // or below 0 gives 0 and one above 1 gives all.
    if (std::isnan(fraction)) return 0;
    double f = std::clamp(fraction, 0.0, 1.0);
    return static_cast<std::size_t>(std::ceil(static_cast<double>(n) * f));
}

std::vector<std::string> ReputationSystem::top_agents(double fraction) const {
    auto rows = ranking();
    std::size_t k = std::min(take_count(rows.size(), fraction), rows.size());
    std::vector<std::string> out;
    out.reserve(k);
    InterruptPoller poll(kAgentsPerPoll);
    for (std::size_t i = 0; i < k; ++i) {
        poll.tick();
        out.push_back(std::move(std::get<0>(rows[i])));
    }
    return out;
}

std::vector<std::string> ReputationSystem::bottom_agents(double fraction) const {
    auto rows = ranking();
    std::size_t k = std::min(take_count(rows.size(), fraction), rows.size());
    std::vector<std::string> out;
    out.reserve(k);
    InterruptPoller poll(kAgentsPerPoll);
    for (std::size_t i = 0; i < k; ++i) {
        poll.tick();
        // Reads from the end of the ranking, so any NaN scores, sorted last, are taken before the
        // lowest real scores.
        out.push_back(std::move(std::get<0>(rows[rows.size() - 1 - i])));
    }
    return out;
}

}  // namespace quorvel::hive
