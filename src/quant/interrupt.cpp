// The installed interrupt check of the quant library (see interrupt.hpp).
#include "quant/interrupt.hpp"

#include <atomic>

namespace quorvel::quant {

namespace {
std::atomic<InterruptCheck> g_check{nullptr};
}

void set_interrupt_check(InterruptCheck check) { g_check.store(check, std::memory_order_release); }

void poll_interrupt() {
    InterruptCheck c = g_check.load(std::memory_order_acquire);
    if (c) c();
}

}  // namespace quorvel::quant
