// The installed blocking hook (see blocking.hpp).
#include "core/blocking.hpp"

#include <atomic>
#include <chrono>

#include "core/interrupt.hpp"

namespace quorvel {

namespace {
std::atomic<BlockingHook> g_hook{nullptr};
}  // namespace

void set_blocking_hook(BlockingHook hook) { g_hook.store(hook, std::memory_order_release); }

namespace held_here {
namespace {
// Few locks are held at once (a fill lock per network venue and the
// recovery lock); a hold past the record's room goes unrecorded.
constexpr int kRoom = 64;
thread_local const void* t_held[kRoom];
thread_local int t_count = 0;
}  // namespace

void add(const void* lock) noexcept {
    if (t_count < kRoom) t_held[t_count++] = lock;
}

void remove(const void* lock) noexcept {
    for (int i = t_count - 1; i >= 0; --i)
        if (t_held[i] == lock) {
            t_held[i] = t_held[--t_count];
            return;
        }
}

bool holds(const void* lock) noexcept {
    for (int i = 0; i < t_count; ++i)
        if (t_held[i] == lock) return true;
    return false;
}
}  // namespace held_here

void run_blocking(void (*wait)(void*) noexcept, void* ctx) noexcept {
    if (BlockingHook h = g_hook.load(std::memory_order_acquire)) return h(wait, ctx);
    wait(ctx);
}

bool WaitSharedMutex::try_lock() noexcept {
    std::lock_guard<std::mutex> g(m_);
    if (!free_for(false, false)) return false;
    take(false);
    held_here::add(alone_tag());
    return true;
}

bool WaitSharedMutex::try_lock_shared() noexcept {
    std::lock_guard<std::mutex> g(m_);
    if (!free_for(true, false)) return false;
    take(true);
    held_here::add(this);
    return true;
}

bool WaitSharedMutex::acquire(bool shared, bool ahead, bool interruptible) noexcept {
    // This thread's own shared hold keeps out every hold alone: another
    // shared one goes ahead of a waiter (which waits for this thread too).
    if (shared && (held_here::holds(this) || held_here::holds(waiting_tag()))) ahead = true;
    {
        std::lock_guard<std::mutex> g(m_);
        if (free_for(shared, ahead)) {
            take(shared);
            held_here::add(tag(shared));
            return true;
        }
        // From here on no new shared hold starts (but one that goes ahead).
        if (!shared) ++writers_waiting_;
    }
    bool held = false;
    if (!shared) held_here::add(waiting_tag());
    wait_unheld([&]() noexcept {
        std::unique_lock<std::mutex> g(m_);
        while (!free_for(shared, ahead)) {
            freed_.wait_for(g, std::chrono::milliseconds(50));
            if (!interruptible || free_for(shared, ahead)) continue;
            // The check may take the interpreter lock: not under m_.
            g.unlock();
            const bool stop = wait_interrupted(true);
            g.lock();
            // A Ctrl-C ends the wait even when the lock came free meanwhile:
            // the caller then does nothing.
            if (stop) {
                if (!shared) --writers_waiting_;
                // Shared waiters barred by this one may go on.
                freed_.notify_all();
                return;
            }
        }
        if (!shared) --writers_waiting_;
        take(shared);
        held = true;
    });
    if (!shared) held_here::remove(waiting_tag());
    if (held) held_here::add(tag(shared));
    return held;
}

void WaitSharedMutex::unlock() noexcept {
    held_here::remove(alone_tag());
    {
        std::lock_guard<std::mutex> g(m_);
        writer_ = false;
    }
    freed_.notify_all();
}

void WaitSharedMutex::unlock_shared() noexcept {
    held_here::remove(this);
    bool last;
    {
        std::lock_guard<std::mutex> g(m_);
        last = --readers_ == 0;
    }
    if (last) freed_.notify_all();
}

}  // namespace quorvel
