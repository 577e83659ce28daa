// The agent factory: builds new agents from a user request, one of nine
// archetype templates, a clone of an existing agent (optionally with its
// hyperparameters scaled by random factors) or an evolved genome, and counts
// what it spawned. It keeps no reference to the agents it returns.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lcg.hpp"
#include "hive/agent.hpp"
#include "hive/ids.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

using Hyperparams = std::map<std::string, double>;

struct ArchetypeTemplate {
    StrategyArchetype archetype;
    Hyperparams hyperparams;
};

// The nine built-in templates by name.
std::map<std::string, ArchetypeTemplate> archetype_templates();

class AgentFactory {
public:
    // Seeds the generator from the wall clock.
    AgentFactory();
    static AgentFactory create() { return AgentFactory(); }

    HiveAgent spawn_from_user(std::vector<std::string> markets, double capital) const;
    // Empty when `archetype` names no template (see unknown_archetype_message).
    std::optional<HiveAgent> spawn_from_template(const std::string& archetype, std::vector<std::string> markets,
                                                 double capital) const;
    // Refuses (empty) a mutation whose magnitude is not below 1 in absolute
    // value: a factor at or below zero would flip or zero the parameters.
    std::optional<HiveAgent> spawn_from_clone(const HiveAgent& parent, bool mutate, double mutation_magnitude) const;
    HiveAgent spawn_from_evolution(StrategyGenome genome, std::vector<std::string> markets) const;

    Hyperparams template_config(const std::string& archetype) const;
    std::vector<std::string> available_templates() const;
    uint64_t agents_spawned() const { return count_->load(); }

    static std::string unknown_archetype_message(const std::string& name);
    static std::string bad_magnitude_message(double magnitude);

private:
    HiveAgent counted(HiveAgent a) const {
        count_->fetch_add(1);
        return a;
    }

    StateLock<LcgRng> rng_;
    std::unique_ptr<std::atomic<uint64_t>> count_;
};

}  // namespace quorvel::hive
