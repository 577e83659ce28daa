// The polling frame (see poll.hpp).
#include "feeds/poll.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "net/seam.hpp"

namespace quorvel::feeds {

// A finite, positive request is raised to the kind's minimum (min 0.5, v 0.2 gives 0.5; v 3 stays
// 3). Zero, negative, NaN and infinite requests all fall to the kind's default.
double resolve_interval(const PollFrame& f, double v) {
    if (std::isfinite(v) && v > 0.0) return std::max(v, f.min_interval);
    return f.default_interval;
}

net::Duration feed_timeout(double s) {
    // The seam returns scaled seconds as a double, and duration_cast turns them into the client's
    // duration type.
    const double v = net::seam::scaled_timeout(s);
    return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(v));
}

std::string http_status_error(unsigned status) { return "HTTP " + net::status_text(status); }

net::Duration feed_secs(double s) {
    const double v = s * net::seam::time_scale();
    // Written as !(v > 0) so that NaN also gives zero, along with zero and negative products.
    if (!(v > 0.0)) return net::Duration::zero();
    // Very large and infinite waits are held to 1e9 seconds before the conversion, so the cast
    // always gets a finite, bounded value.
    if (v >= 1e9) return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(1e9));
    return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(v));
}

net::Co<void> run_polling_frame(FeedContext ctx, PollFrame frame, double interval_secs, PollStep step,
                                std::optional<std::string> start_error, const char* start_message) {
    if (start_error) {
        QV_WARN(frame.target, start_message ? start_message : "feed start check failed", {"feed", ctx.name},
                {"error", *start_error});
        co_return;
    }
    net::HttpSettings hs;
    hs.total_timeout = feed_timeout(frame.request_timeout);
    hs.connect_timeout = feed_timeout(frame.connect_timeout);
    net::HttpClient client(hs);
    // Worked out once for the task's life; only `extra` changes between cycles.
    const double wait = resolve_interval(frame, interval_secs);
    double extra = 0.0;
    ctx.set_connected(true);
    // sleep_for returns false once the stop or shutdown signal fires, which ends the loop and
    // clears the connected flag below.
    while (co_await net::sleep_for(ctx.stop, feed_secs(wait + extra))) {
        PollResult r = co_await step(client);
        // Each poll replaces the back-off rather than adding to it, so a step that returns 0
        // brings the next wait back to the plain interval.
        extra = r.extra_wait;
        if (r.snapshot) {
            ctx.snapshot_insert(ctx.name, std::move(*r.snapshot));
            ctx.count_update(now_secs());
        } else {
            if (r.log) QV_WARN(frame.target, frame.fail_message, {"feed", ctx.name}, {"error", r.error});
            if (r.counted) ctx.count_error(std::move(r.error));
        }
    }
    ctx.set_connected(false);
}

}  // namespace quorvel::feeds
