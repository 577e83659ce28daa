// What Python sees of the markov module: the class MarkovRegimeModel and
// the function prices_to_returns. The methods that run over a whole series
// (fit, decode, smooth) raise MemoryError when their tables cannot be
// allocated.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/filters/markov.hpp"

QUORVEL_PY_CLASS(quorvel::quant::MarkovRegimeModel);

namespace quorvel::py {

// Adds the class and the free function to module m; the class is only attached to the module by
// the final add_to(m) at the end of the chain.
void register_markov(Module& m) {
    using quant::MarkovRegimeModel;
    using M = MarkovRegimeModel;
    // Each bound method is const on the C++ side, and all state sits behind the model's own lock.
    // The docstring's "state 0 = low vol" ordering holds because the header orders states by
    // variance after training.
    Class<M>("MarkovRegimeModel",
             "Hidden Markov Model with Gaussian emissions for regime detection.\n\n"
             "Each state has its own (mean, variance) emission distribution.\n"
             "Designed for financial return series: state 0 = low vol, state 1 = high vol, etc.")
        .init<&M::create>({arg("n_states") = uint64_t{2}})
        .method<&M::fit>(
            "fit", {"observations", arg("max_iters") = uint64_t{100}, (arg("tol") = 1e-6).shown_as("1e-6")},
            "Train the model on a sequence of observations using Baum-Welch EM.\n\n"
            "Args:\n"
            "    observations: List of float values (e.g., log returns).\n"
            "    max_iters: Maximum EM iterations (default 100).\n"
            "    tol: Convergence tolerance on log-likelihood (default 1e-6).\n\n"
            "Returns:\n"
            "    Final log-likelihood.")
        .method<&M::decode>(
            "decode", {"observations"},
            "Viterbi decoding: find the most likely state sequence.\n\n"
            "Args:\n    observations: List of float values.\n\n"
            "Returns:\n    List of state indices (0 = lowest variance state).")
        .method<&M::filter_step>(
            "filter_step", {"observation"},
            "Online filter: process one observation and return updated state probabilities.\n\n"
            "This is the real-time method \xe2\x80\x94 call once per tick with the latest return.\n"
            "O(N^2) where N = number of states. At N=3, this is 9 multiplies.\n\n"
            "Args:\n    observation: Single float value (e.g., latest log return).\n\n"
            "Returns:\n    List of state probabilities [P(state_0), P(state_1), ...].")
        .method<&M::predict>("predict", {},
                             "One-step-ahead regime prediction from current filtered state.\n\n"
                             "Returns:\n    List of predicted state probabilities for the next time step.")
        .method<&M::smooth>(
            "smooth", {"observations"},
            "Forward-backward smoothing: compute P(state | all observations) for each timestep.\n\n"
            "Args:\n    observations: Full observation sequence.\n\n"
            "Returns:\n    List of lists: smoothed[t][state] = P(state at t | all obs).")
        .method<&M::filtered_probs>("filtered_probs", {}, "Get the current filtered state probabilities.")
        .method<&M::reset_filter>("reset_filter", {}, "Reset the filter to initial state probabilities.")
        .method<&M::n_states>("n_states", {}, "Get the number of hidden states.")
        .method<&M::transition_matrix>("transition_matrix", {}, "Get the transition matrix as a list of lists.")
        .method<&M::emission_params>("emission_params", {},
                                     "Get emission parameters: list of (mean, variance) per state.")
        .method<&M::current_regime>("current_regime", {},
                                    "Get the most likely current regime (argmax of filtered probabilities).")
        .method<&M::is_trained>("is_trained", {}, "Check if the model has been trained.")
        .repr<&M::repr>()
        .add_to(m);

    // Following the header, at least 2 prices are required, and the result has one fewer entry
    // than the input. Any step starting from a price <= 0 yields 0.0 rather than an error.
    m.def<&quant::prices_to_returns>("prices_to_returns", {"prices"},
                                     "Convenience: compute log returns from a price series.\n\n"
                                     "Returns a list of length len(prices)-1.");
}

}  // namespace quorvel::py
