// ImprintSystem and ImprintAction as Python sees them.
#include "hive/hive_py.hpp"
#include "hive/imprint.hpp"

QUORVEL_PY_CLASS(quorvel::hive::ImprintAction);
QUORVEL_PY_CLASS(quorvel::hive::ImprintSystem);

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::ImprintAction;
using h::ImprintSystem;

namespace {

// Converts the report into a dict whose "trained" value is 1.0 or 0.0. A refused run adds only
// "reason"; a trained run adds the statistics and omits "reason".
Ref train(const ImprintSystem& s, bool force) {
    h::TrainReport r = s.train(force);
    DictOut d;
    d.set("total_samples", r.total_samples);
    d.set("trained", r.trained ? 1.0 : 0.0);
    if (!r.trained) {
        d.set("reason", r.reason);
        return d.take();
    }
    d.set("epochs", static_cast<double>(ImprintSystem::kEpochs));
    d.set("samples", r.samples);
    d.set("avg_loss", r.avg_loss);
    d.set("final_loss", r.final_loss);
    d.set("total_trained", r.total_trained);
    d.set("train_epochs", r.train_epochs);
    return d.take();
}

// An invalid action propagates its error. No suggestion becomes None. The three alternatives
// become alt_1 to alt_3, each a "name:probability" string.
CallResult<Ref> suggest(const ImprintSystem& s, const ImprintAction& action) {
    auto res = s.suggest(action);
    if (!res.ok()) return std::move(res).error();
    const auto& sug = res.value();
    if (!sug) return Ref::borrow(Py_None);
    DictOut d;
    d.set("action", sug->action);
    d.set("confidence", sug->confidence);
    d.set("regime", sug->regime);
    d.set("alt_1", sug->alternatives[0]);
    d.set("alt_2", sug->alternatives[1]);
    d.set("alt_3", sug->alternatives[2]);
    return d.take();
}

// The class counts go into a nested dict keyed by action name, in class order.
Ref status(const ImprintSystem& s) {
    h::ImprintStatus st = s.status();
    DictOut dist;
    for (std::size_t i = 0; i < h::kImprintClasses; ++i)
        dist.set(std::string(h::imprint_action_names[i]).c_str(), st.distribution[i]);
    DictOut d;
    d.set("enabled", st.enabled);
    d.set("actions_observed", st.actions_observed);
    d.set("action_buffer_size", st.action_buffer_size);
    d.set("correction_buffer_size", st.correction_buffer_size);
    d.set("model_trained", st.model_trained);
    d.set("total_trained", st.total_trained);
    d.set("train_epochs", st.train_epochs);
    d.set("min_actions", st.min_actions);
    d.set("action_distribution", dist.take());
    return d.take();
}

}  // namespace

// Only timestamp and action_type are required; every other argument has a default. All fields are
// read-only from Python.
void add_ImprintAction(Module& m) {
    using A = ImprintAction;
    Class<A>("ImprintAction", "")
        .init<&A::create>({"timestamp", "action_type",
                           (arg("action_params") = std::map<std::string, std::string>{}).shown_as("..."),
                           (arg("feed_snapshots") = std::map<std::string, double>{}).shown_as("..."),
                           arg("pnl") = 0.0, (arg("regime") = "").shown_as("..."), arg("volatility") = 0.0,
                           arg("time_of_day") = 0.0, arg("day_of_week") = uint8_t{0}})
        .ro<&A::timestamp>("timestamp")
        .ro<&A::action_type>("action_type")
        .ro<&A::action_params>("action_params")
        .ro<&A::feed_snapshots>("feed_snapshots")
        .ro<&A::pnl>("pnl")
        .ro<&A::regime>("regime")
        .ro<&A::volatility>("volatility")
        .ro<&A::time_of_day>("time_of_day")
        .ro<&A::day_of_week>("day_of_week")
        .add_to(m);
}

void add_ImprintSystem(Module& m) {
    Class<ImprintSystem>("ImprintSystem", "")
        .init<&ImprintSystem::create>({arg("enabled") = true, arg("min_actions") = uint64_t{100}})
        .method<&ImprintSystem::observe>("observe", {"action"}, "Record an operator action for training.")
        .method<&ImprintSystem::record_correction>(
            "record_correction", {"action", "correct_action"},
            "Record a DAgger-style correction: what the operator *should* have done.")
        .method<&train>("train", {arg("force") = false},
                        "Train the MLP on recorded actions. Returns training stats.\n"
                        "If force=false, requires at least min_actions observations.")
        .method<&suggest>("suggest", {"action"},
                          "Suggest an action if model confidence exceeds 0.7.\n"
                          "Returns None if confidence is too low or model is untrained.")
        .method<&ImprintSystem::predict_action>("predict_action", {"action"},
                                                "Predict the most likely action given the current context.\n"
                                                "Returns (action_name, confidence).")
        .method<&status>("status", {}, "Return system status.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
