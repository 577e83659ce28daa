// The fetch records as Python classes, and the frame that runs a fetch body
// for a blocking Python function.
#pragma once

#include "collector/data_fetcher.hpp"
#include "collector/rewards.hpp"
#include "python/classes.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "core/interrupt.hpp"
#include "net/runtime.hpp"

QUORVEL_PY_CLASS(quorvel::collector::HistoricalTrade);
QUORVEL_PY_CLASS(quorvel::collector::OHLCBar);
QUORVEL_PY_CLASS(quorvel::collector::RewardConfig);
QUORVEL_PY_CLASS(quorvel::collector::RewardMarket);

namespace quorvel::collector {

// Runs a body to completion on a one-worker runtime made for the call; a
// body error becomes RuntimeError with its text.
namespace detail {
template <class T>
net::Co<void> deliver(net::Co<Fetch<T>> body, std::shared_ptr<std::promise<Fetch<T>>> out) {
    try {
        out->set_value(co_await std::move(body));
    } catch (...) {
        out->set_exception(std::current_exception());
    }
}
}  // namespace detail

template <class T>
CallResult<T> run_blocking(net::Co<Fetch<T>> body) {
    auto rt = net::Runtime::create(1);
    if (!rt) return PlainError::runtime("failed to create runtime: " + rt.error());
    std::unique_ptr<net::Runtime> runtime = std::move(rt).value();
    auto out = std::make_shared<std::promise<Fetch<T>>>();
    std::future<Fetch<T>> f = out->get_future();
    runtime->spawn(detail::deliver<T>(std::move(body), out));
    // The interpreter lock is let go while the body waits on the network and
    // taken back every 50 ms to look for Ctrl-C; a KeyboardInterrupt unwinds
    // through `runtime`, whose teardown cancels the body at its current wait.
    while (py::without_gil([&] { return f.wait_for(std::chrono::milliseconds(50)); }) !=
           std::future_status::ready)
        poll_interrupt();
    runtime->shutdown();
    Fetch<T> r = f.get();
    if (!r.ok()) return PlainError::runtime(std::move(r).error().text);
    return std::move(r).value();
}

}  // namespace quorvel::collector
