// PheromoneField, MarketPheromones and PheromoneChannel as Python sees them.
#include "hive/hive_py.hpp"
#include "hive/pheromone.hpp"

// Registers PheromoneChannel, MarketPheromones and PheromoneField as Python classes. Most field
// methods are bound directly; diffuse, update_crowding and tick go through small wrappers that
// unwrap the Python ordered maps into the item lists the field takes. snapshot goes through a
// wrapper that turns the field's rows into nested dicts. Agents write with deposit, the driving
// script advances the field with tick (or evaporate, diffuse and update_crowding one by one), and
// readers use sense, snapshot, the aggregates and the threshold queries, all against the one table
// the field keeps behind its lock.
QUORVEL_PY_CLASS(quorvel::hive::MarketPheromones);
QUORVEL_PY_CLASS(quorvel::hive::PheromoneField);

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::MarketPheromones;
using h::PheromoneField;

namespace {

using NeighborsArg = OrderedMap<std::string, std::vector<std::pair<std::string, double>>>;
using AgentMarketsArg = OrderedMap<std::string, std::vector<std::string>>;

// Keys come from channel_names in channel-value order and values from at(c), so the dict lists the
// nine readings as bullish first and regime_mr last; bound as MarketPheromones.as_dict.
Ref readings_dict(const MarketPheromones& m) {
    DictOut d;
    // The channel_names entries are built from string literals, so data() points at a terminated
    // name.
    for (std::size_t c = 0; c < h::kChannels; ++c) d.set(h::channel_names[c].data(), m.at(c));
    return d.take();
}

// A non-finite weight comes back as an error in the CallResult, and per the field's contract the
// table is left untouched.
CallResult<void> diffuse(const PheromoneField& f, NeighborsArg neighbors) { return f.diffuse(neighbors.items); }

// Returns nothing, so no argument here is refused with an error.
void update_crowding(const PheromoneField& f, AgentMarketsArg agent_markets, uint64_t max_per_market) {
    f.update_crowding(agent_markets.items, max_per_market);
}

// The CallResult carries any refusal of dt or of a weight from the field's own tick back to
// Python.
CallResult<void> tick(const PheromoneField& f, double dt, NeighborsArg neighbors, AgentMarketsArg agent_markets,
                      uint64_t max_per_market) {
    return f.tick(dt, neighbors.items, agent_markets.items, max_per_market);
}

Ref snapshot(const PheromoneField& f) {
    // The rows are copied out first, so the dict is built from this copy and not from the live
    // table.
    auto rows = f.snapshot();
    DictOut out;
    // A field of millions of markets answers Ctrl-C while its dict is built
    // (a market's readings count as their items).
    InterruptPoller poll(kConversionPollMask + 1);
    for (const auto& [id, m] : rows) {
        out.set(id.c_str(), readings_dict(m));
        // Each market counts as one item for its own entry plus nine for its readings, so 1,000
        // markets advance the poller by 10,000.
        poll.tick(h::kChannels + 1);
    }
    return out.take();
}

}  // namespace

// Name and members come from EnumTraits<PheromoneChannel>, which the header points at
// pheromone_channel_info.
void add_PheromoneChannel(Module& m) { add_enum<h::PheromoneChannel>(m); }

// Every constructor argument defaults to 0.0, so MarketPheromones() is all zeros, like an unknown
// market's sense result; every field is read-write.
void add_MarketPheromones(Module& m) {
    using T = MarketPheromones;
    Class<T>("MarketPheromones", "Pheromone readings for a single market.")
        .init<&T::create>({arg("bullish") = 0.0, arg("bearish") = 0.0, arg("volatility") = 0.0,
                           arg("crowding") = 0.0, arg("opportunity") = 0.0, arg("toxicity") = 0.0,
                           arg("liquidity") = 0.0, arg("regime_trend") = 0.0, arg("regime_mr") = 0.0})
        .rw<&T::bullish>("bullish")
        .rw<&T::bearish>("bearish")
        .rw<&T::volatility>("volatility")
        .rw<&T::crowding>("crowding")
        .rw<&T::opportunity>("opportunity")
        .rw<&T::toxicity>("toxicity")
        .rw<&T::liquidity>("liquidity")
        .rw<&T::regime_trend>("regime_trend")
        .rw<&T::regime_mr>("regime_mr")
        .method<&readings_dict>("as_dict")
        .method<&T::get_channel>("get_channel", {"channel"})
        .add_to(m);
}

// avg_fitness defaults to 1.0, so a deposit given no average is scaled by agent_fitness alone; by
// the docstring's formula, amount 2 with deposit_weight 0.5 and fitness 3 gives 3.0 before the
// clamp.
void add_PheromoneField(Module& m) {
    using F = PheromoneField;
    Class<F>("PheromoneField",
             "Stigmergic pheromone field over market space.\n\n"
             "Each market carries 9 pheromone channels (bullish, bearish, volatility,\n"
             "crowding, opportunity, toxicity, liquidity, regime_trend, regime_mr).\n"
             "Agents deposit signals scaled by fitness; signals evaporate, diffuse to\n"
             "neighbors, and saturate to prevent runaway accumulation.")
        .init<&F::create>({})
        .method<&F::deposit>("deposit", {"market_id", "channel", "amount", "agent_fitness", arg("avg_fitness") = 1.0},
                             "Deposit pheromone on a market channel, scaled by agent fitness.\n\n"
                             "effective = amount * cfg.deposit_weight * (agent_fitness / avg_fitness)\n"
                             "Result is clamped to [0, saturation].")
        .method<&F::evaporate>("evaporate", {"dt"},
                               "Evaporate all channels: value *= exp(-rate * dt). Snap to 0 if < 1e-10.")
        .method<&diffuse>("diffuse", {"neighbors"},
                          "Diffuse pheromone to neighbor markets weighted by relationship strength.\n\n"
                          "`neighbors` maps market_id -> list of (neighbor_id, weight) pairs.\n"
                          "For each channel with diffusion_radius > 0, a fraction of the source\n"
                          "value flows to each neighbor in proportion to its weight.")
        .method<&update_crowding>("update_crowding", {"agent_markets", "max_per_market"},
                                  "Update crowding channel based on agent density per market.\n\n"
                                  "`agent_markets` maps agent_id -> list of market_ids.\n"
                                  "crowding = (n_agents / max_per_market) * saturation, clamped.")
        .method<&F::sense>("sense", {"market_id"},
                           "Sense pheromone readings for a single market. Returns zeros if unknown.")
        .method<&tick>("tick", {"dt", "neighbors", "agent_markets", "max_per_market"},
                       "Single tick: evaporate + diffuse + update_crowding.")
        .method<&snapshot>("snapshot", {}, "Serialize entire field to nested dict: market_id -> channel_name -> value.")
        .method<&F::clear>("clear", {}, "Reset all pheromone data.")
        .method<&F::aggregate_opportunity>("aggregate_opportunity", {}, "Mean opportunity pheromone across all markets.")
        .method<&F::aggregate_toxicity>("aggregate_toxicity", {}, "Mean toxicity pheromone across all markets.")
        .method<&F::crowded_markets>("crowded_markets", {"threshold"},
                                     "Markets where crowding exceeds threshold * saturation.")
        .method<&F::opportunity_markets>("opportunity_markets", {"threshold"},
                                         "Markets where opportunity exceeds threshold * saturation.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
