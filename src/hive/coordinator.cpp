// Swarm coordinator; see coordinator.hpp.
#include "hive/coordinator.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "hive/ids.hpp"
#include "quant/numerics/nan_order.hpp"

namespace quorvel::hive {

namespace {
// Agent ages are wall_clock differences from `birth_time` divided by this, giving days.
constexpr double kSecondsPerDay = 86400.0;
// Fitness weights: each unit of positive drawdown costs 2.0, and each trade up to the first 100
// adds 0.001.
constexpr double kDrawdownPenalty = 2.0;
constexpr uint32_t kTradeCap = 100;
constexpr double kTradeBonus = 0.001;
// Nursery gates. Paper goes to Shadow after 14 days and 50 trades. Shadow goes to Live after 21
// days. Each gate also needs a minimum Sharpe taken from the settings.
constexpr double kShadowMinAgeDays = 14.0;
constexpr uint32_t kShadowMinTrades = 50;
constexpr double kLiveMinAgeDays = 21.0;
// A rebalance runs when the tick counter is a multiple of this, so on ticks 60, 120, 180 and so
// on.
constexpr uint64_t kRebalancePeriod = 60;
// Fitness below this, including negative fitness, counts as 0.01 in the rebalance weight. This
// keeps `pow` with a fractional gamma away from negative bases, which would give NaN.
constexpr double kFitnessFloor = 0.01;

// Builds one promotion-history entry with keys from, to and at. The lifecycle names come from
// `text`.
PromotionRecord promotion(AgentLifecycle from, AgentLifecycle to, const std::string& at) {
    return {{"from", std::string(text(from))}, {"to", std::string(text(to))}, {"at", at}};
}
}  // namespace

// Example: Sharpe 1.5, drawdown 0.1 and 250 trades give 1.5 - 0.2 + 100 * 0.001 = 1.4. A NaN
// drawdown fails the `> 0` test and is not penalized. An infinite drawdown makes the sum
// non-finite, so the result is 0.0.
double agent_fitness(double sharpe, double max_drawdown, uint32_t num_trades) {
    double s = std::isfinite(sharpe) ? sharpe : 0.0;
    double d = max_drawdown > 0.0 ? kDrawdownPenalty * max_drawdown : 0.0;
    double t = static_cast<double>(std::min(num_trades, kTradeCap)) * kTradeBonus;
    double f = s - d + t;
    return std::isfinite(f) ? f : 0.0;
}

// Packs the arguments into `CoordinatorSettings` in field order without checking any of them. The
// settings are never changed afterwards.
SwarmCoordinator SwarmCoordinator::create(uint64_t max_agents, double total_capital, double max_capital_per_agent_pct,
                                          double max_drawdown_pct, double fitness_gamma, uint32_t age_cull_days,
                                          double min_sharpe_paper, double min_sharpe_shadow,
                                          double avalanche_reserve_pct) {
    return SwarmCoordinator({max_agents, total_capital, max_capital_per_agent_pct, max_drawdown_pct, fitness_gamma,
                             age_cull_days, min_sharpe_paper, min_sharpe_shadow, avalanche_reserve_pct});
}

// Returns a pointer into the map. Callers use it only inside the same `state_.with` call, before
// any erase of that agent.
HiveAgent* SwarmCoordinator::State::find(std::string_view id) {
    auto it = agents.find(std::string(id));
    return it == agents.end() ? nullptr : &it->second;
}

// Every removal path goes through here: `remove_agent`, `kill_agent` and the cull in `tick`. Each
// removed agent's genome is therefore appended to `genome_archive` in removal order.
std::optional<HiveAgent> SwarmCoordinator::State::take(std::string_view id) {
    auto it = agents.find(std::string(id));
    if (it == agents.end()) return std::nullopt;
    HiveAgent a = std::move(it->second);
    agents.erase(it);
    genome_archive.push_back(a.genome);
    return a;
}

// The id is copied before the agent is moved into the map, because the moved-from agent's
// `agent_id` can no longer be read. An existing agent with the same id is replaced, and
// `max_agents` is not checked here.
void SwarmCoordinator::add_agent(HiveAgent agent) const {
    state_.with([&](State& s) {
        std::string id = agent.agent_id;
        s.agents.insert_or_assign(std::move(id), std::move(agent));
    });
}

// The reason argument is ignored. The removed agent is returned by value, or nullopt for an
// unknown id.
std::optional<HiveAgent> SwarmCoordinator::remove_agent(std::string_view agent_id, std::string_view) const {
    return state_.with([&](State& s) { return s.take(agent_id); });
}

// Same removal and archiving as `remove_agent`, but it reports only whether the id existed.
bool SwarmCoordinator::kill_agent(std::string_view agent_id, std::string_view) const {
    return state_.with([&](State& s) { return s.take(agent_id).has_value(); });
}

// Returns a copy, so later changes in the coordinator are not visible through it.
std::optional<HiveAgent> SwarmCoordinator::get_agent(std::string_view agent_id) const {
    return state_.with([&](State& s) -> std::optional<HiveAgent> {
        HiveAgent* a = s.find(agent_id);
        if (!a) return std::nullopt;
        return *a;
    });
}

// The output order follows unordered_map iteration, which is unspecified and can change between
// calls.
std::vector<HiveAgent> SwarmCoordinator::all_agents() const {
    return state_.with([&](State& s) {
        std::vector<HiveAgent> out;
        out.reserve(s.agents.size());
        for (auto& [id, a] : s.agents) out.push_back(a);
        return out;
    });
}

std::vector<HiveAgent> SwarmCoordinator::active_agents() const {
    return state_.with([&](State& s) {
        std::vector<HiveAgent> out;
        for (auto& [id, a] : s.agents)
            if (is_active(a.lifecycle)) out.push_back(a);
        return out;
    });
}

// Spawned, Paper, Shadow and Live agents can all be paused. Because `resume_agent` always returns
// an agent to Paper, a paused Shadow or Live agent loses that stage.
bool SwarmCoordinator::pause_agent(std::string_view agent_id, std::string_view) const {
    return state_.with([&](State& s) {
        HiveAgent* a = s.find(agent_id);
        if (!a || a->lifecycle == AgentLifecycle::Terminated || a->lifecycle == AgentLifecycle::Paused) return false;
        a->lifecycle = AgentLifecycle::Paused;
        return true;
    });
}

// Only a Paused agent resumes, and it always restarts at Paper whatever stage it was paused from.
bool SwarmCoordinator::resume_agent(std::string_view agent_id) const {
    return state_.with([&](State& s) {
        HiveAgent* a = s.find(agent_id);
        if (!a || a->lifecycle != AgentLifecycle::Paused) return false;
        a->lifecycle = AgentLifecycle::Paper;
        return true;
    });
}

// The finiteness check runs before the lock is taken. An unknown id is reported as `false`, not as
// an error.
CallResult<bool> SwarmCoordinator::scale_agent(std::string_view agent_id, double new_capital) const {
    if (!std::isfinite(new_capital))
        return PlainError::value("new_capital must be finite, got " + fmt_plain(new_capital));
    return state_.with([&](State& s) {
        HiveAgent* a = s.find(agent_id);
        if (!a) return false;
        a->capital = new_capital > 0.0 ? new_capital : 0.0;
        return true;
    });
}

// Reads state only; no capital changes. Example: total 100000 and reserve pct 0.15 give a reserve
// of 15000. With 90000 already allocated, 10000 is available, so the limit is 10000. A request of
// 20000 returns 10000, a NaN request returns the limit, and a negative result becomes 0.
double SwarmCoordinator::deploy_reserves(double amount) const {
    return state_.with([&](State& s) {
        double allocated = 0.0;
        for (auto& [id, a] : s.agents) allocated += a.capital;
        double available = settings_.total_capital - allocated;
        double reserve = settings_.avalanche_reserve_pct * settings_.total_capital;
        // fmin takes the number when one side is NaN.
        double limit = std::isnan(available) ? reserve : std::fmin(reserve, available);
        double result = std::isnan(amount) ? limit : std::fmin(amount, limit);
        return result > 0.0 ? result : 0.0;
    });
}

// Paused, Spawned and Terminated agents count only toward `total_agents`, yet their capital, PnL,
// Sharpe and drawdown still enter the aggregates. `autonomy_mode` is always Observe.
SwarmStatus SwarmCoordinator::swarm_status() const {
    return state_.with([&](State& s) {
        SwarmStatus st;
        double sharpe_sum = 0.0, pnl_sum = 0.0;
        for (auto& [id, a] : s.agents) {
            ++st.total_agents;
            switch (a.lifecycle) {
                case AgentLifecycle::Paper: ++st.paper_agents; break;
                case AgentLifecycle::Shadow: ++st.shadow_agents; break;
                case AgentLifecycle::Live: ++st.live_agents; break;
                default: break;
            }
            st.allocated_capital += a.capital;
            pnl_sum += a.pnl;
            sharpe_sum += a.sharpe;
            // A NaN drawdown never wins this comparison, so it cannot become the aggregate.
            if (a.max_drawdown > st.aggregate_drawdown) st.aggregate_drawdown = a.max_drawdown;
        }
        st.active_agents = st.paper_agents + st.shadow_agents + st.live_agents;
        st.total_capital = settings_.total_capital;
        st.reserve_capital = settings_.avalanche_reserve_pct * settings_.total_capital;
        st.total_pnl = std::isfinite(pnl_sum) ? pnl_sum : 0.0;
        if (st.total_agents > 0) {
            // The Sharpe is averaged over all agents, not just active ones. A NaN or infinite
            // average is reported as 0.0.
            double avg = sharpe_sum / static_cast<double>(st.total_agents);
            st.aggregate_sharpe = std::isfinite(avg) ? avg : 0.0;
        }
        st.autonomy_mode = AutonomyMode::Observe;
        return st;
    });
}

// Sorts pointers rather than agents to avoid copying them under the lock. Agents with equal
// fitness keep the map's iteration order, which is unspecified. Each row's age is computed from
// its own `wall_clock` call.
std::vector<RankRow> SwarmCoordinator::agent_ranking() const {
    return state_.with([&](State& s) {
        std::vector<const HiveAgent*> order;
        order.reserve(s.agents.size());
        for (auto& [id, a] : s.agents) order.push_back(&a);
        std::stable_sort(order.begin(), order.end(),
                         [](const HiveAgent* a, const HiveAgent* b) { return quant::descending_nan_last(a->fitness, b->fitness); });
        std::vector<RankRow> rows;
        rows.reserve(order.size());
        for (const HiveAgent* a : order) {
            rows.push_back({a->agent_id, a->genome.genome_id, a->lifecycle, a->capital, a->markets, a->sharpe, a->pnl,
                            a->max_drawdown, a->fitness, a->reputation, a->num_trades,
                            (wall_clock() - a->birth_time) / kSecondsPerDay, a->genome.generation,
                            a->genome.archetype, a->genome.source});
        }
        return rows;
    });
}

// A strict less-than: with `max_agents` 50, spawning is allowed up to 49 agents.
bool SwarmCoordinator::can_spawn() const {
    return state_.with([&](State& s) { return static_cast<uint64_t>(s.agents.size()) < settings_.max_agents; });
}

uint64_t SwarmCoordinator::agent_count() const {
    return state_.with([&](State& s) { return static_cast<uint64_t>(s.agents.size()); });
}

// Runs five steps in a fixed order under one lock: fitness, cull, nursery, risk budget, periodic
// rebalance. The rebalance reads the fitness set in the first step. The settings are read without
// the lock because nothing changes them after construction.
TickReport SwarmCoordinator::tick() const {
    const CoordinatorSettings& cfg = settings_;
    return state_.with([&](State& s) {
        TickReport r;
        // The counter is pre-incremented, so the first tick reports 1 and the first rebalance
        // falls on the 60th call.
        r.tick = ++s.tick_counter;

        const double now = wall_clock();
        auto age_days = [now](const HiveAgent& a) { return (now - a.birth_time) / kSecondsPerDay; };

        // Collect metrics, and choose every agent to cull in the same pass
        // (selection pressure reads the drawdown, age and Sharpe, not the
        // fitness), then remove them.
        std::vector<std::string> cull;
        // Drawdown culls any agent in any lifecycle, but the stale rule culls only active agents.
        // Example with defaults: an active agent aged 31 days with Sharpe 0.8 is stale, since 31 >
        // 30 and 0.8 < 1.0. NaN ages or Sharpes fail these comparisons and are not culled.
        for (auto& [id, a] : s.agents) {
            a.fitness = agent_fitness(a.sharpe, a.max_drawdown, a.num_trades);
            bool drawdown = a.max_drawdown > cfg.max_drawdown_pct;
            bool stale = age_days(a) > static_cast<double>(cfg.age_cull_days) && a.sharpe < cfg.min_sharpe_paper &&
                         is_active(a.lifecycle);
            if (drawdown || stale) cull.push_back(id);
        }
        // Counted before culling, so culled agents are included.
        r.fitness_updated = s.agents.size();
        // Erasing happens after the scan because erasing inside the range-for would invalidate its
        // iterator.
        for (const std::string& id : cull) s.take(id);
        r.culled = cull.size();

        // Nursery: at most one step per agent per tick. The same pass sums
        // the capital for the risk budget (promotions do not change it).
        std::string at;
        // This sum is taken before promotions, which leave capital unchanged, so it is still the
        // risk-budget figure after the nursery step.
        double allocated = 0.0;
        for (auto& [id, a] : s.agents) {
            allocated += a.capital;
            switch (a.lifecycle) {
                // Spawned moves to Paper with no history entry, but still counts as a promotion.
                case AgentLifecycle::Spawned:
                    a.lifecycle = AgentLifecycle::Paper;
                    ++r.promoted;
                    break;
                case AgentLifecycle::Paper:
                    if (age_days(a) >= kShadowMinAgeDays && a.num_trades >= kShadowMinTrades &&
                        a.sharpe >= cfg.min_sharpe_paper) {
                        // The timestamp string is formatted only when the first promotion of this
                        // tick needs it. All promotions in one tick therefore share it.
                        if (at.empty()) at = fmt_fixed(now, 0);
                        a.lifecycle = AgentLifecycle::Shadow;
                        a.promotion_history.push_back(promotion(AgentLifecycle::Paper, AgentLifecycle::Shadow, at));
                        ++r.promoted;
                    }
                    break;
                case AgentLifecycle::Shadow:
                    if (age_days(a) >= kLiveMinAgeDays && a.sharpe >= cfg.min_sharpe_shadow) {
                        if (at.empty()) at = fmt_fixed(now, 0);
                        a.lifecycle = AgentLifecycle::Live;
                        a.promotion_history.push_back(promotion(AgentLifecycle::Shadow, AgentLifecycle::Live, at));
                        ++r.promoted;
                    }
                    break;
                default: break;
            }
        }

        // Risk budget: scale everything down when over the deployable capital.
        const double deployable = cfg.total_capital * (1.0 - cfg.avalanche_reserve_pct);
        // Example: total 100000 and reserve pct 0.15 give a deployable amount of 85000. With
        // 100000 allocated, the factor is 0.85 and every agent, active or not, is scaled by it.
        // `scaled` counts all agents.
        if (allocated > deployable && allocated > 0.0) {
            double factor = deployable / allocated;
            for (auto& [id, a] : s.agents) a.capital *= factor;
            r.scaled = s.agents.size();
        }

        // Periodic fitness-weighted rebalance of the active agents.
        if (s.tick_counter % kRebalancePeriod == 0) {
            r.rebalanced = true;
            // Weights are max(fitness, 0.01)^gamma over active agents only. Example with gamma 1.5
            // and fitness 1.0 and 0.5: weights are 1.0 and 0.354, giving shares of 62800 and 22200
            // out of 85000. Both are cut to the cap of 0.15 * 85000 = 12750. Capped excess is not
            // handed to others.
            double total_weight = 0.0;
            for (auto& [id, a] : s.agents)
                if (is_active(a.lifecycle)) total_weight += std::pow(std::fmax(a.fitness, kFitnessFloor), cfg.fitness_gamma);
            // With no active agents, or a NaN weight total, no capital changes, but `rebalanced`
            // is still reported as true.
            if (total_weight > 0.0) {
                const double cap = cfg.max_capital_per_agent_pct * deployable;
                for (auto& [id, a] : s.agents) {
                    // Inactive agents keep whatever capital they had after the risk-budget step.
                    if (!is_active(a.lifecycle)) continue;
                    double w = std::pow(std::fmax(a.fitness, kFitnessFloor), cfg.fitness_gamma);
                    double share = w / total_weight * deployable;
                    // A NaN share falls back to the per-agent cap, and a non-finite result becomes
                    // 0.
                    double c = std::isnan(share) ? cap : std::fmin(share, cap);
                    a.capital = std::isfinite(c) ? c : 0.0;
                }
            }
        }
        // Counted after culling, so it is the fleet size the next tick starts with.
        r.total_agents = s.agents.size();
        return r;
    });
}

}  // namespace quorvel::hive
