// The asynchronous runtime: a fixed number of worker threads running one
// event loop, on which `Co<void>` tasks are spawned.
//
// Teardown (`shutdown`, or the destructor) first lets the loop run out of
// work for at most a grace period the caller gives (none by default): the
// tasks their owner has told to stop end there, and what they closed on
// their way out (a WebSocket's closing handshake) completes. Then it stops
// the loop, joins every worker and destroys the frames of the tasks still
// alive, so a task suspended at a wait is cancelled there; a task in the
// middle of a step finishes the step first, since the workers are joined
// before anything is destroyed. The event loop itself is destroyed last,
// after every frame that might own a timer or socket on it; the handlers it
// still holds are destroyed with it, and with them the last references to
// the connections they served, whose sockets close then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "net/task.hpp"

namespace quorvel::net {

// Tells whether a spawned task has finished (returned, failed or been
// cancelled), and waits for it. Dropping it does not cancel the task.
class TaskHandle {
public:
    struct State {
        std::atomic<bool> done{false};
        std::mutex m;
        std::condition_variable cv;
    };
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool finished() const { return !s_ || s_->done.load(std::memory_order_acquire); }
    // Waits until the task has finished or `deadline` has come: whether it finished.
    bool wait_until(Clock::time_point deadline) const;

private:
    std::shared_ptr<State> s_;
};

class Runtime {
public:
    struct Impl;

    // A runtime with `threads` workers (at least 1), or the error text of
    // the platform when the loop or a thread cannot be made.
    static Result<std::unique_ptr<Runtime>, std::string> create(unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts `task` on a worker thread. A task that throws ends alone (the
    // failure is logged); the others go on. After `shutdown` the task is
    // destroyed unstarted and its handle reports finished.
    TaskHandle spawn(Co<void> task);

    // How often a blocking call asks whether it must stop (Ctrl-C).
    static constexpr std::chrono::milliseconds kInterruptPoll{50};

    // Runs `task` on the runtime and waits for it from the calling thread
    // (never call it from a worker thread). The wait answers Ctrl-C
    // (core/interrupt.hpp, `wait_interrupted`): the call's interruption,
    // which every task it awaits sees (`current_interrupt`), is fired, its
    // requests end as cancelled and its pauses at once, and the task runs on
    // to its end, quickly, as after a time-out; a call interrupted already
    // fires it before the task starts, so nothing more is sent.
    template <class T>
    T block_on(Co<T> task) {
        auto p = std::make_shared<std::promise<T>>();
        std::future<T> f = p->get_future();
        auto interrupt = std::make_shared<Signal>();
        const StopToken token(interrupt, nullptr);
        bool fired = wait_interrupted(false);
        if (fired) interrupt->fire();
        Co<void> root = forward_into(std::move(task), p);
        root.set_interrupt(&token);
        spawn(std::move(root));
        while (f.wait_for(kInterruptPoll) != std::future_status::ready)
            if (!fired && wait_interrupted(true)) {
                interrupt->fire();
                fired = true;
            }
        return f.get();
    }

    // See the top of this file; `grace` bounds the wait for the pending work.
    void shutdown(Duration grace = Duration::zero());
    Impl& impl() { return *impl_; }

private:
    explicit Runtime(std::unique_ptr<Impl> impl);
    template <class T>
    static Co<void> forward_into(Co<T> task, std::shared_ptr<std::promise<T>> p) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                p->set_value();
            } else {
                p->set_value(co_await std::move(task));
            }
        } catch (...) {
            p->set_exception(std::current_exception());
        }
    }
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::net
