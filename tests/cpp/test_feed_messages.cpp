// The feed message readers against recorded outcomes: each row hands one
// message (or a run of messages, separated by "\x1e", to one context) to
// the reader of its kind and compares everything the reader leaves behind
// (return values, error text, snapshots, books, update counts) with the
// outcome recorded from the document-building readers these replaced.
// Valid messages of every kind sit beside malformed ones: missing fields,
// wrong types, huge numbers, NaN and infinite texts, empty and unordered
// levels, duplicated keys, deep nesting, invalid UTF-8, trailing data.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feeds/alpaca.hpp"
#include "feeds/binance.hpp"
#include "feeds/coinbase.hpp"
#include "feeds/context.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/polymarket_book.hpp"
#include "feeds/scripted.hpp"

using namespace quorvel;
namespace feeds = quorvel::feeds;

namespace {

// What a reader leaves behind for one message, as one line: its return
// values and every entry of the feed maps it wrote (numbers in their
// shortest round-trip form, fields at their defaults left out).
std::string num(double x) {
    // Sized well above what a double can need, since the shortest round-trip text of a double,
    // such as "-1.7976931348623157e+308", stays under 25 characters.
    char b[40];
    // With no format argument, to_chars writes the shortest text that reads back to the same
    // double, in fixed or scientific form, whichever is shorter. For example, 1700000000 becomes
    // "1.7e+09" (7 characters against 10), while 2^64 stays "18446744073709551616" (20 against
    // 22). The expected strings in kRows rely on this choice.
    auto r = std::to_chars(b, b + sizeof b, x);
    // to_chars writes no terminator, so the string is cut at the end pointer it returns.
    return std::string(b, r.ptr);
}

// Renders one book side as "[price x size,...]" in the order the vector holds it; for example two
// levels give "[0.5x1,0.4x3]", and an empty side gives "[]". Rows compare against this order, so
// any sorting the readers do shows up here.
std::string levels(const std::vector<BookLevel>& side) {
    std::string o = "[";
    for (const auto& [p, q] : side) {
        // The text is longer than the lone "[" only after the first level, so a comma goes before
        // every level but the first.
        if (o.size() > 1) o += ',';
        // The first element of each level is printed before the "x" and the second after it, each
        // in the num form.
        o.append(num(p)).append("x").append(num(q));
    }
    // append returns the string itself, so the closing bracket and the return happen in one step.
    return o.append("]");
}

// Builds one line from everything the readers left in the context's maps. Each entry goes into a
// std::map first, so the line comes out sorted by key, whatever order the maps walk in. That is
// why " book:po" comes before "metrics:po" and then "po", and why "al" comes before "al:AAPL" and
// then "metrics:al", in the expected strings.
std::string contents(const feeds::FeedContext& ctx) {
    std::map<std::string, std::string> rows;
    // Every snapshot entry appears, the one the context made up front included, so a feed the
    // reader never touched still shows as "bi{ }".
    ctx.snapshots->for_each([&](const std::string& k, const FeedSnapshot& s) {
        std::string r;
        // A field at its default of 0.0 is left out. signbit keeps a negative zero visible, since
        // -0.0 compares equal to 0.0 but is not the default.
        auto field = [&](const char* name, double v) {
            if (v != 0.0 || std::signbit(v)) r += std::string(" ") + name + "=" + num(v);
        };
        // The fixed order p, b, a, v, t, size is the order the expected rows list fields in;
        // reordering these calls would break every row.
        field("p", s.price);
        field("b", s.bid);
        field("a", s.ask);
        field("v", s.volume_24h);
        field("t", s.timestamp);
        field("size", s.last_trade_size);
        // The buy flag shows only when set. In the binance rows it is set for "m":false or an
        // absent "m", and not for "m":true.
        if (s.last_trade_is_buy) r += " buy";
        // An empty source is left out, so a snapshot the reader filled without naming its source
        // shows no src.
        if (!s.source.empty()) r += " src=" + s.source;
        // The closing " }" means a snapshot with no fields set prints as "{ }".
        rows[k] = "{" + r + " }";
    });
    // Only the book kind's context has an orderbook map, so for the other kinds the null pointer
    // is skipped here.
    if (ctx.orderbooks)
        ctx.orderbooks->for_each([&](const std::string& k, const OrderbookSnapshot& b) {
            // Book rows start with a space instead of "{", giving " book:po [bids][asks] t=17.5
            // polymarket:tok1" once the key is added.
            std::string row = " ";
            row.append(levels(b.bid_levels)).append(levels(b.ask_levels)).append(" t=").append(num(b.timestamp));
            // The "book:" prefix keeps a book row apart from the snapshot row of the same key and
            // sorts it ahead of it.
            rows["book:" + k] = row.append(" ").append(b.source);
        });
    // Metrics entries are shown only as their update count and last update time.
    ctx.metrics->for_each([&](const std::string& k, const FeedMetrics& m) {
        // An entry still at all zeros is left out, so the empty metrics entry the context creates
        // stays hidden until a reader counts an update. error_count only decides whether the row
        // appears; its value is not printed.
        if (m.update_count || m.last_update_time != 0.0 || m.error_count)
            rows["metrics:" + k] = " updates=" + std::to_string(m.update_count) + " at=" + num(m.last_update_time);
    });
    // Each row is prefixed by a space, so a whole line starts with " ". Between messages this
    // gives the double space after " | " in the multi-message rows.
    std::string o;
    for (const auto& [k, v] : rows) o += " " + k + v;
    return o;
}

// A context as the manager makes it: the feed's own (empty) snapshot and
// metrics entries; the book kinds get a book map and no snapshot entry.
feeds::FeedContext context(const std::string& name, bool book_kind) {
    // Builds a context the same way for every kind; apply then feeds each message of a row through
    // that one context.
    feeds::FeedContext ctx;
    ctx.name = name;
    // Snapshot and metrics maps are shared pointers, so copies of the context, and the readers,
    // write into the same maps that contents later reads.
    ctx.snapshots = std::make_shared<feeds::SnapshotMap>();
    ctx.metrics = std::make_shared<feeds::MetricsMap>();
    // Only the book kind gets an orderbook map. Its snapshot entry is left for the reader to
    // create, so a polymarket message the reader rejects leaves the line empty ("").
    if (book_kind) ctx.orderbooks = std::make_shared<feeds::OrderbookMap>();
    else ctx.snapshots->upsert(name, [](FeedSnapshot&, bool) {});
    // The metrics entry is made for every kind but stays at zero, so contents hides it until a
    // reader counts an update.
    ctx.metrics->upsert(name, [](FeedMetrics&, bool) {});
    return ctx;
}

// One message through the reader of `kind`: its return values and the maps it wrote.
std::string apply(std::string_view kind, feeds::FeedContext& ctx, std::string_view text) {
    // For binance only the maps are compared, so any return value of the reader is not recorded.
    // The stream set is built for "BTCUSDT": the rows show "btcusdt@..." and "BTCUSDT@TRADE" being
    // read, and "ethusdt@trade" being left alone.
    if (kind == "binance") {
        feeds::binance_handle_text(ctx, feeds::BinanceStreams("BTCUSDT"), text);
        return contents(ctx);
    }
    if (kind == "polymarket") {
        // The reader is given asset "tok1", source "polymarket:tok1" and the time 17.5. That time
        // is the t and the at of every polymarket write in the rows, and entries with another
        // asset_id are passed over.
        feeds::polymarket_handle_text(ctx, "tok1", "polymarket:tok1", text, 17.5);
        return contents(ctx);
    }
    if (kind == "alpaca") {
        // The reader's bool is recorded as the first word. It can be true with nothing written, as
        // in the row with "bp":-1, which gives "readable al{ }".
        const bool readable = feeds::alpaca_handle_text(ctx, text);
        return (readable ? "readable" : "unreadable") + contents(ctx);
    }
    if (kind == "coinbase") {
        // Both out values start cleared here, so "ticker" and the error text in the line come only
        // from what this one call set.
        bool ticker = false;
        std::string error;
        const bool ok = feeds::coinbase_handle_text(ctx, text, ticker, error);
        // Success prints "ok" and failure prints "error(text)", followed by " ticker" when the
        // reader set that flag, and then the maps.
        return (ok ? std::string("ok") : "error(" + error + ")") + (ticker ? " ticker" : "") + contents(ctx);
    }
    // Every kind not named above is read as a scripted reply. "scripted:x" and 99.5 show up as the
    // src and t of rows whose reply has no source or timestamp key.
    feeds::ScriptedReading r = feeds::parse_scripted_reply(text, "scripted:x", 99.5);
    // Without a snapshot only the error is recorded; the context is never involved for this kind.
    if (!r.snapshot) return "error(" + r.error + ")";
    const FeedSnapshot& s = *r.snapshot;
    // Unlike contents, every field is printed here even at zero, so the scripted rows show "b=0
    // a=0".
    std::string o = "p=" + num(s.price) + " b=" + num(s.bid) + " a=" + num(s.ask) + " v=" + num(s.volume_24h) +
                    " t=" + num(s.timestamp) + " src=" + s.source;
    // A book is printed only when the reading has one. The row with "bids":null shows it can exist
    // with both sides empty ("book[][]"), while a reply with no bids or asks key shows no book.
    if (r.book) o += " book" + levels(r.book->bid_levels) + levels(r.book->ask_levels);
    return o;
}

// The messages of `texts` (separated by "\x1e") in turn through one context.
std::string outcome(std::string_view kind, std::string_view texts) {
    // The context is named after the first two characters of the kind ("bi", "po", "al", "co",
    // "sc"), and only polymarket is a book kind. One context serves the whole row, so state
    // carries over between its messages: the binance run of three messages counts updates=1, 2, 3.
    auto ctx = context(std::string(kind.substr(0, 2)), kind == "polymarket");
    std::string o;
    // The loop splits texts at each "\x1e" (written \036 in the rows). An empty text still makes
    // one call with "", and "A\x1eB" makes two calls, "A" then "B".
    for (size_t at = 0;;) {
        const size_t sep = texts.find('\x1e', at);
        // When no separator is left, sep is npos, so sep - at is huge and substr clamps it to the
        // rest of the text. Results after the first are joined with " | ".
        o += (o.empty() ? "" : " | ") + apply(kind, ctx, texts.substr(at, sep - at));
        // The check comes after the call, so the last piece is read before returning.
        if (sep == std::string_view::npos) return o;
        // The next piece starts one past the separator, so a separator at the very end would send
        // an empty last message.
        at = sep + 1;
    }
}

// One recorded case: the kind picks the reader in apply, the text may hold several messages split
// by "\x1e", and want is the exact line outcome must produce.
struct Row {
    const char* kind;
    // A string_view sized from the literal, so octal-escaped bytes such as \377 or \303 pass
    // through to the readers unchanged.
    std::string_view text;
    const char* want;
};

// Texts with bytes outside printable ASCII are written with octal escapes.
const Row kRows[] = {
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"e\":\"trade\",\"E\":1765650000124,\"s\":\"BTCUSDT\",\"t\":5123456789,\"p\":\"67123.45000000\",\"q\":\"0.01250000\",\"T\":1765650000123,\"m\":false,\"M\":true}}",
     " bi{ p=67123.45 b=67123.45 a=67123.45 t=1765650000.123 size=0.0125 buy src=binance:btcusdt } metrics:bi updates=1 at=1765650000.123"},
    {"binance",
     "{\"stream\":\"btcusdt@bookTicker\",\"data\":{\"u\":400900217,\"s\":\"BTCUSDT\",\"b\":\"67123.40000000\",\"B\":\"1.234\",\"a\":\"67123.60000000\",\"A\":\"0.5\"}}",
     " bi{ p=67123.5 b=67123.4 a=67123.6 } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"btcusdt@ticker\",\"data\":{\"e\":\"24hrTicker\",\"v\":\"18234.77000000\",\"c\":\"67123.45\"}}",
     " bi{ v=18234.77 } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"p\":\"101.5\",\"q\":\"0.25\",\"T\":1700000000000,\"m\":true}",
     " bi{ p=101.5 b=101.5 a=101.5 t=1.7e+09 size=0.25 src=binance:btcusdt } metrics:bi updates=1 at=1.7e+09"},
    {"binance",
     "[\"btcusdt@trade\",[\"101.5\",\"0.25\",1700000000000,false]]",
     " bi{ p=101.5 b=101.5 a=101.5 t=1.7e+09 size=0.25 buy src=binance:btcusdt } metrics:bi updates=1 at=1.7e+09"},
    {"binance",
     "{\"data\":{\"p\":\"101.5\",\"q\":\"0.25\"},\"stream\":\"BTCUSDT@TRADE\"}",
     " bi{ p=101.5 b=101.5 a=101.5 size=0.25 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"ethusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"0.25\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":101.5,\"q\":\"1\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"1\",\"T\":\"1700000000000\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"x\",\"T\":null,\"m\":null}}",
     " bi{ p=101.5 b=101.5 a=101.5 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"1\",\"m\":0}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"1\",\"T\":1e400}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"1\",\"T\":18446744073709551615}}",
     " bi{ p=101.5 b=101.5 a=101.5 t=18446744073709552 size=1 buy src=binance:btcusdt } metrics:bi updates=1 at=18446744073709552"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"NaN\",\"q\":\"1\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"1e400\",\"q\":\"1\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"-1\",\"q\":\"1\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"2\",\"q\":\"inf\"}}",
     " bi{ p=2 b=2 a=2 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"1\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"x\",\"p\":\"7\",\"q\":\"1\",\"stream\":\"btcusdt@trade\"}",
     " bi{ p=7 b=7 a=7 size=1 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"p\":\"101.5\",\"q\":\"1\",\"p\":\"102\"}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101.5\",\"q\":\"1\",\"p\":\"102\"}}",
     " bi{ p=102 b=102 a=102 size=1 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"\\u0070\":\"101.5\",\"q\":\"1\",\"p\":\"102\"}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@bookTicker\",\"data\":{\"b\":\"0\",\"a\":\"101\"}}",
     " bi{ a=101 } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"btcusdt@bookTicker\",\"data\":{\"b\":\"-1\",\"a\":\"101\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@bookTicker\",\"data\":[\"101.4\",\"101.6\"]}",
     " bi{ p=101.5 b=101.4 a=101.6 } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"btcusdt@bookTicker\",\"data\":{\"b\":101.4,\"a\":\"101.6\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@ticker\",\"data\":{\"v\":\"nan\"}}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@ticker\",\"data\":null}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"1\",\"q\":\"1\",\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}",
     " bi{ p=1 b=1 a=1 size=1 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"1\",\"q\":\"1\",\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}}",
     " bi{ p=1 b=1 a=1 size=1 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "{\"stream\":\"btcusdt@trade\377\",\"data\":{\"p\":\"1\",\"q\":\"1\"}}",
     " bi{ }"},
    {"binance",
     "{\"p\":\"101.5\",\"q\":\"1\"} x",
     " bi{ }"},
    {"binance",
     "  {\"p\":\"101.5\",\"q\":\"1\"}\012 ",
     " bi{ p=101.5 b=101.5 a=101.5 size=1 buy src=binance:btcusdt } metrics:bi updates=1 at=0"},
    {"binance",
     "",
     " bi{ }"},
    {"binance",
     "{\"stream\":\"btcusdt@bookTicker\",\"data\":{\"b\":\"100\",\"a\":\"102\"}}\036{\"stream\":\"btcusdt@trade\",\"data\":{\"p\":\"101\",\"q\":\"2\",\"T\":5000,\"m\":false}}\036{\"stream\":\"btcusdt@ticker\",\"data\":{\"v\":\"9\"}}",
     " bi{ p=101 b=100 a=102 } metrics:bi updates=1 at=0 |  bi{ p=101 b=100 a=102 t=5 size=2 buy src=binance:btcusdt } metrics:bi updates=2 at=5 |  bi{ p=101 b=100 a=102 v=9 t=5 size=2 buy src=binance:btcusdt } metrics:bi updates=3 at=5"},
    {"polymarket",
     "{\"event_type\":\"book\",\"asset_id\":\"tok1\",\"bids\":[{\"price\":\"0.30\",\"size\":\"100.5\"},{\"price\":\"0.31\",\"size\":\"101.5\"},{\"price\":\"0.32\",\"size\":\"102.5\"},{\"price\":\"0.33\",\"size\":\"103.5\"},{\"price\":\"0.34\",\"size\":\"104.5\"}],\"asks\":[{\"price\":\"0.70\",\"size\":\"80.25\"},{\"price\":\"0.69\",\"size\":\"81.25\"},{\"price\":\"0.68\",\"size\":\"82.25\"},{\"price\":\"0.67\",\"size\":\"83.25\"},{\"price\":\"0.66\",\"size\":\"84.25\"}]}",
     " book:po [0.34x104.5,0.33x103.5,0.32x102.5,0.31x101.5,0.3x100.5][0.66x84.25,0.67x83.25,0.68x82.25,0.69x81.25,0.7x80.25] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.5 b=0.34 a=0.66 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"market\":\"0xabc\",\"event_type\":\"price_change\",\"price_changes\":[{\"asset_id\":\"other\",\"best_bid\":\"0.49\",\"best_ask\":\"0.51\"},{\"asset_id\":\"tok1\",\"best_bid\":\"0.5\",\"best_ask\":\"0.52\"}]}",
     " metrics:po updates=1 at=17.5 po{ p=0.51 b=0.5 a=0.52 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"price_changes\":[{\"asset_id\":\"tok1\",\"best_bid\":\"nan\",\"best_ask\":\"0.56\"}]}",
     " metrics:po updates=1 at=17.5 po{ p=0.56 a=0.56 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"price_changes\":[{\"asset_id\":\"tok1\",\"best_bid\":\"0\",\"best_ask\":\"x\"},{\"asset_id\":\"tok1\",\"best_bid\":0.4,\"best_ask\":null}]}",
     " metrics:po updates=1 at=17.5 po{ p=0.4 b=0.4 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"price_changes\":[{\"asset_id\":1,\"best_bid\":\"0.4\"},\"x\",{\"best_bid\":\"0.4\"}],\"price\":\"0.3\"}",
     " metrics:po updates=1 at=17.5 po{ p=0.3 b=0.3 a=0.3 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "[{\"asset_id\":\"other\",\"bids\":[[\"0.9\",\"1\"]]},{\"asset_id\":\"tok1\",\"bids\":[[\"0.45\",\"100\"]],\"asks\":[[\"0.55\",\"50\"]]}]",
     " book:po [0.45x100][0.55x50] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.5 b=0.45 a=0.55 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "[{\"asset_id\":\"tok1\",\"bids\":[],\"asks\":[]},5,{\"bids\":[[\"0.4\",\"1\"]]}]",
     " book:po [0.4x1][] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.4 b=0.4 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"asset_id\":\"tok1\",\"bids\":[{\"price\":\"0.25\",\"size\":\"10\"},[\"0.5\",\"3\"],{\"price\":\"0\",\"size\":\"5\"},[\"0.4\"],[\"0.5\",\"NaN\"],\"x\",[],{\"size\":\"1\"}],\"asks\":[[0.75,4],[0.625,1]]}",
     " book:po [0.5x3,0.5x0,0.4x0,0.25x10][0.625x1,0.75x4] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.5625 b=0.5 a=0.625 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"0.5\",\"1\"],[\"0.5\",\"2\"],[\"0.4\",\"3\"],[\"0.5\",\"4\"]],\"asks\":[[\"0.6\",\"1\"],[\"0.6\",\"2\"],[\"0.7\",\"3\"],[\"0.55\",\"4\"]]}",
     " book:po [0.5x1,0.5x2,0.5x4,0.4x3][0.55x4,0.6x1,0.6x2,0.7x3] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.525 b=0.5 a=0.55 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"0.1\",\"1\"],[\"0.2\",\"2\"],[\"0.3\",\"3\"]],\"asks\":[[\"0.9\",\"1\"],[\"0.8\",\"2\"],[\"0.7\",\"3\"]]}",
     " book:po [0.3x3,0.2x2,0.1x1][0.7x3,0.8x2,0.9x1] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.5 b=0.3 a=0.7 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"0.3\",\"1\"],[\"0.3\",\"2\"],[\"0.1\",\"3\"]],\"asks\":[[\"0.7\",\"1\"],[\"0.7\",\"2\"],[\"0.9\",\"3\"]]}",
     " book:po [0.3x1,0.3x2,0.1x3][0.7x1,0.7x2,0.9x3] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.5 b=0.3 a=0.7 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"0.5\",\"1\"]],\"asks\":[[\"1e400\",\"1\"],[\"0.6\",\"1\"]]}",
     ""},
    // A word is no number text: its level is passed over as any other.
    {"polymarket",
     "{\"bids\":[[\"0.5\",\"1\"]],\"asks\":[[\"inf\",\"1\"],[\"0.6\",\"1\"]]}",
     " book:po [0.5x1][0.6x1] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.55 b=0.5 a=0.6 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"-inf\",\"1\"],[\"nan\",\"1\"],[\"0.5\",\"inf\"],[1e400,\"1\"]],\"asks\":[]}",
     ""},
    {"polymarket",
     "{\"bids\":[],\"asks\":[],\"price\":\"0.5\"}",
     " metrics:po updates=1 at=17.5 po{ p=0.5 b=0.5 a=0.5 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"last_trade_price\":0.51}",
     " metrics:po updates=1 at=17.5 po{ p=0.51 b=0.51 a=0.51 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"price\":null,\"last_trade_price\":0.51}",
     ""},
    {"polymarket",
     "{\"price\":\"-1e400\",\"bids\":[[\"0.4\",\"1\"]]}",
     ""},
    {"polymarket",
     "{\"price\":\"nan\",\"bids\":[[\"0.4\",\"1\"]]}",
     " book:po [0.4x1][] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.4 b=0.4 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"price\":-1,\"bids\":[[\"0.4\",\"1\"]]}",
     " book:po [0.4x1][] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.4 b=0.4 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"price\":\"0.5\",\"asks\":[[\"0.6\",\"1\"]]}",
     " book:po [][0.6x1] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.5 b=0.5 a=0.6 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"0.9\",\"1\"]],\"bids\":[[\"0.4\",\"1\"]]}",
     " book:po [0.4x1][] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.4 b=0.4 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":\"x\",\"asks\":{\"price\":\"0.5\"},\"price\":18446744073709551615}",
     " metrics:po updates=1 at=17.5 po{ p=18446744073709551616 b=18446744073709551616 a=18446744073709551616 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[{\"price\":\"0.4\",\"size\":\"1\",\"price\":\"0.45\"}]}",
     " book:po [0.45x1][] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.45 b=0.45 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"0.4\",\"1\"]],\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
     " book:po [0.4x1][] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.4 b=0.4 t=17.5 src=polymarket:tok1 }"},
    {"polymarket",
     "{\"bids\":[[\"0.4\303\",\"1\"]]}",
     ""},
    {"polymarket",
     "{\"bids\":[[\"0.4\",\"1\"],[\"0.3\",\"2\"]],\"asks\":[[\"0.6\",\"1\"]]}\036{\"bids\":[[\"0.45\",\"5\"]]}\036{\"price_changes\":[{\"asset_id\":\"tok1\",\"best_bid\":\"0.41\",\"best_ask\":\"0.59\"}]}\036{\"bids\":[[\"inf\",\"1\"]]}",
     " book:po [0.4x1,0.3x2][0.6x1] t=17.5 polymarket:tok1 metrics:po updates=1 at=17.5 po{ p=0.5 b=0.4 a=0.6 t=17.5 src=polymarket:tok1 } |  book:po [0.45x5][] t=17.5 polymarket:tok1 metrics:po updates=2 at=17.5 po{ p=0.45 b=0.45 t=17.5 src=polymarket:tok1 } |  book:po [0.45x5][] t=17.5 polymarket:tok1 metrics:po updates=3 at=17.5 po{ p=0.5 b=0.41 a=0.59 t=17.5 src=polymarket:tok1 } |  book:po [0.45x5][] t=17.5 polymarket:tok1 metrics:po updates=3 at=17.5 po{ p=0.5 b=0.41 a=0.59 t=17.5 src=polymarket:tok1 }"},
    {"alpaca",
     "[{\"T\":\"q\",\"S\":\"AAPL\",\"bx\":\"V\",\"bp\":189.5,\"bs\":1,\"ax\":\"V\",\"ap\":189.7,\"as\":3,\"c\":[\"R\"],\"z\":\"C\",\"t\":\"2025-12-13T18:00:00.123456789Z\"},{\"T\":\"t\",\"S\":\"AAPL\",\"i\":52983525029461,\"x\":\"V\",\"p\":189.6,\"s\":100,\"c\":[\"@\"],\"z\":\"C\",\"t\":\"2025-12-13T18:00:00.223456789Z\"}]",
     "readable al{ p=189.6 b=189.5 a=189.7 size=100 } al:AAPL{ p=189.6 b=189.5 a=189.7 size=100 buy src=alpaca:AAPL } metrics:al updates=2 at=0"},
    {"alpaca",
     "[{\"T\":\"q\",\"S\":\"aapl\",\"bp\":189.5,\"ap\":0}]",
     "readable al{ b=189.5 } metrics:al updates=1 at=0"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"msft\",\"p\":400,\"s\":10}]\036[{\"T\":\"q\",\"S\":\"MSFT\",\"bp\":0,\"ap\":401}]\036[{\"T\":\"q\",\"S\":\"MSFT\",\"bp\":399,\"ap\":401}]",
     "readable al{ p=400 size=10 } al:MSFT{ p=400 b=400 a=400 size=10 src=alpaca:MSFT } metrics:al updates=1 at=0 | readable al{ p=400 a=401 size=10 } al:MSFT{ p=400 a=401 size=10 src=alpaca:MSFT } metrics:al updates=2 at=0 | readable al{ p=400 b=399 a=401 size=10 } al:MSFT{ p=400 b=399 a=401 size=10 src=alpaca:MSFT } metrics:al updates=3 at=0"},
    {"alpaca",
     "[{\"T\":\"q\",\"S\":\"AAPL\",\"bp\":-1,\"ap\":2}]",
     "readable al{ }"},
    {"alpaca",
     "[{\"T\":\"q\",\"S\":\"AAPL\",\"bp\":\"189.5\",\"ap\":189.7}]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"q\",\"S\":\"AAPL\",\"bp\":189.5,\"ap\":189.7,\"bs\":\"1\"}]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"q\",\"S\":\"AAPL\",\"bp\":189.5,\"ap\":189.7,\"as\":null,\"bs\":null}]",
     "readable al{ p=189.6 b=189.5 a=189.7 } al:AAPL{ p=189.6 b=189.5 a=189.7 } metrics:al updates=1 at=0"},
    {"alpaca",
     "[{\"T\":\"q\",\"S\":\"AAPL\",\"bp\":189.5}]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":189.5}]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":189.5,\"s\":1,\"t\":5}]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":0,\"s\":1}]",
     "readable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":1e400,\"s\":1}]",
     "readable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":18446744073709551615,\"s\":-9223372036854775808}]",
     "readable al{ p=18446744073709551616 size=-9223372036854775808 } al:AAPL{ p=18446744073709551616 b=18446744073709551616 a=18446744073709551616 size=-9223372036854775808 src=alpaca:AAPL } metrics:al updates=1 at=0"},
    {"alpaca",
     "[{\"T\":\"b\",\"S\":\"AAPL\",\"p\":1,\"s\":1},{\"T\":\"t\",\"S\":5,\"p\":1,\"s\":1},{\"S\":\"AAPL\",\"p\":1,\"s\":1},\"x\",null,[1]]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":1,\"s\":1,\"p\":2}]",
     "readable al{ p=2 size=1 } al:AAPL{ p=2 b=2 a=2 size=1 src=alpaca:AAPL } metrics:al updates=1 at=0"},
    {"alpaca",
     "[{\"T\":\"t\",\"T\":\"q\",\"S\":\"AAPL\",\"p\":1,\"s\":1,\"bp\":3,\"ap\":4}]",
     "readable al{ p=3.5 b=3 a=4 } al:AAPL{ p=3.5 b=3 a=4 } metrics:al updates=1 at=0"},
    {"alpaca",
     "{\"T\":\"t\",\"S\":\"AAPL\",\"p\":1,\"s\":1}",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"success\",\"msg\":\"authenticated\"}]",
     "unreadable al{ }"},
    {"alpaca",
     "[]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":1,\"s\":1,\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":1,\"s\":1,\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}]",
     "readable al{ p=1 size=1 } al:AAPL{ p=1 b=1 a=1 size=1 src=alpaca:AAPL } metrics:al updates=1 at=0"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AA\342\202PL\",\"p\":1,\"s\":1}]",
     "unreadable al{ }"},
    {"alpaca",
     "[{\"T\":\"t\",\"S\":\"AAPL\",\"p\":1,\"s\":1}]]",
     "unreadable al{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"client_id\":\"\",\"timestamp\":\"2025-12-13T18:00:00.123456789Z\",\"sequence_num\":42,\"events\":[{\"type\":\"update\",\"tickers\":[{\"type\":\"ticker\",\"product_id\":\"BTC-USD\",\"price\":\"67123.45\",\"volume_24_h\":\"18234.77\",\"low_24_h\":\"66500\",\"best_bid\":\"67123.40\",\"best_bid_quantity\":\"0.5\",\"best_ask\":\"67123.60\",\"best_ask_quantity\":\"0.25\"}]}]}",
     "ok ticker co{ p=67123.45 b=67123.4 a=67123.6 v=18234.77 } co:BTC-USD{ p=67123.45 b=67123.4 a=67123.6 v=18234.77 src=coinbase:BTC-USD } metrics:co updates=1 at=0"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"snapshot\",\"tickers\":[{\"product_id\":\"eth-usd\",\"price\":\"3000\"},{\"product_id\":\"BTC-USD\",\"price\":\"1\",\"best_bid\":\"0\",\"best_ask\":\"2\",\"volume_24_h\":\"-1\"}]},{\"type\":\"update\",\"tickers\":null},{\"type\":\"update\"}]}",
     "ok ticker co{ p=1 a=2 } co:BTC-USD{ p=1 b=1 a=2 v=-1 src=coinbase:BTC-USD } co:ETH-USD{ p=3000 b=3000 a=3000 src=coinbase:ETH-USD } metrics:co updates=2 at=0"},
    {"coinbase",
     "{\"channel\":\"subscriptions\",\"events\":[{\"subscriptions\":{\"ticker\":[\"BTC-USD\"]}}]}",
     "ok co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":null}",
     "ok co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\"}",
     "ok co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":{}}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":5,\"events\":[]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":null,\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"1\"}]}]}",
     "ok co{ }"},
    {"coinbase",
     "[\"ticker\",[[\"update\",[[\"BTC-USD\",\"42000.5\",\"42000\",\"42001\",\"1234.5\"]]]]]",
     "ok ticker co{ p=42000.5 b=42000 a=42001 v=1234.5 } co:BTC-USD{ p=42000.5 b=42000 a=42001 v=1234.5 src=coinbase:BTC-USD } metrics:co updates=1 at=0"},
    {"coinbase",
     "[\"ticker\",[[\"update\",[[\"BTC-USD\",\"42000.5\",\"42000\",\"42001\"]]]]]",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"nan\"},{\"product_id\":null,\"price\":\"1\"},{\"price\":\"2\"}]}]}",
     "ok ticker co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"2\",\"best_bid\":\"1e400\"}]}]}",
     "ok ticker co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"2\",\"best_bid\":\"inf\"}]}]}",
     "ok ticker co{ p=2 } co:BTC-USD{ p=2 b=2 a=2 src=coinbase:BTC-USD } metrics:co updates=1 at=0"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":42000.5}]}]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":1,\"tickers\":[]}]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[5]}]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"channel\":\"ticker\",\"events\":[]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"type\":\"update\",\"tickers\":[]}]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"x\":{\"y\":{\"type\":1,\"type\":2}},\"events\":[]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"1\",\"price\":\"2\"}]}]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"1\",\"low\":\"2\",\"low\":\"3\"}]}]}",
     "ok ticker co{ p=1 } co:BTC-USD{ p=1 b=1 a=1 src=coinbase:BTC-USD } metrics:co updates=1 at=0"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"1e400\"}]}]}",
     "ok ticker co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"type\":\"update\",\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"1\",\"volume_24_h\":\"1e-400\"}]}]}",
     "ok ticker co{ p=1 } co:BTC-USD{ p=1 b=1 a=1 src=coinbase:BTC-USD } metrics:co updates=1 at=0"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
     "error(message does not have the ticker message shape) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[],\"x\":\"\355\240\200\"}",
     "error(syntax error) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",",
     "error(incomplete JSON) co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\"} {}",
     "error(extra data) co{ }"},
    {"coinbase",
     "{\"type\":\"error\",\"message\":\"Failed to subscribe\"}",
     "ok co{ }"},
    {"coinbase",
     "{\"channel\":\"ticker\",\"events\":[{\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"1\",\"best_bid\":\"0.5\",\"best_ask\":\"1.5\",\"volume_24_h\":\"10\"}]}]}\036{\"channel\":\"ticker\",\"events\":[{\"tickers\":[{\"product_id\":\"BTC-USD\",\"price\":\"1.2\",\"best_bid\":\"0\",\"best_ask\":\"-1\",\"volume_24_h\":\"0\"}]}]}",
     "ok ticker co{ p=1 b=0.5 a=1.5 v=10 } co:BTC-USD{ p=1 b=0.5 a=1.5 v=10 src=coinbase:BTC-USD } metrics:co updates=1 at=0 | ok ticker co{ p=1.2 b=0.5 a=1.5 v=10 } co:BTC-USD{ p=1.2 b=0.5 a=1.5 v=10 src=coinbase:BTC-USD } metrics:co updates=2 at=0"},
    {"scripted",
     "{\"price\": 67123.45, \"volume_24h\": 0.0125, \"timestamp\": 1765650000.123, \"source\": \"binance:btcusdt\"}",
     "p=67123.45 b=0 a=0 v=0.0125 t=1765650000.123 src=binance:btcusdt"},
    {"scripted",
     "{\"price\": 0.515, \"bid\": 0.51, \"ask\": 0.52, \"bids\": [[0.51, 100.0], [0.5, 101.0], [0.49, 102.0]], \"asks\": [[0.52, 80.0], [0.53, 81.0], [0.54, 82.0]], \"source\": \"polymarket:asset\"}",
     "p=0.515 b=0.51 a=0.52 v=0 t=99.5 src=polymarket:asset book[0.51x100,0.5x101,0.49x102][0.52x80,0.53x81,0.54x82]"},
    {"scripted",
     "{\"price\":5}",
     "p=5 b=0 a=0 v=0 t=99.5 src=scripted:x"},
    {"scripted",
     "{\"price\":5,\"timestamp\":\"x\",\"source\":7,\"bid\":\"1\",\"ask\":null,\"volume_24h\":18446744073709551615}",
     "p=5 b=0 a=0 v=18446744073709551616 t=0 src=scripted:x"},
    {"scripted",
     "{\"price\":0}",
     "error(no positive price in reply)"},
    {"scripted",
     "{\"price\":\"5\"}",
     "error(no positive price in reply)"},
    {"scripted",
     "{\"price\":1e400}",
     "error(no positive price in reply)"},
    {"scripted",
     "{\"bid\":1}",
     "error(no positive price in reply)"},
    {"scripted",
     "{\"price\":5,\"price\":-1}",
     "error(no positive price in reply)"},
    {"scripted",
     "{\"price\":5,\"asks\":[[1,2],[1e400,1],[1,\"2\"],[1],\"x\",[3,4,5],[-1,-2]]}",
     "p=5 b=0 a=0 v=0 t=99.5 src=scripted:x book[][1x2,3x4,-1x-2]"},
    {"scripted",
     "{\"price\":5,\"bids\":null}",
     "p=5 b=0 a=0 v=0 t=99.5 src=scripted:x book[][]"},
    {"scripted",
     "[{\"price\":5}]",
     "error(reply is not a JSON object)"},
    {"scripted",
     "5",
     "error(reply is not a JSON object)"},
    {"scripted",
     "{\"price\":5,}",
     "error(invalid JSON: syntax error)"},
    {"scripted",
     "{\"price\":5,\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
     "p=5 b=0 a=0 v=0 t=99.5 src=scripted:x"},
    {"scripted",
     "{\"price\":5,\"x\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
     "error(invalid JSON: too deep)"},
    {"scripted",
     "{\"price\":5,\"source\":\"\300\257\"}",
     "error(invalid JSON: syntax error)"},
    {"scripted",
     "{\"price\":5,\"source\":\"caf\\u00e9 \\ud83d\\ude00\"}",
     "p=5 b=0 a=0 v=0 t=99.5 src=caf\303\251 \360\237\230\200"},
};

}  // namespace

// Every row is checked in one test. EXPECT_EQ goes on after a mismatch, so all failing rows are
// reported in one run.
TEST(FeedMessages, ReadersKeepTheirRecordedOutcomes) {
    for (const Row& r : kRows) {
        // The trace names the kind and at most the first 160 bytes of the text (substr clamps
        // shorter texts), so a failure can be matched to its row.
        SCOPED_TRACE(std::string(r.kind) + " " + std::string(r.text.substr(0, 160)));
        EXPECT_EQ(outcome(r.kind, r.text), r.want);
    }
}

// The tape is read several times in turn. Each read replaces the previous document, and the
// references come from root() after each read.
TEST(FeedMessages, TapeAnswersLikeADocumentAcrossReuse) {
    feeds::JsonTape t;
    ASSERT_TRUE(t.read(R"({"a":[1,"x",{"b":true}],"k\u0061":"v\"w","a":[2,-3.5,18446744073709551615]})"));
    const feeds::JsonRef root = t.root();
    // size on an object counts the members as they appear in the text, the duplicate key included,
    // so three here.
    EXPECT_EQ(root.size(), 3u);  // members as written, the duplicate included
    const feeds::JsonRef a = root.member("a");  // the last one, as a document keeps it
    ASSERT_TRUE(a.is_array());
    EXPECT_EQ(a.size(), 3u);
    // at(1) is -3.5, which proves that member("a") gave the second "a" array rather than the
    // first, whose element 1 is "x".
    EXPECT_EQ(a.at(1).number(), -3.5);
    // 2^64-1 has no exact double, so it reads as the nearest one, 2^64, and the literal on the
    // right rounds the same way.
    EXPECT_EQ(a.at(2).number(), 18446744073709551615.0);
    // An index past the end gives a reference that tests false, instead of failing.
    EXPECT_FALSE(a.at(3));
    EXPECT_EQ(root.member("ka").get_string(), "v\"w");
    // Looking up a key that is absent also gives a false reference; "b" exists only inside a
    // nested object, not at the root.
    EXPECT_FALSE(root.member("b"));
    // member on an array gives a false reference rather than treating the array as an object.
    EXPECT_FALSE(a.member("a"));
    // A refused text leaves no document behind.
    EXPECT_FALSE(t.read("[1,"));
    // After the failed read, root() is false, so nothing from the earlier document is left to use.
    EXPECT_FALSE(t.root());
    // The same error text the coinbase row for "{\"channel\":\"ticker\"," records, "incomplete
    // JSON".
    EXPECT_EQ(t.error(), "incomplete JSON");
    // A text larger than what the tape keeps between reads, then a small one.
    std::string big = "[";
    // Builds 20000 quoted strings of 20 letters each, the letter stepping through 'a'..'z' by i %
    // 26, with a comma before every string but the first. That is about 460,000 bytes in all.
    for (int i = 0; i < 20000; ++i) big.append(i ? ",\"" : "\"").append(20, static_cast<char>('a' + i % 26)).append("\"");
    big += "]";
    // This read must grow the tape beyond what it keeps between reads, and must still succeed.
    ASSERT_TRUE(t.read(big));
    EXPECT_EQ(t.root().size(), 20000u);
    // The last index 19999 gives 19999 % 26 = 5, so the expected value is twenty 'f' characters.
    EXPECT_EQ(t.root().at(19999).get_string(), std::string(20, 'a' + 19999 % 26));
    // A small text right after the large one checks that the grown tape is read afresh, with no
    // leftovers from the 20000-element document.
    ASSERT_TRUE(t.read(R"(["s",{"t":null}])"));
    EXPECT_EQ(t.root().at(0).get_string(), "s");
    // A JSON null member is present but null: member("t") tests true through is_null, unlike the
    // false reference given for a missing key.
    EXPECT_TRUE(t.root().at(1).member("t").is_null());
}
