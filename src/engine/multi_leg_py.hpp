// Declares the multi-leg records as Python classes, for any *_py.cpp that
// converts them.
#pragma once

#include "engine/multi_leg.hpp"
#include "python/classes.hpp"

QUORVEL_PY_CLASS(quorvel::Leg);
QUORVEL_PY_CLASS(quorvel::LegResult);
QUORVEL_PY_CLASS(quorvel::MultiLegResult);
