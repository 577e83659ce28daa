// What Python sees of the copula module: the CopulaFamily enum, the CopulaFit
// record and five functions.
#include <string>

#include "python/classes.hpp"
#include "python/enums.hpp"
#include "python/steps.hpp"
#include "quant/dependence/copula.hpp"

// Declared at file scope, outside quorvel::py, naming CopulaFit by its full namespace path.
QUORVEL_PY_CLASS(quorvel::quant::CopulaFit);

namespace quorvel::py {

using namespace quant;

// The enum is added first; the family field of CopulaFit and the family arguments of fit_copula,
// copula_sample and copula_cdf all take that type.
void register_copula(Module& m) {
    add_enum<CopulaFamily>(m);
    // All five fields are read-only from Python, and the Python repr calls CopulaFit::repr.
    Class<CopulaFit>("CopulaFit", "Result of copula fitting: family, estimated parameter, and goodness-of-fit.")
        .ro<&CopulaFit::family>("family", "Selected copula family.")
        .ro<&CopulaFit::parameter>("parameter",
                                   "Estimated dependence parameter (rho for Gaussian/t, theta for Archimedean).")
        .ro<&CopulaFit::log_likelihood>("log_likelihood", "Maximized log-likelihood.")
        .ro<&CopulaFit::aic>("aic", "Akaike information criterion (lower is better).")
        .ro<&CopulaFit::kendall_tau>("kendall_tau", "Kendall's tau implied by the fitted copula.")
        .repr<&CopulaFit::repr>()
        .add_to(m);
    // The u and v entries shared by the two fitting functions.
    const std::string uv_params =
        "Parameters\n"
        "----------\n"
        "u : list[float]\n"
        "    First marginal pseudo-observations in (0, 1).\n"
        "v : list[float]\n"
        "    Second marginal pseudo-observations in (0, 1).\n";
    // The docstring joins adjacent literals, then uv_params, then more literals into one
    // std::string, so the family entry follows u and v. The fit searches one family's parameter
    // range by golden-section search on the log-likelihood.
    m.def<&fit_copula>("fit_copula", {"u", "v", "family"},
                       "Fit a copula of the specified family to pseudo-uniform data.\n"
                       "\n" +
                           uv_params +
                           "family : CopulaFamily\n"
                       "    Which copula family to fit.\n"
                       "\n"
                       "Returns\n"
                       "-------\n"
                       "CopulaFit");
    // The five families are fitted in the order Gaussian, StudentT, Clayton, Gumbel, Frank, and
    // the smallest AIC wins. Ties keep the earlier family: if Gaussian and Frank both reach AIC
    // -12.0, the result is Gaussian.
    m.def<&best_copula>("best_copula", {"u", "v"},
                        "Fit all 5 copula families and return the one with best AIC.\n"
                        "\n" +
                            uv_params +
                            "\n"
                        "Returns\n"
                        "-------\n"
                        "CopulaFit");
    // The sampling is seeded, so each point is a (u, v) pair. The result is a CallResult, so a
    // call can return an error instead of points.
    m.def<&copula_sample>("copula_sample", {"family", "parameter", "n", "seed"},
                          "Sample from a bivariate copula.\n"
                          "\n"
                          "Parameters\n"
                          "----------\n"
                          "family : CopulaFamily\n"
                          "parameter : float\n"
                          "n : int\n"
                          "seed : int\n"
                          "\n"
                          "Returns\n"
                          "-------\n"
                          "list[tuple[float, float]]");
    // This returns a plain double, not a CallResult, so no error reaches Python from this call.
    m.def<&copula_cdf>("copula_cdf", {"family", "parameter", "u", "v"},
                       "Evaluate the copula CDF C(u, v; parameter) for a given family.\n"
                       "\n"
                       "Parameters\n"
                       "----------\n"
                       "family : CopulaFamily\n"
                       "parameter : float\n"
                       "u : float\n"
                       "v : float\n"
                       "\n"
                       "Returns\n"
                       "-------\n"
                       "float");
    // Ties share their group's mean rank. For data [3.0, 1.0, 3.0] with n = 3, the value 1.0 has
    // rank 0 and gives 0.5 / 4 = 0.125. The two 3.0s share rank 1.5 and give 2 / 4 = 0.5. Outputs
    // are clamped into [1e-10, 0.9999999999].
    m.def<&rank_transform>("rank_transform", {"data"},
                           "Transform raw data to pseudo-uniform [0, 1] via rank transform.\n"
                           "\n"
                           "Parameters\n"
                           "----------\n"
                           "data : list[float]\n"
                           "    Raw observations.\n"
                           "\n"
                           "Returns\n"
                           "-------\n"
                           "list[float]\n"
                           "    Pseudo-uniform values in (0, 1).");
}

}  // namespace quorvel::py
