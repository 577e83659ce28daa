// MetamorphicExecutor as Python sees it.
#include "hive/metamorphic.hpp"
#include "hive/records_py.hpp"

QUORVEL_PY_CLASS(quorvel::hive::MetamorphicExecutor);

namespace quorvel::py::hivepy {

namespace {
// Copies the status fields into a dict, where every value is a double. For example, the bool
// enabled becomes 1.0 or 0.0, and the counts are converted too.
Ref status(const quorvel::hive::MetamorphicExecutor& e) {
    auto s = e.status();
    DictOut d;
    d.set("size_jitter", s.size_jitter);
    d.set("aggression_alpha", s.aggression_alpha);
    d.set("aggression_beta", s.aggression_beta);
    d.set("enabled", s.enabled ? 1.0 : 0.0);
    d.set("venues_count", static_cast<double>(s.venues_count));
    d.set("plans_created", static_cast<double>(s.plans_created));
    d.set("entropy", s.entropy);
    d.set("entropy_history_len", static_cast<double>(s.entropy_history_len));
    return d.take();
}
}  // namespace

void add_MetamorphicExecutor(Module& m) {
    using E = quorvel::hive::MetamorphicExecutor;
    // The status method is bound to the local wrapper above rather than to E::status, so Python
    // receives a dict instead of the ExecutorStatus struct. In the create_plan docstring, n_slices
    // above 100 is capped and decoys appear only when the executor is enabled.
    Class<E>("MetamorphicExecutor",
             "Anti-fingerprint execution engine with 6 randomization layers.\n\n"
             "Generates ExecutionPlans that slice a parent order into multiple child\n"
             "orders with randomized size, timing, aggression, venue, and price offsets.\n"
             "Optional decoy orders add noise to the execution footprint.")
        .init<&E::create>({arg("size_jitter") = 0.15, arg("aggression_alpha") = 2.0, arg("aggression_beta") = 5.0,
                           arg("enabled") = true})
        .method<&E::create_plan>("create_plan",
                                 {"market_id", "side", "total_size", arg("urgency") = 1.0,
                                  arg("n_slices") = uint64_t{0}, arg("add_decoys") = false, arg("venues") = none},
                                 "Generate a metamorphic execution plan.\n\n"
                                 "Slices `total_size` into `n_slices` child orders, each with randomized\n"
                                 "size (uniform jitter), timing (exponential), aggression (beta),\n"
                                 "venue (round-robin), and price offset (Gaussian). Optionally adds\n"
                                 "1-3 small decoy orders.")
        .method<&E::set_venues>("set_venues", {"venues"}, "Set the venue list for round-robin assignment.")
        .method<&E::increase_randomization>("increase_randomization", {"factor"},
                                            "Multiply the size jitter by a factor (increase randomization).")
        .method<&E::decrease_randomization>("decrease_randomization", {"factor"},
                                            "Divide the size jitter by a factor (decrease randomization).")
        .method<&E::behavioral_entropy>("behavioral_entropy", {},
                                        "Shannon entropy of recent execution patterns.\n\n"
                                        "Bins the entropy_history values and computes H = -sum(p * log2(p)).\n"
                                        "Higher entropy means more unpredictable execution.")
        .method<&status>("status", {}, "Return executor status as a dict of numeric metrics.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
