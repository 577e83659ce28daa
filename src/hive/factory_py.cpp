// AgentFactory as Python sees it.
#include "hive/agent_py.hpp"
#include "hive/factory.hpp"

// Exposes AgentFactory to Python as a class built by AgentFactory::create with no arguments, whose
// methods mostly forward straight to the factory. The template and clone spawns go through two
// local wrappers: each takes the factory's optional-like result, hands a message from the factory
// to raise_value_error when it is empty, and otherwise returns the agent. add_AgentFactory adds
// the class to the module and is one of the adders in the hive's registration table.
QUORVEL_PY_CLASS(quorvel::hive::AgentFactory);

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::AgentFactory;

namespace {

// The archetype is taken by value and passed as an lvalue, not moved, because it is still needed
// for the error message after the spawn call; only the markets are moved in.
h::HiveAgent from_template(const AgentFactory& f, std::string archetype, std::vector<std::string> markets,
                           double capital) {
    auto a = f.spawn_from_template(archetype, std::move(markets), capital);
    // An empty result means the factory knows no template by that name, so the message names the
    // archetype the caller gave.
    if (!a) raise_value_error(AgentFactory::unknown_archetype_message(archetype));
    // Moves the agent out of the result instead of copying it.
    return std::move(*a);
}

h::HiveAgent from_clone(const AgentFactory& f, const h::HiveAgent& parent, bool mutate, double mutation_magnitude) {
    auto a = f.spawn_from_clone(parent, mutate, mutation_magnitude);
    // An empty result here is reported through the factory's message for mutation_magnitude, with
    // the magnitude the caller passed.
    if (!a) raise_value_error(AgentFactory::bad_magnitude_message(mutation_magnitude));
    return std::move(*a);
}

}  // namespace

void add_AgentFactory(Module& m) {
    // The names in each braced list are the Python argument names, in the order of the C++
    // parameters that follow the factory.
    Class<AgentFactory>("AgentFactory",
                        "Agent spawning from 6 sources (template, clone, user, evolution,\n"
                        "imprint, opportunistic) with 9 built-in archetype templates.")
        .init<&AgentFactory::create>({})
        .method<&AgentFactory::spawn_from_user>("spawn_from_user", {"markets", "capital"},
                                                "Spawn a user-created agent (blank slate).")
        .method<&from_template>("spawn_from_template", {"archetype", "markets", "capital"},
                                "Spawn an agent from one of the 9 archetype templates.")
        .method<&AgentFactory::template_config>("template_config", {"archetype"},
                                                "Get the hyperparameter dictionary for a given archetype template.")
        .method<&AgentFactory::available_templates>("available_templates", {},
                                                    "List available archetype template names.")
        .method<&from_clone>("spawn_from_clone", {"parent", "mutate", "mutation_magnitude"},
                             "Clone an agent, optionally mutating hyperparameters.\n\n"
                             "When `mutate` is true, each hyperparameter is perturbed by\n"
                             "`value * uniform(1 - magnitude, 1 + magnitude)`.")
        .method<&AgentFactory::spawn_from_evolution>("spawn_from_evolution", {"genome", "markets"},
                                                     "Spawn from an evolved StrategyGenome (from the evolutionary "
                                                     "engine).")
        .method<&AgentFactory::agents_spawned>("agents_spawned", {}, "Total number of agents spawned by this factory.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
