// The interrupt poll of the numerical code (core/interrupt.hpp), installed
// when the module is loaded. On the main thread inside an entry that holds
// the interpreter lock it notices a pending Ctrl-C without running any
// Python code, re-arms it for the interpreter and throws
// `InterruptedComputation` (model_call.hpp), which the method's binding
// turns into the handler's exception once the model's mutex is released.
#include <csignal>

#include "core/interrupt.hpp"
#include "python/model_call.hpp"

namespace quorvel::py {
namespace {

void poll_python_interrupt() {
    if (t_entry_count > 0 && PyOS_InterruptOccurred()) {
        PyErr_SetInterrupt();
        throw InterruptedComputation{};
    }
}

[[maybe_unused]] const bool g_installed = (set_interrupt_poll(&poll_python_interrupt), true);

}  // namespace
}  // namespace quorvel::py
