// The genome and agent records as Python classes, for the other hive
// bindings that take or return them.
#pragma once

#include "hive/agent.hpp"
#include "hive/hive_py.hpp"

QUORVEL_PY_CLASS(quorvel::hive::StrategyGenome);
QUORVEL_PY_CLASS(quorvel::hive::HiveAgent);

namespace quorvel::py::hivepy {
// The summary dict of an agent (also one row of the coordinator's ranking).
Ref agent_summary(const quorvel::hive::HiveAgent& a);
}  // namespace quorvel::py::hivepy
