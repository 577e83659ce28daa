// The interrupt poll of the numerical code (core/interrupt.hpp), installed
// when the module is loaded: on a thread inside an entry that holds the
// interpreter lock it runs the pending signal handlers, and an exception
// they raise ends the computation as a Python error.
#include "core/interrupt.hpp"
#include "python/py.hpp"

namespace quorvel::py {
namespace {

void poll_python_signals() {
    if (t_entry_count > 0 && PyErr_CheckSignals() != 0) throw ErrorAlreadySet{};
}

[[maybe_unused]] const bool g_installed = (set_interrupt_poll(&poll_python_signals), true);

}  // namespace
}  // namespace quorvel::py
