// The installed interrupt checker and raiser (see interrupt.hpp).
#include "core/interrupt.hpp"

#include <atomic>
#include <stdexcept>

namespace quorvel {

namespace {
std::atomic<InterruptChecker> g_checker{nullptr};
std::atomic<InterruptRaiser> g_raiser{nullptr};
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

void raise_interrupt() {
    if (InterruptRaiser r = g_raiser.load(std::memory_order_acquire)) r();
    // A raiser always throws; without one the stop still ends the computation.
    throw std::runtime_error("interrupted");
}

}  // namespace quorvel
