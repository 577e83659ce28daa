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
// Few locks are held or awaited at once (a fill lock per network venue,
// the recovery lock, a block of ids, and those of the calls nested in
// them); a hold past the record's room goes unrecorded.
constexpr int kRoom = 64;
struct Entry {
    const void* lock;
    How how;
};
thread_local Entry t_held[kRoom];
thread_local int t_count = 0;
}  // namespace

void add(const void* lock, How how) noexcept {
    if (t_count < kRoom) t_held[t_count++] = {lock, how};
}

void remove(const void* lock, How how) noexcept {
    for (int i = t_count - 1; i >= 0; --i)
        if (t_held[i].lock == lock && t_held[i].how == how) {
            t_held[i] = t_held[--t_count];
            return;
        }
}

bool any(const void* lock) noexcept {
    for (int i = 0; i < t_count; ++i)
        if (t_held[i].lock == lock) return true;
    return false;
}
}  // namespace held_here

BusyOnThisThread::BusyOnThisThread(std::string_view call, std::string_view holder)
    : std::runtime_error(text(call, holder)), holder_(holder), names_call_(!call.empty()) {}

std::string BusyOnThisThread::text(std::string_view call, std::string_view holder) {
    std::string out;
    if (!call.empty()) {
        out += call;
        out += ": ";
    }
    out += "the engine is busy with a call on this thread: ";
    out += holder;
    out += " under way on this thread holds or waits for what this call needs (a call made from a signal handler "
           "or callback while that call waits); nothing was done: call it once that call has returned";
    return out;
}

void run_blocking(void (*wait)(void*) noexcept, void* ctx) noexcept {
    if (BlockingHook h = g_hook.load(std::memory_order_acquire)) return h(wait, ctx);
    wait(ctx);
}

namespace {
using held_here::How;
How hold_of(bool shared) { return shared ? How::Shared : How::Alone; }
}  // namespace

bool WaitSharedMutex::try_lock() noexcept {
    std::lock_guard<std::mutex> g(m_);
    if (!free_for(false, false)) return false;
    take(false);
    held_here::add(this, How::Alone);
    return true;
}

bool WaitSharedMutex::try_lock_shared() noexcept {
    std::lock_guard<std::mutex> g(m_);
    if (!free_for(true, false)) return false;
    take(true);
    held_here::add(this, How::Shared);
    return true;
}

bool WaitSharedMutex::busy_here(bool shared) noexcept {
    if (!held_here::any(this)) return false;
    if (!shared) return true;
    std::lock_guard<std::mutex> g(m_);
    return writer_;
}

WaitSharedMutex::Taken WaitSharedMutex::acquire(bool shared, bool ahead, bool interruptible) noexcept {
    // A request of a thread that holds or waits for the lock itself never
    // waits: what it would wait for is its own thread.
    const bool mine = held_here::any(this);
    if (mine && !shared) return Taken::Busy;
    {
        std::lock_guard<std::mutex> g(m_);
        // A thread's own shared hold keeps out every hold alone, and its
        // own wait is behind this request: it goes ahead of waiters.
        if (free_for(shared, ahead || mine)) {
            take(shared);
            held_here::add(this, hold_of(shared));
            return Taken::Held;
        }
        if (mine) return Taken::Busy;
        // From here on no new shared hold starts (but one that goes ahead).
        if (!shared) ++writers_waiting_;
    }
    bool held = false;
    held_here::add(this, How::Waiting);
    wait_unheld([&]() noexcept {
        std::unique_lock<std::mutex> g(m_);
        while (!free_for(shared, ahead)) {
            freed_.wait_for(g, std::chrono::milliseconds(50));
            if (!interruptible || free_for(shared, ahead)) continue;
            // The check may run signal handlers, which may call in: not
            // under m_.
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
    // Recorded as held before the wait's record goes: nothing of this
    // thread ever finds it neither.
    if (held) held_here::add(this, hold_of(shared));
    held_here::remove(this, How::Waiting);
    return held ? Taken::Held : Taken::Stopped;
}

void WaitSharedMutex::unlock() noexcept {
    held_here::remove(this, How::Alone);
    {
        std::lock_guard<std::mutex> g(m_);
        writer_ = false;
    }
    freed_.notify_all();
}

void WaitSharedMutex::unlock_shared() noexcept {
    held_here::remove(this, How::Shared);
    bool last;
    {
        std::lock_guard<std::mutex> g(m_);
        last = --readers_ == 0;
    }
    if (last) freed_.notify_all();
}

}  // namespace quorvel
