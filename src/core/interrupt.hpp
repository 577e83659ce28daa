// Interrupt polling for long computations that run on the caller's thread.
//
// Numerical code never sees the interpreter, yet a long loop must still
// answer Ctrl-C within a second. Such loops call `poll_interrupt()` every so
// many iterations; the binding layer installs the poll function at load
// time. Installed, it notices a pending Ctrl-C (without running Python code,
// since the caller may hold a model's lock) and throws a C++ exception that
// unwinds the computation (RAII releases its locks and buffers) up to the
// method's binding, which then lets the interpreter raise KeyboardInterrupt
// (python/model_call.hpp). Without an installed function (the C++ unit
// tests) polling does nothing. A poll never changes results.
#pragma once

#include <cstddef>

namespace quorvel {

using InterruptPoll = void (*)();

// Installs the poll function (once, at load time).
void set_interrupt_poll(InterruptPoll fn);

// Runs the installed poll function, if any; may throw.
void poll_interrupt();

// Polls on every `mask + 1`-th iteration (mask = 2^k - 1).
inline void poll_interrupt_every(size_t i, size_t mask) {
    if ((i & mask) == 0) poll_interrupt();
}

}  // namespace quorvel
