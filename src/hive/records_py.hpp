// The hive records as Python classes, for the bindings that build them.
#pragma once

#include "hive/hive_py.hpp"
#include "hive/records.hpp"

QUORVEL_PY_CLASS(quorvel::hive::SwarmStatus);
QUORVEL_PY_CLASS(quorvel::hive::HiveDecision);
QUORVEL_PY_CLASS(quorvel::hive::ChannelConfig);
QUORVEL_PY_CLASS(quorvel::hive::ConsensusView);
QUORVEL_PY_CLASS(quorvel::hive::ExecutionSlice);
QUORVEL_PY_CLASS(quorvel::hive::ExecutionPlan);
QUORVEL_PY_CLASS(quorvel::hive::CausalEdge);
QUORVEL_PY_CLASS(quorvel::hive::CausalGraph);
