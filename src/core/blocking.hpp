// Waiting without the interpreter lock.
//
// A thread that holds the interpreter lock and blocks (on a lock of the
// system, or between the steps of a wait for another SQLite connection's
// lock) lets it go for the wait, so that other Python threads run
// meanwhile: one of them may be what the wait waits for (a Python thread
// that must reach its COMMIT before the file's write lock frees). The
// binding layer installs the hook at load time; without it (C++ tests,
// benchmarks, a thread that does not hold the lock) the wait simply runs.
//
// Lock order: a thread may take the interpreter lock back while it holds a
// `WaitMutex` (after waiting for it, or after a step of a lock wait under
// it), so a thread that holds the interpreter lock never blocks on a
// `WaitMutex`: it lets the interpreter lock go first (`lock`). Every lock a
// thread holds while it takes a WaitMutex must be a WaitMutex too, for the
// same reason.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace quorvel {

// The locks the calling thread holds across a wait in which Python code may
// run on it: a wait for a venue's answer runs the program's signal handlers
// there (core/interrupt.hpp, `wait_interrupted`), and a handler may call the
// engine again. Such a nested call must never wait for a lock its own
// thread holds: the call holding it goes on only once the handler returns.
// The fill locks and the recovery lock record their holds here; a call that
// needs one its thread holds refuses at once (`BusyOnThisThread`), before it
// changes anything. Per thread, so no lock guards the record.
namespace held_here {
void add(const void* lock) noexcept;
void remove(const void* lock) noexcept;
[[nodiscard]] bool holds(const void* lock) noexcept;
}  // namespace held_here

// Thrown by a call that needs a lock held by a call under way on the same
// thread (one made from a signal handler or another callback while that
// call waits for a venue's answer). Nothing was done; the binding layer
// raises it as RuntimeError, as it does "Already borrowed".
class BusyOnThisThread : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs wait(ctx) with the calling thread's interpreter lock let go when it
// holds it, and takes the lock back afterwards.
using BlockingHook = void (*)(void (*wait)(void*) noexcept, void* ctx) noexcept;

// Installs the hook (once, at module load; null removes it).
void set_blocking_hook(BlockingHook hook);

// Runs wait(ctx) through the hook, or directly without one.
void run_blocking(void (*wait)(void*) noexcept, void* ctx) noexcept;

// Runs `wait()` (which must not throw and touches no Python object) without
// the interpreter lock, as above.
template <class F>
void wait_unheld(F&& wait) noexcept {
    run_blocking([](void* f) noexcept { (*static_cast<F*>(f))(); }, &wait);
}

// A mutex whose waiters never hold the interpreter lock while they wait:
// `lock` tries first and, when another thread holds the mutex, waits for it
// with the interpreter lock let go. BasicLockable, for std::lock_guard and
// std::unique_lock.
template <class Mutex>
class BasicWaitMutex {
public:
    void lock() noexcept {
        if (m_.try_lock()) return;
        wait_unheld([this]() noexcept { m_.lock(); });
    }
    bool try_lock() noexcept { return m_.try_lock(); }
    void unlock() noexcept { m_.unlock(); }

protected:
    Mutex m_;
};

using WaitMutex = BasicWaitMutex<std::mutex>;

// A lock held by many (`lock_shared`) or by one (`lock`), whose waiters let
// the interpreter lock go as BasicWaitMutex's do. Each hold is recorded in
// `held_here` until its release (on the thread that took it). A thread
// that holds it shared and asks for it shared again takes it at once, so a
// nested call never queues behind a recovery waiting for its own thread's
// hold; so does one whose own wait to hold it alone is under way (a signal
// handler run during that wait), which would else bar it. `held_here()`
// lets a caller refuse any other request of a thread that already holds
// it. A thread waiting to hold it alone bars new shared holds, so it waits
// only for the holds already taken and never for a stream of new ones; a
// shared hold that must not queue behind such a waiter (`ahead` true) is
// barred only while another thread holds it alone. The `_interruptibly`
// forms wait in steps of at most 50 ms and ask `wait_interrupted` between
// them: false, not holding the lock, when Ctrl-C ended the wait.
// SharedLockable, for std::shared_lock and std::unique_lock.
class WaitSharedMutex {
public:
    void lock() noexcept { (void)acquire(false, false, false); }
    void lock_shared() noexcept { (void)acquire(true, false, false); }
    [[nodiscard]] bool lock_interruptibly() noexcept { return acquire(false, false, true); }
    [[nodiscard]] bool lock_shared_interruptibly(bool ahead = false) noexcept { return acquire(true, ahead, true); }
    bool try_lock() noexcept;
    bool try_lock_shared() noexcept;
    void unlock() noexcept;
    void unlock_shared() noexcept;
    // Whether the calling thread holds it (shared or alone), and alone.
    [[nodiscard]] bool held_here() const noexcept { return held_here::holds(this) || held_alone_here(); }
    [[nodiscard]] bool held_alone_here() const noexcept { return held_here::holds(alone_tag()); }

private:
    // A hold alone is recorded under the address one past the object's
    // first byte, a shared one under the object's, a wait to hold it alone
    // under the address two past.
    const void* alone_tag() const noexcept { return reinterpret_cast<const char*>(this) + 1; }
    const void* waiting_tag() const noexcept { return reinterpret_cast<const char*>(this) + 2; }
    const void* tag(bool shared) const noexcept { return shared ? static_cast<const void*>(this) : alone_tag(); }
    bool free_for(bool shared, bool ahead) const noexcept {
        return shared ? !writer_ && (ahead || writers_waiting_ == 0) : !writer_ && readers_ == 0;
    }
    bool acquire(bool shared, bool ahead, bool interruptible) noexcept;
    void take(bool shared) noexcept {
        if (shared) ++readers_;
        else writer_ = true;
    }

    std::mutex m_;
    std::condition_variable freed_;
    unsigned readers_ = 0;
    unsigned writers_waiting_ = 0;
    bool writer_ = false;
};

}  // namespace quorvel
