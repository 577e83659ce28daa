// What Python sees of the acd module: the state record, the model class,
// the log-likelihood and the grid-search fit.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/acd.hpp"

QUORVEL_PY_CLASS(quorvel::quant::AcdState);
QUORVEL_PY_CLASS(quorvel::quant::AcdModel);

namespace quorvel::py {

using namespace quorvel::quant;

void register_acd(Module& m) {
    // AcdState has no init and only read-only fields, so its values come from AcdModel::update.
    Class<AcdState>("AcdState", "")
        .ro<&AcdState::expected_duration>("expected_duration")
        .ro<&AcdState::actual_duration>("actual_duration")
        .ro<&AcdState::surprise>("surprise")
        .ro<&AcdState::is_unusual>("is_unusual")
        .repr<&AcdState::repr>()
        .add_to(m);
    // Construction runs AcdModel::create, so its errors surface when the Python object is made.
    // With the defaults alpha + beta = 0.9, and steady durations drive psi toward omega / (1 -
    // alpha - beta) = 0.1 / 0.1 = 1.0.
    Class<AcdModel>("AcdModel", "")
        .init<&AcdModel::create>({arg("omega") = 0.1, arg("alpha") = 0.1, arg("beta") = 0.8})
        .method<&AcdModel::update>("update", {"event_time"}, "Update with a new event time, return the ACD state.")
        .method<&AcdModel::expected_duration>("expected_duration", {}, "Current expected duration.")
        .method<&AcdModel::surprise>("surprise", {}, "Surprise ratio: actual / expected.")
        .method<&AcdModel::hazard_rate>("hazard_rate", {"elapsed"},
                                        "Hazard rate: probability of event given elapsed time.\n"
                                        "h(t) = 1 / E[d] for exponential ACD.")
        .repr<&AcdModel::repr>()
        .add_to(m);
    // acd_log_likelihood returns a bare double, so unlike fit_acd it has no error result to pass
    // on to Python.
    m.def<&acd_log_likelihood>("acd_log_likelihood", {"durations", "omega", "alpha", "beta"},
                               "Log-likelihood of ACD model given durations.");
    m.def<&fit_acd>("fit_acd", {"durations"}, "Fit ACD model to durations via grid search MLE.");
}

}  // namespace quorvel::py
