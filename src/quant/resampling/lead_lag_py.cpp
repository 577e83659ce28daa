// What Python sees of the lead_lag module: the three immutable records (with
// their field docstrings) and the four functions, in their registration
// order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/resampling/lead_lag.hpp"

// Each of the three result records is declared to the Python binding layer here, before
// register_lead_lag below attaches its read-only attributes and repr.
QUORVEL_PY_CLASS(quorvel::quant::LeadLagResult);
QUORVEL_PY_CLASS(quorvel::quant::GrangerResult);
QUORVEL_PY_CLASS(quorvel::quant::LeadLagNetwork);

namespace quorvel::py {

using namespace quant;

namespace {

// Gives the bound entry point std::vector parameters, like the other three bound functions, while
// lagged_correlations keeps its span interface; the anonymous namespace keeps this adapter local
// to the translation unit.
CallResult<LagCorrelations> cross_correlation_lags(const std::vector<double>& x, const std::vector<double>& y,
                                                   int32_t max_lag) {
    // Each vector converts to a std::span<const double> view without copying its elements, and
    // max_lag is forwarded unchanged, so the L = min(n - 2, max_lag) limit and the zero results
    // for flat or non-finite windows are applied inside lagged_correlations.
    return lagged_correlations(x, y, max_lag);
}

}  // namespace

// Three classes are registered first, then four functions, and each Class is attached to the
// module only by its closing add_to(m). The argument-name lists given to m.def become the Python
// keyword names, in the same order as the C++ parameters.
void register_lead_lag(Module& m) {
    // No function in this module returns a LeadLagResult, so Python code only meets it as a type.
    // Every field is read-only through .ro, and the printed form comes from the C++ repr.
    Class<LeadLagResult>("LeadLagResult", "Result of a lead-lag analysis between two series.")
        .ro<&LeadLagResult::correlation>("correlation", "Peak cross-correlation magnitude.")
        .ro<&LeadLagResult::leader>("leader", "Name of the leading series.")
        .ro<&LeadLagResult::lagger>("lagger", "Name of the lagging series.")
        .ro<&LeadLagResult::lag_periods>("lag_periods", "Lag (in periods) at which peak correlation occurs.")
        .ro<&LeadLagResult::p_value>("p_value", "Approximate p-value for the peak correlation.")
        .repr<&LeadLagResult::repr>()
        .add_to(m);
    // A default-constructed GrangerResult reads as not significant: p_value 1.0, lag 1,
    // f_statistic 0.
    Class<GrangerResult>("GrangerResult", "Result of a Granger causality test.")
        .ro<&GrangerResult::f_statistic>("f_statistic", "F-statistic from the Granger causality F-test.")
        .ro<&GrangerResult::p_value>("p_value", "Approximate p-value of the F-test.")
        .ro<&GrangerResult::lag>("lag", "Lag order used in the test.")
        .ro<&GrangerResult::is_significant>("is_significant", "Whether the test is significant at the 5% level.")
        .repr<&GrangerResult::repr>()
        .add_to(m);
    // Per the header, the third element of each edge tuple is the absolute value of the peak
    // correlation, so it is never negative even when the series move oppositely.
    Class<LeadLagNetwork>("LeadLagNetwork", "A network of lead-lag relationships.")
        .ro<&LeadLagNetwork::edges>("edges", "Directed edges: (leader, lagger, correlation).")
        .ro<&LeadLagNetwork::leaders>("leaders", "Names of series that tend to lead (more out-edges than in-edges).")
        .ro<&LeadLagNetwork::laggers>("laggers", "Names of series that tend to lag (more in-edges than out-edges).")
        .repr<&LeadLagNetwork::repr>()
        .add_to(m);

    // The two series may differ in length. Each timestamp vector pairs with the price vector of
    // the same series, and the estimator differences each price series once, taking start = 1.
    m.def<&hayashi_yoshida>("hayashi_yoshida", {"ts_a", "prices_a", "ts_b", "prices_b"},
                            "Hayashi-Yoshida asynchronous covariance estimator.\n"
                            "\n"
                            "Computes the realized covariance of two non-synchronously observed price\n"
                            "series by summing products of price changes over every pair of\n"
                            "overlapping return intervals, without interpolation or synchronisation.\n"
                            "Reference: Hayashi, T. and Yoshida, N. (2005), \"On covariance estimation of\n"
                            "non-synchronously observed diffusion processes\", Bernoulli 11(2), 359-379.\n"
                            "\n"
                            "Args:\n"
                            "    ts_a: observation times of series A (sorted ascending)\n"
                            "    prices_a: prices of series A (same length as ts_a)\n"
                            "    ts_b: observation times of series B (sorted ascending)\n"
                            "    prices_b: prices of series B (same length as ts_b)\n"
                            "\n"
                            "Returns:\n"
                            "    Hayashi-Yoshida covariance estimate.");
    // For n points the result holds 2L + 1 pairs, with L = min(n - 2, max_lag). For example, n = 5
    // and max_lag = 10 give L = 3 and lags -3 .. 3.
    m.def<&cross_correlation_lags>("cross_correlation_lags", {"x", "y", "max_lag"},
                                   "Compute cross-correlation between two series at multiple lags.\n"
                                   "\n"
                                   "Positive lag means y is shifted forward (x leads y): x[t] is paired\n"
                                   "with y[t + lag]. Each lag uses the full overlap of the two series.\n"
                                   "\n"
                                   "Args:\n"
                                   "    x: first series\n"
                                   "    y: second series (same length as x)\n"
                                   "    max_lag: largest lag tested in each direction\n"
                                   "\n"
                                   "Returns:\n"
                                   "    List of (lag, correlation) tuples sorted by lag.");
    // Bound directly to the quant function. The p-value behind the choice of lag order comes from
    // f_upper_tail's cube-root normal approximation of the F tail, not an exact F distribution.
    m.def<&granger_causality>(
        "granger_causality", {"x", "y", "max_lag"},
        "Granger causality F-test.\n"
        "\n"
        "Tests whether past values of x help predict y beyond y's own past values.\n"
        "For each lag order p it compares the restricted model\n"
        "    y_t = c + sum_{i=1..p} a_i * y_{t-i} + e_t\n"
        "with the unrestricted model\n"
        "    y_t = c + sum_{i=1..p} a_i * y_{t-i} + sum_{i=1..p} b_i * x_{t-i} + e_t\n"
        "by the F statistic of the added coefficients.\n"
        "\n"
        "Args:\n"
        "    x: the potential causal series\n"
        "    y: the target series\n"
        "    max_lag: the maximum lag order to test\n"
        "\n"
        "Returns:\n"
        "    GrangerResult with the best lag order (lowest p-value).");
    // The names vector must give one name per series. The leader and lagger lists are computed
    // from the edges that come out of each pair's peak lagged correlation.
    m.def<&lead_lag_network>("lead_lag_network", {"series", "names", "max_lag"},
                             "Build a lead-lag network from pairwise cross-correlation analysis.\n"
                             "\n"
                             "For every pair of series the lag of peak absolute cross-correlation\n"
                             "decides the direction; edges point from leader to lagger.\n"
                             "\n"
                             "Args:\n"
                             "    series: list of equally long series\n"
                             "    names: one name per series\n"
                             "    max_lag: largest lag tested (at least 1)\n"
                             "\n"
                             "Returns:\n"
                             "    LeadLagNetwork with directed edges and leader/lagger rankings.");
}

}  // namespace quorvel::py
