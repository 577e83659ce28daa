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
#include <string>
#include <string_view>

namespace quorvel {

// The locks the calling thread holds, and those it waits for, across a
// time in which Python code may run on it: a wait for a venue's answer or
// for another thread's lock runs the program's signal handlers there
// (core/interrupt.hpp, `wait_interrupted`), so does a wait for the journal
// between its steps, and a handler may call the engine again. Such a
// nested call must never wait for a lock its own thread holds or waits
// for: the call that holds it, or waits for it, goes on only once the
// handler returns. `WaitSharedMutex` records each hold and each wait here
// and refuses such a request at once (`BusyOnThisThread`); a call that
// must refuse before it changes anything asks the lock first
// (`busy_here`). Per thread, so no lock guards the record.
namespace held_here {
enum class How : unsigned char { Shared, Alone, Waiting };
void add(const void* lock, How how) noexcept;
void remove(const void* lock, How how) noexcept;
// Whether the calling thread holds or waits for `lock` in any way.
[[nodiscard]] bool any(const void* lock) noexcept;
}  // namespace held_here

// Thrown by a call that needs a lock that a call under way on the same
// thread holds or waits for (one made from a signal handler or another
// callback while that call waits). Nothing was done; the binding layer
// raises it as RuntimeError, as it does "Already borrowed", naming the
// call. `call` names the refused call, or is empty where the lock refused
// it (the binding layer then names the method called from Python);
// `holder` says what under way on the thread holds or waits for the lock.
class BusyOnThisThread : public std::runtime_error {
public:
    BusyOnThisThread(std::string_view call, std::string_view holder);
    // The message for a refused `call` (empty: none named).
    static std::string text(std::string_view call, std::string_view holder);
    [[nodiscard]] bool names_call() const noexcept { return names_call_; }
    [[nodiscard]] const std::string& holder() const noexcept { return holder_; }

private:
    std::string holder_;
    bool names_call_;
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
// the interpreter lock go as BasicWaitMutex's do: the lock of every wait
// in which Python code may run on the waiting thread or while it holds it
// (a venue's fill lock, the recovery lock, a block of ids being reserved).
// A thread waiting to hold it alone bars new shared holds, so it waits
// only for the holds already taken and never for a stream of new ones; a
// shared hold that must not queue behind such a waiter (`ahead` true) is
// barred only while another thread holds it alone. The `_interruptibly`
// forms wait in steps of at most 50 ms and ask `wait_interrupted` between
// them, its own mutex let go (the check runs signal handlers, which may
// call in); they end early, not holding the lock, when Ctrl-C ended the
// wait.
//
// Each hold and each wait is recorded in `held_here` until its end. A
// request of a thread that holds the lock or waits for it (a call made
// from a signal handler or callback run meanwhile) never waits: a shared
// one is taken at once while no thread holds it alone (beside the
// thread's own shared hold, or ahead of its own wait), anything else is
// refused, `BusyOnThisThread` naming `holder` (what holds it), and the
// forms that do not throw answer `Taken::Busy`. SharedLockable, for
// std::shared_lock, std::unique_lock and std::lock_guard.
class WaitSharedMutex {
public:
    enum class Taken { Held, Stopped, Busy };

    explicit WaitSharedMutex(const char* holder = "a call") noexcept : holder_(holder) {}
    void lock() { (void)taken(acquire(false, false, false)); }
    void lock_shared() { (void)taken(acquire(true, false, false)); }
    [[nodiscard]] bool lock_interruptibly() { return taken(acquire(false, false, true)); }
    [[nodiscard]] bool lock_shared_interruptibly(bool ahead = false) { return taken(acquire(true, ahead, true)); }
    // An interruptible wait that answers a refusal instead of throwing.
    [[nodiscard]] Taken take_interruptibly(bool shared, bool ahead = false) noexcept {
        return acquire(shared, ahead, true);
    }
    bool try_lock() noexcept;
    bool try_lock_shared() noexcept;
    void unlock() noexcept;
    void unlock_shared() noexcept;
    // Whether a request of the calling thread (shared or alone) would be
    // refused now: it holds or waits for the lock, and the request is not
    // a shared one that can be taken at once.
    [[nodiscard]] bool busy_here(bool shared) noexcept;
    // What holds the lock, for a refusal's message.
    [[nodiscard]] const char* holder() const noexcept { return holder_; }

private:
    bool free_for(bool shared, bool ahead) const noexcept {
        return shared ? !writer_ && (ahead || writers_waiting_ == 0) : !writer_ && readers_ == 0;
    }
    Taken acquire(bool shared, bool ahead, bool interruptible) noexcept;
    bool taken(Taken t) {
        if (t == Taken::Busy) throw BusyOnThisThread({}, holder_);
        return t == Taken::Held;
    }
    void take(bool shared) noexcept {
        if (shared) ++readers_;
        else writer_ = true;
    }

    const char* holder_;
    std::mutex m_;
    std::condition_variable freed_;
    unsigned readers_ = 0;
    unsigned writers_waiting_ = 0;
    bool writer_ = false;
};

}  // namespace quorvel
