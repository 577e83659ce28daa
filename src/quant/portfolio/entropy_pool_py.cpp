// What Python sees of the entropy_pool module: the EntropyPoolResult and
// ViewConstraint records and three functions, in their registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/portfolio/entropy_pool.hpp"

// QUORVEL_PY_CLASS is applied to both record types at namespace scope, ahead of the registration
// function that builds their Python classes below.
QUORVEL_PY_CLASS(quorvel::quant::EntropyPoolResult);
QUORVEL_PY_CLASS(quorvel::quant::ViewConstraint);

namespace quorvel::py {

using namespace quant;

// Adds two classes and then three functions to m. The functions take ViewConstraint lists and
// return EntropyPoolResult, vectors or Rows, so the classes are registered first.
void register_entropy_pool(Module& m) {
    // Each of the four result fields appears under its C++ name, and repr is bound to
    // EntropyPoolResult::repr. prior_probs is returned beside posterior_probs, so one object holds
    // both the input and the tilted probabilities.
    Class<EntropyPoolResult>("EntropyPoolResult", "Result of entropy pooling optimization.")
        .ro<&EntropyPoolResult::posterior_probs>("posterior_probs", "Posterior scenario probabilities (sum to 1).")
        .ro<&EntropyPoolResult::prior_probs>("prior_probs", "Prior scenario probabilities (input).")
        .ro<&EntropyPoolResult::relative_entropy>("relative_entropy", "Relative entropy KL(posterior || prior).")
        .ro<&EntropyPoolResult::effective_scenarios>("effective_scenarios",
                                                     "Effective number of scenarios = exp(-sum p_i ln p_i).")
        .repr<&EntropyPoolResult::repr>()
        .add_to(m);
    // Construction goes through ViewConstraint::create, which returns a CallResult, so bad
    // arguments can fail when the view is built. is_equality defaults to true: a view given only
    // coefficients and bound is an equality that always binds, and a "<=" view must pass
    // is_equality=False.
    Class<ViewConstraint>("ViewConstraint",
                          "A linear view constraint on the scenario set.\n\n"
                          "For equality: sum_j coefficients[j] * scenarios[j] = bound\n"
                          "For inequality: sum_j coefficients[j] * scenarios[j] <= bound")
        .init<&ViewConstraint::create>({"coefficients", "bound", arg("is_equality") = true})
        .ro<&ViewConstraint::coefficients>("coefficients", "Coefficients for each scenario variable.")
        .ro<&ViewConstraint::bound>("bound", "Right-hand side bound.")
        .ro<&ViewConstraint::is_equality>("is_equality", "If true, equality constraint; otherwise inequality (<=).")
        .repr<&ViewConstraint::repr>()
        .add_to(m);

    // The Python argument names follow the C++ parameter order. The result is an error whenever
    // the C++ CallResult is one.
    m.def<&entropy_pool>("entropy_pool", {"prior_probs", "scenarios", "views"},
                         "Perform entropy pooling: find posterior probabilities closest to prior\n"
                         "that satisfy the given view constraints.\n\n"
                         "Parameters\n"
                         "----------\n"
                         "prior_probs : list[float]\n"
                         "    Prior scenario probabilities (must sum to ~1).\n"
                         "scenarios : list[list[float]]\n"
                         "    Each inner list is one scenario (all same length = n_variables).\n"
                         "views : list[ViewConstraint]\n"
                         "    Linear constraints on expected values.\n\n"
                         "Returns\n"
                         "-------\n"
                         "EntropyPoolResult");
    // posterior_mean and posterior_covariance accept any probability vector, so they work on
    // prior_probs as well as on posterior_probs from an EntropyPoolResult over the same scenarios.
    m.def<&posterior_mean>("posterior_mean", {"probs", "scenarios"},
                           "Compute posterior mean from weighted scenarios.\n\n"
                           "Parameters\n"
                           "----------\n"
                           "probs : list[float]\n"
                           "    Scenario probabilities.\n"
                           "scenarios : list[list[float]]\n"
                           "    Scenario values (n_scenarios x n_variables).\n\n"
                           "Returns\n"
                           "-------\n"
                           "list[float]\n"
                           "    Posterior mean for each variable.");
    // The covariance comes back as Rows, which Python sees as a list of lists with one row per
    // scenario variable.
    m.def<&posterior_covariance>("posterior_covariance", {"probs", "scenarios"},
                                 "Compute posterior covariance from weighted scenarios.\n\n"
                                 "Parameters\n"
                                 "----------\n"
                                 "probs : list[float]\n"
                                 "    Scenario probabilities.\n"
                                 "scenarios : list[list[float]]\n"
                                 "    Scenario values (n_scenarios x n_variables).\n\n"
                                 "Returns\n"
                                 "-------\n"
                                 "list[list[float]]\n"
                                 "    Posterior covariance matrix (n_variables x n_variables).");
}

}  // namespace quorvel::py
