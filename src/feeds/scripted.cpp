// The scripted test feed (see scripted.hpp), on the polling frame.
#include "feeds/scripted.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>

#include "core/clock.hpp"
#include "feeds/poll.hpp"
#include "net/url.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

namespace {

double num(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    if (!v) return 0.0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return 0.0;
}

std::vector<BookLevel> levels(const json::object& o, std::string_view k) {
    std::vector<BookLevel> out;
    const json::value* v = o.if_contains(k);
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        const json::array* a = e.if_array();
        if (!a || a->size() < 2 || !(*a)[0].is_number() || !(*a)[1].is_number()) continue;
        const double p = (*a)[0].to_number<double>(), q = (*a)[1].to_number<double>();
        if (std::isfinite(p) && std::isfinite(q)) out.emplace_back(p, q);
    }
    return out;
}

}  // namespace

ScriptedReading parse_scripted_reply(std::string_view body, const std::string& default_source, double now) {
    ScriptedReading r;
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) {
        r.error = ec ? "invalid JSON: " + ec.message() : std::string("reply is not a JSON object");
        return r;
    }
    const json::object& o = v.get_object();
    FeedSnapshot s;
    s.price = num(o, "price");
    if (!(std::isfinite(s.price) && s.price > 0.0)) {
        r.error = "no positive price in reply";
        return r;
    }
    s.bid = num(o, "bid");
    s.ask = num(o, "ask");
    s.volume_24h = num(o, "volume_24h");
    s.timestamp = o.contains("timestamp") ? num(o, "timestamp") : now;
    const json::value* src = o.if_contains("source");
    s.source = src && src->is_string() ? std::string(src->get_string()) : default_source;
    if (o.contains("bids") || o.contains("asks")) {
        OrderbookSnapshot b;
        b.bid_levels = levels(o, "bids");
        b.ask_levels = levels(o, "asks");
        b.timestamp = s.timestamp;
        b.source = s.source;
        r.book = std::move(b);
    }
    r.snapshot = std::move(s);
    return r;
}

net::Co<void> run_scripted_feed(FeedContext ctx, FeedConfig config) {
    const std::string kind(kind_text(config.index()));
    std::string url = "https://scripted.feed.test/" + kind + "/" + net::percent_encode(ctx.name);
    if (auto* r = std::get_if<REST>(&config)) url = r->url;
    const double interval = interval_of(config).value_or(0.05);
    const PollFrame frame{"_quorvel::feeds", "scripted feed poll failed", 0.001, 0.05, 2.0, 2.0};
    FeedContext* c = &ctx;
    // Named, not a temporary of the co_await expression (GCC 12 destroys
    // such temporaries of coroutine calls twice).
    PollStep step = [c, url, source = kind + ":" + ctx.name](net::HttpClient& client) -> net::Co<PollResult> {
            net::HttpRequest req;
            req.url = url;
            auto op = client.request(std::move(req));
            co_await net::unraced(op);
            auto resp = op->take();
            PollResult out;
            if (!resp) {
                out.error = resp.error();
                co_return out;
            }
            if (!resp.value().success()) {
                out.error = http_status_error(resp.value().status);
                co_return out;
            }
            ScriptedReading rd = parse_scripted_reply(resp.value().body, source, now_secs());
            if (!rd.snapshot) {
                out.error = rd.error;
                co_return out;
            }
            if (rd.book) c->orderbook_insert(std::move(*rd.book));
            out.snapshot = std::move(rd.snapshot);
            co_return out;
        };
    FeedContext task_ctx = ctx;
    co_await run_polling_frame(std::move(task_ctx), frame, interval, std::move(step));
}

}  // namespace quorvel::feeds
