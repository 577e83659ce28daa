// What Python sees of the portable_alpha module: four records (FactorExposure
// and NeutralityTarget with constructors) and four functions, in their
// registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/portfolio/portable_alpha.hpp"

// Each struct that register_portable_alpha exposes is listed here with the binding macro, at
// global scope.
QUORVEL_PY_CLASS(quorvel::quant::FactorExposure);
QUORVEL_PY_CLASS(quorvel::quant::AlphaDecomposition);
QUORVEL_PY_CLASS(quorvel::quant::NeutralityTarget);
QUORVEL_PY_CLASS(quorvel::quant::NeutralityAdjustment);

namespace quorvel::py {

using namespace quant;

// Adds the four classes and then the four functions to m. Every field is exposed read-only.
void register_portable_alpha(Module& m) {
    // The Python constructor goes through create and needs all four fields, none of them
    // defaulted.
    Class<FactorExposure>("FactorExposure", "Single factor exposure measurement.")
        .init<&FactorExposure::create>({"factor_name", "beta", "r_squared", "residual_vol"})
        .ro<&FactorExposure::factor_name>("factor_name")
        .ro<&FactorExposure::beta>("beta")
        .ro<&FactorExposure::r_squared>("r_squared")
        .ro<&FactorExposure::residual_vol>("residual_vol")
        .repr<&FactorExposure::repr>()
        .add_to(m);
    // There is no init, so Python gets this record only as the result of beta_decompose.
    // residual_returns is exposed read-only.
    Class<AlphaDecomposition>("AlphaDecomposition", "Alpha/beta decomposition result.")
        .ro<&AlphaDecomposition::alpha>("alpha")
        .ro<&AlphaDecomposition::beta>("beta")
        .ro<&AlphaDecomposition::r_squared>("r_squared")
        .ro<&AlphaDecomposition::residual_returns>("residual_returns")
        .ro<&AlphaDecomposition::tracking_error>("tracking_error")
        .ro<&AlphaDecomposition::information_ratio>("information_ratio")
        .repr<&AlphaDecomposition::repr>()
        .add_to(m);
    // The Python defaults of 0.0 and 0.05 match the struct's field initialisers.
    // neutrality_adjustment takes targets and tolerances as parallel lists rather than these
    // records.
    Class<NeutralityTarget>("NeutralityTarget", "Target neutrality specification.")
        .init<&NeutralityTarget::create>({"factor_name", arg("target_beta") = 0.0, arg("tolerance") = 0.05})
        .ro<&NeutralityTarget::factor_name>("factor_name")
        .ro<&NeutralityTarget::target_beta>("target_beta")
        .ro<&NeutralityTarget::tolerance>("tolerance")
        .repr<&NeutralityTarget::repr>()
        .add_to(m);
    // Produced by neutrality_adjustment, one record per factor, with no Python constructor.
    Class<NeutralityAdjustment>("NeutralityAdjustment", "Adjustment needed to achieve neutrality.")
        .ro<&NeutralityAdjustment::factor_name>("factor_name")
        .ro<&NeutralityAdjustment::current_beta>("current_beta")
        .ro<&NeutralityAdjustment::target_beta>("target_beta")
        .ro<&NeutralityAdjustment::hedge_ratio>("hedge_ratio")
        .ro<&NeutralityAdjustment::is_within_tolerance>("is_within_tolerance")
        .repr<&NeutralityAdjustment::repr>()
        .add_to(m);

    // The keyword names given here are what Python callers use. They differ from the C++ parameter
    // names p and f.
    m.def<&beta_decompose>("beta_decompose", {"portfolio_returns", "factor_returns"},
                           "Decompose portfolio returns into alpha + beta * factor_returns.\n\n"
                           "Uses OLS regression (Cholesky solve for single factor).");
    // factor_returns_matrix is a list of rows, one per name. Extra rows or names beyond the
    // shorter list are ignored.
    m.def<&compute_factor_exposures>("compute_factor_exposures",
                                     {"portfolio_returns", "factor_names", "factor_returns_matrix"},
                                     "Compute factor exposures for multiple factors.");
    m.def<&neutrality_adjustment>("neutrality_adjustment",
                                  {"current_betas", "factor_names", "target_betas", "tolerances"},
                                  "Compute hedge adjustments needed for market neutrality.");
    // decay defaults to 0.94. The returned tuple's first two items are meant to go back in as
    // prev_cov and prev_var on the next observation.
    m.def<&incremental_beta_update>(
        "incremental_beta_update",
        {"prev_cov", "prev_var", "new_port_ret", "new_factor_ret", arg("decay") = 0.94},
        "Incremental EWMA beta update: O(1) per new observation.\n\nReturns (new_cov, new_var, new_beta).");
}

}  // namespace quorvel::py
