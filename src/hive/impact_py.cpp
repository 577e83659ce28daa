// SelfImpactModel as Python sees it.
#include "hive/hive_py.hpp"
#include "hive/impact.hpp"

// Exposes SelfImpactModel to Python. The constructor's keyword defaults, 0.5 and true, are the
// same as the State defaults. Every other method except status binds straight to the model. status
// reads one ImpactStatus snapshot and flattens it into a dict in which every value is a float,
// including the counts and the crossing flag.
QUORVEL_PY_CLASS(quorvel::hive::SelfImpactModel);

namespace quorvel::py::hivepy {

namespace {
// The whole status comes from one status() call, so all fields describe the same moment of the
// model's state.
Ref status(const quorvel::hive::SelfImpactModel& m) {
    auto s = m.status();
    DictOut d;
    d.set("alpha", s.alpha);
    d.set("beta", s.beta);
    d.set("gamma", s.gamma);
    // Counts are turned into doubles, so above 2^53 they lose their lowest digits.
    d.set("total_fills", static_cast<double>(s.total_fills));
    d.set("fill_records", static_cast<double>(s.fill_records));
    d.set("calibration_count", static_cast<double>(s.calibration_count));
    d.set("total_crossed", s.total_crossed);
    d.set("pending_orders", static_cast<double>(s.pending_orders));
    // The flag is stored as 1.0 or 0.0, so Python receives a float rather than a bool.
    d.set("crossing_enabled", s.crossing_enabled ? 1.0 : 0.0);
    d.set("impact_gate_margin", s.impact_gate_margin);
    // take moves the built dict out and leaves d empty, so it must be the last use of d.
    return d.take();
}
}  // namespace

void add_SelfImpactModel(Module& m) {
    using M = quorvel::hive::SelfImpactModel;
    // gate_order returns true when abs(alpha_estimate) times the gate margin is at least the raw
    // predicted impact, and that comparison uses the impact before it is clamped at zero.
    Class<M>("SelfImpactModel", "")
        .init<&M::create>({arg("impact_gate_margin") = 0.5, arg("internal_crossing") = true})
        .method<&M::record_fill>("record_fill",
                                 {"market_id", "size", "expected_price", "actual_price", "adv", "volatility"},
                                 "Record a fill observation for calibration.")
        .method<&M::calibrate>("calibrate", {},
                               "Calibrate the impact model: IS = alpha + beta*sqrt(V/ADV) + gamma*sigma*T\n"
                               "Uses Cramer's rule for the 3x3 OLS normal equations.")
        .method<&M::predict_impact>("predict_impact", {"market_id", "size"},
                                    "Predict market impact (cost fraction) for a given order.")
        .method<&M::gate_order>("gate_order", {"market_id", "size", "alpha_estimate"},
                                "Gate an order: reject if predicted impact > margin * alpha_estimate.\n"
                                "Returns true if the order should proceed, false if rejected.")
        .method<&M::submit_for_crossing>("submit_for_crossing", {"market_id", "side", "size"},
                                         "Submit an order for internal crossing. Returns the amount that was\n"
                                         "crossed (netted) internally. The remainder should go to market.")
        .method<&M::flush_stale>("flush_stale", {arg("max_age_seconds") = 300.0},
                                 "Remove stale pending orders older than max_age_seconds.")
        .method<&status>("status", {}, "Return model status: coefficients, fill count, crossing stats.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
