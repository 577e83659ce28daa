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

namespace quorvel {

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
// the interpreter lock go as BasicWaitMutex's do. A thread waiting to hold
// it alone bars new shared holds, so it waits only for the holds already
// taken and never for a stream of new ones; a shared hold that must not
// queue behind such a waiter (`ahead` true) is barred only while another
// thread holds it alone. The `_interruptibly` forms wait in steps of at
// most 50 ms and ask `wait_interrupted` between them: false, not holding
// the lock, when Ctrl-C ended the wait. SharedLockable, for std::shared_lock
// and std::unique_lock.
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

private:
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
