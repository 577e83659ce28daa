// The detector classes of the `quant` module as Python classes; the quant
// registration step adds them at their place in its order.
#pragma once

#include "python/classes.hpp"
#include "quant/stats/detectors.hpp"

QUORVEL_PY_CLASS(quorvel::quant::OfiTracker);
QUORVEL_PY_CLASS(quorvel::quant::VpinDetector);
QUORVEL_PY_CLASS(quorvel::quant::CusumDetector);
QUORVEL_PY_CLASS(quorvel::quant::HawkesProcess);

namespace quorvel::py {
// Adds VpinDetector, CusumDetector, OfiTracker and HawkesProcess, in order.
void add_detector_classes(Module& m);
}  // namespace quorvel::py
