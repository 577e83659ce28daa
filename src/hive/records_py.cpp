// The hive records as Python sees them. Every class but HiveDecision is
// read-only; HiveDecision has a setter on every field and `to_dict`.
#include "hive/records_py.hpp"

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::AutonomyMode;
using h::DecisionType;

namespace {

// Puts each hive record into Python, with its fields and constructor arguments. ChannelConfig,
// ConsensusView, ExecutionSlice, ExecutionPlan, CausalEdge and CausalGraph take every argument
// with no default. SwarmStatus takes none. HiveDecision alone gives every argument a default. Ids
// and times are drawn in the C++ create functions, so they are never constructor arguments.
// to_dict writes the decision's enums as their text and holds only the id, time, type, action,
// reasoning, confidence and autonomy mode; regime, user_approved, outcome and was_correct are left
// out.
Ref decision_to_dict(const h::HiveDecision& d) {
    DictOut out;
    out.set("decision_id", d.decision_id);
    out.set("timestamp", d.timestamp);
    out.set("decision_type", h::text(d.decision_type));
    out.set("action_taken", d.action_taken);
    out.set("reasoning", d.reasoning);
    out.set("confidence", d.confidence);
    out.set("autonomy_mode", h::text(d.autonomy_mode));
    return out.take();
}

// A free function so the count can be bound with ro as a read-only property instead of a method.
uint64_t plan_n_slices(const h::ExecutionPlan& p) { return p.n_slices(); }

}  // namespace

// All four settings must be given; there are no defaults.
void add_ChannelConfig(Module& m) {
    using T = h::ChannelConfig;
    Class<T>("ChannelConfig", "Configuration for a single pheromone channel.")
        .init<&T::create>({"evaporation_rate", "diffusion_radius", "saturation", "deposit_weight"})
        .ro<&T::evaporation_rate>("evaporation_rate")
        .ro<&T::diffusion_radius>("diffusion_radius")
        .ro<&T::saturation>("saturation")
        .ro<&T::deposit_weight>("deposit_weight")
        .add_to(m);
}

// Every call draws a new decision_id and timestamp through create, yet both stay writable, so
// Python code can overwrite them afterwards; action_taken and reasoning default to empty strings
// but show as "..." in the signature.
void add_HiveDecision(Module& m) {
    using T = h::HiveDecision;
    Class<T>("HiveDecision", "")
        .init<&T::create>({arg("decision_type") = DecisionType::SpawnAgent,
                           (arg("action_taken") = "").shown_as("..."), (arg("reasoning") = "").shown_as("..."),
                           arg("confidence") = 0.0, arg("autonomy_mode") = AutonomyMode::Observe})
        .rw<&T::decision_id>("decision_id")
        .rw<&T::timestamp>("timestamp")
        .rw<&T::decision_type>("decision_type")
        .rw<&T::action_taken>("action_taken")
        .rw<&T::reasoning>("reasoning")
        .rw<&T::confidence>("confidence")
        .rw<&T::regime>("regime")
        .rw<&T::autonomy_mode>("autonomy_mode")
        .rw<&T::user_approved>("user_approved")
        .rw<&T::outcome>("outcome")
        .rw<&T::was_correct>("was_correct")
        .method<&decision_to_dict>("to_dict")
        .add_to(m);
}

// All four arguments must be given.
void add_ConsensusView(Module& m) {
    using T = h::ConsensusView;
    Class<T>("ConsensusView", "")
        .init<&T::create>({"agent_id", "probability", "confidence", "stake"})
        .ro<&T::agent_id>("agent_id")
        .ro<&T::probability>("probability")
        .ro<&T::confidence>("confidence")
        .ro<&T::stake>("stake")
        .add_to(m);
}

// The constructor takes no arguments, so a SwarmStatus built from Python always holds zero counts
// and amounts in Observe mode, and its fields can't be set.
void add_SwarmStatus(Module& m) {
    using T = h::SwarmStatus;
    Class<T>("SwarmStatus", "")
        .init<&T::create>({})
        .ro<&T::total_agents>("total_agents")
        .ro<&T::active_agents>("active_agents")
        .ro<&T::paper_agents>("paper_agents")
        .ro<&T::shadow_agents>("shadow_agents")
        .ro<&T::live_agents>("live_agents")
        .ro<&T::total_capital>("total_capital")
        .ro<&T::allocated_capital>("allocated_capital")
        .ro<&T::reserve_capital>("reserve_capital")
        .ro<&T::total_pnl>("total_pnl")
        .ro<&T::aggregate_sharpe>("aggregate_sharpe")
        .ro<&T::aggregate_drawdown>("aggregate_drawdown")
        .ro<&T::autonomy_mode>("autonomy_mode")
        .add_to(m);
}

// slice_id is not an argument; create draws it.
void add_ExecutionSlice(Module& m) {
    using T = h::ExecutionSlice;
    Class<T>("ExecutionSlice", "")
        .init<&T::create>({"size", "delay_seconds", "aggression", "venue", "price_offset", "is_decoy"})
        .ro<&T::slice_id>("slice_id")
        .ro<&T::size>("size")
        .ro<&T::delay_seconds>("delay_seconds")
        .ro<&T::aggression>("aggression")
        .ro<&T::venue>("venue")
        .ro<&T::price_offset>("price_offset")
        .ro<&T::is_decoy>("is_decoy")
        .add_to(m);
}

// n_slices counts only the non-decoy entries of slices, so it can be less than len(slices).
void add_ExecutionPlan(Module& m) {
    using T = h::ExecutionPlan;
    Class<T>("ExecutionPlan", "")
        .init<&T::create>({"market_id", "side", "total_size", "urgency", "slices"})
        .ro<&T::plan_id>("plan_id")
        .ro<&T::market_id>("market_id")
        .ro<&T::side>("side")
        .ro<&T::total_size>("total_size")
        .ro<&T::urgency>("urgency")
        .ro<&T::slices>("slices")
        .ro<&plan_n_slices>("n_slices")
        .add_to(m);
}

// All six fields must be given and can't be changed afterwards.
void add_CausalEdge(Module& m) {
    using T = h::CausalEdge;
    Class<T>("CausalEdge", "")
        .init<&T::create>({"source", "target", "granger_pvalue", "transfer_entropy", "lag", "weight"})
        .ro<&T::source>("source")
        .ro<&T::target>("target")
        .ro<&T::granger_pvalue>("granger_pvalue")
        .ro<&T::transfer_entropy>("transfer_entropy")
        .ro<&T::lag>("lag")
        .ro<&T::weight>("weight")
        .add_to(m);
}

// built_at is stamped by create when the graph is made, not passed in.
void add_CausalGraph(Module& m) {
    using T = h::CausalGraph;
    Class<T>("CausalGraph", "")
        .init<&T::create>({"edges", "markets"})
        .ro<&T::edges>("edges")
        .ro<&T::markets>("markets")
        .ro<&T::built_at>("built_at")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
