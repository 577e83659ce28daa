// What Python sees of the bars module: the read-only Bar record and the
// seven bar functions, in their registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/stats/bars.hpp"

QUORVEL_PY_CLASS(quorvel::quant::Bar);

namespace quorvel::py {

using namespace quant;

// The Args lines every function but tick_bars shares.
#define QUORVEL_BAR_ARGS                \
    "    timestamps: tick timestamps\n" \
    "    prices: tick prices\n"         \
    "    volumes: tick volumes\n"

// Each Python function here is the C++ function of the same name, so the argument types follow
// C++. tick_bars takes an unsigned integer threshold, and the other six take floats.
void register_bars(Module& m) {
    // Every field is read-only; Python code only gets Bar objects from the functions registered
    // below.
    Class<Bar>("Bar", "A single OHLCV bar sampled from tick data.")
        .ro<&Bar::timestamp>("timestamp")
        .ro<&Bar::open>("open")
        .ro<&Bar::high>("high")
        .ro<&Bar::low>("low")
        .ro<&Bar::close>("close")
        .ro<&Bar::volume>("volume")
        .ro<&Bar::vwap>("vwap")
        .ro<&Bar::n_ticks>("n_ticks")
        .repr<&Bar::repr>()
        .add_to(m);
    // A threshold of 0, or empty input, returns an empty list. With threshold 3, seven ticks give
    // bars of 3, 3 and 1 ticks, because the leftover ticks form the last bar.
    m.def<&tick_bars>("tick_bars", {"timestamps", "prices", "volumes", "threshold"},
                      "Sample a new bar every `threshold` ticks.\n"
                      "\n"
                      "Args:\n"
                      "    timestamps: tick timestamps (floats, e.g. Unix epoch seconds)\n"
                      "    prices: tick prices\n"
                      "    volumes: tick volumes\n"
                      "    threshold: number of ticks per bar");
    // A bar closes on the tick where its own volume reaches the threshold (>=). With threshold
    // 100, ticks of volume 60 then 40 close one bar. A threshold <= 0 returns an empty list.
    m.def<&volume_bars>("volume_bars", {"timestamps", "prices", "volumes", "threshold"},
                        "Sample a new bar every time cumulative volume exceeds `threshold`.\n"
                        "\n"
                        "Args:\n" QUORVEL_BAR_ARGS "    threshold: cumulative volume threshold per bar");
    // The running value is price times volume within the bar. With threshold 100, ticks (2, 30)
    // and (2, 20) reach 60 and then 100, closing the bar on the second tick.
    m.def<&dollar_bars>("dollar_bars", {"timestamps", "prices", "volumes", "threshold"},
                        "Sample a new bar every time cumulative dollar volume (price * volume) exceeds `threshold`.\n"
                        "\n"
                        "Args:\n" QUORVEL_BAR_ARGS "    threshold: cumulative dollar volume threshold per bar");
    // theta restarts at each bar. After a close, the expected threshold becomes expected*(1-a) +
    // len*a, with a = 2/(span+1), and span is then set to the closed bar's length. For example,
    // initial 4 and a 6-tick bar give a = 0.4 and a new expected of 4.8. An initial_estimate <= 0
    // returns an empty list.
    m.def<&tick_imbalance_bars>("tick_imbalance_bars", {"timestamps", "prices", "volumes", "initial_estimate"},
                                "Tick Imbalance Bars (TIBs) \u2014 Chapter 2.3.2.1.\n"
                                "\n"
                                "Samples a new bar when the absolute cumulative tick imbalance\n"
                                "exceeds a dynamically estimated threshold.\n"
                                "\n"
                                "- b_t = sign(price_t - price_{t-1}), b_0 = 1\n"
                                "- theta_t = sum(b_i) from start of current bar\n"
                                "- New bar when |theta_t| >= expected_T\n"
                                "- expected_T updated via EWM of bar lengths\n"
                                "\n"
                                "Args:\n" QUORVEL_BAR_ARGS
                                "    initial_estimate: initial expected |imbalance| threshold (E_0[T])");
    // theta sums sign times volume. The expected threshold is still smoothed with the tick counts
    // of closed bars, as for every adaptive kind.
    m.def<&volume_imbalance_bars>("volume_imbalance_bars", {"timestamps", "prices", "volumes", "initial_estimate"},
                                  "Volume Imbalance Bars (VIBs) \u2014 Chapter 2.3.2.2.\n"
                                  "\n"
                                  "Same as tick imbalance bars, but weights by volume:\n"
                                  "theta_t = sum(b_i * v_i) from start of current bar.\n"
                                  "\n"
                                  "Args:\n" QUORVEL_BAR_ARGS
                                  "    initial_estimate: initial expected |volume imbalance| threshold");
    // Buy and sell counts are totals over the current bar; they restart only when a new bar opens,
    // not when the sign flips.
    m.def<&tick_run_bars>("tick_run_bars", {"timestamps", "prices", "volumes", "initial_estimate"},
                          "Tick Run Bars (TRBs) \u2014 Chapter 2.3.3.\n"
                          "\n"
                          "Counts runs of buy ticks and sell ticks separately.\n"
                          "Samples a new bar when max(buy_run, sell_run) >= expected threshold.\n"
                          "\n"
                          "Args:\n" QUORVEL_BAR_ARGS "    initial_estimate: initial expected max run length");
    // Volumes replace the counts of 1. If one side's sum is NaN, the other side's sum is used as
    // the statistic.
    m.def<&volume_run_bars>("volume_run_bars", {"timestamps", "prices", "volumes", "initial_estimate"},
                            "Volume Run Bars (VRBs) \u2014 Chapter 2.3.3.\n"
                            "\n"
                            "Same as tick run bars, but accumulates volume in buy/sell runs\n"
                            "rather than counting ticks.\n"
                            "\n"
                            "Args:\n" QUORVEL_BAR_ARGS "    initial_estimate: initial expected max volume run");
}

}  // namespace quorvel::py
