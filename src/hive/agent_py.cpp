// StrategyGenome and HiveAgent as Python sees them: every field a read-write
// property, plus `behavior_cell`, the ages and `to_dict`.
#include "hive/agent_py.hpp"

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::HiveAgent;
using h::StrategyGenome;

// Builds a fresh dict on every call, so age_days reflects the clock at that moment; lifecycle,
// source and archetype go out as their text forms, and generation and archetype come from the
// nested genome, not from the agent.
Ref agent_summary(const HiveAgent& a) {
    DictOut d;
    d.set("agent_id", a.agent_id);
    d.set("genome_id", a.genome.genome_id);
    d.set("lifecycle", h::text(a.lifecycle));
    d.set("capital", a.capital);
    d.set("markets", a.markets);
    d.set("sharpe", a.sharpe);
    d.set("pnl", a.pnl);
    d.set("max_drawdown", a.max_drawdown);
    d.set("fitness", a.fitness);
    d.set("reputation", a.reputation);
    d.set("num_trades", a.num_trades);
    d.set("age_days", a.age_days());
    d.set("generation", a.genome.generation);
    // The archetype key is left out entirely when the genome has none, so readers must test for
    // its presence.
    if (a.genome.archetype) d.set("archetype", h::text(*a.genome.archetype));
    d.set("source", h::text(a.genome.source));
    return d.take();
}

namespace {

// Backs the Python constructor: without a genome argument a default genome with its own new id is
// built; either way make gives a fresh agent id and birth time, and the requested lifecycle then
// replaces the Spawned that make sets.
HiveAgent agent_new(Given<StrategyGenome> genome, h::AgentLifecycle lifecycle) {
    HiveAgent a = HiveAgent::make(genome.value ? std::move(*genome.value) : StrategyGenome::make_default());
    a.lifecycle = lifecycle;
    return a;
}

// Free wrappers so the two age methods can be bound as plain functions taking the agent.
double age_seconds(const HiveAgent& a) { return a.age_seconds(); }
double age_days(const HiveAgent& a) { return a.age_days(); }

}  // namespace

void add_StrategyGenome(Module& m) {
    // The keyword defaults repeat the member defaults of StrategyGenome, so a call with no
    // arguments gives the same traits as make_default apart from the new id; lineage,
    // target_exchanges and the score fields are not constructor arguments and can be set only
    // through their properties afterwards.
    Class<StrategyGenome>("StrategyGenome", "")
        .init<&StrategyGenome::create>({arg("source") = h::SpawnSource::Template, arg("archetype") = none,
                                        arg("generation") = uint32_t{0},
                                        arg("hyperparams") = std::map<std::string, double>{},
                                        arg("holding_period") = 0.0, arg("directional_bias") = 0.0,
                                        arg("volatility_pref") = 0.5, (arg("asset_focus") = "cross").shown_as("..."),
                                        arg("target_markets") = std::vector<std::string>{},
                                        arg("pipeline_config") = std::map<std::string, std::string>{}})
        .rw<&StrategyGenome::genome_id>("genome_id")
        .rw<&StrategyGenome::source>("source")
        .rw<&StrategyGenome::archetype>("archetype")
        .rw<&StrategyGenome::generation>("generation")
        .rw<&StrategyGenome::lineage>("lineage")
        .rw<&StrategyGenome::hyperparams>("hyperparams")
        .rw<&StrategyGenome::holding_period>("holding_period")
        .rw<&StrategyGenome::directional_bias>("directional_bias")
        .rw<&StrategyGenome::volatility_pref>("volatility_pref")
        .rw<&StrategyGenome::asset_focus>("asset_focus")
        .rw<&StrategyGenome::fitness>("fitness")
        .rw<&StrategyGenome::sharpe>("sharpe")
        .rw<&StrategyGenome::max_drawdown>("max_drawdown")
        .rw<&StrategyGenome::num_trades>("num_trades")
        .rw<&StrategyGenome::complexity>("complexity")
        .rw<&StrategyGenome::target_markets>("target_markets")
        .rw<&StrategyGenome::target_exchanges>("target_exchanges")
        .rw<&StrategyGenome::pipeline_config>("pipeline_config")
        .method<&StrategyGenome::behavior_cell>("behavior_cell")
        .add_to(m);
}

// Every field is a read-write property, so Python can replace genome or birth_time directly;
// to_dict shares agent_summary with the coordinator's ranking rows, so a change to that dict
// changes both.
void add_HiveAgent(Module& m) {
    Class<HiveAgent>("HiveAgent", "")
        .init<&agent_new>({arg("genome") = unset, arg("lifecycle") = h::AgentLifecycle::Spawned})
        .rw<&HiveAgent::agent_id>("agent_id")
        .rw<&HiveAgent::genome>("genome")
        .rw<&HiveAgent::lifecycle>("lifecycle")
        .rw<&HiveAgent::birth_time>("birth_time")
        .rw<&HiveAgent::promotion_history>("promotion_history")
        .rw<&HiveAgent::capital>("capital")
        .rw<&HiveAgent::markets>("markets")
        .rw<&HiveAgent::sharpe>("sharpe")
        .rw<&HiveAgent::pnl>("pnl")
        .rw<&HiveAgent::max_drawdown>("max_drawdown")
        .rw<&HiveAgent::alpha>("alpha")
        .rw<&HiveAgent::fitness>("fitness")
        .rw<&HiveAgent::num_trades>("num_trades")
        .rw<&HiveAgent::reputation>("reputation")
        .rw<&HiveAgent::reputation_confidence>("reputation_confidence")
        .rw<&HiveAgent::hyperparams>("hyperparams")
        .method<&age_seconds>("age_seconds")
        .method<&age_days>("age_days")
        .method<&agent_summary>("to_dict")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
