// Feed replies and stream messages from arbitrary text: every input goes
// through the shared JSON reader (against the library's own parse and the
// feeds' tape), the pure readers of the polling feeds and the message
// handlers of the streaming kinds (binance, polymarket book, alpaca,
// coinbase), each writing into its own feed maps. Nothing may crash; every
// price a handler stores is finite and not negative (0 only while an entry
// has no price yet, and the polymarket book never stores one without a
// positive price), every bid, ask and volume is finite and not negative,
// book levels have finite positive prices, finite sizes and are ordered
// best first; readers that give numbers give finite ones, and a reader that
// fails says why.
#include <cmath>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>

#include "core/json_read.hpp"
#include "feeds/alpaca.hpp"
#include "feeds/binance.hpp"
#include "feeds/coinbase.hpp"
#include "feeds/context.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/poll_parsers.hpp"
#include "feeds/polymarket_book.hpp"
#include "fuzz_target.hpp"

namespace feeds = quorvel::feeds;
using quorvel::BookLevel;
using quorvel::FeedMetrics;
using quorvel::FeedSnapshot;
using quorvel::OrderbookSnapshot;

namespace {

// Builds a fresh context whose shared snapshot and metrics maps belong to this call alone, with an
// orderbook map only when `with_book` is set; the no-op upsert callbacks leave the entries under
// `name` default-constructed, which is the state a handler meets before any message.
feeds::FeedContext make_context(const std::string& name, bool with_book) {
    feeds::FeedContext ctx;
    ctx.name = name;
    ctx.snapshots = std::make_shared<feeds::SnapshotMap>();
    ctx.metrics = std::make_shared<feeds::MetricsMap>();
    if (with_book) ctx.orderbooks = std::make_shared<feeds::OrderbookMap>();
    // The manager makes the feed's own entries when it starts the feed.
    ctx.snapshots->upsert(name, [](FeedSnapshot&, bool) {});
    ctx.metrics->upsert(name, [](FeedMetrics&, bool) {});
    return ctx;
}

// NaN and both infinities fail `isfinite`; -0.0 passes because -0.0 >= 0.0 holds.
bool finite_non_negative(double x) { return std::isfinite(x) && x >= 0.0; }

// Prices must be finite and strictly positive, while sizes need only be finite, so a zero or
// negative size passes; `descending` is true for bids and false for asks.
void check_levels(const std::vector<BookLevel>& levels, bool descending, const std::string& what) {
    for (size_t i = 0; i < levels.size(); ++i) {
        fuzz_check(std::isfinite(levels[i].first) && levels[i].first > 0.0,
                   what + " level price " + std::to_string(levels[i].first));
        fuzz_check(std::isfinite(levels[i].second), what + " level size " + std::to_string(levels[i].second));
        // Neighbours are compared with >= or <=, so equal prices pass either way: bids 0.45, 0.45,
        // 0.44 pass, but bids 0.44 then 0.45 fail.
        if (i > 0) {
            const bool ordered =
                descending ? levels[i - 1].first >= levels[i].first : levels[i - 1].first <= levels[i].first;
            fuzz_check(ordered, what + " levels out of order");
        }
    }
}

// Walks every stored snapshot; `d` carries the key and the snapshot's own text, so a failure names
// the entry that broke the rule.
void check_snapshots(const feeds::FeedContext& ctx, bool price_required, const std::string& what) {
    ctx.snapshots->for_each([&](const std::string& key, const FeedSnapshot& s) {
        const std::string d = what + " key " + key + " " + s.repr();
        fuzz_check(std::isfinite(s.price) && s.price >= 0.0, d);
        // On top of the finite, non-negative check, `price_required` forbids a zero price.
        if (price_required) fuzz_check(s.price > 0.0, d);
        fuzz_check(finite_non_negative(s.bid) && finite_non_negative(s.ask), d);
        fuzz_check(finite_non_negative(s.volume_24h), d);
        fuzz_check(std::isfinite(s.last_trade_size) && std::isfinite(s.timestamp), d);
    });
    // Only a context made with a book has this map; here that is the polymarket one.
    if (ctx.orderbooks)
        ctx.orderbooks->for_each([&](const std::string&, const OrderbookSnapshot& b) {
            check_levels(b.bid_levels, true, what + " book bids");
            check_levels(b.ask_levels, false, what + " book asks");
        });
}

// Each handler runs in its own block on its own context, so entries written by one handler can
// neither trip nor hide a failure in another's checks.
void stream_handlers(std::string_view text, const std::string& detail) {
    {
        auto ctx = make_context("bn", false);
        feeds::BinanceStreams streams("BTCUSDT");
        feeds::binance_handle_text(ctx, streams, text);
        check_snapshots(ctx, false, "binance " + detail);
    }
    {
        auto ctx = make_context("pm", true);
        // The manager's own empty entry carries no price; start without it.
        ctx.snapshots->remove_if([](const std::string&, const FeedSnapshot&) { return true; });
        feeds::polymarket_handle_text(ctx, "tok1", "polymarket:tok1", text, 1700000000.0);
        check_snapshots(ctx, true, "polymarket " + detail);
    }
    {
        auto ctx = make_context("al", false);
        feeds::alpaca_handle_text(ctx, text);
        check_snapshots(ctx, false, "alpaca " + detail);
    }
    {
        auto ctx = make_context("cb", false);
        bool received = false;
        std::string error;
        // The return value reports success; only on failure must `error` say why, and on success
        // its content is not checked.
        const bool ok = feeds::coinbase_handle_text(ctx, text, received, error);
        if (!ok) fuzz_check(!error.empty(), "coinbase failed without an error " + detail);
        check_snapshots(ctx, false, "coinbase " + detail);
    }
}

// The shared reader refuses what the library refuses, with the same error,
// and the feeds' tape holds the same document, numbers to the last bit.
void json_readers(std::string_view text, const std::string& detail) {
    // `ours` and `library` are compared as error codes, so both must succeed, or both must fail
    // with the same code.
    boost::system::error_code ours, library;
    const boost::json::value v = quorvel::read_json(text, ours);
    (void)boost::json::parse(boost::json::string_view(text.data(), text.size()), library);
    fuzz_check(ours == library, "reader error " + ours.message() + ", library " + library.message() + " " + detail);
    feeds::JsonTape tape;
    // `read` must succeed exactly when the shared reader found no error.
    fuzz_check(tape.read(text) == !ours, "tape and reader disagree " + detail);
    // Values are compared only after a successful read; on failure `v` is not used.
    if (!ours) fuzz_check(tape.to_value() == v, "tape and reader read other values " + detail);
}

void poll_readers(std::string_view text, const std::string& detail) {
    // A number text reads as the same JSON number does.
    if (const auto n = quorvel::read_number_text(text)) {
        boost::system::error_code ec;
        const boost::json::value v = quorvel::read_json(text, ec);
        fuzz_check(!ec && v.is_number() && v.to_number<double>() == *n, "number text " + detail);
    }
    (void)feeds::nws_severity_rank(text);
    // The wind parser must give a finite, non-negative value for any text, not only for text it
    // recognises.
    fuzz_check(finite_non_negative(feeds::parse_wind_speed(text)), "wind " + detail);
    if (auto call = feeds::decode_ctf_call(text)) fuzz_check(finite_non_negative(call->size), "ctf call " + detail);
    for (const auto& e : feeds::parse_calendar_events(text)) {
        fuzz_check(std::isfinite(e.timestamp), "calendar timestamp " + detail);
        (void)feeds::calendar_type_code(e.type);
    }
    // The decimals cover both ends of a byte, 0 and 255, plus two values between; each result is
    // either round data with finite fields or an error with text.
    for (uint8_t decimals : {uint8_t{0}, uint8_t{8}, uint8_t{18}, uint8_t{255}}) {
        auto r = feeds::decode_latest_round_data(text, decimals);
        if (auto* d = std::get_if<feeds::RoundData>(&r))
            fuzz_check(std::isfinite(d->price) && std::isfinite(d->updated_at), "round data " + detail);
        else
            fuzz_check(!std::get<std::string>(r).empty(), "round data error without text " + detail);
    }
    // Text that is not a JSON document stops here, since every reader below takes a parsed value.
    auto doc = feeds::parse_json_doc(text);
    if (auto* err = std::get_if<std::string>(&doc)) {
        fuzz_check(!err->empty(), "JSON error without text " + detail);
        return;
    }
    const auto& v = std::get<boost::json::value>(doc);
    // Both the yes and no sides are checked as descending, like bids.
    check_levels(feeds::parse_price_levels(v, "yes"), true, "kalshi yes " + detail);
    check_levels(feeds::parse_price_levels(v, "no"), true, "kalshi no " + detail);
    // The yes book's asks rise from best to worst and also may never exceed 1.0.
    const auto yes_book = feeds::kalshi_yes_book(v);
    check_levels(yes_book.bids, true, "kalshi yes book bids " + detail);
    check_levels(yes_book.asks, false, "kalshi yes book asks " + detail);
    for (const auto& l : yes_book.asks) fuzz_check(l.first <= 1.0, "kalshi yes book ask above 1 " + detail);
    check_levels(feeds::parse_book_side(v, "bids"), true, "book side bids " + detail);
    check_levels(feeds::parse_book_side(v, "asks"), false, "book side asks " + detail);
    // The same three field names are tried on the whole value and, below, on each array element;
    // the field reader must stay finite even when the value is not an object.
    for (const char* f : {"31", "84", "86"})
        fuzz_check(std::isfinite(feeds::ibkr_snapshot_field(v, f)), "ibkr field " + detail);
    // Array elements get the same field checks, and the status reader is called on each element as
    // well as on the whole value.
    if (const auto* arr = v.if_array())
        for (const auto& e : *arr) {
            for (const char* f : {"31", "84", "86"})
                fuzz_check(std::isfinite(feeds::ibkr_snapshot_field(e, f)), "ibkr field " + detail);
            (void)feeds::espn_event_status(e);
        }
    // The paths cover none at all, a nested one with an array index, a plain key, all-numeric
    // segments and a malformed ".."; every lookup must give a finite number.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>{}, std::optional<std::string>{"data.quotes.0.bid"},
          std::optional<std::string>{"price"}, std::optional<std::string>{"0.1.2"},
          std::optional<std::string>{".."}})
        fuzz_check(std::isfinite(feeds::json_path_number(v, path, "price")), "json path " + detail);
    (void)feeds::espn_event_status(v);
}

}  // namespace

// `detail` is the hex of at most the first 512 bytes, which bounds the size of failure messages;
// the three checkers run in turn on the same text, and the function returns 0 for every input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string detail = fuzz_hex(text.substr(0, 512));
    json_readers(text, detail);
    poll_readers(text, detail);
    stream_handlers(text, detail);
    return 0;
}

// Whole messages let the driver start from inputs the handlers accept, and the pieces and edge
// numbers below let its splices reach malformed or extreme values.
std::vector<std::string> quorvel_fuzz_dictionary() {
    return {
        // whole valid messages, which the driver mutates and splices
        R"({"stream":"btcusdt@trade","data":{"p":"101.5","q":"0.25","T":1700000000000,"m":false}})",
        R"({"stream":"btcusdt@bookTicker","data":{"b":"101.4","a":"101.6"}})",
        R"({"stream":"btcusdt@ticker","data":{"v":"12345.5"}})",
        R"({"p":"101.5","q":"0.25","T":1700000000000,"m":true})",
        R"(["btcusdt@trade",["101.5","0.25",1700000000000,false]])",
        R"({"asset_id":"tok1","bids":[{"price":"0.45","size":"100"}],"asks":[{"price":"0.55","size":"50"}]})",
        R"([{"asset_id":"tok1","bids":[["0.45","100"]],"asks":[["0.55","50"]]}])",
        R"({"price_changes":[{"asset_id":"tok1","best_bid":"0.44","best_ask":"0.56"}]})",
        R"({"asset_id":"tok1","price":"0.5"})", R"({"last_trade_price":0.51})",
        R"([{"T":"q","S":"AAPL","bp":189.5,"ap":189.6,"bs":1,"as":2}])",
        R"([{"T":"t","S":"AAPL","p":189.55,"s":10,"t":"2024-01-01T00:00:00Z"}])",
        R"({"channel":"ticker","events":[{"type":"update","tickers":[{"product_id":"BTC-USD","price":"42000.5","best_bid":"42000","best_ask":"42001","volume_24_h":"1234.5"}]}]})",
        R"({"yes":[[45,100],[44,20]],"no":[[55,10]]})",
        R"([{"31":"C101.5","84":"101.4","86":"101.6"}])",
        R"([{"name":"FOMC","timestamp":1700000000,"type":"fomc"}])",
        R"({"data":{"quotes":[{"bid":1.5}]},"price":2.5})",
        R"({"status":{"type":{"name":"STATUS_FINAL"}}})",
        R"({"jsonrpc":"2.0","id":1,"result":"0x0000000000000000000000000000000000000000000000000000000000000001000000000000000000000000000000000000000000000000000000174876e8000000000000000000000000000000000000000000000000000000006553f1000000000000000000000000000000000000000000000000000000000006553f1000000000000000000000000000000000000000000000000000000000000000001"})",
        R"({"error":{"message":"execution reverted"}})",
        "5 to 10 mph", R"(["inf","1"])", R"({"price":"nan","size":"-inf"})",
        // pieces
        "{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "\"p\":", "\"price\":", "\"bids\":", "\"asks\":",
        "\"asset_id\":\"tok1\"", "\"T\":\"q\"", "\"T\":\"t\"", "\"S\":\"AAPL\"", "\"channel\":\"ticker\"", "\"events\":",
        "\"tickers\":", "\"product_id\":\"BTC-USD\"", "\"stream\":", "\"data\":", "\"yes\":", "\"result\":",
        "\"nan\"", "\"inf\"", "\"-inf\"", "\"1e309\"", "\"-0.5\"", "\"0\"", "1e309", "-1e309", "1e-320", "-0.0",
        "NaN", "Infinity", "0.5", "-1", "18446744073709551616", "9007199254740993", "\"\"", "\"ff\"",
        "0.012386705251076461", "1.00000000000000011102230246251565404236316680908203125", "4.9406564584124654e-324",
        "2.2250738585072011e-308", "1.7976931348623159e308", "0e999", "1e2147483647", "1e2147483648",
        "fe729aaf", "d798eff6", "0x", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "0000000000000000000000000000000000000000000000000000000000000000", "\\u0000", "\xC3\xA9", "\xFF",
    };
}
