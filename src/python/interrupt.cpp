// Connects the numerical code's interrupt polling (core/interrupt.hpp) to the
// interpreter, installed when the module is loaded: on a thread inside an
// entry that holds the interpreter lock, a poll runs the pending signal
// handlers, and an exception they raise (Ctrl-C gives KeyboardInterrupt)
// stays set as the Python error while the computation stops; the raiser then
// ends it as that error through the call guard. Under a model's own lock
// (NoPythonScope) no handler may run: where SIGINT has Python's default
// handler, a pending Ctrl-C is taken and set as KeyboardInterrupt directly;
// where the program installed its own, the signal is left pending and the
// call goes on, so that handler runs (once) as soon as Python code may run
// again: at the call's next poll outside the lock, or right after it
// returns. A wait for the network inside `wait_without_gil` takes the lock
// back for its polls. Blocking waits let the lock go (core/blocking.hpp).
#include "core/blocking.hpp"
#include "core/interrupt.hpp"
#include "python/py.hpp"

#include <csignal>

namespace quorvel::py {
namespace {

// Whether SIGINT's Python handler is the interpreter's default one, which
// raises KeyboardInterrupt. Asked through `_signal` as imported (a C
// module: no Python code runs, nothing is imported); where it was never
// imported, nobody changed the handler.
bool sigint_handler_is_default() noexcept {
    static PyObject* getsignal = nullptr;
    static PyObject* default_handler = nullptr;
    static PyObject* sigint = nullptr;
    if (!getsignal) {
        PyObject* name = PyUnicode_FromString("_signal");
        PyObject* m = name ? PyImport_GetModule(name) : nullptr;
        Py_XDECREF(name);
        PyObject* g = m ? PyObject_GetAttrString(m, "getsignal") : nullptr;
        PyObject* d = m ? PyObject_GetAttrString(m, "default_int_handler") : nullptr;
        PyObject* n = PyLong_FromLong(SIGINT);
        Py_XDECREF(m);
        if (!g || !d || !n) {
            Py_XDECREF(g);
            Py_XDECREF(d);
            Py_XDECREF(n);
            PyErr_Clear();
            return true;
        }
        getsignal = g;  // kept for the life of the process
        default_handler = d;
        sigint = n;
    }
    PyObject* h = PyObject_CallOneArg(getsignal, sigint);
    if (!h) {
        PyErr_Clear();
        return true;
    }
    const bool is_default = h == default_handler;
    Py_DECREF(h);
    return is_default;
}

bool python_interrupt_pending() noexcept {
    if (t_entry_count == 0) return false;
    if (NoPythonScope::active()) {
        // A stop already reported stays reported: asking for the handler
        // with an exception set would fail and lose it.
        if (PyErr_Occurred()) return true;
        // The program's own handler must see the signal: it stays pending
        // (PyOS_InterruptOccurred would take it) and the call goes on.
        if (!sigint_handler_is_default()) return false;
        if (!PyOS_InterruptOccurred()) return false;
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return true;
    }
    return PyErr_CheckSignals() != 0;
}

// The blocking hook (core/blocking.hpp): lets the interpreter lock go for
// the wait when this thread holds it. The runtime's record of the lock's
// holder is shared by all threads, so it is compared with this thread's
// own state. While the interpreter is finalizing the lock is kept: no
// other Python thread waits for it then.
void python_blocking(void (*wait)(void*) noexcept, void* ctx) noexcept {
    if (_Py_IsFinalizing()) return wait(ctx);
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    if (holder == nullptr || holder != PyGILState_GetThisThreadState()) return wait(ctx);
    without_gil([&]() noexcept { wait(ctx); });
}

[[noreturn]] void raise_python_interrupt() { throw ErrorAlreadySet{}; }

// A wait for the network inside `wait_without_gil`: takes the lock back
// for a moment to run the pending signal handlers and keeps the exception
// one raised for the end of the call; the stop is then reported without
// looking again. Handlers run on the main thread only (elsewhere the check
// finds nothing). No short lock of the system is held across such a
// wait, so the handlers may call into it as any other thread could
// meanwhile; a call of theirs that needs a fill lock or the recovery lock
// their thread's call holds or waits for refuses at once (`held_here`,
// core/blocking.hpp).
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
     set_wait_interrupt_checker(&python_wait_interrupted), set_blocking_hook(&python_blocking), true);

}  // namespace
}  // namespace quorvel::py
