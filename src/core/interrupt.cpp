// The installed interrupt poll function; see interrupt.hpp.
#include "core/interrupt.hpp"

#include <atomic>

namespace quorvel {

namespace {
std::atomic<InterruptPoll> g_poll{nullptr};
}  // namespace

void set_interrupt_poll(InterruptPoll fn) { g_poll.store(fn, std::memory_order_release); }

void poll_interrupt() {
    if (InterruptPoll fn = g_poll.load(std::memory_order_acquire)) fn();
}

}  // namespace quorvel
