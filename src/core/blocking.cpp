// The installed blocking hook (see blocking.hpp).
#include "core/blocking.hpp"

#include <atomic>

namespace quorvel {

namespace {
std::atomic<BlockingHook> g_hook{nullptr};
}  // namespace

void set_blocking_hook(BlockingHook hook) { g_hook.store(hook, std::memory_order_release); }

void run_blocking(void (*wait)(void*) noexcept, void* ctx) noexcept {
    if (BlockingHook h = g_hook.load(std::memory_order_acquire)) return h(wait, ctx);
    wait(ctx);
}

}  // namespace quorvel
