// The scripted test feed (see scripted.hpp), on the polling frame.
#include "feeds/scripted.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/poll.hpp"
#include "feeds/poll_kinds.hpp"
#include "net/url.hpp"

namespace quorvel::feeds {

namespace {

// A missing or non-numeric value reads as 0; the caller checks positivity where it matters.
double num(JsonRef v) { return v.number().value_or(0.0); }

std::vector<BookLevel> levels(JsonRef v) {
    std::vector<BookLevel> out;
    if (!v.is_array()) return out;
    out.reserve(v.size());
    for (const JsonRef e : v.elements()) {
        // Only arrays of at least two numbers count, and a pair with a non-finite member is
        // dropped; the levels keep their order and are not checked for positive prices.
        if (!e.is_array() || e.size() < 2) continue;
        const auto p = e.at(0).number();
        const auto q = e.at(1).number();
        if (!p || !q) continue;
        if (std::isfinite(*p) && std::isfinite(*q)) out.emplace_back(*p, *q);
    }
    return out;
}

}  // namespace

ScriptedReading parse_scripted_reply(std::string_view body, const std::string& default_source, double now) {
    // The tape is reused per thread, so its buffers persist between replies on that thread.
    thread_local JsonTape tape;
    ScriptedReading r;
    if (!tape.read(body) || !tape.root().is_object()) {
        // The tape's own error is preferred; an empty error with a parsed root means valid JSON
        // that is not an object.
        r.error = tape.error().empty() ? std::string("reply is not a JSON object") : "invalid JSON: " + tape.error();
        return r;
    }
    // price, bid, ask, volume_24h, timestamp, source, bids, asks
    std::array<JsonRef, 8> f;
    tape.root().members<8>({"price", "bid", "ask", "volume_24h", "timestamp", "source", "bids", "asks"}, f);
    FeedSnapshot s;
    s.price = num(f[0]);
    // The negated test also refuses NaN, so a price of NaN, 0, negative or absent yields only an
    // error.
    if (!(std::isfinite(s.price) && s.price > 0.0)) {
        r.error = "no positive price in reply";
        return r;
    }
    s.bid = num(f[1]);
    s.ask = num(f[2]);
    s.volume_24h = num(f[3]);
    // A missing timestamp takes `now`, but a present non-numeric one reads as 0 through num.
    s.timestamp = f[4] ? num(f[4]) : now;
    s.source = f[5].is_string() ? std::string(f[5].get_string()) : default_source;
    // A book is built only when a "bids" or "asks" key exists, and it shares the snapshot's
    // timestamp and source.
    if (f[6] || f[7]) {
        OrderbookSnapshot b;
        b.bid_levels = levels(f[6]);
        b.ask_levels = levels(f[7]);
        b.timestamp = s.timestamp;
        b.source = s.source;
        r.book = std::move(b);
    }
    r.snapshot = std::move(s);
    return r;
}

net::Co<void> run_scripted_feed(FeedContext ctx, FeedConfig config) {
    const std::string kind(kind_text(config.index()));
    // The feed name is percent-encoded so it forms a single path segment.
    std::string url = "https://scripted.feed.test/" + kind + "/" + net::percent_encode(ctx.name);
    if (auto* r = std::get_if<REST>(&config)) url = r->url;
    const double interval = interval_of(config).value_or(0.05);
    const PollFrame frame{"_quorvel::feeds", "scripted feed poll failed", 0.001, 0.05, 2.0, 2.0};
    // The step stores a pointer to this frame's ctx, which lives in this coroutine until
    // run_polling_frame completes.
    FeedContext* c = &ctx;
    // Named, not a temporary of the co_await expression (GCC 12 destroys
    // such temporaries of coroutine calls twice).
    PollStep step = [c, url, source = kind + ":" + ctx.name](net::HttpClient& client) -> net::Co<PollResult> {
            net::HttpRequest req;
            req.url = url;
            Fetched f = co_await fetch(client, std::move(req), nullptr);
            // A stopped fetch reports an empty failure marked false, distinct from the error
            // results below.
            if (f.stopped) co_return poll_failed("", false);
            PollResult out;
            if (!f.response) {
                out.error = f.error;
                co_return out;
            }
            if (!f.response->success()) {
                out.error = http_status_error(f.response->status);
                co_return out;
            }
            ScriptedReading rd = parse_scripted_reply(f.response->body, source, now_secs());
            if (!rd.snapshot) {
                out.error = rd.error;
                co_return out;
            }
            // The book goes into the context directly before the snapshot is handed back to the
            // polling frame.
            if (rd.book) c->orderbook_insert(std::move(*rd.book));
            out.snapshot = std::move(rd.snapshot);
            co_return out;
        };
    // The polling frame receives a copy, leaving `ctx` in place for the pointer held by the step.
    FeedContext task_ctx = ctx;
    co_await run_polling_frame(std::move(task_ctx), frame, interval, std::move(step));
}

}  // namespace quorvel::feeds
