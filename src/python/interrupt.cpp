// Connects the numerical code's interrupt polling (core/interrupt.hpp) to the
// interpreter, installed when the module is loaded: on a thread inside an
// entry that holds the interpreter lock, a poll runs the pending signal
// handlers, and an exception they raise (Ctrl-C gives KeyboardInterrupt)
// stays set as the Python error while the computation stops; the raiser then
// ends it as that error through the call guard. Under a model's own lock
// (NoPythonScope) no handler may run: a pending Ctrl-C is taken and set as
// KeyboardInterrupt directly.
#include "core/interrupt.hpp"
#include "python/py.hpp"

namespace quorvel::py {
namespace {

bool python_interrupt_pending() noexcept {
    if (t_entry_count == 0) return false;
    if (NoPythonScope::active()) {
        if (!PyOS_InterruptOccurred()) return false;
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return true;
    }
    return PyErr_CheckSignals() != 0;
}

[[noreturn]] void raise_python_interrupt() { throw ErrorAlreadySet{}; }

[[maybe_unused]] const bool g_installed =
    (set_interrupt_checker(&python_interrupt_pending, &raise_python_interrupt), true);

}  // namespace
}  // namespace quorvel::py
