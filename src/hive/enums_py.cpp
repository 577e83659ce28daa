// The hive's enum classes as Python sees them.
#include "hive/enums.hpp"
#include "hive/hive_py.hpp"

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;

// Each adder names only the enum type; the Python class's name, doc string and members come from
// the info table tied to that type in enums.hpp.
void add_AutonomyMode(Module& m) { add_enum<h::AutonomyMode>(m); }
void add_AgentLifecycle(Module& m) { add_enum<h::AgentLifecycle>(m); }
void add_SpawnSource(Module& m) { add_enum<h::SpawnSource>(m); }
void add_StrategyArchetype(Module& m) { add_enum<h::StrategyArchetype>(m); }
void add_DecisionType(Module& m) { add_enum<h::DecisionType>(m); }
void add_HiveEventType(Module& m) { add_enum<h::HiveEventType>(m); }

}  // namespace quorvel::py::hivepy
