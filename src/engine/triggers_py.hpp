// Declares the trigger records as Python classes, for any *_py.cpp that
// converts them.
#pragma once

#include "engine/triggers.hpp"
#include "python/classes.hpp"

QUORVEL_PY_CLASS(quorvel::TriggerRule);
QUORVEL_PY_CLASS(quorvel::TriggerResult);
