// Tasks, signals and races: the small asynchronous vocabulary the feeds and
// venues are written in.
//
// The runtime underneath is Boost.Asio, but its headers are heavy, so none of
// them appear here: a task is our own lazy coroutine type `Co<T>`, and every
// wait is a `race` of an `Operation` (an HTTP request, a WebSocket read, a
// connect; implemented inside src/net) against the task's stop signals and an
// optional timer. The race's machinery lives in runtime.cpp.
//
// Signals never lose a stop. A `Signal` counts its firings; a `StopToken`
// remembers the count of each of its signals when the task was spawned. A
// task whose signal fired while it was busy between two waits finds the count
// changed at its next race and ends there, while a task spawned after the
// firing starts from the new count and is not affected.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::net {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// ---- Co<T>: a lazily started coroutine that is awaited by its caller -------------------------------------
//
// With GCC 12, pass a coroutine's by-value arguments as named objects, not
// as temporaries made by a conversion inside the call (a lambda turned into
// a std::function, say): such temporaries are destroyed twice.

template <class T>
class Co;
class StopToken;

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation{};
    std::exception_ptr error{};
    // The interruption of the work this task runs for, handed to every task
    // it awaits: a blocking call's Ctrl-C (Runtime::block_on), a feed task's
    // stop (set by its owner before the spawn); null in other tasks spawned
    // on their own. Owned by whoever set it, which outlives the task.
    const StopToken* interrupt = nullptr;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto c = h.promise().continuation;
            return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Co<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Co<void> get_return_object() noexcept;
    void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Co {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Co() = default;
    explicit Co(Handle h) : h_(h) {}
    Co(Co&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Co& operator=(Co&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    ~Co() { reset(); }

    bool await_ready() const noexcept { return !h_ || h_.done(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
        if constexpr (std::is_base_of_v<detail::PromiseBase, P>) h_.promise().interrupt = caller.promise().interrupt;
        h_.promise().continuation = caller;
        return h_;
    }
    T await_resume() {
        auto& p = h_.promise();
        if (p.error) std::rethrow_exception(p.error);
        if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }

    // For the runtime: hands over the frame.
    Handle release() noexcept { return std::exchange(h_, {}); }
    // The interruption of the work this task runs for (see PromiseBase), set
    // before it starts.
    void set_interrupt(const StopToken* token) noexcept { h_.promise().interrupt = token; }

private:
    void reset() {
        if (h_) h_.destroy();
        h_ = {};
    }
    Handle h_{};
};

namespace detail {
template <class T>
Co<T> Promise<T>::get_return_object() noexcept {
    return Co<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Co<void> Promise<void>::get_return_object() noexcept {
    return Co<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// ---- signals ---------------------------------------------------------------------------------------------

// A wake-all signal. Firing wakes every race registered on it at that moment
// and bumps its generation; it keeps nothing for later waiters beyond the
// generation that tokens compare against.
class Signal {
public:
    void fire();
    uint64_t generation() const { return gen_.load(std::memory_order_acquire); }

    // Runtime internals: a waiter is called once, from the firing thread,
    // unless removed first. Returns an id for `remove`; 0 when the
    // generation is already past `seen` (the waiter is then not kept).
    uint64_t add_waiter(uint64_t seen, std::function<void()> w);
    void remove_waiter(uint64_t id);

private:
    std::atomic<uint64_t> gen_{0};
    std::mutex m_;
    uint64_t next_id_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
};

// What a task watches: its own stop signal and the global shutdown signal,
// with the generations it saw when it was made.
class StopToken {
public:
    StopToken() = default;
    StopToken(std::shared_ptr<Signal> stop, std::shared_ptr<Signal> shutdown)
        : stop_(std::move(stop)), shutdown_(std::move(shutdown)),
          stop_gen_(stop_ ? stop_->generation() : 0), shutdown_gen_(shutdown_ ? shutdown_->generation() : 0) {}

    // True once either signal fired after the token was made.
    bool stopped() const {
        return (stop_ && stop_->generation() != stop_gen_) || (shutdown_ && shutdown_->generation() != shutdown_gen_);
    }
    // Which signal, for tasks that tell them apart in their logs.
    bool shutdown_fired() const { return shutdown_ && shutdown_->generation() != shutdown_gen_; }

    const std::shared_ptr<Signal>& stop_signal() const { return stop_; }
    const std::shared_ptr<Signal>& shutdown_signal() const { return shutdown_; }
    uint64_t stop_gen() const { return stop_gen_; }
    uint64_t shutdown_gen() const { return shutdown_gen_; }

private:
    std::shared_ptr<Signal> stop_, shutdown_;
    uint64_t stop_gen_ = 0, shutdown_gen_ = 0;
};

// ---- operations and races --------------------------------------------------------------------------------

// One piece of asynchronous work (a request, a read, a connect) that a race
// can wait on. `start` begins it; `done` is called exactly once, from a
// runtime thread, when it has finished or has been cancelled. `cancel` may
// be called from any thread, at most once, before or after completion.
class Operation {
public:
    virtual ~Operation() = default;
    virtual void start(std::function<void()> done) = 0;
    virtual void cancel() = 0;
};

// The outcome of a race.
enum class Wake : uint8_t { Done, Stopped, TimedOut };

namespace detail {
struct RaceShared;
// Starts the race and arranges for `h` to be resumed on the current
// runtime with `*out` set. The race's state is stored into `*state` before
// anything can resume `h` (the awaiter holding both may be gone as soon as
// it is resumed). Defined in runtime.cpp.
void start_race(std::coroutine_handle<> h, Wake* out, std::shared_ptr<RaceShared>* state, const StopToken* token,
                std::shared_ptr<Operation> op, std::optional<Duration> timeout);
// The waiting frame is going away (the race's awaiter is destroyed): a race
// still undecided is decided for no one, so nothing resumes the frame or
// writes into it, and its operation is cancelled.
void abandon_race(RaceShared& rs) noexcept;
}  // namespace detail

// co_await race(token, op, timeout): waits for the first of: the operation
// finishing (Done), a signal of `token` firing (Stopped; the operation is
// cancelled), the timeout running out (TimedOut; the operation is
// cancelled). A token already stopped wins at once without starting the
// operation. A null token races nothing (the work runs to its end); no op
// makes a plain sleep of `timeout`.
//
// Ownership: the awaiter, which lives in the waiting frame, owns the
// operation for the whole wait; the race's shared state refers to it
// weakly, and the operation's completion callback refers to the state.
// So nothing the wait allocated outlives the frame, however it ends: when
// the frame is destroyed at this wait (a runtime's teardown), the awaiter
// abandons the race and drops the operation.
class Race {
public:
    Race(const StopToken* token, std::shared_ptr<Operation> op, std::optional<Duration> timeout)
        : token_(token), op_(std::move(op)), timeout_(timeout) {}
    Race(Race&&) = default;
    Race& operator=(Race&&) = delete;
    ~Race() {
        if (rs_) detail::abandon_race(*rs_);
    }
    bool await_ready() {
        if (token_ && token_->stopped()) {
            wake_ = Wake::Stopped;
            return true;
        }
        return false;
    }
    void await_suspend(std::coroutine_handle<> h) { detail::start_race(h, &wake_, &rs_, token_, op_, timeout_); }
    Wake await_resume() const noexcept { return wake_; }

private:
    const StopToken* token_;
    std::shared_ptr<Operation> op_;
    std::optional<Duration> timeout_;
    Wake wake_ = Wake::Done;
    std::shared_ptr<detail::RaceShared> rs_;
};

inline Race race(const StopToken& token, std::shared_ptr<Operation> op, std::optional<Duration> timeout = {}) {
    return Race(&token, std::move(op), timeout);
}
// The work alone, not raced against any signal.
inline Race unraced(std::shared_ptr<Operation> op) { return Race(nullptr, std::move(op), std::nullopt); }
// Sleeps `d` unless a signal of `token` fires first: true when the time passed.
struct SleepAwaiter : Race {
    using Race::Race;
    bool await_resume() const noexcept { return Race::await_resume() == Wake::TimedOut; }
};
inline SleepAwaiter sleep_for(const StopToken& token, Duration d) { return SleepAwaiter(&token, nullptr, d); }

// ---- the interruption of a blocking call ----------------------------------------------------------------

// co_await current_interrupt(): the interruption of the work the task runs
// for (see PromiseBase::interrupt), or null.
struct CurrentInterrupt {
    const StopToken* token = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        token = h.promise().interrupt;
        return false;
    }
    const StopToken* await_resume() const noexcept { return token; }
};
inline CurrentInterrupt current_interrupt() { return {}; }

// Sleeps `d` unless the work the task runs for is interrupted first: true
// when the time passed.
inline Co<bool> pause(Duration d) {
    const StopToken* interrupt = co_await current_interrupt();
    const StopToken none;
    co_return co_await sleep_for(interrupt ? *interrupt : none, d);
}

// Cancels `op` (Operation::cancel) when a signal of `token` fires while
// this lives, or at once when one fired already; the operation still ends
// through its own completion, so its result can be read after it (a race
// would resume the waiter before that). A null token does nothing.
class CancelOnStop {
public:
    CancelOnStop(const StopToken* token, const std::shared_ptr<Operation>& op);
    ~CancelOnStop();
    CancelOnStop(const CancelOnStop&) = delete;
    CancelOnStop& operator=(const CancelOnStop&) = delete;

private:
    std::shared_ptr<Signal> sig_[2];
    uint64_t ids_[2] = {0, 0};
};

}  // namespace quorvel::net
