// Connects the numerical code's interrupt polling (core/interrupt.hpp) to the
// interpreter, installed when the module is loaded: on a thread inside an
// entry that holds the interpreter lock, a poll runs the pending signal
// handlers, and an exception they raise (Ctrl-C gives KeyboardInterrupt)
// stays set as the Python error while the computation stops; the raiser then
// ends it as that error through the call guard. Under a model's own lock
// (NoPythonScope) no handler may run: a pending Ctrl-C is taken and set as
// KeyboardInterrupt directly. A wait for the network inside
// `wait_without_gil` takes the lock back for its polls.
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

// A wait for the network inside `wait_without_gil`: takes the lock back
// for a moment to run the pending signal handlers and keeps the exception
// one raised for the end of the call; the stop is then reported without
// looking again. Handlers run on the main thread only (elsewhere the check
// finds nothing). No lock of the system is held across such a wait, so
// the handlers may call into it as any other thread could meanwhile.
bool python_wait_interrupted(bool look) noexcept {
    InterruptibleWait* w = t_interruptible_wait;
    if (!w) return false;
    if (w->type) return true;
    if (!look || _Py_IsFinalizing()) return false;
    reacquire_gil(w->ts, w->entry_count);  // never returns while the interpreter is finalizing
    t_interruptible_wait = w->outer;
    if (PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&w->type, &w->value, &w->traceback);
        if (!w->type) w->type = Py_NewRef(PyExc_KeyboardInterrupt);
    }
    t_interruptible_wait = w;
    t_entry_count = 0;
    w->ts = PyEval_SaveThread();
    return w->type != nullptr;
}

[[maybe_unused]] const bool g_installed =
    (set_interrupt_checker(&python_interrupt_pending, &raise_python_interrupt),
     set_wait_interrupt_checker(&python_wait_interrupted), true);

}  // namespace
}  // namespace quorvel::py
