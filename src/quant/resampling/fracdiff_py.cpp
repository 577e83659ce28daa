// What Python sees of the fracdiff module: five functions, no classes.
#include "python/steps.hpp"
#include "quant/resampling/fracdiff.hpp"

namespace quorvel::py {

using namespace quant;

// Registers five plain functions on `m` and no classes; each `m.def` names its C++ target as a
// template argument and gives the Python name, the argument list and the docstring.
void register_fracdiff(Module& m) {
    // One argument description, default 1e-5 with the text "1e-5" attached through `shown_as`, is
    // reused by the weights and FFD bindings, so their defaults cannot drift apart.
    const auto threshold = (arg("threshold") = 1e-5).shown_as("1e-5");
    // Per fracdiff.hpp, generation also stops before any non-finite weight, and the cut compares
    // against max(|threshold|, 1e-15). So a threshold of 0 still stops once weights fall below
    // 1e-15.
    m.def<&frac_weights>("frac_diff_weights", {"d", threshold},
                         "Compute the fractional differentiation weights for order `d`.\n"
                         "\n"
                         "w_0 = 1, w_k = -w_{k-1} * (d - k + 1) / k; generation stops at the first\n"
                         "weight whose magnitude falls below `threshold` (at most 100000 lags).\n"
                         "\n"
                         "Args:\n"
                         "    d: differentiation order\n"
                         "    threshold: minimum absolute weight kept\n"
                         "\n"
                         "Returns:\n"
                         "    List of weights, lag 0 first.");
    // Worked size: 1000 prices and 5 kept weights give 996 values, value 0 aligned with price 4;
    // non-finite outputs come back as 0.0, and errors arrive through the CallResult.
    m.def<&ffd_transform>("frac_diff_ffd", {"series", "d", threshold},
                          "Fixed-Width Window Fractional Differentiation (FFD).\n"
                          "\n"
                          "Applies the thresholded weights over a fixed window; the first\n"
                          "len(weights) - 1 observations lack full history and produce no output.\n"
                          "\n"
                          "Args:\n"
                          "    series: price series, oldest first\n"
                          "    d: differentiation order (non-negative)\n"
                          "    threshold: minimum absolute weight kept (positive)\n"
                          "\n"
                          "Returns:\n"
                          "    List of len(series) - len(weights) + 1 values.");
    // Takes no threshold, so every one of the n weights is used and value t draws on all prices up
    // to t.
    m.def<&frac_diff_expanding>("frac_diff_expanding", {"series", "d"},
                                "Expanding-window (full-memory) fractional differentiation.\n"
                                "\n"
                                "Value t uses every observation up to t with untruncated weights.\n"
                                "\n"
                                "Args:\n"
                                "    series: price series, oldest first\n"
                                "    d: differentiation order (non-negative)\n"
                                "\n"
                                "Returns:\n"
                                "    List of the same length as `series`.");
    // Per fracdiff.hpp, a degenerate regression yields -inf rather than an error, and that value
    // passes the -2.862 test in `min_frac_diff`.
    m.def<&adf_t_stat>("adf_statistic", {"series"},
                       "Simplified Augmented Dickey-Fuller test statistic (no augmenting lags).\n"
                       "\n"
                       "Regresses the first difference on a constant and the lagged level and\n"
                       "returns the t-ratio of the lagged level's coefficient; more negative\n"
                       "values are stronger evidence of stationarity.\n"
                       "\n"
                       "Approximate critical values (for n > 100):\n"
                       "    1%: -3.43,  5%: -2.862,  10%: -2.567");
    // Default grid: max_d 1.0 and n_steps 20 give 21 points 0, 0.05, …, 1.0. The default is typed
    // uint64_t to match the parameter, and an n_steps below 2 is raised to 2 on the C++ side.
    m.def<&min_frac_diff>(
        "min_frac_diff",
        {"series", arg("p_threshold") = 0.05, arg("max_d") = 1.0, arg("n_steps") = uint64_t{20},
         (arg("weight_threshold") = 1e-5).shown_as("1e-5")},
        "Find the minimum `d` that makes the series stationary.\n"
        "\n"
        "Evaluates d on the grid 0, max_d / n_steps, ..., max_d and picks the first d\n"
        "whose FFD series has an ADF statistic below the 5% critical value (-2.862).\n"
        "`p_threshold` takes no part in the search. Grid points whose transform is\n"
        "too short are skipped.\n"
        "\n"
        "Returns:\n"
        "    (optimal_d, [(d, adf_stat), ...]); optimal_d is `max_d` when no d in the\n"
        "    range achieves stationarity.");
}

}  // namespace quorvel::py
