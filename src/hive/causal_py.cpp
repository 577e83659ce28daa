// CausalEngine as Python sees it.
#include "hive/causal.hpp"
#include "hive/records_py.hpp"

// Registers CausalEngine as a class known to the Python binding layer.
QUORVEL_PY_CLASS(quorvel::hive::CausalEngine);

namespace quorvel::py {

// Turns the engine status into a Python dict keyed by the struct's field names.
template <>
struct Conv<quorvel::hive::CausalStatus> {
    static PyObject* cast(const quorvel::hive::CausalStatus& s) {
        hivepy::DictOut d;
        d.set("markets_tracked", s.markets_tracked);
        d.set("min_observations", s.min_observations);
        d.set("max_observations", s.max_observations);
        d.set("has_graph", s.has_graph);
        d.set("edge_count", s.edge_count);
        d.set("has_prev_graph", s.has_prev_graph);
        return d.take().release();
    }
};

namespace hivepy {

namespace {
// Converts the flow map into a Python dict from source to its list of (target, weight) pairs.
// Sources do not repeat, because the flow map groups all edges of a source in one slot.
Ref information_flow_map(const quorvel::hive::CausalEngine& e) {
    return Ref::steal(
        cast_dict<std::string, std::vector<std::pair<std::string, double>>>(e.information_flow_map()));
}
}  // namespace

void add_CausalEngine(Module& m) {
    using E = quorvel::hive::CausalEngine;
    // In build_causal_graph, markets=None means every market that has a return buffer, and
    // min_observations is given as uint64_t to match the C++ parameter. causal_parents returns the
    // source of every edge, including edges that only transfer entropy added.
    Class<E>("CausalEngine",
             "Causal discovery engine for market return series.\n\n"
             "Maintains rolling price/return buffers for each market and builds directed\n"
             "causal graphs via Granger causality F-tests, transfer entropy, and\n"
             "cross-correlation lead-lag analysis.")
        .init<&E::create>({})
        .method<&E::update_price>("update_price", {"market_id", "price"},
                                  "Append a price observation for a market. Computes log-return from\n"
                                  "the previous observation and appends to the return buffer.")
        .method<&E::build_causal_graph>("build_causal_graph",
                                        {arg("markets") = none, arg("granger_pvalue_threshold") = 0.05,
                                         arg("te_threshold") = 0.01, arg("min_observations") = uint64_t{30}},
                                        "Build a causal graph from return buffers.\n\n"
                                        "For each directed pair (X, Y), runs a Granger causality F-test,\n"
                                        "computes transfer entropy, and finds the optimal lead-lag. An edge\n"
                                        "is added if either the Granger p-value < threshold OR the transfer\n"
                                        "entropy > te_threshold.")
        .method<&E::causal_parents>("causal_parents", {"market_id"},
                                    "Return the list of markets that Granger-cause the given market.")
        .method<&E::detect_causal_break>("detect_causal_break", {arg("jaccard_threshold") = 0.5},
                                         "Detect a structural break in the causal graph.\n\n"
                                         "Compares the edge set of the current graph vs the previous graph\n"
                                         "using Jaccard similarity. Returns true if similarity < threshold\n"
                                         "(i.e., the graph has changed significantly).")
        .method<&information_flow_map>("information_flow_map", {},
                                       "Return the full information flow map: source -> [(target, weight)].")
        .method<&E::status>("status", {}, "Return engine status as a dict.")
        .add_to(m);
}

}  // namespace hivepy
}  // namespace quorvel::py
