// Polling feeds of a chain node over JSON-RPC: pending exchange orders in
// the mempool, and an oracle contract's latest round.
#include <boost/json/serialize.hpp>
#include <cmath>

#include "core/clock.hpp"
#include "feeds/config.hpp"
#include "feeds/poll.hpp"
#include "feeds/poll_kinds.hpp"
#include "feeds/poll_parsers.hpp"
#include "net/url.hpp"

namespace quorvel::feeds {

namespace {

// POSTs one JSON-RPC call (see fetch_checked).
net::Co<Checked> rpc_post(net::HttpClient& client, std::string url, std::string payload, const std::string& feed,
                          const char* target, std::string kind) {
    // Builds a POST with the JSON-RPC text as its body. The stop skip, the transport error and the
    // non-2xx warning and count are all left to fetch_checked.
    net::HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    req.json(std::move(payload));
    co_return co_await fetch_checked(client, std::move(req), feed, target, std::move(kind));
}

}  // namespace

// ---- mempool ---------------------------------------------------------------------------------------------

net::Co<void> run_mempool_feed(FeedContext ctx, Mempool cfg) {
    static constexpr const char* T = "_quorvel::feeds::mempool";
    // Checked once before the frame starts. On refusal the task ends without ever marking itself
    // connected.
    if (auto r = net::validate_feed_url(cfg.rpc_url); !r) {
        QV_WARN(T, "Mempool RPC URL validation failed", {"feed", ctx.name}, {"error", r.error().to_string()});
        co_return;
    }
    // Wait of at least 0.5 s, 2 s when the requested interval is unusable, and a 10 s request
    // time-out.
    const PollFrame frame{T, "Mempool poll failed", 0.5, 2.0, 10.0};
    const std::string name = ctx.name, source = "mempool:" + ctx.name, url = cfg.rpc_url;
    std::vector<std::string> watched;
    // The watched addresses are lowercased once so they compare case-insensitively with each
    // transaction's lowercased `to` below.
    for (const auto& a : cfg.ctf_addresses) watched.push_back(ascii_lower(a));
    // A node may quote the URL (whose path often holds the provider's key)
    // in an error message.
    auto secrets = std::make_shared<const std::vector<std::string>>(url_secrets(url));
    // The step captures by value. `secrets` is a shared pointer to a const list, so copies of the
    // lambda share one list instead of copying it.
    PollStep step = [name, source, url, watched, secrets](net::HttpClient& client) -> net::Co<PollResult> {
        Checked r = co_await rpc_post(
            client, url, R"({"jsonrpc":"2.0","id":1,"method":"eth_getBlockByNumber","params":["pending",true]})", name,
            T, "Mempool");
        // A stop, a transport error or a non-2xx reply was already warned and shaped by
        // fetch_checked, so it is passed on unchanged.
        if (r.failure) co_return std::move(*r.failure);
        // An unreadable reply or a node's error is a failed poll, not an
        // empty mempool: the last summary stays and the failure is counted.
        auto doc = parse_json_doc(*r.body);
        if (auto* e = std::get_if<std::string>(&doc)) {
            std::string text = "invalid JSON: " + *e;
            QV_WARN(T, "Mempool parse failed", {"feed", name}, {"error", text});
            co_return poll_failed(std::move(text));
        }
        const json::value& v = std::get<json::value>(doc);
        if (const json::value* err = member(v, "error")) {
            // These views point into the strings that `secrets` owns, which stay alive while the
            // lambda holds the pointer.
            const std::vector<std::string_view> hidden(secrets->begin(), secrets->end());
            std::string text = rpc_error_text(*err, hidden);
            QV_WARN(T, "Mempool RPC error", {"feed", name}, {"error", text});
            co_return poll_failed(std::move(text));
        }
        std::vector<DecodedCtfCall> calls;
        const json::value* res = member(v, "result");
        const json::value* txs = res ? member(*res, "transactions") : nullptr;
        // A reply with no result, or no transactions array, gives an empty list: it is stored as a
        // zero-count snapshot, not as a failure.
        if (txs && txs->is_array()) {
            for (const auto& tx : txs->get_array()) {
                const json::value* to = member(tx, "to");
                // A transaction is counted only if its `to` is a string in the watched list, its
                // input is a string, and that input decodes.
                if (!to || !to->is_string()) continue;
                const std::string dest = ascii_lower(to->get_string());
                if (std::find(watched.begin(), watched.end(), dest) == watched.end()) continue;
                const json::value* input = member(tx, "input");
                if (!input || !input->is_string()) continue;
                if (auto c = decode_ctf_call(input->get_string())) calls.push_back(*c);
            }
        }
        FeedSnapshot s;
        // The price field carries the number of decoded calls (three matching calls give 3.0), not
        // a market price.
        s.price = static_cast<double>(calls.size());
        for (const auto& c : calls) {
            (c.is_buy ? s.bid : s.ask) = std::max(c.is_buy ? s.bid : s.ask, c.size);
            s.volume_24h += c.size;
            s.last_trade_size = std::max(s.last_trade_size, c.size);
        }
        // Taken from the last decoded call in the node's transaction order, and false when nothing
        // decoded.
        s.last_trade_is_buy = !calls.empty() && calls.back().is_buy;
        s.timestamp = now_secs();
        s.source = source;
        co_return poll_stored(std::move(s));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

// ---- oracle latest round ---------------------------------------------------------------------------------

net::Co<void> run_chainlink_feed(FeedContext ctx, Chainlink cfg) {
    static constexpr const char* T = "_quorvel::feeds::chainlink";
    if (auto r = net::validate_feed_url(cfg.rpc_url); !r) {
        QV_WARN(T, "Chainlink RPC URL validation failed", {"feed", ctx.name}, {"error", r.error().to_string()});
        co_return;
    }
    const PollFrame frame{T, "Chainlink poll failed", 1.0, 10.0, 10.0};
    std::string target = ascii_lower(cfg.contract_address);
    // Lowercasing first means a "0X" prefix becomes "0x" and is not doubled; "AbC1" becomes
    // "0xabc1".
    if (target.size() < 2 || target.compare(0, 2, "0x") != 0) target = "0x" + target;
    json::object call;
    call["to"] = target;
    call["data"] = "0xfeaf968c";
    json::object body;
    body["jsonrpc"] = "2.0";
    body["id"] = 1;
    body["method"] = "eth_call";
    body["params"] = json::array{call, "latest"};
    // The payload never changes, so it is serialized once here and every poll reuses the same
    // text.
    const std::string payload = json::serialize(body);
    const std::string name = ctx.name, source = "chainlink:" + target, url = cfg.rpc_url;
    const uint8_t decimals = cfg.decimals;
    auto secrets = std::make_shared<const std::vector<std::string>>(url_secrets(url));
    PollStep step = [name, source, url, payload, decimals, secrets](net::HttpClient& client) -> net::Co<PollResult> {
        Checked r = co_await rpc_post(client, url, payload, name, T, "Chainlink");
        if (r.failure) co_return std::move(*r.failure);
        const std::vector<std::string_view> hidden(secrets->begin(), secrets->end());
        auto d = decode_latest_round_data(*r.body, decimals, hidden);
        if (auto* e = std::get_if<std::string>(&d)) {
            QV_WARN(T, "Chainlink parse failed", {"feed", name}, {"error", *e});
            co_return poll_failed(*e);
        }
        const RoundData& rd = std::get<RoundData>(d);
        // The `!(...)` form also rejects NaN. Such a round is warned here and then skipped
        // silently: empty text and not counted.
        if (!(std::isfinite(rd.price) && rd.price > 0.0)) {
            QV_WARN(T, "Chainlink: skipping NaN/Inf/non-positive price", {"feed", name}, {"price", rd.price});
            co_return poll_failed("", false);
        }
        FeedSnapshot s;
        s.price = rd.price;
        // The snapshot is stamped with the round's own update time from the decoder, not the local
        // clock.
        s.timestamp = rd.updated_at;
        s.source = source;
        co_return poll_stored(std::move(s));
    };
    co_await run_polling_frame(std::move(ctx), frame, cfg.interval_secs, std::move(step));
}

}  // namespace quorvel::feeds
