// The process-wide interrupt hook of the quant library (see interrupt.hpp).
#include "quant/interrupt.hpp"

#include <atomic>

namespace quorvel::quant {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook, std::memory_order_release); }

void check_interrupt() {
    if (InterruptHook h = g_hook.load(std::memory_order_acquire)) h();
}

}  // namespace quorvel::quant
