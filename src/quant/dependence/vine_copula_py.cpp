// What Python sees of the vine_copula module: the VineType enum, the
// PairCopula and VineCopulaResult records and three functions.
#include "python/classes.hpp"
#include "python/enums.hpp"
#include "python/steps.hpp"
#include "quant/dependence/vine_copula.hpp"

// These are the two records that register_vine_copula gives Class bindings below.
QUORVEL_PY_CLASS(quorvel::quant::PairCopula);
QUORVEL_PY_CLASS(quorvel::quant::VineCopulaResult);

namespace quorvel::py {

using namespace quant;

void register_vine_copula(Module& m) {
    // VineType's names CVine and DVine come from enum_tables::vine_type_info through the
    // EnumTraits specialisation in vine_copula.hpp.
    add_enum<VineType>(m);
    // fit_vine fills these fields through record(). A C-vine edge in tree t has var1 = t, var2 =
    // t+1+j and conditioning 0..t-1. A D-vine edge i in tree t has var1 = i, var2 = i+t+1 and the
    // indices between them, so for D-vine tree 2, edge 0 has var1 0, var2 3 and conditioning [1,
    // 2].
    Class<PairCopula>("PairCopula", "A single pair copula in the vine structure.")
        .ro<&PairCopula::family>("family", "Copula family for this pair.")
        .ro<&PairCopula::parameter>("parameter", "Estimated dependence parameter.")
        .ro<&PairCopula::var1>("var1", "First variable index.")
        .ro<&PairCopula::var2>("var2", "Second variable index.")
        .ro<&PairCopula::conditioning>("conditioning", "Conditioning variable indices.")
        .repr<&PairCopula::repr>()
        .add_to(m);
    // pair_copulas runs tree by tree, so four variables give 3 + 2 + 1 = 6 pairs. n_variables is
    // the number of inner lists passed to fit_vine. log_likelihood sums every pair's fit and
    // becomes 0.0 if that sum is not finite.
    Class<VineCopulaResult>("VineCopulaResult", "Result of fitting a vine copula model.")
        .ro<&VineCopulaResult::vine_type>("vine_type", "Type of vine (C-vine or D-vine).")
        .ro<&VineCopulaResult::pair_copulas>("pair_copulas", "All pair copulas across all trees.")
        .ro<&VineCopulaResult::n_variables>("n_variables", "Number of variables in the vine.")
        .ro<&VineCopulaResult::log_likelihood>("log_likelihood", "Total log-likelihood of the vine.")
        .repr<&VineCopulaResult::repr>()
        .add_to(m);
    // fit_vine returns an error for fewer than 3 variables, fewer than 10 observations in the
    // first list, lists of unequal length, or any non-finite value. Each variable is
    // rank-transformed before the first tree is fitted.
    m.def<&fit_vine>("fit_vine", {"data", "vine_type"},
                    "Fit a vine copula (C-vine or D-vine) to multivariate data.\n"
                    "\n"
                    "Parameters\n"
                    "----------\n"
                    "data : list[list[float]]\n"
                    "    Each inner list is one variable's observations (all same length).\n"
                    "vine_type : VineType\n"
                    "    CVine or DVine.\n"
                    "\n"
                    "Returns\n"
                    "-------\n"
                    "VineCopulaResult");
    // The result is one list per variable, each n long. Sampling uses SeededRng(seed) with no
    // other source of randomness, so the same vine, n and seed give the same lists. The function
    // returns an error when n times n_variables overflows or the cell count fails allocation_fits
    // at 40 bytes per value.
    m.def<&vine_sample>("vine_sample", {"vine", "n", "seed"},
                       "Sample from a fitted vine copula.\n"
                       "\n"
                       "Parameters\n"
                       "----------\n"
                       "vine : VineCopulaResult\n"
                       "    Fitted vine copula model.\n"
                       "n : int\n"
                       "    Number of samples to generate.\n"
                       "seed : int\n"
                       "    Random seed for reproducibility.\n"
                       "\n"
                       "Returns\n"
                       "-------\n"
                       "list[list[float]]\n"
                       "    Each inner list is one variable's samples.");
    // The threshold must lie strictly inside (0, 1), and NaN is rejected too. An n_sim of 0
    // returns 0.0. Otherwise the result is the share of samples in which every variable is above
    // the threshold, so 37 such samples out of 1000 give 0.037.
    m.def<&vine_tail_risk>("vine_tail_risk", {"vine", "threshold", "n_sim", "seed"},
                           "Estimate tail risk (joint exceedance probability) from a vine copula.\n"
                           "\n"
                           "Estimates P(all variables exceed their respective thresholds)\n"
                           "via Monte Carlo simulation from the fitted vine.\n"
                           "\n"
                           "Parameters\n"
                           "----------\n"
                           "vine : VineCopulaResult\n"
                           "    Fitted vine copula model.\n"
                           "threshold : float\n"
                           "    Uniform threshold in (0, 1). Joint probability that all\n"
                           "    variables exceed this quantile.\n"
                           "n_sim : int\n"
                           "    Number of Monte Carlo samples.\n"
                           "seed : int\n"
                           "    Random seed.\n"
                           "\n"
                           "Returns\n"
                           "-------\n"
                           "float\n"
                           "    Estimated joint exceedance probability.");
}

}  // namespace quorvel::py
