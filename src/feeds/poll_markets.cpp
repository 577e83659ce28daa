// Polling feeds of markets and brokers: the REST price feed, Manifold,
// Robinhood, the Kalshi order book, Interactive Brokers snapshots and
// PredictIt.
#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "feeds/poll.hpp"
#include "feeds/poll_kinds.hpp"
#include "feeds/poll_parsers.hpp"
#include "net/seam.hpp"
#include "net/url.hpp"

namespace quorvel::feeds {

// ---- shared helpers --------------------------------------------------------------------------------------

net::Co<Fetched> fetch(net::HttpClient& client, net::HttpRequest req, const net::StopToken* token) {
    // The running task's stop token, or null when the coroutine has none.
    const net::StopToken* task_stop = co_await net::current_interrupt();
    // Made before the look below, so a shutdown fired after it is not missed.
    const net::StopToken shutdown =
        task_stop ? net::StopToken(nullptr, task_stop->shutdown_signal()) : net::StopToken();
    Fetched out;
    // Either token being already stopped returns before the request is built into a connection.
    if ((token && token->stopped()) || (task_stop && task_stop->stopped())) {
        out.stopped = true;
        co_return out;
    }
    auto op = client.request(std::move(req));
    if (token) {
        // When a stop wins the race, the unfinished operation's result is not read.
        if (co_await net::Race(token, op, std::nullopt) == net::Wake::Stopped) {
            out.stopped = true;
            co_return out;
        }
    } else {
        {
            // The cancel hook lives only for this block, so it watches the operation just while
            // the wait lasts. Without a task token there is nothing to cancel on.
            const net::CancelOnStop cancel_on_shutdown(task_stop ? &shutdown : nullptr, op);
            co_await net::unraced(op);
        }
        // A shutdown seen after the wait counts as a stop even if a reply came in, because the
        // operation may have been cut short.
        if (shutdown.stopped()) {
            out.stopped = true;
            co_return out;
        }
    }
    // The operation yields either a response or the client's error text, and exactly one of the
    // two fields is filled.
    auto r = op->take();
    if (r) out.response = std::move(r.value());
    else out.error = r.error();
    co_return out;
}

net::Co<Checked> fetch_checked(net::HttpClient& client, net::HttpRequest req, const std::string& feed,
                               const char* target, std::string kind) {
    // A null token means the request is not raced; only the shutdown hook inside fetch can cut it
    // short.
    Fetched f = co_await fetch(client, std::move(req), nullptr);
    Checked out;
    if (f.stopped) {
        // The stop case carries empty text with counting off, so the frame neither logs nor counts
        // it.
        out.failure = poll_failed("", false);
    } else if (!f.response) {
        QV_WARN(target, kind + " request failed", {"feed", feed}, {"error", f.error});
        // Each counted failure here goes through poll_failed, whose log flag is false, so the
        // frame does not repeat the warning issued just above.
        out.failure = poll_failed(f.error);
    } else if (!f.response->success()) {
        QV_WARN(target, kind + " HTTP error", {"feed", feed}, {"status", net::status_text(f.response->status)});
        // The count records "HTTP " plus the status text, while the warning carries the status
        // alone.
        out.failure = poll_failed(http_status_error(f.response->status));
    } else {
        out.body = std::move(f.response->body);
    }
    co_return out;
}

// Gives the same time-out settings that run_polling_frame builds, for the kinds that run their own
// loop.
net::HttpClient feed_client(double request_timeout, double connect_timeout) {
    net::HttpSettings hs;
    hs.total_timeout = feed_timeout(request_timeout);
    hs.connect_timeout = feed_timeout(connect_timeout);
    return net::HttpClient(hs);
}

std::optional<std::string> credential_url_refusal(const std::string& url) {
    // The general URL guard runs first, and its refusal text is returned as it stands.
    if (auto r = net::validate_feed_url(url); !r) return r.error().to_string();
    auto u = net::parse_url(url);
    // A URL that passes the guard but does not parse is refused with the same https message.
    if (!u || u.value().scheme != "https") return std::string("validation error: URL must use https");
    return std::nullopt;
}

PollResult poll_failed(std::string text, bool counted) {
    PollResult r;
    r.error = std::move(text);
    r.counted = counted;
    // log is false because the step has already warned, or wants silence, so the frame adds no
    // warning of its own.
    r.log = false;
    return r;
}
PollResult poll_stored(FeedSnapshot s) {
    PollResult r;
    r.snapshot = std::move(s);
    return r;
}

namespace {

// The fields not set here (last trade, update flags and so on) keep FeedSnapshot's defaults.
FeedSnapshot snap(double price, double ts, std::string source, double bid = 0.0, double ask = 0.0,
                  double volume = 0.0) {
    FeedSnapshot s;
    s.price = price;
    s.timestamp = ts;
    s.source = std::move(source);
    s.bid = bid;
    s.ask = ask;
    s.volume_24h = volume;
    return s;
}

// A missing or non-finite optional field becomes 0 rather than failing the whole reading.
double finite_or_zero(std::optional<double> v) { return v && std::isfinite(*v) ? *v : 0.0; }

}  // namespace

// ---- REST price feed -------------------------------------------------------------------------------------

net::Co<void> run_rest_feed(FeedContext ctx, REST cfg) {
    static constexpr const char* T = "_quorvel::feeds";
    if (auto r = net::validate_feed_url(cfg.url); !r) {
        QV_WARN(T, "REST feed URL validation failed", {"feed", ctx.name}, {"error", r.error().to_string()});
        co_return;
    }
    double interval = cfg.interval_secs;
    // The interval is checked here so the fallback gets its own warning. The frame's minimum of 0
    // then lets any positive value through unchanged, so 0.1 s stays 0.1 s.
    if (!(std::isfinite(interval) && interval > 0.0)) {
        QV_WARN(T, "invalid REST feed interval, defaulting to 5s", {"feed", ctx.name}, {"interval", interval});
        interval = 5.0;
    }
    const PollFrame frame{T, "REST feed poll failed", 0.0, 5.0, 10.0};
    const std::string name = ctx.name, url = cfg.url;
    PollStep step = [name, url](net::HttpClient& client) -> net::Co<PollResult> {
        net::HttpRequest req;
        req.url = url;
        Fetched f = co_await fetch(client, std::move(req), nullptr);
        if (f.stopped) co_return poll_failed("", false);
        if (!f.response) {
            QV_WARN(T, "REST feed poll failed", {"feed", name}, {"error", f.error});
            co_return poll_failed(f.error);
        }
        // Only a 2xx reply is a reading: an error page that happens to
        // carry a price must not stand as the latest price.
        if (!f.response->success()) {
            std::string e = http_status_error(f.response->status);
            QV_WARN(T, "REST feed poll failed", {"feed", name}, {"error", e});
            co_return poll_failed(std::move(e));
        }
        const std::string& body = f.response->body;
        // A body over 10,000,000 bytes is warned and then skipped without being counted, before
        // any parse work.
        if (body.size() > 10'000'000) {
            QV_WARN(T, "REST feed response exceeds 10MB limit, skipping", {"feed", name}, {"size", body.size()});
            co_return poll_failed("", false);
        }
        auto doc = parse_json_doc(body);
        if (auto* e = std::get_if<std::string>(&doc)) {
            QV_WARN(T, "REST feed: JSON parse failure", {"feed", name}, {"error", *e});
            co_return poll_failed(*e);
        }
        const json::value& v = std::get<json::value>(doc);
        // A missing price only logs at debug level and is not counted, like a non-positive or
        // non-finite price.
        auto price = json_number(member(v, "price"));
        if (!price) {
            QV_DEBUG(T, "REST feed: JSON missing 'price' field", {"feed", name});
            co_return poll_failed("", false);
        }
        if (!(std::isfinite(*price) && *price > 0.0)) {
            QV_DEBUG(T, "REST feed: skipping invalid price", {"feed", name}, {"price", *price});
            co_return poll_failed("", false);
        }
        // The source is the feed name itself. bid, ask and volume each fall to 0 when absent or
        // not finite.
        co_return poll_stored(snap(*price, now_secs(), name, finite_or_zero(json_number(member(v, "bid"))),
                              finite_or_zero(json_number(member(v, "ask"))),
                              finite_or_zero(json_number(member(v, "volume")))));
    };
    co_await run_polling_frame(std::move(ctx), frame, interval, std::move(step));
}

// ---- Manifold --------------------------------------------------------------------------------------------

net::Co<void> run_manifold_feed(FeedContext ctx, Manifold cfg) {
    static constexpr const char* T = "_quorvel::feeds::manifold";
    // The slug has to pass the path guard and use only lowercase letters, digits and '-'.
    // Otherwise the task ends before any request.
    const bool ok = !net::path_id_refusal(cfg.slug) && std::all_of(cfg.slug.begin(), cfg.slug.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
    if (!ok) {
        QV_WARN(T, "Manifold feed: invalid slug, must match [a-z0-9-]", {"feed", ctx.name}, {"slug", cfg.slug});
        co_return;
    }
    const PollFrame frame{T, "Manifold request failed", 1.0, 5.0, 10.0};
    const std::string name = ctx.name, url = std::string(hosts::manifold) + *net::path_segment(cfg.slug),
                      source = "manifold:" + cfg.slug;
    PollStep step = [name, url, source](net::HttpClient& client) -> net::Co<PollResult> {
        net::HttpRequest req;
        req.url = url;
        Checked r = co_await fetch_checked(client, std::move(req), name, T, "Manifold");
        if (r.failure) co_return std::move(*r.failure);
        auto doc = parse_json_doc(*r.body);
        const json::value* v = std::get_if<json::value>(&doc);
        auto p = v ? json_number(member(*v, "probability")) : std::nullopt;
        // A reply that does not parse, or a probability outside [0, 1] or not finite, is counted
        // as "parse failed" with no warning.
        if (!p || !std::isfinite(*p) || *p < 0.0 || *p > 1.0) co_return poll_failed("parse failed");
        // `v` is non-null here, since a probability was read from it.
        const double volume = json_number(member(*v, "volume")).value_or(0.0);
        co_return poll_stored(snap(*p, now_secs(), source, 0.0, 0.0, std::isfinite(volume) ? volume : 0.0));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

// ---- Robinhood -------------------------------------------------------------------------------------------

namespace {
// Accepts a number or numeric text. Missing, negative or non-finite values give 0.
double non_negative(const json::value* v) {
    auto n = number_or_text(v);
    return n && std::isfinite(*n) && *n >= 0.0 ? *n : 0.0;
}
}  // namespace

net::Co<void> run_robinhood_feed(FeedContext ctx, Robinhood cfg) {
    static constexpr const char* T = "_quorvel::feeds::robinhood";
    // The bearer token goes only to a guarded https base.
    if (cfg.api_url) {
        if (auto why = credential_url_refusal(*cfg.api_url)) {
            QV_WARN(T, "robinhood feed: API URL refused", {"feed", ctx.name}, {"error", *why});
            co_return;
        }
    }
    // Each symbol is a segment of the quote's path, which no symbol may leave.
    for (const std::string& sym : cfg.symbols)
        if (const char* why = net::path_id_refusal(sym)) {
            QV_WARN(T, "robinhood feed: invalid symbol, aborting", {"feed", ctx.name}, {"symbol", sym}, {"error", why});
            co_return;
        }
    // This kind runs its own loop instead of the frame, because one round makes one request per
    // symbol and a rate limit stops the rest of that round.
    net::HttpClient client = feed_client(10.0);
    // A finite, positive interval is raised to at least 1 s; anything else gives 5 s.
    const double interval = std::isfinite(cfg.interval_secs) && cfg.interval_secs > 0.0
                                ? std::max(cfg.interval_secs, 1.0)
                                : 5.0;
    const std::string base = cfg.api_url ? *cfg.api_url : std::string(hosts::robinhood);
    ctx.set_connected(true);
    {
        std::string list = "[";
        // Builds a readable list for the log, for example ["btc-usd", "eth-usd"].
        for (size_t i = 0; i < cfg.symbols.size(); ++i) list += (i ? ", \"" : "\"") + cfg.symbols[i] + "\"";
        list += "]";
        QV_INFO(T, "robinhood feed: starting REST poll", {"symbols", list}, {"interval_secs", interval});
    }
    uint64_t backoff_ms = 0;
    for (;;) {
        bool stop = false;
        for (const std::string& sym : cfg.symbols) {
            const std::string up = ascii_upper(sym);
            net::HttpRequest req;
            req.url = base + "/crypto/trading/pairs/" + *net::path_segment(up) + "/quote/";
            req.headers.emplace_back("Authorization", "Bearer " + cfg.api_key);
            req.header_sources = {{"Authorization", "robinhood feed: api_key"}};
            // Passing the stop token races each request, so the feed's own stop ends the task even
            // in the middle of a request.
            Fetched f = co_await fetch(client, std::move(req), &ctx.stop);
            if (f.stopped) {
                stop = true;
                break;
            }
            if (!f.response) {
                QV_WARN(T, "robinhood feed: request failed", {"feed", ctx.name}, {"symbol", sym}, {"error", f.error});
                ctx.count_error(f.error);
                continue;
            }
            const unsigned st = f.response->status;
            if (st == 429) {
                QV_WARN(T, "robinhood feed: rate limited (429)", {"feed", ctx.name});
                // The back-off doubles from at least 1 s and is capped at 30 s: 2 s, 4 s, 8 s, 16
                // s, then 30 s. The break skips the round's remaining symbols.
                backoff_ms = std::min<uint64_t>(30000, 2 * std::max<uint64_t>(backoff_ms, 1000));
                ctx.count_error("rate limited (429)");
                break;
            }
            if (!f.response->success()) {
                QV_DEBUG(T, "robinhood feed: non-200 response", {"feed", ctx.name}, {"symbol", sym}, {"status", st});
                ctx.count_error("HTTP " + std::to_string(st));
                continue;
            }
            // Only a 2xx reply clears the back-off. Other errors leave it as it was.
            backoff_ms = 0;
            auto doc = parse_json_doc(f.response->body);
            if (auto* e = std::get_if<std::string>(&doc)) {
                QV_WARN(T, "robinhood feed: JSON parse failed", {"feed", ctx.name}, {"symbol", sym}, {"error", *e});
                ctx.count_error(*e);
                continue;
            }
            const json::value& v = std::get<json::value>(doc);
            const json::value* pm = member(v, "mark_price");
            // A present mark_price is used even if it cannot be read. The symbol is then skipped
            // without falling back to the last trade price.
            auto price = number_or_text(pm ? pm : member(v, "last_trade_price"));
            // An unusable price is skipped silently: no warning and no error count.
            if (!price || !std::isfinite(*price) || !(*price > 0.0)) continue;
            FeedSnapshot s = snap(*price, now_secs(), "robinhood:" + up, non_negative(member(v, "bid_price")),
                                  non_negative(member(v, "ask_price")), non_negative(member(v, "volume")));
            // Each symbol gets its own entry under "<feed>:<SYMBOL>". The feed's own entry follows
            // whichever symbol succeeded last in the round.
            ctx.snapshot_insert(ctx.name + ":" + up, s);
            ctx.snapshot_entry(ctx.name, [&](FeedSnapshot& e, bool created) {
                if (created) {
                    e = s;
                    return;
                }
                // On an existing entry volume_24h is not touched, so it keeps the value from when
                // the entry was created.
                e.price = s.price;
                e.bid = s.bid;
                e.ask = s.ask;
                e.source = s.source;
                e.timestamp = s.timestamp;
            });
            ctx.count_update(now_secs());
        }
        if (stop) break;
        // A pending back-off replaces the interval for this pause, so a 4000 ms back-off gives a 4
        // s pause.
        const double pause = backoff_ms ? static_cast<double>(backoff_ms) / 1000.0 : interval;
        // The first round runs at once; the wait comes after each round, unlike the frame, which
        // waits first.
        if (!co_await net::sleep_for(ctx.stop, feed_secs(pause))) break;
    }
    ctx.set_connected(false);
}

// ---- Kalshi order book -----------------------------------------------------------------------------------

net::Co<void> run_kalshi_book_feed(FeedContext ctx, KalshiBook cfg) {
    static constexpr const char* T = "_quorvel::feeds::kalshi_book";
    // The ticker has to pass the path guard and use only letters, digits, '-' and '_'. Otherwise
    // the task ends before any request.
    if (net::path_id_refusal(cfg.ticker) || !std::all_of(cfg.ticker.begin(), cfg.ticker.end(), [](char c) {
            return ascii_alnum(c) || c == '-' || c == '_';
        })) {
        QV_WARN(T, "kalshi feed: invalid ticker characters, aborting", {"ticker", cfg.ticker});
        co_return;
    }
    net::HttpClient client = feed_client(10.0);
    const std::string url = std::string(hosts::kalshi) + "/markets/" + *net::path_segment(cfg.ticker) + "/orderbook";
    const std::string source = "kalshi:" + cfg.ticker;
    QV_DEBUG(T, "kalshi feed: starting orderbook poll", {"ticker", cfg.ticker}, {"url", url});
    ctx.set_connected(true);
    constexpr uint64_t base_ms = 2000, cap_ms = 30000;
    // Starts at 2 s and doubles on each failure, up to 30 s: 2, 4, 8, 16, 30. Any 2xx reply sets
    // it back to 2 s.
    uint64_t interval_ms = base_ms;
    while (co_await net::sleep_for(ctx.stop, feed_secs(static_cast<double>(interval_ms) / 1000.0))) {
        net::HttpRequest req;
        req.url = url;
        // Not raced: a feed stop during a request lets it finish, and the loop then ends at its
        // next wait.
        Fetched f = co_await fetch(client, std::move(req), nullptr);
        if (f.stopped) break;
        if (!f.response) {
            QV_WARN(T, "kalshi feed: poll failed", {"ticker", cfg.ticker}, {"error", f.error});
            interval_ms = std::min(interval_ms * 2, cap_ms);
            ctx.count_error(f.error);
            continue;
        }
        const unsigned st = f.response->status;
        if (st == 429) {
            interval_ms = std::min(interval_ms * 2, cap_ms);
            QV_WARN(T, "kalshi feed: rate limited (429), backing off", {"ticker", cfg.ticker},
                    {"next_interval_ms", interval_ms});
            ctx.count_error("rate limited (429)");
            continue;
        }
        if (!f.response->success()) {
            QV_WARN(T, "kalshi feed: orderbook request failed", {"ticker", cfg.ticker}, {"status", net::status_text(st)});
            interval_ms = std::min(interval_ms * 2, cap_ms);
            ctx.count_error(http_status_error(st));
            continue;
        }
        interval_ms = base_ms;
        auto doc = parse_json_doc(f.response->body);
        const json::value* v = std::get_if<json::value>(&doc);
        // A body that does not parse is skipped without a count, after the interval has already
        // been reset.
        if (!v) continue;
        const json::value* ob = member(*v, "orderbook");
        // The levels are read from an "orderbook" member when there is one, and from the top-level
        // object otherwise.
        const json::value& book = ob ? *ob : *v;
        // NO bids at 1 or more imply no YES offer: they give no level, and
        // the best ask comes from the best NO bid left.
        KalshiYesBook levels = kalshi_yes_book(book);
        warn_kalshi_non_finite(levels.non_finite);
        // The first level on each side is taken as the best, and a side with no levels gives 0.
        const double bid = levels.bids.empty() ? 0.0 : levels.bids.front().first;
        const double ask = levels.asks.empty() ? 0.0 : levels.asks.front().first;
        double price = 0.0;
        // Both sides present with ask below 1 gives the midpoint: bid 0.42 and ask 0.46 give 0.44.
        // Otherwise the bid, or else the ask, stands alone.
        if (bid > 0.0 && ask > 0.0 && ask < 1.0) price = (bid + ask) * 0.5;
        else if (bid > 0.0) price = bid;
        else if (ask > 0.0) price = ask;
        if (!(price > 0.0)) continue;
        const double t = now_secs();
        // The price snapshot and the full book are stamped with the same time and source.
        ctx.snapshot_insert(ctx.name, snap(price, t, source, bid, ask));
        OrderbookSnapshot b;
        b.bid_levels = std::move(levels.bids);
        b.ask_levels = std::move(levels.asks);
        b.timestamp = t;
        b.source = source;
        ctx.orderbook_insert(std::move(b));
        ctx.count_update(t);
    }
    ctx.set_connected(false);
}

// ---- Interactive Brokers snapshots -----------------------------------------------------------------------

net::Co<void> run_ibkr_feed(FeedContext ctx, IBKR cfg) {
    static constexpr const char* T = "_quorvel::feeds::ibkr";
    // The bearer token goes only to a guarded https base.
    if (auto why = credential_url_refusal(cfg.api_url)) {
        QV_WARN(T, "ibkr feed: API URL refused", {"feed", ctx.name}, {"error", *why});
        co_return;
    }
    net::HttpClient client = feed_client(10.0);
    for (const std::string& c : cfg.conids) {
        // Each conid must be non-empty and all digits, which lets the list be joined into the
        // query text without escaping.
        if (c.empty() || !std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            QV_WARN(T, "IBKR feed: invalid conid, must be numeric digits only", {"feed", ctx.name}, {"conid", c});
            co_return;
        }
    }
    const double interval = std::isfinite(cfg.interval_secs) && cfg.interval_secs > 0.0
                                ? std::max(cfg.interval_secs, 1.0)
                                : 5.0;
    std::string list;
    for (const std::string& c : cfg.conids) list += (list.empty() ? "" : ",") + c;
    QV_INFO(T, "ibkr feed: starting", {"feed", ctx.name}, {"conids", list}, {"interval_secs", interval});
    ctx.set_connected(true);
    for (;;) {
        net::HttpRequest req;
        req.url = cfg.api_url + "/iserver/marketdata/snapshot?conids=" + list + "&fields=31,84,85,86,88";
        req.headers.emplace_back("Authorization", "Bearer " + cfg.access_token);
        req.header_sources = {{"Authorization", "ibkr feed: access_token"}};
        // Raced against the feed's stop token, so a stop or a shutdown ends the request at once.
        // The branch below logs which one fired.
        Fetched f = co_await fetch(client, std::move(req), &ctx.stop);
        if (f.stopped) {
            if (ctx.stop.shutdown_fired()) QV_DEBUG(T, "ibkr feed: global shutdown", {"feed", ctx.name});
            else QV_DEBUG(T, "ibkr feed: feed shutdown", {"feed", ctx.name});
            break;
        }
        if (!f.response) {
            QV_WARN(T, "ibkr feed: request failed", {"feed", ctx.name}, {"error", f.error});
            ctx.count_error(f.error);
        } else if (!f.response->success()) {
            const std::string st = net::status_text(f.response->status);
            QV_WARN(T, "ibkr feed: non-success response", {"feed", ctx.name}, {"status", st});
            ctx.count_error("HTTP " + st);
        } else if (auto doc = parse_json_doc(f.response->body); auto* e = std::get_if<std::string>(&doc)) {
            QV_WARN(T, "ibkr feed: JSON parse error", {"feed", ctx.name}, {"error", *e});
            ctx.count_error(*e);
        } else if (const json::array* arr = std::get<json::value>(doc).if_array()) {
            const double t = now_secs();
            for (const json::value& el : *arr) {
                const json::value* cv = member(el, "conid");
                std::string conid;
                // The conid may come as an unsigned number, a non-negative signed number or a
                // string. Any other form skips the element.
                if (cv && cv->is_uint64()) conid = std::to_string(cv->get_uint64());
                else if (cv && cv->is_int64() && cv->get_int64() >= 0) conid = std::to_string(cv->get_int64());
                else if (cv && cv->is_string()) conid = std::string(cv->get_string());
                if (conid.empty()) continue;
                const double price = ibkr_snapshot_field(el, "31");
                // The element's field "31" is used as the price, and `!(price > 0)` also skips
                // NaN.
                if (!(price > 0.0)) {
                    QV_DEBUG(T, "ibkr feed: invalid last price, skipping", {"feed", ctx.name}, {"conid", conid});
                    continue;
                }
                const double b = ibkr_snapshot_field(el, "84"), a = ibkr_snapshot_field(el, "86");
                const double bid = b > 0.0 ? b : 0.0, ask = a > 0.0 ? a : 0.0;
                const std::string source = "ibkr:" + conid;
                // Builds an updater for one entry. A new entry is filled whole; an existing one
                // gets the new price and time, and keeps its old bid or ask when the new one is 0.
                auto write = [&](bool own_source, const std::string& fresh_source) {
                    return [&, own_source, fresh_source](FeedSnapshot& s, bool created) {
                        if (created) {
                            s = snap(price, t, fresh_source, bid, ask);
                            return;
                        }
                        s.price = price;
                        s.timestamp = t;
                        if (own_source) s.source = source;
                        if (bid > 0.0) s.bid = bid;
                        if (ask > 0.0) s.ask = ask;
                    };
                };
                ctx.snapshot_entry(ctx.name + ":" + conid, write(true, source));
                // The feed's own entry is created with the feed name as its source and keeps that
                // source afterwards. It ends up holding the last valid conid in the array.
                ctx.snapshot_entry(ctx.name, write(false, ctx.name));
            }
            // Counted once per array reply, even when every element was skipped.
            ctx.count_update(t);
        }
        // The first request goes out at once, and each later one follows a full interval.
        if (!co_await net::sleep_for(ctx.stop, feed_secs(interval))) break;
    }
    ctx.set_connected(false);
}

// ---- PredictIt -------------------------------------------------------------------------------------------

net::Co<void> run_predictit_feed(FeedContext ctx, PredictIt cfg) {
    static constexpr const char* T = "_quorvel::feeds::predictit";
    const PollFrame frame{T, "PredictIt request failed", 1.0, 5.0, 10.0};
    const std::string name = ctx.name;
    const std::string url = std::string(hosts::predictit) + std::to_string(cfg.market_id);
    const std::string source =
        "predictit:" + std::to_string(cfg.market_id) + "/" + std::to_string(cfg.contract_id.value_or(0));
    // The lambda is copied into the frame, so the back-off lives behind a shared pointer and keeps
    // its value across polls.
    auto backoff = std::make_shared<double>(0.0);
    const std::optional<uint64_t> want = cfg.contract_id;
    PollStep step = [name, url, source, backoff, want](net::HttpClient& client) -> net::Co<PollResult> {
        net::HttpRequest req;
        req.url = url;
        Fetched f = co_await fetch(client, std::move(req), nullptr);
        if (f.stopped) co_return poll_failed("", false);
        PollResult out;
        if (!f.response) {
            QV_WARN(T, "PredictIt request failed", {"feed", name}, {"error", f.error});
            out = poll_failed(f.error);
        } else if (f.response->status == 429) {
            *backoff = std::min(2.0 * *backoff + 1.0, 60.0);
            QV_WARN(T, "PredictIt 429, backing off", {"feed", name}, {"backoff", *backoff});
            out = poll_failed("429 Too Many Requests");
        } else if (*backoff = 0.0; !f.response->success()) {
            QV_WARN(T, "PredictIt HTTP error", {"feed", name}, {"status", net::status_text(f.response->status)});
            out = poll_failed(http_status_error(f.response->status));
        } else {
            // Stays a counted "parse failed" unless a suitable contract is found below.
            out = poll_failed("parse failed");
            auto doc = parse_json_doc(f.response->body);
            const json::value* v = std::get_if<json::value>(&doc);
            const json::value* cs = v ? member(*v, "contracts") : nullptr;
            const json::value* chosen = nullptr;
            if (cs && cs->is_array() && !cs->get_array().empty()) {
                for (const json::value& c : cs->get_array()) {
                    // With no contract id set, the first contract in the list is used.
                    if (!want) {
                        chosen = &c;
                        break;
                    }
                    const json::value* id = member(c, "id");
                    // The id has to be an unsigned number, or a non-negative signed one, equal to
                    // the configured id. A textual id never matches.
                    if (id && ((id->is_uint64() && id->get_uint64() == *want) ||
                               (id->is_int64() && id->get_int64() >= 0 &&
                                static_cast<uint64_t>(id->get_int64()) == *want))) {
                        chosen = &c;
                        break;
                    }
                }
            }
            if (chosen) {
                const double p = json_number(member(*chosen, "lastTradePrice")).value_or(0.0);
                const double b = json_number(member(*chosen, "bestBuyYesCost")).value_or(0.0);
                const double a = json_number(member(*chosen, "bestSellYesCost")).value_or(0.0);
                // Missing bid or ask values become 0 and still pass. Only a positive, finite last
                // price makes a reading.
                if (std::isfinite(p) && p > 0.0 && std::isfinite(b) && b >= 0.0 && std::isfinite(a) && a >= 0.0)
                    out = poll_stored(snap(p, now_secs(), source, b, a));
            }
        }
        // The frame adds this to the next wait: a 5 s interval with a 3 s back-off gives an 8 s
        // wait.
        out.extra_wait = *backoff;
        co_return out;
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

}  // namespace quorvel::feeds
