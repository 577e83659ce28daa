// What Python sees of the elastic-net module: the immutable ElasticNetResult
// record and the five functions, in their registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/numerics/dense_py.hpp"
#include "quant/stats/elastic_net.hpp"

QUORVEL_PY_CLASS(quorvel::quant::ElasticNetResult);

namespace quorvel::py {

using namespace quant;

void register_elastic_net(Module& m) {
    // ElasticNetResult gets an empty docstring. Every field is a read-only attribute, so Python
    // cannot change a fitted result, and its printed form comes from the C++ repr method.
    Class<ElasticNetResult>("ElasticNetResult", "")
        .ro<&ElasticNetResult::coefficients>("coefficients")
        .ro<&ElasticNetResult::intercept>("intercept")
        .ro<&ElasticNetResult::alpha>("alpha")
        .ro<&ElasticNetResult::l1_ratio>("l1_ratio")
        .ro<&ElasticNetResult::nonzero_count>("nonzero_count")
        .ro<&ElasticNetResult::r_squared>("r_squared")
        .repr<&ElasticNetResult::repr>()
        .add_to(m);
    // Only tol gets a display spelling: the signature shows its default as 1e-6 rather than the
    // plain printing of the double. The other defaults appear as given.
    m.def<&elastic_net_fit>("elastic_net_fit",
                            {"x", "y", arg("alpha") = 1.0, arg("l1_ratio") = 0.5, arg("max_iter") = uint64_t{1000},
                             (arg("tol") = 1e-6).shown_as("1e-6")},
                            "Fit an elastic net model using coordinate descent.");
    m.def<&elastic_net_predict>("elastic_net_predict", {"x", "result"}, "Predict using a fitted elastic net model.");
    m.def<&lasso_fit>("lasso_fit", {"x", "y", arg("alpha") = 1.0}, "Fit LASSO (L1 penalty only, l1_ratio=1.0).");
    m.def<&ridge_fit>("ridge_fit", {"x", "y", arg("alpha") = 1.0},
                      "Fit Ridge regression (L2 penalty only, l1_ratio=0.0).");
    // alphas and l1_ratios default to None, so leaving them out leaves the grid to elastic_net_cv
    // itself. n_folds defaults to 5.
    m.def<&elastic_net_cv>("elastic_net_cv",
                           {"x", "y", arg("alphas") = none, arg("l1_ratios") = none, arg("n_folds") = uint64_t{5}},
                           "Cross-validated elastic net: tries all combos of alphas x l1_ratios.");
}

}  // namespace quorvel::py
