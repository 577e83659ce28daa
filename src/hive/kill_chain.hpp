// The kill chain's records: incident severities, the incident record, and
// the book of resolved incidents and blacklisted genomes. The phases and the
// script's callbacks are run by the Python class (kill_chain_py.cpp), which
// keeps its book here.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/enum_info.hpp"

namespace quorvel::hive {

enum class Severity : uint8_t { Sev1Critical = 1, Sev2High = 2, Sev3Medium = 3, Sev4Low = 4 };

namespace enum_tables {
inline constexpr EnumMember severity_members[] = {
    {"Sev1Critical", 1}, {"Sev2High", 2}, {"Sev3Medium", 3}, {"Sev4Low", 4}};
inline constexpr EnumInfo severity_info{"Severity", "Incident severity levels.", severity_members, EnumStr::Repr,
                                        EnumValueAttr::Int};
}  // namespace enum_tables

// Sev1Critical and Sev2High: the incidents that get the Remediate phase and
// that `critical_count` counts.
inline bool is_severe(Severity s) { return static_cast<uint8_t>(s) <= 2; }

struct Incident {
    std::string incident_id;
    Severity severity = Severity::Sev4Low;
    std::string trigger;
    std::vector<std::string> affected_agents;
    std::string state;
    std::optional<std::string> root_cause;
    double pnl_impact = 0.0;
    double created_at = 0.0;
    std::optional<double> resolved_at;

    // A new incident in state "detected", created now.
    static Incident create(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                           double pnl_impact);
};

// The phases that carry a callback, in order.
enum class KillPhase : uint8_t { Contain = 0, Preserve, Diagnose, Remediate, Learn };
inline constexpr std::size_t kKillPhases = 5;
inline constexpr std::string_view kill_phase_states[kKillPhases] = {"contained", "preserved", "diagnosed",
                                                                    "remediated", "resolved"};

// The chain's memory: the newest 500 finished incidents, the (always empty)
// table of incidents under way, and the genome blacklist.
struct IncidentBook {
    static constexpr std::size_t kHistoryCap = 500;

    std::deque<Incident> history;
    std::unordered_map<std::string, Incident> active;
    std::unordered_set<std::string> blacklist;

    void record(Incident incident);
    std::vector<Incident> recent(uint64_t limit) const;
    std::vector<Incident> active_list() const;
    uint64_t critical_since(double cutoff) const;
};

// A text for one log line, escaped as every log field is (append_printable).
std::string escape_control(std::string_view text);

}  // namespace quorvel::hive

namespace quorvel {
template <>
struct EnumTraits<hive::Severity> {
    static constexpr const EnumInfo& info = hive::enum_tables::severity_info;
};
}  // namespace quorvel
