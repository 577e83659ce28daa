// A poll for a pending interrupt (Ctrl-C) inside long quant computations.
//
// The quant code is plain C++ and runs while the caller holds the Python
// interpreter lock, so the interpreter cannot act on a signal until the call
// returns. Long loops call `check_interrupt()` every so often (cheap: a load
// and, with a hook installed, the interpreter's own flag check). The Python
// layer installs a hook that throws when a signal handler raised, which
// abandons the computation and reaches Python as that exception; without a
// hook (C++ tests, benchmarks) the poll does nothing. Computations that poll
// must hold their state in RAII objects only.
#pragma once

namespace quorvel::quant {

using InterruptHook = void (*)();

// Installs the hook (process-wide; idempotent).
void set_interrupt_hook(InterruptHook hook);

// Runs the hook when one is installed; the hook may throw.
void check_interrupt();

}  // namespace quorvel::quant
