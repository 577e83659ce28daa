// The runtime's event loop, the spawned tasks' root frames, signals and the
// race that every wait of a task goes through.
//
// A race resumes its coroutine exactly once: the first of its branches (the
// operation's completion, a signal's waiter, the timer) to flip `fired`
// wins and posts the resumption; the others find the flag set and do
// nothing. Losing work is cancelled through `Operation::cancel`, whose
// implementations serialise the cancel with the work on their own strand.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "core/log.hpp"
#include "net/asio_glue.hpp"
#include "net/seam.hpp"

namespace quorvel::net {

namespace {
thread_local asio::io_context* tl_io = nullptr;
constexpr const char* kTarget = "_quorvel::net";
// Spawned tasks of every runtime that have not ended (seam::live_tasks).
std::atomic<uint64_t> g_live_tasks{0};

struct Root {
    struct promise_type {
        Runtime::Impl* impl = nullptr;
        std::shared_ptr<TaskHandle::State> done;

        ~promise_type() {
            if (impl) {
                std::lock_guard<std::mutex> g(impl->live_mutex);
                impl->live.erase(std::coroutine_handle<promise_type>::from_promise(*this).address());
                g_live_tasks.fetch_sub(1, std::memory_order_relaxed);
            }
            if (done) {
                std::lock_guard<std::mutex> g(done->m);
                done->done.store(true, std::memory_order_release);
                done->cv.notify_all();
            }
        }
        Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
    };
    std::coroutine_handle<promise_type> h;
};

Root run_root(Co<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        QV_ERROR(kTarget, "task failed", {"error", e.what()});
    } catch (...) {
        QV_ERROR(kTarget, "task failed", {"error", "unknown failure"});
    }
}

}  // namespace

asio::io_context* current_io() { return tl_io; }

uint64_t seam::live_tasks() { return g_live_tasks.load(std::memory_order_relaxed); }

asio::strand<asio::io_context::executor_type> make_strand() {
    if (!tl_io) throw std::logic_error("network operation started outside the runtime");
    return asio::make_strand(*tl_io);
}

// ---- signals ---------------------------------------------------------------------------------------------

void Signal::fire() {
    std::vector<std::pair<uint64_t, std::function<void()>>> ws;
    {
        std::lock_guard<std::mutex> g(m_);
        gen_.fetch_add(1, std::memory_order_acq_rel);
        ws.swap(waiters_);
    }
    for (auto& [id, w] : ws) w();
}

uint64_t Signal::add_waiter(uint64_t seen, std::function<void()> w) {
    std::lock_guard<std::mutex> g(m_);
    if (gen_.load(std::memory_order_acquire) != seen) return 0;
    const uint64_t id = next_id_++;
    waiters_.emplace_back(id, std::move(w));
    return id;
}

void Signal::remove_waiter(uint64_t id) {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
        if (it->first == id) {
            waiters_.erase(it);
            return;
        }
}

CancelOnStop::CancelOnStop(const StopToken* token, const std::shared_ptr<Operation>& op) {
    if (!token) return;
    // Cancelled once, whichever signal fires first; the waiters hold the
    // operation weakly (its owner may be gone by the time one runs).
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto cancel = [once, weak = std::weak_ptr<Operation>(op)] {
        if (once->exchange(true, std::memory_order_acq_rel)) return;
        if (auto o = weak.lock()) o->cancel();
    };
    const std::shared_ptr<Signal>* sigs[2] = {&token->stop_signal(), &token->shutdown_signal()};
    const uint64_t seen[2] = {token->stop_gen(), token->shutdown_gen()};
    for (int i = 0; i < 2; ++i) {
        if (!*sigs[i]) continue;
        sig_[i] = *sigs[i];
        ids_[i] = sig_[i]->add_waiter(seen[i], cancel);
        if (ids_[i] == 0) cancel();  // fired already
    }
}

CancelOnStop::~CancelOnStop() {
    for (int i = 0; i < 2; ++i)
        if (sig_[i] && ids_[i]) sig_[i]->remove_waiter(ids_[i]);
}

// ---- races -----------------------------------------------------------------------------------------------

namespace detail {

struct RaceShared : std::enable_shared_from_this<RaceShared> {
    std::atomic<bool> fired{false};
    std::mutex m;  // held while the branches are being registered
    std::coroutine_handle<> h;
    Wake* out = nullptr;
    asio::io_context* ioc = nullptr;
    // Weak: the waiting frame owns the operation, and the operation's
    // completion callback owns this state (see Race in task.hpp).
    std::weak_ptr<Operation> op;
    std::shared_ptr<Signal> sig[2];
    uint64_t ids[2] = {0, 0};
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<asio::strand<asio::io_context::executor_type>> strand;

    // Takes the race: true for the one caller that decides it.
    bool claim() {
        if (fired.exchange(true, std::memory_order_acq_rel)) return false;
        std::lock_guard<std::mutex> g(m);
        for (int i = 0; i < 2; ++i)
            if (sig[i] && ids[i]) sig[i]->remove_waiter(ids[i]);
        return true;
    }
    void stop_losers(Wake w) {
        if (w != Wake::Done)
            if (auto o = op.lock()) o->cancel();
        if (timer) asio::post(*strand, [t = timer] { t->cancel(); });
    }
    void finish(Wake w) {
        if (!claim()) return;
        *out = w;
        stop_losers(w);
        asio::post(*ioc, [h = h] { h.resume(); });
    }
};

void start_race(std::coroutine_handle<> h, Wake* out, std::shared_ptr<RaceShared>* state, const StopToken* token,
                std::shared_ptr<Operation> op, std::optional<Duration> timeout) {
    asio::io_context* io = tl_io;
    if (!io) throw std::logic_error("wait outside the runtime");
    auto rs = std::make_shared<RaceShared>();
    *state = rs;  // before any branch can resume `h`; nothing here touches the awaiter after it
    rs->h = h;
    rs->out = out;
    rs->ioc = io;
    bool stopped = false;
    {
        std::lock_guard<std::mutex> g(rs->m);
        if (token) {
            const std::shared_ptr<Signal>* sigs[2] = {&token->stop_signal(), &token->shutdown_signal()};
            const uint64_t seen[2] = {token->stop_gen(), token->shutdown_gen()};
            // Registration order is drawn at random so that neither signal
            // is preferred when both are already fired.
            const int first = (reinterpret_cast<uintptr_t>(rs.get()) >> 6) & 1;
            for (int k = 0; k < 2 && !stopped; ++k) {
                const int i = (first + k) & 1;
                if (!*sigs[i]) continue;
                std::weak_ptr<RaceShared> weak = rs;
                rs->sig[i] = *sigs[i];
                rs->ids[i] = rs->sig[i]->add_waiter(seen[i], [weak] {
                    if (auto s = weak.lock()) s->finish(Wake::Stopped);
                });
                if (rs->ids[i] == 0) stopped = true;
            }
        }
        if (!stopped) rs->op = op;  // a race already stopped never starts its operation
        if (!stopped && timeout) {
            rs->strand.emplace(asio::make_strand(*io));
            rs->timer = std::make_shared<asio::steady_timer>(*rs->strand);
        }
    }
    if (stopped) {
        rs->finish(Wake::Stopped);
        return;
    }
    if (rs->timer) {
        const Duration d = *timeout;
        asio::post(*rs->strand, [rs, d] {
            if (rs->fired.load(std::memory_order_acquire)) return;
            rs->timer->expires_after(d);
            rs->timer->async_wait([rs](const boost::system::error_code& ec) {
                if (!ec) rs->finish(Wake::TimedOut);
            });
        });
    }
    if (op) op->start([rs] { rs->finish(Wake::Done); });
}

void abandon_race(RaceShared& rs) noexcept {
    try {
        if (rs.claim()) rs.stop_losers(Wake::Stopped);
    } catch (...) {
        // Only the posting of the timer's cancel can throw (out of memory);
        // the timer then runs out by itself and finds the race decided.
    }
}

}  // namespace detail

// ---- runtime ---------------------------------------------------------------------------------------------

bool TaskHandle::wait_until(Clock::time_point deadline) const {
    if (!s_) return true;
    std::unique_lock<std::mutex> g(s_->m);
    return s_->cv.wait_until(g, deadline, [&] { return s_->done.load(std::memory_order_acquire); });
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned threads) {
    try {
        auto impl = std::make_unique<Impl>();
        std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
        Impl* p = rt->impl_.get();
        for (unsigned i = 0; i < std::max(1u, threads); ++i)
            p->threads.emplace_back([p] {
                tl_io = &p->ioc;
                for (;;) {
                    try {
                        p->ioc.run();
                        break;
                    } catch (const std::exception& e) {
                        QV_ERROR(kTarget, "runtime handler failed", {"error", e.what()});
                    }
                }
                tl_io = nullptr;
                std::lock_guard<std::mutex> g(p->live_mutex);
                ++p->threads_done;
                p->threads_cv.notify_all();
            });
        return rt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

Runtime::~Runtime() { shutdown(); }

TaskHandle Runtime::spawn(Co<void> task) {
    auto done = std::make_shared<TaskHandle::State>();
    Root r = run_root(std::move(task));
    r.h.promise().done = done;
    {
        std::lock_guard<std::mutex> g(impl_->live_mutex);
        if (!impl_->stopped) {
            r.h.promise().impl = impl_.get();
            impl_->live.insert(r.h.address());
            g_live_tasks.fetch_add(1, std::memory_order_relaxed);
            asio::post(impl_->ioc, [h = r.h] { h.resume(); });
            return TaskHandle(done);
        }
    }
    r.h.destroy();
    return TaskHandle(done);
}

void Runtime::shutdown(Duration grace) {
    {
        std::lock_guard<std::mutex> g(impl_->live_mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // Without the work guard the loop returns once nothing is left to do:
    // the workers go on running what is pending (the tasks told to stop
    // end, the connections they dropped close) for at most `grace`.
    impl_->work.reset();
    if (grace > Duration::zero()) {
        std::unique_lock<std::mutex> g(impl_->live_mutex);
        impl_->threads_cv.wait_for(g, grace, [&] { return impl_->threads_done == impl_->threads.size(); });
    }
    impl_->ioc.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    // Destroy the frames of the tasks still suspended; each one's promise
    // takes itself out of `live`, and each awaiter gives up its race. What
    // the loop still holds for them (handlers, sockets) goes with the loop.
    std::vector<void*> frames;
    {
        std::lock_guard<std::mutex> g(impl_->live_mutex);
        frames.assign(impl_->live.begin(), impl_->live.end());
    }
    for (void* f : frames) std::coroutine_handle<>::from_address(f).destroy();
}

}  // namespace quorvel::net
