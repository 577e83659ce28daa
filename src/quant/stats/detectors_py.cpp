// What Python sees of the streaming detectors: four classes with a
// constructor, methods and a repr, no attributes. Every method takes a shared
// borrow; the record's own mutex serialises calls (quant/numerics/guarded.hpp).
#include "quant/stats/detectors_py.hpp"

namespace quorvel::py {

using namespace quant;

// Registers the four detector classes on m in the order written below, which is the order the
// module receives them; each chain names the static create factory as the Python constructor,
// binds every const method under a Python name with its argument names and docstring, attaches
// repr, and finishes with add_to.
void add_detector_classes(Module& m) {
    // Omitted arguments default to 1000 volume units per bucket and a 50-bucket window, and create
    // clamps out-of-range values instead of refusing them. The leading underscore on _price marks
    // an argument that is accepted but takes no part in the VPIN computation.
    Class<VpinDetector>("VpinDetector",
                        "VPIN (Volume-synchronized Probability of Informed Trading) detector.\n\n"
                        "Tracks buy/sell volume in fixed-volume buckets and computes\n"
                        "the fraction of absolute order imbalance.")
        .init<&VpinDetector::create>({arg("bucket_volume") = 1000.0, arg("n_buckets") = uint64_t{50}})
        .method<&VpinDetector::update>("update", {"_price", "volume", "is_buy"},
                                       "Feed a trade. Returns VPIN when a bucket completes, else returns current VPIN.")
        .method<&VpinDetector::current_vpin>("current_vpin", {}, "Current VPIN value.")
        .method<&VpinDetector::reset>("reset", {}, "Reset all state.")
        .repr<&VpinDetector::repr>()
        .add_to(m);

    // Defaults are threshold 5.0 and drift 0.0. A non-finite value passed to update raises
    // ValueError before any state changes, so the Welford mean and both CUSUM sums stay finite
    // across calls.
    Class<CusumDetector>("CusumDetector",
                         "CUSUM change-point detector with Welford online mean/variance.\n\n"
                         "Detects structural breaks in a time series using cumulative sum control chart.")
        .init<&CusumDetector::create>({arg("threshold") = 5.0, arg("drift") = 0.0})
        .method<&CusumDetector::update>("update", {"value"},
                                        "Update with a new observation. Returns true if change-point detected.")
        .method<&CusumDetector::upper>("upper", {}, "Current upper CUSUM value.")
        .method<&CusumDetector::lower>("lower", {}, "Current lower CUSUM value.")
        .method<&CusumDetector::reset>("reset", {}, "Reset all state.")
        .repr<&CusumDetector::repr>()
        .add_to(m);

    // The init list is empty because create takes no arguments and builds a zeroed OfiState. The
    // first update therefore starts from a state with no previous bid or ask quantities recorded.
    Class<OfiTracker>("OfiTracker",
                      "Order Flow Imbalance tracker.\n\n"
                      "Tracks changes in best bid/ask quantities to measure order flow direction.")
        .init<&OfiTracker::create>({})
        .method<&OfiTracker::update>("update", {"best_bid_qty", "best_ask_qty"},
                                     "Update with current best bid/ask quantities. Returns OFI delta.")
        .method<&OfiTracker::cumulative>("cumulative", {}, "Cumulative OFI since last reset.")
        .method<&OfiTracker::reset>("reset", {}, "Reset all state.")
        .repr<&OfiTracker::repr>()
        .add_to(m);

    // The defaults mu 0.1, alpha 0.5, beta 1.0 and max_events 1000 give the alpha/beta ratio of
    // 0.5 described for branching_ratio. add_event refuses a non-finite timestamp with ValueError
    // before anything is stored.
    Class<HawkesProcess>("HawkesProcess",
                         "Self-exciting Hawkes point process for trade arrival intensity estimation.\n\n"
                         "Models bursty activity in prediction markets: each event increases the\n"
                         "probability of further events, decaying exponentially over time.\n"
                         "Intensity: lambda(t) = mu + sum_i alpha * exp(-beta * (t - t_i))")
        .init<&HawkesProcess::create>({arg("mu") = 0.1, arg("alpha") = 0.5, arg("beta") = 1.0,
                                       arg("max_events") = uint64_t{1000}})
        .method<&HawkesProcess::add_event>("add_event", {"timestamp"}, "Record an event at the given timestamp.")
        .method<&HawkesProcess::intensity>(
            "intensity", {"t"}, "Compute intensity at time t: lambda(t) = mu + sum alpha * exp(-beta * (t - ti)).")
        .method<&HawkesProcess::intensity_now>("intensity_now", {}, "Compute intensity at current wall-clock time.")
        .method<&HawkesProcess::expected_events>("expected_events", {"t", "horizon"},
                                                 "Expected number of events in [t, t+horizon] given current state.")
        .method<&HawkesProcess::branching_ratio>("branching_ratio", {},
                                                 "Branching ratio alpha/beta: >1 means explosive, <1 means stable.")
        .method<&HawkesProcess::event_count>("event_count", {}, "Number of recorded events.")
        .method<&HawkesProcess::reset>("reset", {}, "Reset all state.")
        .repr<&HawkesProcess::repr>()
        .add_to(m);
}

}  // namespace quorvel::py
