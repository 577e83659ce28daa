// What Python sees of the hrp module: the HRPResult and DenoisedCov records
// and the three functions, in their registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/portfolio/hrp.hpp"

// Both records bound in register_hrp are named here at namespace scope by their qualified type.
QUORVEL_PY_CLASS(quorvel::quant::HRPResult);
QUORVEL_PY_CLASS(quorvel::quant::DenoisedCov);

namespace quorvel::py {

using namespace quant;

void register_hrp(Module& m) {
    // linkage rows use leaf ids 0..n-1 and n + k for the k-th merge, lower slot's id first; for
    // one asset linkage is empty, weights is [1.0] and sorted_indices [0].
    Class<HRPResult>("HRPResult", "Result of Hierarchical Risk Parity allocation.")
        .ro<&HRPResult::weights>("weights", "Portfolio weights (sum to 1.0), one per asset.")
        .ro<&HRPResult::sorted_indices>("sorted_indices", "Asset indices in quasi-diagonalized (seriation) order.")
        .ro<&HRPResult::linkage>("linkage", "Linkage matrix: Vec of (cluster_a, cluster_b, distance).")
        .repr<&HRPResult::repr>()
        .add_to(m);
    // n_signals + n_noise equals N except for a 1 x 1 input, reported as one signal and no noise;
    // eigenvalues holds the values before clipping.
    Class<DenoisedCov>("DenoisedCov", "Result of Marcenko-Pastur covariance denoising.")
        .ro<&DenoisedCov::covariance>("covariance", "The denoised covariance matrix (N x N).")
        .ro<&DenoisedCov::eigenvalues>("eigenvalues", "Eigenvalues (sorted descending).")
        .ro<&DenoisedCov::n_signals>("n_signals", "Number of signal eigenvalues (above Marcenko-Pastur threshold).")
        .ro<&DenoisedCov::n_noise>("n_noise", "Number of noise eigenvalues (below Marcenko-Pastur threshold).")
        .repr<&DenoisedCov::repr>()
        .add_to(m);

    // Zero-variance assets are accepted, their standard deviation floored at 1e-15; only a
    // non-square matrix or a negative or non-finite diagonal entry fails.
    m.def<&hrp_weights>("hrp_weights", {"covariance"},
                        "Compute Hierarchical Risk Parity portfolio weights.\n\n"
                        "1. Convert covariance to correlation matrix\n"
                        "2. Compute correlation distance matrix\n"
                        "3. Single-linkage hierarchical clustering\n"
                        "4. Quasi-diagonalization (seriation)\n"
                        "5. Recursive bisection (inverse-variance weighting)\n\n"
                        "Returns an `HRPResult` with weights summing to 1.0.");
    // An eigenvalue exactly at lambda_+ is treated as noise, sigma^2 is the mean eigenvalue, and
    // n_observations below 2 is rejected.
    m.def<&denoise_covariance>("denoise_covariance", {"covariance", "n_observations"},
                               "Denoise a covariance matrix using Marcenko-Pastur eigenvalue clipping.\n\n"
                               "1. Compute eigendecomposition of the covariance matrix.\n"
                               "2. Estimate the Marcenko-Pastur upper bound: lambda_+ = sigma^2 * (1 + sqrt(N/T))^2\n"
                               "3. Replace noise eigenvalues (below lambda_+) with their average.\n"
                               "4. Reconstruct the denoised covariance matrix.\n\n"
                               "* `covariance` - N x N covariance matrix.\n"
                               "* `n_observations` - Number of observations T used to estimate the covariance.");
    // A 1 x 1 covariance returns [[0.0]].
    m.def<&detone_covariance>("detone_covariance", {"covariance"},
                              "Remove the market factor (first principal component) from a covariance matrix.\n\n"
                              "1. Compute eigendecomposition.\n"
                              "2. Zero out the largest eigenvalue's contribution.\n"
                              "3. Reconstruct the covariance without the market mode.\n\n"
                              "This removes the dominant market factor that drives all assets together,\n"
                              "revealing the idiosyncratic structure.");
}

}  // namespace quorvel::py
