// Lets the quant library's long loops answer Ctrl-C: installs, when the
// module is loaded, the check that `quant::poll_interrupt` runs. It runs the
// interpreter's signal handlers (only on a thread that holds the interpreter
// lock) and throws the pending exception out of the computation, which the
// call guard then raises in Python.
#include "python/py.hpp"
#include "quant/interrupt.hpp"

namespace quorvel::py {

namespace {

void check_python_signals() {
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
}

const bool installed = (quant::set_interrupt_check(&check_python_signals), true);

}  // namespace

}  // namespace quorvel::py
