// SwarmCoordinator as Python sees it.
#include "hive/agent_py.hpp"
#include "hive/coordinator.hpp"
#include "hive/records_py.hpp"

// Declares SwarmCoordinator to the binding layer so `Class<SwarmCoordinator>` below can wrap it.
QUORVEL_PY_CLASS(quorvel::hive::SwarmCoordinator);

namespace quorvel::py {

// Python receives each tick's report as a plain dict with one key per `TickReport` field, rather
// than as an object.
template <>
struct Conv<quorvel::hive::TickReport> {
    static PyObject* cast(const quorvel::hive::TickReport& r) {
        hivepy::DictOut d;
        d.set("tick", r.tick);
        d.set("fitness_updated", r.fitness_updated);
        d.set("culled", r.culled);
        d.set("promoted", r.promoted);
        d.set("scaled", r.scaled);
        d.set("rebalanced", r.rebalanced);
        d.set("total_agents", r.total_agents);
        // The finished dict leaves the DictOut wrapper and is returned as a raw object pointer, as
        // `cast` requires.
        return d.take().release();
    }
};

template <>
struct Conv<quorvel::hive::RankRow> {
    // Lifecycle, archetype and source are sent as their text names, not as enum objects.
    static PyObject* cast(const quorvel::hive::RankRow& a) {
        namespace h = quorvel::hive;
        hivepy::DictOut d;
        d.set("agent_id", a.agent_id);
        d.set("genome_id", a.genome_id);
        d.set("lifecycle", h::text(a.lifecycle));
        d.set("capital", a.capital);
        d.set("markets", a.markets);
        d.set("sharpe", a.sharpe);
        d.set("pnl", a.pnl);
        d.set("max_drawdown", a.max_drawdown);
        d.set("fitness", a.fitness);
        d.set("reputation", a.reputation);
        d.set("num_trades", a.num_trades);
        d.set("age_days", a.age_days);
        d.set("generation", a.generation);
        // The archetype key is left out of the dict when the agent has none, so Python readers
        // should use `.get`.
        if (a.archetype) d.set("archetype", h::text(*a.archetype));
        d.set("source", h::text(a.source));
        return d.take().release();
    }
};

namespace hivepy {

namespace h = quorvel::hive;
using h::SwarmCoordinator;

namespace {
// Free-function wrappers so the two queries can be bound with `ro` as read-only properties rather
// than as methods.
bool can_spawn(const SwarmCoordinator& c) { return c.can_spawn(); }
uint64_t agent_count(const SwarmCoordinator& c) { return c.agent_count(); }
}  // namespace

// The constructor defaults repeat the values in `CoordinatorSettings`. `shown_as` sets how the
// drawdown default is written in the signature. The `_reason` arguments are accepted but ignored
// by the C++ methods. `scale_agent` raises for a non-finite capital.
void add_SwarmCoordinator(Module& m) {
    using C = SwarmCoordinator;
    Class<C>("SwarmCoordinator",
             "Fleet management: lifecycle promotion, selection pressure, capital allocation.\n"
             "\n"
             "The `tick()` method is the main loop driver:\n"
             "1. Collect metrics (compute fitness for all agents)\n"
             "2. Selection pressure (cull underperformers)\n"
             "3. Process nursery (promote agents through Paper -> Shadow -> Live)\n"
             "4. Enforce risk budget (scale down if over-allocated)\n"
             "5. Rebalance capital (every 60 ticks, fitness-weighted power allocation)")
        .init<&C::create>({arg("max_agents") = uint64_t{50}, arg("total_capital") = 100000.0,
                           arg("max_capital_per_agent_pct") = 0.15, (arg("max_drawdown_pct") = 0.20).shown_as("0.20"),
                           arg("fitness_gamma") = 1.5, arg("age_cull_days") = uint32_t{30},
                           arg("min_sharpe_paper") = 1.0, arg("min_sharpe_shadow") = 1.2,
                           arg("avalanche_reserve_pct") = 0.15})
        .method<&C::add_agent>("add_agent", {"agent"}, "Add an agent to the swarm.")
        .method<&C::remove_agent>("remove_agent", {"agent_id", "_reason"},
                                  "Remove an agent and archive its genome. Returns the agent if found.")
        .method<&C::get_agent>("get_agent", {"agent_id"}, "Get a clone of an agent by ID.")
        .method<&C::all_agents>("all_agents", {}, "All agents (active + inactive).")
        .method<&C::active_agents>("active_agents", {}, "Active agents: Paper, Shadow, or Live lifecycle.")
        .method<&C::tick>("tick", {}, "Main tick loop.\n\nReturns a status dict with counts of actions taken.")
        .method<&C::kill_agent>("kill_agent", {"agent_id", "_reason"},
                                "Kill an agent by ID with a reason. Returns true if found.")
        .method<&C::pause_agent>("pause_agent", {"agent_id", "_reason"},
                                 "Pause an agent. Returns true if found and successfully paused.")
        .method<&C::resume_agent>("resume_agent", {"agent_id"},
                                  "Resume a paused agent back to Paper. Returns true if found and resumed.")
        .method<&C::scale_agent>("scale_agent", {"agent_id", "new_capital"},
                                 "Scale an agent's capital. Returns true if found.")
        .method<&C::deploy_reserves>("deploy_reserves", {"amount"},
                                     "Deploy capital from reserves. Returns the amount actually deployed\n"
                                     "(capped to available reserves).")
        .method<&C::swarm_status>("swarm_status", {}, "Build a SwarmStatus snapshot.")
        .method<&C::agent_ranking>("agent_ranking", {}, "Agents sorted by fitness descending, each as a dict.")
        .ro<&can_spawn>("can_spawn", "Whether new agents can be spawned (under max_agents limit).")
        .ro<&agent_count>("agent_count", "Current number of agents.")
        .add_to(m);
}

}  // namespace hivepy
}  // namespace quorvel::py
