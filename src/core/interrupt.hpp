// Cancellation of long computations by the user (Ctrl-C).
//
// Numeric code runs while the caller holds the interpreter lock, so a
// pending signal is only noticed if the computation asks for it. Long loops
// call `poll_interrupt()` every so often; the binding layer installs a
// checker that asks the interpreter to run its signal handlers and, when a
// handler raised (KeyboardInterrupt), throws the exception that ends the
// call with that error. Without an installed checker (C++ tests,
// benchmarks) polling does nothing. Results are never changed by polling:
// a computation either completes exactly or ends with the error.
#pragma once

#include <cstdint>

namespace quorvel {

using InterruptChecker = void (*)();

// Installs the checker (once, at module load).
void set_interrupt_checker(InterruptChecker checker);

// Runs the checker, if any. May throw (the binding layer's error signal).
void poll_interrupt();

// Polls every `period` calls of `tick()`: cheap enough for inner loops.
class InterruptPoller {
public:
    explicit InterruptPoller(uint32_t period = 4096) : period_(period ? period : 1) {}
    void tick() {
        if (++count_ >= period_) {
            count_ = 0;
            poll_interrupt();
        }
    }

private:
    uint32_t period_;
    uint32_t count_ = 0;
};

}  // namespace quorvel
