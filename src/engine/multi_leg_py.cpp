// Everything Python sees of the multi_leg module: its two enum classes, the
// leg and result records (read-only properties) and the three functions, in
// the order the module registers them.
#include "engine/multi_leg_py.hpp"

#include "python/enums.hpp"
#include "python/steps.hpp"

namespace quorvel::py {

// Both enums are registered before the classes whose status and policy properties return them.
void register_multi_leg(Module& m) {
    add_enum<FillPolicy>(m);
    add_enum<LegStatus>(m);

    // The Python constructor calls Leg::create with these keyword names, and exchange defaults to
    // "paper" there as well. Every field is bound read-only, so Python cannot change a Leg after
    // building it.
    Class<Leg>("Leg", "A single leg in a multi-leg order.")
        .init<&Leg::create>({"market_id", "side", "size", "price", arg("exchange") = "paper"})
        .ro<&Leg::market_id>("market_id")
        .ro<&Leg::side>("side")
        .ro<&Leg::size>("size")
        .ro<&Leg::price>("price")
        .ro<&Leg::exchange>("exchange")
        .method<&Leg::notional>("notional")
        .repr<&Leg::repr>()
        .add_to(m);

    // No constructor is bound for LegResult; Python gets its instances through
    // MultiLegResult.legs.
    Class<LegResult>("LegResult", "Result of a single leg execution.")
        .ro<&LegResult::leg_index>("leg_index")
        .ro<&LegResult::market_id>("market_id")
        .ro<&LegResult::status>("status")
        .ro<&LegResult::order_id>("order_id")
        .ro<&LegResult::filled_size>("filled_size")
        .ro<&LegResult::filled_price>("filled_price")
        .ro<&LegResult::error>("error")
        .repr<&LegResult::repr>()
        .add_to(m);

    // fill_rate is bound as a method, not a property, so Python calls it with parentheses.
    Class<MultiLegResult>("MultiLegResult", "Result of multi-leg execution.")
        .ro<&MultiLegResult::policy>("policy")
        .ro<&MultiLegResult::legs>("legs")
        .ro<&MultiLegResult::total_filled>("total_filled")
        .ro<&MultiLegResult::total_legs>("total_legs")
        .ro<&MultiLegResult::total_notional>("total_notional")
        .ro<&MultiLegResult::success>("success")
        .ro<&MultiLegResult::error>("error")
        .method<&MultiLegResult::fill_rate>("fill_rate")
        .repr<&MultiLegResult::repr>()
        .add_to(m);

    // Problems come back as text, never as a raised error, and an empty string means every leg
    // passed.
    m.def<&validate_legs>("validate_legs", {"legs"},
                          "Validate legs before execution. Returns error message or empty string.");
    m.def<&aggregate_leg_risk>("aggregate_leg_risk", {"legs"},
                               "Compute aggregate risk metrics for a set of legs.\n"
                               "\n"
                               "Returns (total_notional, max_single_leg, num_exchanges).");
    // The policy is only copied into the result; it changes none of the fills.
    m.def<&build_mock_result>("build_mock_result", {"legs", "policy", "success"},
                              "Build a mock MultiLegResult (for testing / paper execution).");
}

}  // namespace quorvel::py
