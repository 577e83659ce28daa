// Connects the numerical code's interrupt polling (core/interrupt.hpp) to the
// interpreter, installed when the module is loaded: on a thread inside an
// entry that holds the interpreter lock, a poll runs the pending signal
// handlers, and an exception they raise (Ctrl-C gives KeyboardInterrupt)
// ends the computation as a Python error through the call guard. Under a
// model's own lock (NoPythonScope) no handler may run: a pending Ctrl-C is
// taken and raised as KeyboardInterrupt directly.
#include "core/interrupt.hpp"
#include "python/py.hpp"

namespace quorvel::py {
namespace {

void poll_python_signals() {
    if (t_entry_count == 0) return;
    if (NoPythonScope::active()) {
        if (PyOS_InterruptOccurred()) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw ErrorAlreadySet{};
        }
        return;
    }
    if (PyErr_CheckSignals() != 0) throw ErrorAlreadySet{};
}

[[maybe_unused]] const bool g_installed = (set_interrupt_checker(&poll_python_signals), true);

}  // namespace
}  // namespace quorvel::py
