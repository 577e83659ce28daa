// What Python sees of the cross_impact module: the result matrix, the
// rolling estimator and the one-call estimate.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/cross_impact.hpp"

QUORVEL_PY_CLASS(quorvel::quant::CrossImpactMatrix);
QUORVEL_PY_CLASS(quorvel::quant::CrossImpactEstimator);

namespace quorvel::py {

using namespace quorvel::quant;

void register_cross_impact(Module& m) {
    // matrix is rebuilt from the clipped eigenvalues of the symmetrised coefficients. eigenvalues
    // are clipped at zero and ordered by magnitude before clipping. is_psd is false when any
    // unclipped eigenvalue fell below -1e-10.
    Class<CrossImpactMatrix>("CrossImpactMatrix", "Estimated cross-impact matrix with eigenvalue analysis.")
        .ro<&CrossImpactMatrix::matrix>(
            "matrix", "Cross-impact matrix (N x N), row i = impact of all markets' flow on market i's return.")
        .ro<&CrossImpactMatrix::market_names>("market_names", "Market names corresponding to rows/columns.")
        .ro<&CrossImpactMatrix::eigenvalues>("eigenvalues",
                                             "Eigenvalues of the cross-impact matrix (sorted descending).")
        .ro<&CrossImpactMatrix::is_psd>("is_psd", "Whether the matrix is positive semi-definite (after projection).")
        .repr<&CrossImpactMatrix::repr>()
        .add_to(m);
    Class<CrossImpactEstimator>("CrossImpactEstimator", "Streaming cross-impact estimator with rolling window.")
        .init<&CrossImpactEstimator::create>({"n_markets", "lookback"})
        .method<&CrossImpactEstimator::add_observation>(
            "add_observation", {"returns", "signed_volumes"},
            "Add a single observation (returns and signed volumes for all markets).")
        .method<&CrossImpactEstimator::estimate>(
            "estimate", {}, "Estimate the cross-impact matrix from accumulated observations.")
        .add_to(m);
    // An estimate is returned only if there are at least 2 markets, the row counts and names
    // agree, there are more observations than markets, and all rows have equal lengths and finite
    // values. Otherwise an error names the first failed check.
    m.def<&estimate_cross_impact>(
        "estimate_cross_impact", {"returns_matrix", "volume_matrix", "names"},
        "Estimate the cross-impact matrix from return and volume matrices.\n"
        "\n"
        "Args:\n"
        "    returns_matrix: each inner list is one market's return series\n"
        "    volume_matrix: each inner list is one market's signed volume series\n"
        "    names: market names\n"
        "\n"
        "Returns a CrossImpactMatrix.");
}

}  // namespace quorvel::py
