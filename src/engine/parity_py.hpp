// Declares the parity and arbitrage result records as Python classes, so
// that the engine's bindings can return them as instances of their classes.
#pragma once

#include "engine/parity.hpp"
#include "python/classes.hpp"

QUORVEL_PY_CLASS(quorvel::ParityResult);
QUORVEL_PY_CLASS(quorvel::ArbitrageOpportunity);
QUORVEL_PY_CLASS(quorvel::EventArbitrageOpportunity);
QUORVEL_PY_CLASS(quorvel::ParityArbitrageOpportunity);
QUORVEL_PY_CLASS(quorvel::LatencyArbOpportunity);
