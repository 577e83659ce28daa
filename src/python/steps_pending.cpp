// Registration steps of modules that are not built yet: each registers
// nothing. A module's real step lives in its own *_py.cpp. The placeholders
// are weak symbols, so a module's real step replaces its placeholder at link
// time even before its line here is removed; the line is removed once the
// module is built.
#include "python/steps.hpp"

namespace quorvel::py {

#define QUORVEL_PENDING(name) \
    __attribute__((weak)) void register_##name(Module&) {}

QUORVEL_PENDING(kelly)
QUORVEL_PENDING(signal)
QUORVEL_PENDING(mm)
QUORVEL_PENDING(simulation)
QUORVEL_PENDING(analytics)
QUORVEL_PENDING(data_fetcher)
QUORVEL_PENDING(collector)
QUORVEL_PENDING(markov)
QUORVEL_PENDING(quant)
QUORVEL_PENDING(bars)
QUORVEL_PENDING(labeling)
QUORVEL_PENDING(fracdiff)
QUORVEL_PENDING(hrp)
QUORVEL_PENDING(rewards)
QUORVEL_PENDING(kalman)
QUORVEL_PENDING(particle_filter)
QUORVEL_PENDING(bocpd)
QUORVEL_PENDING(lead_lag)
QUORVEL_PENDING(graph_analysis)
QUORVEL_PENDING(garleanu_pedersen)
QUORVEL_PENDING(almgren_chriss)
QUORVEL_PENDING(queue_model)
QUORVEL_PENDING(copula)
QUORVEL_PENDING(vine_copula)
QUORVEL_PENDING(cross_impact)
QUORVEL_PENDING(entropy_pool)
QUORVEL_PENDING(robust_portfolio)
QUORVEL_PENDING(optimal_stop)
QUORVEL_PENDING(acd)
QUORVEL_PENDING(elastic_net)
QUORVEL_PENDING(invariance)
QUORVEL_PENDING(vol_signature)
QUORVEL_PENDING(char_pricing)
QUORVEL_PENDING(hjb_mm)
QUORVEL_PENDING(hedge)
QUORVEL_PENDING(index)
QUORVEL_PENDING(correlation_regime)
QUORVEL_PENDING(portable_alpha)
QUORVEL_PENDING(options_overlay)
QUORVEL_PENDING(liquidity_agg)
QUORVEL_PENDING(evolution)
QUORVEL_PENDING(adversarial)
QUORVEL_PENDING(bootstrap)
QUORVEL_PENDING(logit)
QUORVEL_PENDING(belief_vol_surface)
QUORVEL_PENDING(breeden_litzenberger)
QUORVEL_PENDING(hive)

}  // namespace quorvel::py
