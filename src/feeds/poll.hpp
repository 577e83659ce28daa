// The frame every HTTP polling feed runs in: optional start check, one HTTP
// client for the task's life, the interval rule (at least the kind's
// minimum; its default for zero, negative or non-finite values), then
// wait-poll cycles. The wait races the stop and shutdown signals against one
// interval's timer, armed anew each time, so the first poll comes one
// interval after the start; a signal fired during a poll is kept by the
// stop token and ends the task at its next wait, the poll sending nothing
// more after it (feeds/poll_kinds.hpp, `fetch`). A good poll stores a whole
// snapshot and then counts the update; a failed one is logged and, when the
// kind counts it, counted with its text.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "feeds/context.hpp"
#include "net/http.hpp"

namespace quorvel::feeds {

struct PollFrame {
    const char* target;        // log target of the kind
    const char* fail_message;  // WARN text of a failed poll
    double min_interval;
    double default_interval;
    double request_timeout;
    double connect_timeout = 5.0;
};

struct PollResult {
    std::optional<FeedSnapshot> snapshot;  // set on success
    std::string error;                     // the failure's text otherwise
    bool counted = true;                   // whether the failure enters the metrics
    bool log = true;                       // false: the step logged it itself (or it is silent)
    double extra_wait = 0.0;               // seconds added to the next wait (a kind's back-off)
};

using PollStep = std::function<net::Co<PollResult>(net::HttpClient&)>;

// A duration of `s` seconds times the seam's feed time scale (1 outside
// tests): every feed wait and time-out goes through it.
net::Duration feed_secs(double s);
// The same for a time-out, never scaled below 0.3 s (or `s` itself when
// smaller), so a scaled test still gives a loopback handshake its time.
net::Duration feed_timeout(double s);

// The wait between polls for a requested interval.
double resolve_interval(const PollFrame& f, double interval_secs);

// `start_error`: a failed start check (logged with `start_message`, the task
// ends without touching its metrics).
net::Co<void> run_polling_frame(FeedContext ctx, PollFrame frame, double interval_secs, PollStep step,
                                std::optional<std::string> start_error = std::nullopt,
                                const char* start_message = nullptr);

// "HTTP 503 Service Unavailable".
std::string http_status_error(unsigned status);

}  // namespace quorvel::feeds
