// The installed interrupt checker and raiser (see interrupt.hpp).
#include "core/interrupt.hpp"

#include <atomic>
#include <stdexcept>

namespace quorvel {

namespace {
std::atomic<InterruptChecker> g_checker{nullptr};
std::atomic<InterruptRaiser> g_raiser{nullptr};
std::atomic<WaitInterruptChecker> g_wait_checker{nullptr};
}  // namespace

thread_local int NoPythonScope::depth_ = 0;

void set_interrupt_checker(InterruptChecker checker, InterruptRaiser raiser) {
    g_raiser.store(raiser, std::memory_order_release);
    g_checker.store(checker, std::memory_order_release);
}

bool interrupt_requested() noexcept {
    InterruptChecker c = g_checker.load(std::memory_order_acquire);
    return c && c();
}

void set_wait_interrupt_checker(WaitInterruptChecker checker) {
    g_wait_checker.store(checker, std::memory_order_release);
}

bool wait_interrupted(bool look) noexcept {
    WaitInterruptChecker c = g_wait_checker.load(std::memory_order_acquire);
    return c && c(look);
}

void raise_interrupt() {
    if (InterruptRaiser r = g_raiser.load(std::memory_order_acquire)) r();
    // A raiser always throws; without one the stop still ends the computation.
    throw std::runtime_error("interrupted");
}

}  // namespace quorvel
