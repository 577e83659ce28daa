// What Python sees of the labeling module: the immutable BarrierLabel record
// and the five labelling functions, in their registration order. `pt_sl` is
// read from any sequence of exactly two numbers.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/resampling/labeling.hpp"

// Stands at global scope, so the type is named with its full namespace.
QUORVEL_PY_CLASS(quorvel::quant::BarrierLabel);

namespace quorvel::py {

using namespace quant;

namespace {

using Prices = std::vector<double>;

// Converts the two-number `pt_sl` sequence into a `PtSl` and passes everything else unchanged. Any
// error from `triple_barrier_labels` is returned as it is.
CallResult<std::vector<BarrierLabel>> triple_barrier_entry(const Prices& prices, const Prices& timestamps,
                                                           const std::vector<uint64_t>& events, SeqPair<double> pt_sl,
                                                           double min_ret, uint64_t max_holding, uint64_t vol_span) {
    return triple_barrier_labels(prices, timestamps, events, {pt_sl.first, pt_sl.second}, min_ret, max_holding,
                                 vol_span);
}

// The same adaptation for `meta_labels`; it has no `min_ret`, so the Python function takes six
// arguments.
CallResult<std::vector<BarrierLabel>> meta_labels_entry(const Prices& prices, const Prices& timestamps,
                                                        const std::vector<std::pair<uint64_t, int32_t>>& signals,
                                                        SeqPair<double> pt_sl, uint64_t max_holding,
                                                        uint64_t vol_span) {
    return meta_labels(prices, timestamps, signals, {pt_sl.first, pt_sl.second}, max_holding, vol_span);
}

}  // namespace

// The class is registered before the functions, so its docstring, field accessors and repr exist
// on the module alongside the five functions.
void register_labeling(Module& m) {
    // Every field is bound with `ro`, so Python can read but not assign them; printing an instance
    // goes through `BarrierLabel::repr`.
    Class<BarrierLabel>("BarrierLabel",
                        "Result of triple barrier labeling for a single event.\n"
                        "\n"
                        "Fields:\n"
                        "    event_idx: index in the price series where the event starts\n"
                        "    label: -1, 0 or +1 (0 or 1 for meta labels)\n"
                        "    ret: log return from the entry to the touch\n"
                        "    barrier: \"pt\" (profit taking), \"sl\" (stop loss) or \"vb\" (vertical barrier)\n"
                        "    touch_idx: index where the barrier was touched")
        .ro<&BarrierLabel::event_idx>("event_idx")
        .ro<&BarrierLabel::label>("label")
        .ro<&BarrierLabel::ret>("ret")
        .ro<&BarrierLabel::barrier>("barrier")
        .ro<&BarrierLabel::touch_idx>("touch_idx")
        .repr<&BarrierLabel::repr>()
        .add_to(m);
    // Bound directly with no wrapper: the function already returns CallResult, and both arguments
    // are required.
    m.def<&get_daily_vol>("get_daily_vol", {"prices", "span"},
                          "Daily volatility from log returns.\n"
                          "\n"
                          "Expanding-window standard deviation of the log returns while fewer than\n"
                          "`span` returns are seen, an exponentially weighted one (alpha = 2 / (span + 1))\n"
                          "after that. Non-positive prices zero their neighbouring returns.\n"
                          "\n"
                          "Args:\n"
                          "    prices: price series, oldest first (at least 2)\n"
                          "    span: EWM span (> 0)\n"
                          "\n"
                          "Returns:\n"
                          "    One volatility per price; the first two are 0.0.");
    // A series shorter than two prices returns an empty list even when `threshold` is invalid,
    // because the C++ side checks the length first.
    m.def<&cusum_filter>("cusum_filter", {"prices", "threshold"},
                         "Symmetric CUSUM filter.\n"
                         "\n"
                         "Accumulates positive and negative price changes and records an event\n"
                         "whenever either sum reaches `threshold`, then resets both sums.\n"
                         "\n"
                         "Args:\n"
                         "    prices: price series\n"
                         "    threshold: trigger level in price units (positive, finite)\n"
                         "\n"
                         "Returns:\n"
                         "    Event indices in increasing order.");
    // The Python name is that of the C++ function, but the target is the wrapper above, so `pt_sl`
    // can be any two-number sequence. No argument has a default.
    m.def<&triple_barrier_entry>("triple_barrier_labels",
                                 {"prices", "timestamps", "events", "pt_sl", "min_ret", "max_holding", "vol_span"},
                                 "Triple-barrier labels for event indices.\n"
                                 "\n"
                                 "For each event, the upper barrier sits at (1 + pt * vol) * entry and the\n"
                                 "lower at (1 - sl * vol) * entry, vol being the daily volatility at the\n"
                                 "event; the vertical barrier is max_holding prices later (0: the end).\n"
                                 "\n"
                                 "Args:\n"
                                 "    prices: price series\n"
                                 "    timestamps: one timestamp per price\n"
                                 "    events: event indices into prices\n"
                                 "    pt_sl: (profit-taking multiplier, stop-loss multiplier); <= 0 disables\n"
                                 "    min_ret: minimum |return| for a non-zero label\n"
                                 "    max_holding: maximum holding in prices (0 = unlimited)\n"
                                 "    vol_span: span of the daily volatility\n"
                                 "\n"
                                 "Returns:\n"
                                 "    One BarrierLabel per event, in the order of `events`.");
    // Example: signal (10, -1) with pt_sl (2, 1) puts the upper barrier at 1 × vol and the lower
    // at 2 × vol, and a lower touch is reported as "pt".
    m.def<&meta_labels_entry>("meta_labels",
                              {"prices", "timestamps", "primary_signals", "pt_sl", "max_holding", "vol_span"},
                              "Meta labels for a primary model's signed signals.\n"
                              "\n"
                              "Each signal (index, side) runs the barrier scan in the direction of its\n"
                              "side; the label is 1 when side * return is positive, else 0.\n"
                              "\n"
                              "Args:\n"
                              "    prices: price series\n"
                              "    timestamps: one timestamp per price\n"
                              "    primary_signals: list of (event index, side) with side +1 or -1\n"
                              "    pt_sl: (profit-taking multiplier, stop-loss multiplier)\n"
                              "    max_holding: maximum holding in prices (0 = unlimited)\n"
                              "    vol_span: span of the daily volatility\n"
                              "\n"
                              "Returns:\n"
                              "    One BarrierLabel per signal, in input order.");
    // Example: labels [1, 1, 1, -1] with min_pct 0.5 give a cutoff of 2, so only the three 1
    // labels are kept.
    m.def<&drop_labels>("drop_labels", {"labels", "min_pct"},
                        "Drop labels of rare classes.\n"
                        "\n"
                        "Keeps, in order, the labels whose class holds at least\n"
                        "ceil(min_pct * len(labels)) members.\n"
                        "\n"
                        "Args:\n"
                        "    labels: list of BarrierLabel\n"
                        "    min_pct: minimum class share in [0.0, 1.0]\n"
                        "\n"
                        "Returns:\n"
                        "    The kept labels as new objects.");
}

}  // namespace quorvel::py
