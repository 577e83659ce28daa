// Polling feeds of public data: the economic calendar, Treasury yields,
// ESPN scores, National Weather Service forecasts and alerts, and any JSON
// endpoint read by dotted paths.
#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "feeds/poll.hpp"
#include "feeds/poll_kinds.hpp"
#include "feeds/poll_parsers.hpp"
#include "net/url.hpp"

namespace quorvel::feeds {

namespace {

// A request with up to three retries of transient failures (no reply, 429,
// 5xx), pausing 1, 2 and 4 s before them. `kind` starts every message.
struct Retried {
    // Each return of fetch_with_retries sets exactly one of the two.
    std::optional<net::HttpResponse> response;  // a 2xx reply
    std::optional<PollResult> failure;          // the counted failure otherwise
};
net::Co<Retried> fetch_with_retries(net::HttpClient& client, const net::HttpRequest& req, const std::string& feed,
                                    const char* target, std::string kind) {
    std::string pending;
    // Makes four attempts in all: the first one and up to three retries.
    for (unsigned attempt = 0; attempt <= 3; ++attempt) {
        if (attempt > 0) {
            // 1000 shifted by 0, 1 and 2 gives 1000, 2000 and 4000 ms.
            const uint64_t backoff_ms = 1000ull << (attempt - 1);
            QV_INFO(target, kind + " retrying after transient error", {"feed", feed}, {"attempt", attempt},
                    {"backoff_ms", backoff_ms});
            // Cut short by the task's stop, after which nothing more is sent.
            co_await net::pause(feed_secs(static_cast<double>(backoff_ms) / 1000.0));
        }
        // fetch takes the request by value, so each attempt sends a fresh copy and leaves `req`
        // intact for later retries.
        net::HttpRequest copy = req;
        Fetched f = co_await fetch(client, std::move(copy), nullptr);
        Retried out;
        // A stop returns at once, with no retry and no warning.
        if (f.stopped) {
            out.failure = poll_failed("", false);
            co_return out;
        }
        if (!f.response) {
            QV_WARN(target, kind + " request failed", {"feed", feed}, {"error", f.error}, {"attempt", attempt});
            // `pending` keeps the text of the latest transient failure; it is the one reported if
            // every attempt fails.
            pending = f.error;
            continue;
        }
        const unsigned st = f.response->status;
        if (st == 429 || (st >= 500 && st <= 599)) {
            QV_WARN(target, kind + " transient HTTP error", {"feed", feed}, {"status", net::status_text(st)},
                    {"attempt", attempt});
            pending = http_status_error(st);
            continue;
        }
        // Other non-success statuses, such as 404, are not retried and end at once with the status
        // text.
        if (!f.response->success()) {
            QV_WARN(target, kind + " HTTP error", {"feed", feed}, {"status", net::status_text(st)});
            out.failure = poll_failed(http_status_error(st));
            co_return out;
        }
        out.response = std::move(f.response);
        co_return out;
    }
    // Reached only after the fourth transient failure in a row.
    QV_WARN(target, kind + " request failed after 3 retries", {"feed", feed});
    Retried out;
    out.failure = poll_failed(pending);
    co_return out;
}

}  // namespace

// ---- economic calendar -----------------------------------------------------------------------------------

net::Co<void> run_calendar_feed(FeedContext ctx, Calendar cfg) {
    static constexpr const char* T = "_quorvel::feeds::calendar";
    // Without a URL, the list comes only from events_json, parsed once here. A bad URL ends the
    // feed before any polling.
    if (!cfg.api_url.empty()) {
        if (auto r = net::validate_feed_url(cfg.api_url); !r) {
            QV_WARN(T, "Calendar API URL validation failed", {"feed", ctx.name}, {"error", r.error().to_string()});
            co_return;
        }
    }
    const PollFrame frame{T, "Calendar refresh failed", 60.0, 300.0, 10.0};
    // The step lambda is not mutable, so the list sits behind a shared pointer. That lets each run
    // replace it and keeps the replacement for later runs.
    auto events = std::make_shared<std::vector<CalendarEvent>>(parse_calendar_events(cfg.events_json));
    const std::string url = cfg.api_url;
    // ctx itself is moved into run_polling_frame at the end, so the step keeps a copy for the feed
    // name and the error count.
    auto c = std::make_shared<FeedContext>(ctx);
    PollStep step = [c, url, events](net::HttpClient& client) -> net::Co<PollResult> {
        if (!url.empty()) {
            net::HttpRequest req;
            req.url = url;
            Fetched f = co_await fetch(client, std::move(req), nullptr);
            if (f.stopped) co_return poll_failed("", false);
            // A failed refresh keeps the current list; it is counted so a
            // calendar that stopped answering shows in the feed's health.
            std::string error;
            if (!f.response) {
                error = f.error;
            } else if (!f.response->success()) {
                error = http_status_error(f.response->status);
            } else {
                // The body is parsed twice: once here to tell an unreadable reply or a non-array
                // apart, then by parse_calendar_events. A valid array with no usable event keeps
                // the current list and counts no error.
                auto doc = parse_json_doc(f.response->body);
                if (auto* e = std::get_if<std::string>(&doc)) error = *e;
                else if (!std::get<json::value>(doc).is_array()) error = "calendar reply is not a JSON array";
                else if (auto list = parse_calendar_events(f.response->body); !list.empty()) *events = std::move(list);
            }
            if (!error.empty()) {
                QV_WARN(T, "Calendar refresh failed", {"feed", c->name}, {"error", error});
                c->count_error(error);
            }
        }
        const double now = now_secs();
        const CalendarEvent* next = nullptr;
        for (const auto& e : *events)
            if (e.timestamp > now && (!next || e.timestamp < next->timestamp)) next = &e;
        // With no future event, nothing is stored this round.
        if (!next) co_return poll_failed("", false);
        const double secs = next->timestamp - now, days = secs / 86400.0;
        FeedSnapshot s;
        // The price rises linearly from 0 at 30 or more days away to 1 at the event: 6 days gives
        // 1 - 0.2 = 0.8, and 45 days gives 0.
        s.price = std::max(0.0, 1.0 - std::min(days / 30.0, 1.0));
        s.timestamp = now;
        s.source = "calendar:" + next->name;
        s.bid = secs;
        s.ask = calendar_type_code(next->type);
        s.volume_24h = days;
        co_return poll_stored(std::move(s));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

// ---- Treasury yields -------------------------------------------------------------------------------------

std::string redact_key(std::string text, const std::string& key) {
    // An empty form would match at every position, so an empty key leaves the text unchanged.
    if (key.empty()) return text;
    // The raw key and both encodings of it are replaced, so the key is hidden in whichever of
    // these forms it appears.
    for (const std::string& form : {key, net::form_urlencode(key), net::percent_encode(key)}) {
        if (form.empty()) continue;
        // p moves on by 10, the length of "[REDACTED]", so the search resumes after the marker
        // just written.
        for (size_t p = 0; (p = text.find(form, p)) != std::string::npos; p += 10) text.replace(p, form.size(), "[REDACTED]");
    }
    return text;
}

net::Co<void> run_treasury_feed(FeedContext ctx, Treasury cfg) {
    static constexpr const char* T = "_quorvel::feeds::treasury";
    const PollFrame frame{T, "Treasury feed poll failed", 60.0, 300.0, 15.0};
    PollStep step = [cfg](net::HttpClient& client) -> net::Co<PollResult> {
        std::vector<std::pair<std::string, double>> got;
        // Series are fetched one after another. A series that fails, or has no usable value, is
        // skipped; only a stop ends the round early.
        for (const std::string& id : cfg.series_ids) {
            net::HttpRequest req;
            req.url = hosts::fred;
            // With sort_order desc and limit 1, each request returns only the newest observation
            // of its series.
            req.query = {{"series_id", id}, {"file_type", "json"}, {"sort_order", "desc"}, {"limit", "1"},
                         {"api_key", cfg.api_key}};
            Fetched f = co_await fetch(client, std::move(req), nullptr);
            if (f.stopped) co_return poll_failed("", false);
            if (!f.response) {
                // The error text goes through redact_key because the request query carries
                // api_key.
                QV_WARN(T, "Treasury FRED request error", {"series", id}, {"error", redact_key(f.error, cfg.api_key)});
                continue;
            }
            if (!f.response->success()) {
                QV_WARN(T, "Treasury FRED request failed (api_key redacted)", {"series", id},
                        {"status", net::status_text(f.response->status)});
                continue;
            }
            auto doc = parse_json_doc(f.response->body);
            const json::value* v = std::get_if<json::value>(&doc);
            const json::value* obs = v ? member(*v, "observations") : nullptr;
            if (!obs || !obs->is_array() || obs->get_array().empty()) continue;
            const json::value* val = member(obs->get_array()[0], "value");
            if (!val || !val->is_string()) continue;
            auto n = read_number_text(val->get_string());
            // The value arrives as a text. One that is not a finite number leaves the series out.
            if (n && std::isfinite(*n)) got.emplace_back(id, *n);
        }
        if (got.empty()) {
            PollResult r;
            r.error = "no yield data retrieved";
            co_return r;
        }
        // The primary value defaults to the first series read and is replaced when primary_series
        // is among those read.
        double primary = got.front().second;
        for (const auto& [id, v] : got)
            if (id == cfg.primary_series) {
                primary = v;
                break;
            }
        // `got` keeps the order of cfg.series_ids among the series read, so the spread is last
        // minus first times 100: 4.10 and 4.60 give 50. With one series it is 0.
        const double spread = (got.back().second - got.front().second) * 100.0;
        // Values near the double's limit would make the spread infinite:
        // such a reading is refused whole, never stored with an infinity.
        if (!std::isfinite(spread)) {
            PollResult r;
            r.error = "yield values out of range";
            co_return r;
        }
        FeedSnapshot s;
        // All three values are divided by 100, so 4.25 is stored as 0.0425.
        s.price = primary / 100.0;
        s.bid = got.front().second / 100.0;
        s.ask = got.back().second / 100.0;
        s.volume_24h = spread;
        s.last_trade_is_buy = spread > 0.0;
        s.timestamp = now_secs();
        s.source = "treasury:" + cfg.primary_series;
        co_return poll_stored(std::move(s));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

// ---- ESPN scoreboard -------------------------------------------------------------------------------------

net::Co<void> run_espn_feed(FeedContext ctx, ESPN cfg) {
    static constexpr const char* T = "_quorvel::feeds::espn";
    auto word = [](char c) { return ascii_alnum(c) || c == '-'; };
    // Each part must pass path_id_refusal and consist only of ASCII letters, digits and '-' before
    // it goes into the URL. A bad part ends the feed before any polling.
    if (net::path_id_refusal(cfg.sport) || !std::all_of(cfg.sport.begin(), cfg.sport.end(), word)) {
        QV_WARN(T, "ESPN feed: invalid sport parameter, must be [a-zA-Z0-9-]", {"feed", ctx.name}, {"sport", cfg.sport});
        co_return;
    }
    if (net::path_id_refusal(cfg.league) || !std::all_of(cfg.league.begin(), cfg.league.end(), word)) {
        QV_WARN(T, "ESPN feed: invalid league parameter, must be [a-zA-Z0-9-]", {"feed", ctx.name},
                {"league", cfg.league});
        co_return;
    }
    const PollFrame frame{T, "ESPN poll failed", 5.0, 10.0, 10.0};
    const std::string name = ctx.name;
    const std::string url = std::string(hosts::espn) + "/" + *net::path_segment(cfg.sport) + "/" +
                            *net::path_segment(cfg.league) + "/scoreboard";
    PollStep step = [name, url, cfg](net::HttpClient& client) -> net::Co<PollResult> {
        net::HttpRequest req;
        req.url = url;
        Retried r = co_await fetch_with_retries(client, req, name, T, "ESPN");
        // Without a failure, `response` holds a 2xx reply.
        if (r.failure) co_return std::move(*r.failure);
        auto doc = parse_json_doc(r.response->body);
        const json::value* v = std::get_if<json::value>(&doc);
        const json::value* evs = v ? member(*v, "events") : nullptr;
        // An unreadable body, missing events or an empty list all give the same "parse failed".
        if (!evs || !evs->is_array() || evs->get_array().empty()) co_return poll_failed("parse failed");
        const json::array& events = evs->get_array();
        const json::value* ev = nullptr;
        // A configured id must equal a string id exactly. If none matches, the round fails rather
        // than falling back to another event.
        if (cfg.event_id) {
            for (const auto& e : events)
                if (const json::value* id = member(e, "id"); id && id->is_string() && id->get_string() == *cfg.event_id) {
                    ev = &e;
                    break;
                }
        } else {
            // Without an id, the first event whose status reads "in" is chosen, or else the first
            // event.
            for (const auto& e : events)
                if (espn_event_status(e) == "in") {
                    ev = &e;
                    break;
                }
            if (!ev) ev = &events[0];
        }
        if (!ev) co_return poll_failed("parse failed");
        const json::value* comps = member(*ev, "competitions");
        if (!comps || !comps->is_array() || comps->get_array().empty()) co_return poll_failed("parse failed");
        const json::value* teams = member(comps->get_array()[0], "competitors");
        if (!teams || !teams->is_array()) co_return poll_failed("parse failed");
        double home = 0.0, away = 0.0;
        for (const auto& t : teams->get_array()) {
            const json::value* sc = member(t, "score");
            // A missing or non-string score reads as "0". A text that is not a finite number gives
            // 0.
            auto n = read_number_text(sc && sc->is_string() ? std::string_view(sc->get_string()) : std::string_view("0"));
            const double score = n && std::isfinite(*n) ? *n : 0.0;
            const json::value* ha = member(t, "homeAway");
            // Any competitor whose homeAway is not "home" counts as away; when several do, the
            // last one read wins.
            if (ha && ha->is_string() && ha->get_string() == "home") home = score;
            else away = score;
        }
        const json::value* st = member(*ev, "status");
        // The period must be a JSON number; a missing status or period gives 0.
        const double period = st ? json_number(member(*st, "period")).value_or(0.0) : 0.0;
        const json::value* id = member(*ev, "id");
        FeedSnapshot s;
        s.price = home;
        s.bid = away;
        s.volume_24h = std::isfinite(period) ? period : 0.0;
        s.timestamp = now_secs();
        // The source joins sport, league, event id (or "unknown") and the lower-cased status with
        // colons.
        s.source = "espn:" + cfg.sport + ":" + cfg.league + ":" +
                   (id && id->is_string() ? std::string(id->get_string()) : std::string("unknown")) + ":" +
                   espn_event_status(*ev);
        co_return poll_stored(std::move(s));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

// ---- National Weather Service ----------------------------------------------------------------------------

net::Co<void> run_nws_feed(FeedContext ctx, NWS cfg) {
    static constexpr const char* T = "_quorvel::feeds::nws";
    // Any mode other than "alerts" selects the forecast.
    const bool alerts = cfg.mode == "alerts";
    auto capitals = [](const std::string& s, size_t n) {
        return s.size() == n && std::all_of(s.begin(), s.end(), ascii_upper_letter);
    };
    // Only the parameter of the active mode is checked: a 3-capital office for forecasts, a
    // 2-capital state for alerts.
    if (!alerts && !capitals(cfg.office, 3)) {
        QV_WARN(T, "NWS feed: invalid office parameter, must be 3 uppercase letters", {"feed", ctx.name},
                {"office", cfg.office});
        co_return;
    }
    if (alerts && !capitals(cfg.state, 2)) {
        QV_WARN(T, "NWS feed: invalid state parameter, must be 2 uppercase letters", {"feed", ctx.name},
                {"state", cfg.state});
        co_return;
    }
    const PollFrame frame{T, "NWS poll failed", 60.0, 60.0, 15.0};
    const std::string grid = std::to_string(cfg.grid_x) + "," + std::to_string(cfg.grid_y);
    // The state goes into the query as it stands, having passed the two-capitals check.
    const std::string url = alerts ? std::string(hosts::nws) + "/alerts/active?area=" + cfg.state
                                   : std::string(hosts::nws) + "/gridpoints/" + *net::path_segment(cfg.office) + "/" +
                                         grid + "/forecast";
    const std::string source = alerts ? "nws:alerts:" + cfg.state + ":" : "nws:forecast:" + cfg.office + "/" + grid;
    // An empty configured agent falls back to the built-in one.
    std::string agent = cfg.user_agent.empty() ? std::string("Quorvel-SDK/0.5.0") : cfg.user_agent;
    // A text that is no valid header value gets no header at all.
    if (!net::header_value_ok(agent)) agent.clear();
    const std::string name = ctx.name;
    PollStep step = [name, url, source, agent, alerts](net::HttpClient& client) -> net::Co<PollResult> {
        net::HttpRequest req;
        req.url = url;
        if (!agent.empty()) req.headers.emplace_back("User-Agent", agent);
        Retried r = co_await fetch_with_retries(client, req, name, T, "NWS");
        if (r.failure) co_return std::move(*r.failure);
        auto doc = parse_json_doc(r.response->body);
        const json::value* v = std::get_if<json::value>(&doc);
        FeedSnapshot s;
        s.timestamp = now_secs();
        if (alerts) {
            const json::value* feats = v ? member(*v, "features") : nullptr;
            if (!feats || !feats->is_array()) co_return poll_failed("parse failed");
            const json::array& fs = feats->get_array();
            // -1 means no feature carried a severity text. Unrecognized texts rank 0.
            int best = -1;
            for (const auto& f : fs) {
                const json::value* props = member(f, "properties");
                const json::value* sev = props ? member(*props, "severity") : nullptr;
                if (sev && sev->is_string()) best = std::max<int>(best, nws_severity_rank(sev->get_string()));
            }
            static const char* labels[] = {"Unknown", "Minor", "Moderate", "Severe", "Extreme"};
            // The price is 1 while any alert is active, and the bid holds the number of features.
            s.price = fs.empty() ? 0.0 : 1.0;
            s.bid = static_cast<double>(fs.size());
            // std::max(best, 0) keeps the label index within 0..4, so features with no or unknown
            // severity give "Unknown", and no features give "None". Minor plus Severe alerts give
            // rank 3, "Severe".
            s.source = source + (fs.empty() ? "None" : labels[std::max(best, 0)]);
        } else {
            const json::value* props = v ? member(*v, "properties") : nullptr;
            const json::value* periods = props ? member(*props, "periods") : nullptr;
            if (!periods || !periods->is_array() || periods->get_array().empty()) co_return poll_failed("parse failed");
            // Only the first forecast period is read.
            const json::value& p = periods->get_array()[0];
            // A missing, non-number or non-finite value reads as 0.0.
            auto finite = [](std::optional<double> d) { return d && std::isfinite(*d) ? *d : 0.0; };
            s.price = finite(json_number(member(p, "temperature")));
            const json::value* wind = member(p, "windSpeed");
            s.bid = wind && wind->is_string() ? parse_wind_speed(wind->get_string()) : 0.0;
            const json::value* pop = member(p, "probabilityOfPrecipitation");
            // The probability is nested as probabilityOfPrecipitation.value; a null value gives
            // 0.0.
            s.ask = pop ? finite(json_number(member(*pop, "value"))) : 0.0;
            s.source = source;
        }
        co_return poll_stored(std::move(s));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

// ---- any JSON endpoint by dotted paths -------------------------------------------------------------------

net::Co<void> run_rest_json_path_feed(FeedContext ctx, RESTJsonPath cfg) {
    static constexpr const char* T = "_quorvel::feeds::rest_json_path";
    // The URL is checked once before polling; a failure ends the feed.
    if (auto r = net::validate_feed_url(cfg.url); !r) {
        QV_WARN(T, "REST+JsonPath feed URL validation failed", {"feed", ctx.name}, {"error", r.error().to_string()});
        co_return;
    }
    const PollFrame frame{T, "REST+JsonPath poll failed", 1.0, 5.0, 10.0};
    const std::string name = ctx.name;
    PollStep step = [name, cfg](net::HttpClient& client) -> net::Co<PollResult> {
        net::HttpRequest req;
        req.url = cfg.url;
        // A failure from fetch_checked is passed on as it is; otherwise `body` is set.
        Checked r = co_await fetch_checked(client, std::move(req), name, T, "REST+JsonPath");
        if (r.failure) co_return std::move(*r.failure);
        const std::string& body = *r.body;
        // The check runs after the fetch, so the body has already been received. An oversize body
        // is dropped without parsing, and nothing is stored.
        if (body.size() > 10'000'000) {
            QV_WARN(T, "REST+JsonPath response exceeds 10MB limit, skipping", {"feed", name}, {"size", body.size()});
            co_return poll_failed("", false);
        }
        auto doc = parse_json_doc(body);
        if (auto* e = std::get_if<std::string>(&doc)) {
            QV_WARN(T, "REST+JsonPath parse error", {"feed", name}, {"error", *e});
            co_return poll_failed(*e);
        }
        const json::value& v = std::get<json::value>(doc);
        FeedSnapshot s;
        // Without a price_path, the top-level "price" member is read.
        const json::value* price = json_path_value(v, cfg.price_path, "price");
        s.price = finite_number_of(price);
        // A reading without a positive price would put a fresh 0.0 where
        // the scans look for a price: it is not stored (the last one stays)
        // and counts as a failure that says where it looked and what it
        // found, so a wrong path or an error document shows.
        if (!(s.price > 0.0)) {
            // A price_path of "data.px" that finds an object gives: no positive price at path
            // "data.px": found an object of 2 keys.
            std::string error = "no positive price at path \"";
            error += cfg.price_path ? *cfg.price_path : std::string("price");
            error += "\": found ";
            error += json_found_text(price);
            QV_WARN(T, "REST+JsonPath poll found no price", {"feed", name}, {"error", error});
            co_return poll_failed(std::move(error));
        }
        // Bid, ask and volume are optional: each falls back to 0.0 when its path finds nothing or
        // no finite number.
        s.bid = json_path_number(v, cfg.bid_path, "bid");
        s.ask = json_path_number(v, cfg.ask_path, "ask");
        s.volume_24h = json_path_number(v, cfg.volume_path, "volume");
        s.timestamp = now_secs();
        // The source is the feed's own name.
        s.source = name;
        co_return poll_stored(std::move(s));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

}  // namespace quorvel::feeds
