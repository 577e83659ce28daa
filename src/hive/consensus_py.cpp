// ConsensusEngine and InternalMarket as Python sees them.
#include "hive/consensus.hpp"
#include "hive/hive_py.hpp"

// Makes InternalMarket and ConsensusEngine usable as Python classes. The helpers in the unnamed
// namespace adapt Python-facing argument types to the engine's API. They take each OrderedMap's
// `items` and turn every `NamedValues` result into a Python dict through `named_dict`. Each static
// engine function is wrapped in a helper that takes an unused engine reference, so Python can call
// it as a method on an instance. `add_InternalMarket` and `add_ConsensusEngine` build the class
// descriptions and attach them to the module passed in.
QUORVEL_PY_CLASS(quorvel::hive::InternalMarket);
QUORVEL_PY_CLASS(quorvel::hive::ConsensusEngine);

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::ConsensusEngine;
using h::InternalMarket;

namespace {

using Named = OrderedMap<std::string, double>;

// Converts a name-to-value result into a Python dict. The object built by `cast_dict` is handed to
// `Ref::steal`, so the returned Ref owns it.
Ref named_dict(const h::NamedValues& v) { return Ref::steal(cast_dict<std::string, double>(v)); }

// Payouts keyed by agent id come back from the engine and are returned as a dict. `market_id` is
// taken by value only to match the bound signature.
Ref resolve_market(const ConsensusEngine& e, std::string market_id, bool outcome) {
    return named_dict(e.resolve_market(market_id, outcome));
}

// The engine reference is ignored because the combination is static. The signals keep the order
// Python gave them in `items`, and the ICs arrive as an unordered lookup table.
double ic_weighted_combine(const ConsensusEngine&, Named signals, std::unordered_map<std::string, double> ics) {
    return ConsensusEngine::ic_weighted_combine(signals.items, ics);
}

// An error from the static weight computation is returned unchanged as the call's error. Only a
// successful result is converted to a dict.
CallResult<Ref> compute_expert_weights(const ConsensusEngine&,
                                       OrderedMap<std::string, std::vector<double>> agent_returns, double temperature) {
    auto weights = ConsensusEngine::compute_expert_weights(agent_returns.items, temperature);
    if (!weights.ok()) return std::move(weights).error();
    return named_dict(weights.value());
}

// The Python list of belief maps is taken by value, so each map's items can be moved into the
// engine's vector rather than copied. List order is kept, and that is the order the combination
// runs through.
Ref dempster_shafer_combine(const ConsensusEngine&, std::vector<Named> beliefs) {
    std::vector<h::NamedValues> b;
    b.reserve(beliefs.size());
    for (auto& x : beliefs) b.push_back(std::move(x.items));
    return named_dict(ConsensusEngine::dempster_shafer_combine(b));
}

}  // namespace

// Every field is exposed as a read-write attribute, so Python can overwrite `resolved`, `outcome`
// or `consensus_probability` directly. Construction goes through `InternalMarket::create` with
// question and deadline.
void add_InternalMarket(Module& m) {
    using T = InternalMarket;
    Class<T>("InternalMarket", "")
        .init<&T::create>({"question", "deadline"})
        .rw<&T::market_id>("market_id")
        .rw<&T::question>("question")
        .rw<&T::deadline>("deadline")
        .rw<&T::resolved>("resolved")
        .rw<&T::outcome>("outcome")
        .rw<&T::created_at>("created_at")
        .rw<&T::consensus_probability>("consensus_probability")
        .add_to(m);
}

void add_ConsensusEngine(Module& m) {
    using E = ConsensusEngine;
    // `create` takes no arguments. Four methods go through the adapters above; the rest are bound
    // straight to engine members.
    Class<E>("ConsensusEngine",
             "Internal prediction markets, IC-weighted signal combination, and\n"
             "Dempster-Shafer belief fusion for swarm consensus.")
        .init<&E::create>({})
        .method<&E::create_market>("create_market", {"question", "deadline"},
                                   "Create an internal prediction market. Returns market_id.")
        .method<&E::submit_view>("submit_view", {"market_id", "agent_id", "probability", "confidence", "capital_weight"},
                                 "Submit an agent's view to an internal market.\n\n"
                                 "stake = (probability - 0.5) * confidence * capital_weight")
        .method<&resolve_market>("resolve_market", {"market_id", "outcome"},
                                 "Resolve a market and compute payouts.\n\n"
                                 "Returns agent_id -> payout. Agents on the correct side share the\n"
                                 "losing side's total stake proportionally.")
        .method<&E::consensus_probability>("consensus_probability", {"market_id"},
                                           "Weighted average probability for a market.")
        .method<&E::active_markets>("active_markets", {}, "All unresolved internal markets.")
        .method<&E::expire_markets>("expire_markets", {}, "Resolve all past-deadline markets as outcome=false.")
        .method<&ic_weighted_combine>("ic_weighted_combine", {"signals", "ics"},
                                      "IC-weighted signal combination.\n\n"
                                      "result = sum(ic_i * signal_i) / sum(|ic_i|)\n"
                                      "Returns 0.0 if no signals or all ICs are zero.")
        .method<&compute_expert_weights>("compute_expert_weights", {"agent_returns", "temperature"},
                                         "Compute expert weights via softmax over mean returns.\n\n"
                                         "weight_i = exp(mean_return_i / temperature) / sum(exp(mean_return_j / "
                                         "temperature))")
        .method<&dempster_shafer_combine>("dempster_shafer_combine", {"beliefs"},
                                          "Dempster-Shafer belief combination with normalization.\n\n"
                                          "Iteratively combines mass functions. Each belief map is\n"
                                          "hypothesis -> mass (must sum to <= 1.0). Conflict mass is\n"
                                          "redistributed proportionally (normalization).")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
