// What Python sees of the correlation_regime module: four records (only
// CorrelationEntry has a constructor) and five functions, in their
// registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/portfolio/correlation_regime.hpp"

QUORVEL_PY_CLASS(quorvel::quant::CorrelationEntry);
QUORVEL_PY_CLASS(quorvel::quant::RegimeShiftResult);
QUORVEL_PY_CLASS(quorvel::quant::ContagionAlert);
QUORVEL_PY_CLASS(quorvel::quant::DecorrelationResult);

namespace quorvel::py {

using namespace quant;

// Registers the four record classes, then the five functions, on m in that order. The Python names
// equal the C++ names.
void register_correlation_regime(Module& m) {
    // This is the only record given a constructor: it forwards the four keyword names to
    // CorrelationEntry::create, which stores the values unchecked. Every field is read-only.
    Class<CorrelationEntry>("CorrelationEntry", "A single entry in a correlation matrix.")
        .init<&CorrelationEntry::create>({"market_a", "market_b", "correlation", "num_observations"})
        .ro<&CorrelationEntry::market_a>("market_a")
        .ro<&CorrelationEntry::market_b>("market_b")
        .ro<&CorrelationEntry::correlation>("correlation")
        .ro<&CorrelationEntry::num_observations>("num_observations")
        .repr<&CorrelationEntry::repr>()
        .add_to(m);
    // No constructor is registered for this class here; its instances come back from
    // detect_regime_shift.
    Class<RegimeShiftResult>("RegimeShiftResult", "Result of a regime shift detection.")
        .ro<&RegimeShiftResult::shifted>("shifted")
        .ro<&RegimeShiftResult::old_mean_corr>("old_mean_corr")
        .ro<&RegimeShiftResult::new_mean_corr>("new_mean_corr")
        .ro<&RegimeShiftResult::change_magnitude>("change_magnitude")
        .ro<&RegimeShiftResult::confidence>("confidence")
        .repr<&RegimeShiftResult::repr>()
        .add_to(m);
    // affected_markets is exposed read-only as one whole list.
    Class<ContagionAlert>("ContagionAlert", "Contagion alert for correlated market stress.")
        .ro<&ContagionAlert::source_market>("source_market")
        .ro<&ContagionAlert::affected_markets>("affected_markets")
        .ro<&ContagionAlert::contagion_score>("contagion_score")
        .ro<&ContagionAlert::avg_correlation>("avg_correlation")
        .repr<&ContagionAlert::repr>()
        .add_to(m);
    Class<DecorrelationResult>("DecorrelationResult", "Result of decorrelation analysis.")
        .ro<&DecorrelationResult::market_id>("market_id")
        .ro<&DecorrelationResult::avg_correlation>("avg_correlation")
        .ro<&DecorrelationResult::max_correlation>("max_correlation")
        .ro<&DecorrelationResult::diversification_score>("diversification_score")
        .repr<&DecorrelationResult::repr>()
        .add_to(m);

    // Neither argument has a default. Row i of returns_matrix belongs to market_ids[i], and a
    // surplus in either list is ignored.
    m.def<&live_correlation_matrix>(
        "live_correlation_matrix", {"market_ids", "returns_matrix"},
        "Compute a live correlation matrix from return series.\n\n"
        "Each row of `returns_matrix` is the return series for one market.\n"
        "Returns vector of CorrelationEntry for all unique pairs.");
    // Confidence is capped at 10 and compared with strict >, so the default 2.0 flags a z-score
    // above 2. A threshold of 10 or more never flags a shift.
    m.def<&detect_regime_shift>("detect_regime_shift", {"historical_corrs", "recent_corrs", arg("threshold") = 2.0},
                                "Detect a regime shift by comparing recent vs historical correlation levels.\n\n"
                                "Uses a simple z-score test on mean correlations.");
    // The default 0.5 is compared with >= against each absolute correlation, and the source
    // market's own entries are never counted.
    m.def<&contagion_score>("contagion_score",
                            {"source_market", "market_ids", "correlations", "price_changes", arg("threshold") = 0.5},
                            "Compute contagion score for a source market.\n\n"
                            "Measures how strongly correlated a market is with others,\n"
                            "weighted by the strength of recent price moves.");
    // The default top_n of 5 is applied after sorting by diversification score, highest first.
    m.def<&find_decorrelated>("find_decorrelated", {"market_ids", "returns_matrix", arg("top_n") = uint64_t{5}},
                              "Find markets with lowest average correlation (best diversifiers).");
    // The keyword order matches the C++ parameters. The call returns a 7-tuple of the new count,
    // the five updated sums and the correlation, so callers pass the first six back in for the
    // next point.
    m.def<&incremental_correlation_update>(
        "incremental_correlation_update", {"n", "sum_x", "sum_y", "sum_xy", "sum_x2", "sum_y2", "new_x", "new_y"},
        "Incremental O(1) correlation update using Welford-style running stats.\n\n"
        "Given existing stats (n, sum_x, sum_y, sum_xy, sum_x2, sum_y2) and new\n"
        "data point (x, y), returns updated correlation.");
}

}  // namespace quorvel::py
