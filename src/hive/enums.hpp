// The hive's enumerations: where a genome or agent came from, the autonomy
// levels, the audited decision kinds, the event vocabulary, the agent
// lifecycle and the strategy archetypes. Each is a one-byte enum plus one
// table that the binding layer turns into a Python enum class; `text()` gives
// the lower-case text the hive writes into its dicts.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/enum_info.hpp"

namespace quorvel::hive {

// Values run from 0 with no gaps, so text() can use them directly as indexes into
// spawn_source_texts; a new member needs an entry at the same position in spawn_source_members and
// in the texts array.
enum class SpawnSource : uint8_t { Evolution = 0, Template, Clone, User, Imprint, Opportunistic };
// Five levels numbered 0 to 4 in the order listed; autonomy_mode_members and autonomy_mode_texts
// must keep that same order.
enum class AutonomyMode : uint8_t { Observe = 0, Suggest, Supervised, Autonomous, Skynet };
// Fifteen contiguous values, 0 to 14; decision_type_texts holds fifteen entries in the same order,
// so SpawnAgent maps to "spawn_agent" and InternalCross to "internal_cross".
enum class DecisionType : uint8_t {
    SpawnAgent = 0,
    KillAgent,
    PauseAgent,
    ResumeAgent,
    ScaleAgent,
    PromoteAgent,
    MutateAgent,
    AllocateCapital,
    RegimePosture,
    EvolveGeneration,
    DreamCycle,
    RiskOff,
    RiskOn,
    Graduation,
    InternalCross,
};
// Values are grouped in blocks of ten with gaps (0–5, 10–13, 20–21 and so on up to 102), so unlike
// the other five enums it has no texts array and no text() overload: indexing a dense array by
// these values would not work.
enum class HiveEventType : uint8_t {
    AgentSpawned = 0, AgentTerminated = 1, AgentPromoted = 2, AgentPaused = 3, AgentMutated = 4, AgentScaled = 5,
    TradeSubmitted = 10, TradeFilled = 11, TradeCanceled = 12, InternalCross = 13,
    RegimeChanged = 20, RegimeApproaching = 21,
    DrawdownBreach = 30, KillSwitch = 31, VvarExceeded = 32, CriticalityWarning = 33, AvalancheDeploy = 34,
    FactAdded = 40, OpportunitySurfaced = 41, CausalBreak = 42,
    CrowdingAlert = 50, OpportunityDetected = 51,
    GenerationComplete = 60, NewSpecies = 61, DreamComplete = 62,
    Suggestion = 70, ModelUpdated = 71, GraduationProposed = 72,
    MarketResolved = 80, ViewShift = 81,
    ModeChanged = 90, GraduationApproved = 91,
    IncidentDetected = 100, IncidentContained = 101, IncidentResolved = 102,
};
// Nine stages from Spawned (0) to Terminated (8); is_active tests named members rather than a
// range, so reordering them does not change which stages count as active.
enum class AgentLifecycle : uint8_t { Spawned = 0, Initializing, Paper, Shadow, Live, Paused, Dying, Mutating, Terminated };
// Nine archetypes, the same number as the templates in archetype_templates, where each template
// name is the snake-case form of its member.
enum class StrategyArchetype : uint8_t {
    Momentum = 0, MeanReversion, MarketMaker, Arbitrage, Volatility, EventDriven, Macro, Copy, Liquidation,
};

namespace enum_tables {

// Each entry pairs an enumerator's name with its numeric value; both must match the enum
// declaration above.
inline constexpr EnumMember spawn_source_members[] = {{"Evolution", 0}, {"Template", 1}, {"Clone", 2},
                                                      {"User", 3},      {"Imprint", 4},  {"Opportunistic", 5}};
inline constexpr EnumInfo spawn_source_info{"SpawnSource", "How an agent was created.", spawn_source_members,
                                            EnumStr::Snake, EnumValueAttr::Text};

inline constexpr EnumMember autonomy_mode_members[] = {
    {"Observe", 0}, {"Suggest", 1}, {"Supervised", 2}, {"Autonomous", 3}, {"Skynet", 4}};
inline constexpr EnumInfo autonomy_mode_info{"AutonomyMode", "Progressive autonomy levels.", autonomy_mode_members,
                                             EnumStr::Snake, EnumValueAttr::Text};

inline constexpr EnumMember decision_type_members[] = {
    {"SpawnAgent", 0},       {"KillAgent", 1},  {"PauseAgent", 2},       {"ResumeAgent", 3},
    {"ScaleAgent", 4},       {"PromoteAgent", 5}, {"MutateAgent", 6},    {"AllocateCapital", 7},
    {"RegimePosture", 8},    {"EvolveGeneration", 9}, {"DreamCycle", 10}, {"RiskOff", 11},
    {"RiskOn", 12},          {"Graduation", 13}, {"InternalCross", 14}};
inline constexpr EnumInfo decision_type_info{"DecisionType", "Decision types for audit.", decision_type_members,
                                             EnumStr::Snake, EnumValueAttr::Text};

// The values repeat the explicit enumerator values, gaps included, e.g. AvalancheDeploy is 34 and
// IncidentResolved is 102.
inline constexpr EnumMember hive_event_type_members[] = {
    {"AgentSpawned", 0},        {"AgentTerminated", 1},    {"AgentPromoted", 2},      {"AgentPaused", 3},
    {"AgentMutated", 4},        {"AgentScaled", 5},        {"TradeSubmitted", 10},    {"TradeFilled", 11},
    {"TradeCanceled", 12},      {"InternalCross", 13},     {"RegimeChanged", 20},     {"RegimeApproaching", 21},
    {"DrawdownBreach", 30},     {"KillSwitch", 31},        {"VvarExceeded", 32},      {"CriticalityWarning", 33},
    {"AvalancheDeploy", 34},    {"FactAdded", 40},         {"OpportunitySurfaced", 41}, {"CausalBreak", 42},
    {"CrowdingAlert", 50},      {"OpportunityDetected", 51}, {"GenerationComplete", 60}, {"NewSpecies", 61},
    {"DreamComplete", 62},      {"Suggestion", 70},        {"ModelUpdated", 71},      {"GraduationProposed", 72},
    {"MarketResolved", 80},     {"ViewShift", 81},         {"ModeChanged", 90},       {"GraduationApproved", 91},
    {"IncidentDetected", 100},  {"IncidentContained", 101}, {"IncidentResolved", 102}};
// Built with three arguments only; every other info table here also passes EnumStr::Snake and
// EnumValueAttr::Text.
inline constexpr EnumInfo hive_event_type_info{"HiveEventType", "Hive event types.", hive_event_type_members};

inline constexpr EnumMember agent_lifecycle_members[] = {
    {"Spawned", 0}, {"Initializing", 1}, {"Paper", 2},    {"Shadow", 3},     {"Live", 4},
    {"Paused", 5},  {"Dying", 6},        {"Mutating", 7}, {"Terminated", 8}};
inline constexpr EnumInfo agent_lifecycle_info{"AgentLifecycle", "Agent lifecycle states.", agent_lifecycle_members,
                                               EnumStr::Snake, EnumValueAttr::Text};

inline constexpr EnumMember strategy_archetype_members[] = {
    {"Momentum", 0},   {"MeanReversion", 1}, {"MarketMaker", 2}, {"Arbitrage", 3},  {"Volatility", 4},
    {"EventDriven", 5}, {"Macro", 6},        {"Copy", 7},        {"Liquidation", 8}};
inline constexpr EnumInfo strategy_archetype_info{"StrategyArchetype", "Strategy archetype templates.",
                                                  strategy_archetype_members, EnumStr::Snake, EnumValueAttr::Text};

}  // namespace enum_tables

// Lower-case texts, indexed by value.
inline constexpr std::string_view spawn_source_texts[] = {"evolution", "template", "clone",
                                                          "user",      "imprint",  "opportunistic"};
inline constexpr std::string_view autonomy_mode_texts[] = {"observe", "suggest", "supervised", "autonomous",
                                                           "skynet"};
// Multi-word names become lower case joined by underscores, e.g. AllocateCapital becomes
// "allocate_capital".
inline constexpr std::string_view decision_type_texts[] = {
    "spawn_agent",      "kill_agent",     "pause_agent", "resume_agent",   "scale_agent",
    "promote_agent",    "mutate_agent",   "allocate_capital", "regime_posture", "evolve_generation",
    "dream_cycle",      "risk_off",       "risk_on",     "graduation",     "internal_cross"};
inline constexpr std::string_view agent_lifecycle_texts[] = {"spawned", "initializing", "paper",
                                                             "shadow",  "live",         "paused",
                                                             "dying",   "mutating",     "terminated"};
inline constexpr std::string_view strategy_archetype_texts[] = {
    "momentum", "mean_reversion", "market_maker", "arbitrage", "volatility",
    "event_driven", "macro", "copy", "liquidation"};

// Precondition for every text() overload: v must be one of the declared enumerators, because its
// byte value is used as an array index without a range check.
inline std::string_view text(SpawnSource v) { return spawn_source_texts[static_cast<uint8_t>(v)]; }
inline std::string_view text(AutonomyMode v) { return autonomy_mode_texts[static_cast<uint8_t>(v)]; }
inline std::string_view text(DecisionType v) { return decision_type_texts[static_cast<uint8_t>(v)]; }
inline std::string_view text(AgentLifecycle v) { return agent_lifecycle_texts[static_cast<uint8_t>(v)]; }
inline std::string_view text(StrategyArchetype v) { return strategy_archetype_texts[static_cast<uint8_t>(v)]; }

// Paper, Shadow and Live agents trade; every other stage is inactive.
inline bool is_active(AgentLifecycle l) {
    // Spawned, Initializing, Paused, Dying, Mutating and Terminated all yield false.
    return l == AgentLifecycle::Paper || l == AgentLifecycle::Shadow || l == AgentLifecycle::Live;
}

}  // namespace quorvel::hive

namespace quorvel {
// Each specialisation ties an enum type to its info table, so code templated on the enum type can
// reach the name, doc and members through EnumTraits<T>::info.
template <> struct EnumTraits<hive::SpawnSource> { static constexpr const EnumInfo& info = hive::enum_tables::spawn_source_info; };
template <> struct EnumTraits<hive::AutonomyMode> { static constexpr const EnumInfo& info = hive::enum_tables::autonomy_mode_info; };
template <> struct EnumTraits<hive::DecisionType> { static constexpr const EnumInfo& info = hive::enum_tables::decision_type_info; };
template <> struct EnumTraits<hive::HiveEventType> { static constexpr const EnumInfo& info = hive::enum_tables::hive_event_type_info; };
template <> struct EnumTraits<hive::AgentLifecycle> { static constexpr const EnumInfo& info = hive::enum_tables::agent_lifecycle_info; };
template <> struct EnumTraits<hive::StrategyArchetype> { static constexpr const EnumInfo& info = hive::enum_tables::strategy_archetype_info; };
}  // namespace quorvel
