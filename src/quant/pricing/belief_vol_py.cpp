// What Python sees of the belief_vol module: the BeliefVolSurface class.
// Its methods are const (shared borrow); the object's own mutex orders them.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/pricing/belief_vol.hpp"

// Exposes BeliefVolSurface to Python as a class built through create, with decay defaulting to
// 0.99 and min_observations to 20, the same values State starts with. Update's bid, ask and volume
// default to 0.0. Every method is const, and calls from several Python threads run one after
// another under the object's own mutex.
QUORVEL_PY_CLASS(quorvel::quant::BeliefVolSurface);

namespace quorvel::py {

using quant::BeliefVolSurface;

void register_belief_vol_surface(Module& m) {
    // Update returns a CallResult, so a NaN price, bid or ask comes back as the ValueError the
    // header describes, not as a number.
    Class<BeliefVolSurface>("BeliefVolSurface", "")
        .init<&BeliefVolSurface::create>({arg("decay") = 0.99, arg("min_observations") = uint64_t{20}})
        .method<&BeliefVolSurface::update>(
            "update", {"price", "timestamp", arg("bid") = 0.0, arg("ask") = 0.0, arg("volume") = 0.0},
            "Update with a new observation. Returns current belief vol estimate.")
        .method<&BeliefVolSurface::surface_point>("surface_point",
                                                  {"time_to_resolution", arg("logit_moneyness") = 0.0},
                                                  "Interpolated vol at a given time-to-resolution and logit moneyness.")
        .method<&BeliefVolSurface::jump_probability>("jump_probability", {}, "EM-estimated jump probability.")
        .method<&BeliefVolSurface::current_vol>("current_vol", {}, "Latest belief vol estimate.")
        .method<&BeliefVolSurface::reset>("reset", {}, "Reset all state.")
        .repr<&BeliefVolSurface::repr>()
        .add_to(m);
}

}  // namespace quorvel::py
