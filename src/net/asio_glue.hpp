// What the src/net implementation files share of the runtime: the event
// loop behind `Runtime` and the loop of the worker thread that is running.
// Included only by the .cpp files of src/net (it pulls in Asio).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <coroutine>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/runtime.hpp"

namespace quorvel::net {

namespace asio = boost::asio;

struct Runtime::Impl {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    std::mutex live_mutex;
    std::unordered_set<void*> live;  // frames of the spawned tasks still alive
    bool stopped = false;
    size_t threads_done = 0;  // workers whose loop has returned (under live_mutex)
    std::condition_variable threads_cv;
};

// The loop of the runtime whose worker thread is calling; null elsewhere.
asio::io_context* current_io();

// A strand on the calling worker's loop, for operations whose handlers and
// cancels must not run at the same time.
asio::strand<asio::io_context::executor_type> make_strand();

}  // namespace quorvel::net
