// Cancellation of long computations by the user (Ctrl-C).
//
// Numerical code runs on the caller's thread while it holds the interpreter
// lock and never sees the interpreter, yet a long loop must still answer
// Ctrl-C within a second. Such loops call `poll_interrupt()` every so often
// (directly, through `InterruptPoller`, or `poll_interrupt_every`); the
// binding layer installs a checker at load time that runs the interpreter's
// pending signal handlers and, when a handler raised (KeyboardInterrupt),
// throws the exception that unwinds the computation (RAII releases its locks
// and buffers) up to the call guard, which raises it in Python. Without an
// installed checker (C++ tests, benchmarks) polling does nothing. Polling
// never changes results: a computation either completes exactly or ends with
// the error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

using InterruptChecker = void (*)();

// Installs the checker (once, at module load; null removes it).
void set_interrupt_checker(InterruptChecker checker);

// Runs the checker, if any. May throw (the binding layer's error signal).
void poll_interrupt();

// Polls once `period` units of work have been ticked: cheap enough for
// inner loops.
class InterruptPoller {
public:
    explicit InterruptPoller(unsigned long period = 4096) : period_(period ? period : 1) {}
    void tick(unsigned long work = 1) {
        count_ += work;
        if (count_ >= period_) {
            count_ = 0;
            poll_interrupt();
        }
    }

private:
    unsigned long period_;
    unsigned long count_ = 0;
};

// Marks the calling thread as holding a model's own lock for the scope's
// lifetime. No Python code may run there: a signal handler that called the
// same object would wait for the lock for ever, and one that released the
// interpreter lock would let another thread block on the model's lock while
// holding the interpreter lock. Inside such a scope the checker therefore
// runs no handler: it only notices a pending Ctrl-C and raises
// KeyboardInterrupt itself (other signals wait until the call returns).
class NoPythonScope {
public:
    NoPythonScope() { ++depth_; }
    ~NoPythonScope() { --depth_; }
    NoPythonScope(const NoPythonScope&) = delete;
    NoPythonScope& operator=(const NoPythonScope&) = delete;
    static bool active() { return depth_ > 0; }

private:
    static thread_local int depth_;
};

// Polls on every `mask + 1`-th iteration (mask = 2^k - 1).
inline void poll_interrupt_every(size_t i, size_t mask) {
    if ((i & mask) == 0) poll_interrupt();
}

}  // namespace quorvel
