// The streaming feeds' shared waits and record reading (see stream.hpp).
#include "feeds/stream.hpp"

#include <algorithm>

#include "feeds/json_tape.hpp"
#include "net/seam.hpp"

namespace quorvel::feeds {

namespace {
net::Duration scaled_ms(uint64_t ms, double scale) {
    // Milliseconds become seconds times the scale, e.g. 30000 ms at scale 1.0 is 30 s and at 0.01
    // is 0.3 s.
    const double s = static_cast<double>(ms) * 1e-3 * scale;
    return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(s));
}
}  // namespace

net::Duration stream_ms(uint64_t ms) { return scaled_ms(ms, net::seam::time_scale()); }
// Same conversion as stream_ms, but under the seam's answer scale rather than its general one.
net::Duration stream_answer_ms(uint64_t ms) { return scaled_ms(ms, net::seam::answer_time_scale()); }

net::Co<std::optional<Result<net::WsConnection, std::string>>> stream_connect(FeedContext& ctx,
                                                                              std::string url) {
    net::WsSettings st;
    st.connect_timeout = scaled_ms(kConnectTimeoutMs, net::seam::connect_time_scale());
    auto op = net::ws_connect(std::move(url), std::move(st));
    const net::Wake w = co_await net::race(ctx.stop, op);
    // Any wake other than Done, including a stop, returns no result; the caller treats that as the
    // end of the task.
    if (w != net::Wake::Done) co_return std::nullopt;
    co_return op->take();
}

net::Co<StreamRead> stream_read(FeedContext& ctx, net::WsConnection& conn, net::Duration idle) {
    auto op = conn.read();
    // The read races both the stop signal and the idle limit; the event is taken only when the
    // read itself finished.
    const net::Wake w = co_await net::race(ctx.stop, op, idle);
    StreamRead r;
    if (w == net::Wake::Stopped) r.outcome = StreamRead::Outcome::Stopped;
    else if (w == net::Wake::TimedOut) r.outcome = StreamRead::Outcome::Idle;
    else r.event = op->take();
    co_return r;
}

net::Co<std::string> stream_send(net::WsConnection& conn, std::string text) {
    auto op = conn.send_text(std::move(text));
    // The send is awaited without the stop race, so a stop does not cut it short; the result is an
    // error text, empty on success.
    co_await net::unraced(op);
    co_return op->take();
}

net::Co<bool> stream_read_loop(FeedContext& ctx, net::WsConnection& conn, uint64_t idle_ms, ReadLoop how,
                               std::function<void(std::string&)> on_text) {
    for (;;) {
        StreamRead r = co_await stream_read(ctx, conn, stream_ms(idle_ms));
        // Only a stop returns false; every other way out returns true, which callers treat as
        // "reconnect".
        if (r.outcome == StreamRead::Outcome::Stopped) co_return false;
        if (r.outcome == StreamRead::Outcome::Idle) {
            QV_WARN(how.target, how.idle_message);
            co_return true;
        }
        switch (r.event.kind) {
            // Text frames go to the handler, which may alter the string in place; event kinds not
            // listed are ignored and reading continues.
            case net::WsEvent::Kind::Text: on_text(r.event.data); break;
            case net::WsEvent::Kind::Close:
            case net::WsEvent::Kind::End: co_return true;
            case net::WsEvent::Kind::Error:
                // A null tag name logs the error without the extra field.
                if (how.tag.first)
                    QV_WARN(how.target, how.error_message, {how.tag.first, how.tag.second}, {"error", r.event.data});
                else
                    QV_WARN(how.target, how.error_message, {"error", r.event.data});
                ctx.count_error(std::move(r.event.data));
                co_return true;
            default: break;
        }
    }
}

net::Co<bool> backoff_wait(FeedContext& ctx, uint64_t& delay_ms, uint64_t cap_ms) {
    // The reconnect is counted before the sleep, so it is recorded even if a stop cuts the wait
    // short.
    ctx.metrics_update([](FeedMetrics& m) { ++m.reconnect_count; });
    const bool elapsed = co_await net::sleep_for(ctx.stop, stream_ms(delay_ms));
    if (!elapsed) co_return false;
    // Doubling happens only after a full sleep, e.g. 16000 doubles to 32000 and is capped at 30000
    // when cap_ms is 30000.
    delay_ms = std::min(delay_ms * 2, cap_ms);
    co_return true;
}

// ---- strict reading ----------------------------------------------------------------------------------------

StrictDoc parse_strict(std::string_view text, std::initializer_list<std::string_view> watched) {
    StrictDoc d;
    JsonTape t;
    // Keys in `watched` are tracked by the tape; their duplicates are copied into the result after
    // a successful read.
    if (!t.read(text, watched)) {
        d.error = t.error();
        return d;
    }
    d.dups = t.dups();
    d.value = t.to_value();
    return d;
}

bool valid_instrument(std::string_view s, std::string_view extra, size_t max_len) {
    // For example "abc-1" with extra "_-.:" passes, while "" or "a b" fail.
    if (s.empty() || s.size() > max_len) return false;
    for (char c : s) {
        if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string clip_text(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    // Stepping back past UTF-8 continuation bytes (10xxxxxx) moves the cut to a character's first
    // byte, so a multibyte character is never split, e.g. a two-byte character straddling byte 128
    // is dropped whole.
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

}  // namespace quorvel::feeds
