// The kill chain's records; see kill_chain.hpp.
#include "hive/kill_chain.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "hive/ids.hpp"

namespace quorvel::hive {

// The incident starts in state "detected", stamped with wall_clock() and a fresh id.
Incident Incident::create(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                          double pnl_impact) {
    Incident i;
    i.incident_id = new_hive_id("", 12);
    i.severity = severity;
    i.trigger = std::move(trigger);
    i.affected_agents = std::move(affected_agents);
    i.state = "detected";
    i.pnl_impact = pnl_impact;
    i.created_at = wall_clock();
    return i;
}

// Evicts before appending, so history never exceeds kHistoryCap; recording the 501st incident
// drops the oldest.
void IncidentBook::record(Incident incident) {
    if (history.size() >= kHistoryCap) history.pop_front();
    history.push_back(std::move(incident));
}

// Newest first. A limit of 0 gives an empty list, and one above the history size gives every
// incident.
std::vector<Incident> IncidentBook::recent(uint64_t limit) const {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(limit, history.size()));
    return std::vector<Incident>(history.rbegin(), history.rbegin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<Incident> IncidentBook::active_list() const {
    std::vector<Incident> out;
    out.reserve(active.size());
    for (const auto& [id, i] : active) out.push_back(i);
    return out;
}

// Counts only the recorded history, never active incidents. The cutoff is inclusive, and only
// severe levels count.
uint64_t IncidentBook::critical_since(double cutoff) const {
    return static_cast<uint64_t>(std::count_if(history.begin(), history.end(), [&](const Incident& i) {
        return is_severe(i.severity) && i.created_at >= cutoff;
    }));
}

// Escapes the whole text through append_printable into a fresh string.
std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_printable(out, text);
    return out;
}

}  // namespace quorvel::hive
