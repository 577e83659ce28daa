// The installed interrupt checker (see interrupt.hpp).
#include "core/interrupt.hpp"

#include <atomic>

namespace quorvel {

namespace {
std::atomic<InterruptChecker> g_checker{nullptr};
}

thread_local int NoPythonScope::depth_ = 0;

void set_interrupt_checker(InterruptChecker checker) { g_checker.store(checker, std::memory_order_release); }

void poll_interrupt() {
    if (InterruptChecker c = g_checker.load(std::memory_order_acquire)) c();
}

}  // namespace quorvel
