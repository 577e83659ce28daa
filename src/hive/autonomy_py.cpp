// AutonomyController as Python sees it.
#include "hive/autonomy.hpp"
#include "hive/records_py.hpp"

// Registers AutonomyController as a class known to the Python binding layer.
QUORVEL_PY_CLASS(quorvel::hive::AutonomyController);

namespace quorvel::py {

// Turns a status snapshot into a Python dict whose keys match the struct's fields.
template <>
struct Conv<quorvel::hive::AutonomyStatus> {
    static PyObject* cast(const quorvel::hive::AutonomyStatus& s) {
        hivepy::DictOut d;
        // The mode goes out as its text form, not as a number.
        d.set("mode", quorvel::hive::text(s.mode));
        d.set("time_in_mode", s.time_in_mode);
        d.set("pending_count", s.pending_count);
        d.set("total_suggestions", s.total_suggestions);
        d.set("total_approvals", s.total_approvals);
        d.set("acceptance_rate_14d", s.acceptance_rate_14d);
        d.set("resolved_14d", s.resolved_14d);
        d.set("approval_rate_28d", s.approval_rate_28d);
        d.set("decisions_28d", s.decisions_28d);
        return d.take().release();
    }
};

namespace hivepy {

// Binds each public method under the Python name given in its string, with the listed argument
// names as its Python parameters.
void add_AutonomyController(Module& m) {
    using C = quorvel::hive::AutonomyController;
    // Construction goes through create, so Python must pass initial_mode. check_permission returns
    // its (allowed, reason) pair, and approve and reject return None when the id is not pending,
    // because their optional result is empty in that case.
    Class<C>("AutonomyController",
             "Five-mode progressive autonomy state machine.\n\n"
             "Observe -> Suggest -> Supervised -> Autonomous -> Skynet.\n"
             "Each transition is earned by meeting objective graduation criteria\n"
             "(acceptance rate, Sharpe ratio, profitable months, etc.).")
        .init<&C::create>({"initial_mode"})
        .method<&C::check_permission>("check_permission", {"decision_type", "capital_pct"},
                                      "Check whether the current mode allows a decision of the given type\n"
                                      "that may affect `capital_pct` of total capital.\n\n"
                                      "Returns `(allowed, reason)`.")
        .method<&C::request_approval>("request_approval", {"decision"},
                                      "Store a decision in the pending queue for human review.\n"
                                      "Returns the decision_id.")
        .method<&C::approve>("approve", {"decision_id"}, "Approve a pending decision, returning it if found.")
        .method<&C::reject>("reject", {"decision_id", "reason"}, "Reject a pending decision, returning it if found.")
        .method<&C::pending>("pending", {}, "All currently pending decisions.")
        .method<&C::expire_stale>("expire_stale", {"max_age_seconds"},
                                  "Remove pending decisions older than `max_age_seconds`.\nReturns the number removed.")
        .method<&C::set_mode>("set_mode", {"mode"}, "Set the autonomy mode (with timestamp update).")
        .method<&C::record_suggestion>("record_suggestion", {"suggestion_id"}, "Record that a suggestion was generated.")
        .method<&C::record_suggestion_accepted>("record_suggestion_accepted", {"suggestion_id"},
                                                "Record that a suggestion was accepted by the user.")
        .method<&C::record_suggestion_rejected>("record_suggestion_rejected", {"suggestion_id"},
                                                "Record that a suggestion was rejected by the user.")
        .method<&C::evaluate_graduation>("evaluate_graduation",
                                         {"imprint_actions", "hive_sharpe", "user_sharpe", "critical_count_90d",
                                          "months_profitable"},
                                         "Evaluate whether graduation to the next autonomy mode is warranted.\n\n"
                                         "Returns the next mode if criteria are met, None otherwise.")
        .method<&C::status>("status", {}, "Status snapshot.")
        .add_to(m);
}

}  // namespace hivepy
}  // namespace quorvel::py
