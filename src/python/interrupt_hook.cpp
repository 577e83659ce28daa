// Connects the numeric code's interrupt polling (core/interrupt.hpp) to the
// interpreter: a poll runs the pending signal handlers, and when one raised
// (Ctrl-C gives KeyboardInterrupt) the computation ends with that error
// through the call guard. Installed when the module is loaded.
#include "core/interrupt.hpp"
#include "python/py.hpp"

namespace quorvel::py {

namespace {
void check_signals() {
    // Only meaningful inside an entry from the interpreter (lock held).
    if (t_entry_count > 0 && PyErr_CheckSignals() != 0) throw ErrorAlreadySet{};
}

[[maybe_unused]] const bool installed = (set_interrupt_checker(&check_signals), true);
}  // namespace

}  // namespace quorvel::py
