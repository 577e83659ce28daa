// The registration steps of the module initialiser, one per module, each
// owned by that module's *_py.cpp. module.cpp calls them in a fixed order.
#pragma once

#include "python/function.hpp"

namespace quorvel::py {

// The six trading enums, the record and result classes, the two parity
// functions and the Engine class.
void register_trading_enums(Module& m);
void register_trading_records(Module& m);
void register_result_records(Module& m);
void register_parity_functions(Module& m);
void register_engine(Module& m);

#define QUORVEL_STEPS(X)                                                                           \
    X(kelly) X(signal) X(mm) X(simulation) X(analytics) X(data_fetcher) X(collector) X(markov)      \
    X(quant) X(bars) X(labeling) X(fracdiff) X(hrp) X(rewards) X(kalman) X(particle_filter)        \
    X(bocpd) X(lead_lag) X(graph_analysis) X(garleanu_pedersen) X(almgren_chriss) X(queue_model)   \
    X(copula) X(vine_copula) X(cross_impact) X(entropy_pool) X(robust_portfolio) X(optimal_stop)   \
    X(acd) X(elastic_net) X(invariance) X(vol_signature) X(char_pricing) X(hjb_mm) X(hedge)        \
    X(index) X(correlation_regime) X(portable_alpha) X(triggers) X(options_overlay)                \
    X(liquidity_agg) X(multi_leg) X(evolution) X(adversarial) X(bootstrap) X(logit)                \
    X(belief_vol_surface) X(breeden_litzenberger) X(hive)

#define QUORVEL_DECLARE_STEP(name) void register_##name(Module& m);
QUORVEL_STEPS(QUORVEL_DECLARE_STEP)
#undef QUORVEL_DECLARE_STEP

}  // namespace quorvel::py
