// The Python side of the quant interrupt poll (quant/interrupt.hpp).
#include "quant/interrupt_py.hpp"

#include "python/py.hpp"
#include "quant/interrupt.hpp"

namespace quorvel::py {

namespace {
// Quant calls hold the interpreter lock, so the interpreter's signal check
// is safe here; it runs the handlers on the main thread only.
void check_signals() {
    if (PyErr_CheckSignals() < 0) throw ErrorAlreadySet{};
}
}  // namespace

void install_quant_interrupt_hook() { quant::set_interrupt_hook(&check_signals); }

}  // namespace quorvel::py
