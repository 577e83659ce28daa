// What Python sees of the robust_portfolio module: the RobustPortfolioResult
// record and the three functions, in their registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/portfolio/robust_portfolio.hpp"

// Lists RobustPortfolioResult with the binding macro at global scope, before
// register_robust_portfolio adds it.
QUORVEL_PY_CLASS(quorvel::quant::RobustPortfolioResult);

namespace quorvel::py {

using namespace quant;

// Adds the result class and then the three functions to m.
void register_robust_portfolio(Module& m) {
    // The record has no constructor and read-only fields. Python gets it only from
    // robust_optimize.
    Class<RobustPortfolioResult>("RobustPortfolioResult", "Result of robust portfolio optimization.")
        .ro<&RobustPortfolioResult::weights>("weights", "Optimal portfolio weights (sum to 1).")
        .ro<&RobustPortfolioResult::worst_case_return>("worst_case_return", "Worst-case expected return.")
        .ro<&RobustPortfolioResult::nominal_return>("nominal_return", "Nominal (point estimate) expected return.")
        .ro<&RobustPortfolioResult::uncertainty_budget>("uncertainty_budget", "Uncertainty budget used.")
        .repr<&RobustPortfolioResult::repr>()
        .add_to(m);

    // The defaults of max 1.0 and min 0.0 allow any long-only, fully invested portfolio. Python
    // keywords map to the C++ parameters by position, with max_weight before min_weight.
    // Validation failures come back as the error of the CallResult.
    m.def<&robust_optimize>("robust_optimize",
                            {"expected_returns", "covariance", "return_uncertainty", "uncertainty_budget",
                             arg("max_weight") = 1.0, arg("min_weight") = 0.0},
                            "Solve the robust mean-variance optimization problem.\n\n"
                            "Parameters\n"
                            "----------\n"
                            "expected_returns : list[float]\n"
                            "    Point estimates of expected returns.\n"
                            "covariance : list[list[float]]\n"
                            "    Covariance matrix (N x N).\n"
                            "return_uncertainty : list[float]\n"
                            "    Uncertainty radius for each asset's expected return.\n"
                            "uncertainty_budget : float\n"
                            "    Overall budget for the uncertainty set (epsilon).\n"
                            "max_weight : float\n"
                            "    Maximum weight per asset.\n"
                            "min_weight : float\n"
                            "    Minimum weight per asset (can be 0 for long-only).\n\n"
                            "Returns\n"
                            "-------\n"
                            "RobustPortfolioResult");
    // No argument has a default. A length mismatch among the three lists gives the error, and
    // otherwise the result is a float.
    m.def<&worst_case_return>("worst_case_return", {"weights", "expected_returns", "return_uncertainty", "budget"},
                              "Compute the worst-case expected return for given weights.\n\n"
                              "Parameters\n"
                              "----------\n"
                              "weights : list[float]\n"
                              "expected_returns : list[float]\n"
                              "return_uncertainty : list[float]\n"
                              "budget : float\n\n"
                              "Returns\n"
                              "-------\n"
                              "float");
    // n_points defaults to 20 and must be at least 2. Each pair comes from one kappa on the sweep
    // from 0 to B, and gives the worst-case return and sqrt(w'Σw) of that point's weights.
    m.def<&robust_efficient_frontier>(
        "robust_efficient_frontier",
        {"expected_returns", "covariance", "return_uncertainty", arg("n_points") = uint64_t{20}},
        "Compute the robust efficient frontier.\n\n"
        "Parameters\n"
        "----------\n"
        "expected_returns : list[float]\n"
        "covariance : list[list[float]]\n"
        "return_uncertainty : list[float]\n"
        "n_points : int\n"
        "    Number of points on the frontier.\n\n"
        "Returns\n"
        "-------\n"
        "list[tuple[float, float]]\n"
        "    (worst_case_return, portfolio_risk) pairs.");
}

}  // namespace quorvel::py
