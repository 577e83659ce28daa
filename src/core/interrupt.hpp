// Cancellation of long computations by the user (Ctrl-C).
//
// Numerical code runs on the caller's thread while it holds the interpreter
// lock and never sees the interpreter, yet a long loop must still answer
// Ctrl-C within a second. Such loops call `poll_interrupt()` every so often
// (directly, through `InterruptPoller`, or `poll_interrupt_every`); the
// binding layer installs a checker at load time that runs the interpreter's
// pending signal handlers and reports whether one raised (KeyboardInterrupt),
// and a raiser that throws the exception that unwinds the computation (RAII
// releases its locks and buffers) up to the call guard, which raises it in
// Python. Without an installed checker (C++ tests, benchmarks) polling does
// nothing. Polling never changes results: a computation either completes
// exactly or ends with the error.
//
// Code that must not throw polls without throwing: `interrupt_requested()`
// or `QuietInterruptPoller` only report, the code stops and returns a
// status, and a caller that can pass an exception on calls
// `raise_interrupt()`. Functions built with `target_clones` are such code
// (QUORVEL_CPU_CLONES below): GCC treats a call through the dispatcher as
// one that never throws, so an exception leaving a clone ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Reports, without throwing, whether the computation must stop; when it
// does, the reason is kept by the installer until the raiser runs.
using InterruptChecker = bool (*)() noexcept;
// Throws the exception for the stop the checker reported.
using InterruptRaiser = void (*)();

// Installs the checker and its raiser (once, at module load; null removes
// them).
void set_interrupt_checker(InterruptChecker checker, InterruptRaiser raiser);

// Runs the checker, if any: true when the computation must stop. The caller
// stops and, from a frame that can pass an exception on, calls
// raise_interrupt().
[[nodiscard]] bool interrupt_requested() noexcept;

// Throws the exception for the stop interrupt_requested() reported.
[[noreturn]] void raise_interrupt();

// Runs the checker, if any, and throws when the computation must stop.
inline void poll_interrupt() {
    if (interrupt_requested()) raise_interrupt();
}

// Polls once `period` units of work have been ticked, cheap enough for inner
// loops, without throwing: `tick` returns true once the computation must
// stop (code that must not throw returns at once, reporting it, and its
// caller calls raise_interrupt()).
class QuietInterruptPoller {
public:
    explicit QuietInterruptPoller(unsigned long period = 4096) : period_(period ? period : 1) {}
    [[nodiscard]] bool tick(unsigned long work = 1) noexcept {
        count_ += work;
        if (count_ < period_) return false;
        count_ = 0;
        return interrupt_requested();
    }

private:
    unsigned long period_;
    unsigned long count_ = 0;
};

// QuietInterruptPoller that throws the interrupt itself.
class InterruptPoller {
public:
    explicit InterruptPoller(unsigned long period = 4096) : quiet_(period) {}
    void tick(unsigned long work = 1) {
        if (quiet_.tick(work)) raise_interrupt();
    }

private:
    QuietInterruptPoller quiet_;
};

// Marks the calling thread as holding a model's own lock for the scope's
// lifetime. No Python code may run there: a signal handler that called the
// same object would wait for the lock for ever, and one that released the
// interpreter lock would let another thread block on the model's lock while
// holding the interpreter lock. Inside such a scope the checker therefore
// runs no handler: where SIGINT has the interpreter's default handler it
// takes a pending Ctrl-C and raises KeyboardInterrupt itself; where the
// program installed its own, it leaves the signal pending and reports no
// stop, so the call finishes and that handler runs once Python code may
// run again (other signals, too, wait until then).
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

// Waits for the network (a venue's answer: net::Runtime::block_on) from a
// call that let the interpreter lock go. Such a wait asks every so often
// whether the call must stop; the binding layer's checker takes the lock
// back for a moment to run the pending signal handlers (only where they
// run: the main thread) and, once one raised, keeps the exception for the
// end of the call and reports the stop for the rest of it. With `look`
// false it only reports a stop already noticed in the call (no lock taken).
// The wait then ends its request as a time-out would, and the call goes on
// to its end as after one; the exception is raised when it returns.
// Without a checker (C++ tests, a call that holds the lock) a wait never
// stops early.
using WaitInterruptChecker = bool (*)(bool look) noexcept;

// Installs the waits' checker (once, at module load; null removes it).
void set_wait_interrupt_checker(WaitInterruptChecker checker);

// Runs the waits' checker, if any: true when the waiting call must stop.
[[nodiscard]] bool wait_interrupted(bool look) noexcept;

// Polls on every `mask + 1`-th iteration (mask = 2^k - 1).
inline void poll_interrupt_every(size_t i, size_t mask) {
    if ((i & mask) == 0) poll_interrupt();
}

// Runs body(i) for i = begin .. end - 1 in order, polling (throwing)
// between blocks of `block` indices: each block is the plain loop, so a
// pass over a caller's series costs what it costs without polls, and an
// input of one block never polls.
template <class F>
void polled_for(size_t begin, size_t end, size_t block, F&& body) {
    for (size_t b = begin; b < end;) {
        const size_t e = end - b > block ? b + block : end;
        for (size_t i = b; i < e; ++i) body(i);
        b = e;
        if (b < end) poll_interrupt();
    }
}

}  // namespace quorvel

// Builds a function for the baseline CPU and once more with AVX2, chosen at
// load time. GCC treats a call through the chooser as one that never throws,
// so an exception leaving such a function ends the process: every function
// built this way is declared noexcept, allocates nothing, and polls for
// interrupts only through QuietInterruptPoller / interrupt_requested(),
// reporting a stop to its caller.
//
// clang builds the baseline alone: clang 16 does not emit the inline
// functions (constructors included) that a clone of a function of internal
// linkage calls, so the module would name symbols nothing defines and fail
// to load. The clones change no result, only the speed.
#if defined(__clang__)
#define QUORVEL_CPU_CLONES
#else
#define QUORVEL_CPU_CLONES __attribute__((target_clones("avx2", "default")))
#endif
