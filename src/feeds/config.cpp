// Building feed configurations from start_feed's arguments, and their debug
// text. The JSON of `config_json` is read with Boost.JSON; a key counts only
// when its value has the expected JSON type, otherwise it is treated as
// absent (a default applies, or the required-key error is raised).
#include "feeds/config.hpp"

#include <boost/json/value.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "feeds/stream.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

namespace {

// debug_text indexes kNames by the variant's index. build_feed_config and from_json map a position
// in kKinds to an alternative through fixed case numbers. The two arrays, the variant and those
// cases must therefore keep one order.
constexpr std::string_view kKinds[] = {"binance_ws", "polymarket_book", "kalshi_book", "rest", "predictit",
                                       "manifold", "espn", "nws", "rest_json_path", "chainlink", "mempool",
                                       "alpaca", "coinbase", "robinhood", "ibkr", "calendar", "treasury"};
constexpr std::string_view kNames[] = {"BinanceWS", "PolymarketBook", "KalshiBook", "REST", "PredictIt",
                                       "Manifold", "ESPN", "NWS", "RESTJsonPath", "Chainlink", "Mempool",
                                       "Alpaca", "Coinbase", "Robinhood", "IBKR", "Calendar", "Treasury"};
static_assert(std::size(kKinds) == kFeedKinds && std::size(kNames) == kFeedKinds);

// Used when an ibkr config has no string api_url.
constexpr const char* kIbkrDefaultUrl = "https://api.ibkr.com/v1/api";

// ---- reading config_json ------------------------------------------------------------------------------

class Keys {
public:
    // A config_json that is valid JSON but no object leaves obj_ null. Every getter then returns
    // nothing, and each required key reports missing.
    explicit Keys(const json::value& v) : obj_(v.if_object()) {}
    const json::value* get(std::string_view k) const {
        if (!obj_) return nullptr;
        return obj_->if_contains(k);
    }
    std::optional<std::string> str(std::string_view k) const {
        auto* v = get(k);
        if (v && v->is_string()) return std::string(v->get_string());
        return std::nullopt;
    }
    // Only non-negative integers count; -1, 2.5 and "3" are all treated as absent.
    std::optional<uint64_t> uint(std::string_view k) const {
        auto* v = get(k);
        if (!v) return std::nullopt;
        if (v->is_uint64()) return v->get_uint64();
        if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
        return std::nullopt;
    }
    // Any JSON number is accepted, with integers converted to double. Strings and bools count as
    // absent.
    std::optional<double> number(std::string_view k) const {
        auto* v = get(k);
        if (!v) return std::nullopt;
        if (v->is_double()) return v->get_double();
        if (v->is_int64()) return static_cast<double>(v->get_int64());
        if (v->is_uint64()) return static_cast<double>(v->get_uint64());
        return std::nullopt;
    }
    // The string elements of an array; nullopt when the key is no array.
    std::optional<std::vector<std::string>> strings(std::string_view k) const {
        auto* v = get(k);
        if (!v || !v->is_array()) return std::nullopt;
        // Non-string elements are dropped silently. ["A", 1, "B"] gives A and B, and [1] gives an
        // empty list.
        std::vector<std::string> out;
        for (const auto& e : v->get_array())
            if (e.is_string()) out.emplace_back(e.get_string());
        return out;
    }

private:
    const json::object* obj_;
};

// missing("manifold", "slug", "string") gives: manifold feed requires 'slug' (string) in
// config_json.
PlainError missing(std::string_view kind, std::string_view key, std::string_view type) {
    return PlainError::value(std::string(kind) + " feed requires '" + std::string(key) + "' (" + std::string(type) +
                             ") in config_json");
}

// idx is a position in kKinds, from 4 to 16 here; the first four kinds never reach this function.
// A numeric "interval" in the JSON overrides the interval argument for every kind that takes one.
// Required keys are checked in the order written, and the first one missing is reported.
Result<FeedConfig, PlainError> from_json(size_t idx, std::string_view kind, const Keys& k, double interval) {
    const double iv = k.number("interval").value_or(interval);
    // A list that is absent, not an array, or empty after its non-string elements are dropped
    // counts as missing.
    auto required_list = [&](std::string_view key) -> std::optional<std::vector<std::string>> {
        auto l = k.strings(key);
        if (!l || l->empty()) return std::nullopt;
        return l;
    };
    switch (idx) {
        case 4: {  // predictit
            // contract_id is optional and becomes nullopt when absent or not a non-negative
            // integer.
            auto m = k.uint("market_id");
            if (!m) return missing(kind, "market_id", "integer");
            return FeedConfig(PredictIt{*m, k.uint("contract_id"), iv});
        }
        case 5: {
            auto s = k.str("slug");
            if (!s) return missing(kind, "slug", "string");
            return FeedConfig(Manifold{*s, iv});
        }
        case 6: {
            auto sport = k.str("sport");
            if (!sport) return missing(kind, "sport", "string");
            auto league = k.str("league");
            if (!league) return missing(kind, "league", "string");
            return FeedConfig(ESPN{*sport, *league, k.str("event_id"), iv});
        }
        case 7: {
            // Every NWS key is optional. Absent grid coordinates become 0 and absent strings
            // become empty, except mode and user_agent, which have defaults.
            NWS n;
            n.mode = k.str("mode").value_or("forecast");
            n.office = k.str("office").value_or("");
            n.grid_x = static_cast<uint32_t>(k.uint("grid_x").value_or(0));
            n.grid_y = static_cast<uint32_t>(k.uint("grid_y").value_or(0));
            n.state = k.str("state").value_or("");
            n.user_agent = k.str("user_agent").value_or("Quorvel-SDK/0.5.0");
            n.interval_secs = iv;
            return FeedConfig(std::move(n));
        }
        case 8: {
            auto u = k.str("url");
            if (!u) return missing(kind, "url", "string");
            return FeedConfig(RESTJsonPath{*u, k.str("price_path"), k.str("bid_path"), k.str("ask_path"),
                                           k.str("volume_path"), iv});
        }
        case 9: {
            auto addr = k.str("contract_address");
            if (!addr) return missing(kind, "contract_address", "string");
            auto rpc = k.str("rpc_url");
            if (!rpc) return missing(kind, "rpc_url", "string");
            // decimals defaults to 8 when absent or not a non-negative integer.
            return FeedConfig(Chainlink{*addr, *rpc, static_cast<uint8_t>(k.uint("decimals").value_or(8)), iv});
        }
        case 10: {
            std::vector<std::string> addrs{"0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e",
                                           "0xc5d563a36ae78145c45a50134d48a1215220f80a"};
            // A supplied list, even an empty one, replaces the defaults whole, and only supplied
            // addresses are lower-cased.
            if (auto l = k.strings("ctf_addresses")) {
                addrs = std::move(*l);
                for (auto& a : addrs) a = ascii_lower(a);
            }
            auto rpc = k.str("rpc_url");
            if (!rpc) return missing(kind, "rpc_url", "string");
            return FeedConfig(Mempool{*rpc, std::move(addrs), iv});
        }
        case 11: {
            auto s = required_list("symbols");
            if (!s) return missing(kind, "symbols", "array of strings");
            // Missing credentials become empty strings. data_source defaults to "iex" only when
            // the key is absent or not a string; an empty string supplied stays empty.
            return FeedConfig(Alpaca{std::move(*s), k.str("api_key").value_or(""), k.str("api_secret").value_or(""),
                                     k.str("data_source").value_or("iex")});
        }
        case 12: {
            auto p = required_list("product_ids");
            if (!p) return missing(kind, "product_ids", "array of strings");
            return FeedConfig(Coinbase{std::move(*p), k.str("api_key").value_or(""), k.str("api_secret").value_or("")});
        }
        case 13: {
            auto s = required_list("symbols");
            if (!s) return missing(kind, "symbols", "array of strings");
            return FeedConfig(Robinhood{std::move(*s), k.str("api_key").value_or(""), k.str("api_url"), iv});
        }
        case 14: {
            auto c = required_list("conids");
            if (!c) return missing(kind, "conids", "array of strings");
            return FeedConfig(IBKR{std::move(*c), k.str("access_token").value_or(""),
                                   k.str("api_url").value_or(kIbkrDefaultUrl), iv});
        }
        case 15:
            // Calendar has no required key. events_json defaults to the text "[]" and api_url to
            // empty, which guarded_url treats as none.
            return FeedConfig(Calendar{k.str("events_json").value_or("[]"), k.str("api_url").value_or(""), iv});
        case 16: {
            std::vector<std::string> series{"DGS1MO", "DGS3MO", "DGS6MO", "DGS1", "DGS2",
                                            "DGS5",   "DGS10",  "DGS20",  "DGS30"};
            // As with mempool, a supplied series_ids array replaces the defaults even when empty.
            if (auto l = k.strings("series_ids")) series = std::move(*l);
            return FeedConfig(Treasury{std::move(series), k.str("api_key").value_or(""),
                                       k.str("primary_series").value_or("DGS10"), iv});
        }
    }
    // Reached only for a position that no case above handles.
    return PlainError::value("unknown feed type: " + std::string(kind));
}

// ---- debug text ---------------------------------------------------------------------------------------

enum class Mask { None, Secret, Url };

void put_str(std::string& o, std::string_view s) {
    o += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            case '\0': o += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char b[16];
                    std::snprintf(b, sizeof b, "\\u{%x}", c);
                    o += b;
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    o += '"';
}

void put_text(std::string& o, std::string_view s, Mask m) {
    // A secret prints as "***" when set and as "" when empty. The output shows whether one is
    // configured, but not its length.
    if (m == Mask::Secret) put_str(o, s.empty() ? std::string_view() : std::string_view("***"));
    else if (m == Mask::Url) put_str(o, mask_url(s));
    else put_str(o, s);
}

// Shortest round-trip text; whole numbers keep ".0"; exponent form from 1e16 up and below 1e-4.
void put_f64(std::string& o, double v) {
    if (std::isnan(v)) { o += "NaN"; return; }
    if (std::isinf(v)) { o += v > 0 ? "inf" : "-inf"; return; }
    char b[64];
    const double a = std::fabs(v);
    // Zero takes the fixed branch and prints "0.0"; 1e16 and 0.00005 take this one.
    if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
        auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific);
        // to_chars writes the exponent as printf does ("e+16", "e-05"): its
        // sign is dropped when positive, its leading zeros always.
        const std::string_view s(b, static_cast<size_t>(r.ptr - b));
        // to_chars gives "1e+16" and "5e-05". Keeping the mantissa, then "e" or "e-", then the
        // exponent without leading zeros yields "1e16" and "5e-5".
        const size_t e = s.find('e');
        std::string_view digits = s.substr(e + 2);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        o.append(s.substr(0, e));
        o += s[e + 1] == '-' ? "e-" : "e";
        o.append(digits);
        return;
    }
    auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
    std::string s(b, r.ptr);
    // The fixed form of a whole number has no point, so 2.0 prints "2" and gets ".0" added; 0.5
    // stays "0.5".
    if (s.find('.') == std::string::npos) s += ".0";
    o += s;
}

// Fields print as name: value, the first after a space and the rest after a comma. With
// debug_text's braces this gives Manifold { slug: "x", interval_secs: 5.0 }. Optional values print
// as Some(...) or None; list elements are quoted but never masked.
struct Printer {
    std::string& o;
    bool first = true;
    void sep(std::string_view name) {
        o += first ? " " : ", ";
        first = false;
        o += name;
        o += ": ";
    }
    void operator()(std::string_view n, const std::string& s, Mask m = Mask::None) { sep(n); put_text(o, s, m); }
    void operator()(std::string_view n, const std::optional<std::string>& s, Mask m = Mask::None) {
        sep(n);
        if (!s) { o += "None"; return; }
        o += "Some(";
        put_text(o, *s, m);
        o += ")";
    }
    void operator()(std::string_view n, double v) { sep(n); put_f64(o, v); }
    void operator()(std::string_view n, uint64_t v) { sep(n); o += std::to_string(v); }
    void operator()(std::string_view n, uint32_t v) { sep(n); o += std::to_string(v); }
    // Widened so a uint8_t prints as a number, not as a character.
    void operator()(std::string_view n, uint8_t v) { sep(n); o += std::to_string(unsigned(v)); }
    void operator()(std::string_view n, const std::optional<uint64_t>& v) {
        sep(n);
        o += v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
    }
    void operator()(std::string_view n, const std::vector<std::string>& l) {
        sep(n);
        o += "[";
        for (size_t i = 0; i < l.size(); ++i) {
            if (i) o += ", ";
            put_str(o, l[i]);
        }
        o += "]";
    }
};

// Each kind lists its fields in a fixed order and marks which are secrets or URLs. An alternative
// with no branch here prints an empty body.
template <class P>
void fields(P& p, const FeedConfig& c) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, BinanceWS>) p("symbol", v.symbol);
            else if constexpr (std::is_same_v<T, PolymarketBook>) p("market_slug", v.market_slug);
            else if constexpr (std::is_same_v<T, KalshiBook>) p("ticker", v.ticker);
            else if constexpr (std::is_same_v<T, REST>) { p("url", v.url, Mask::Url); p("interval_secs", v.interval_secs); }
            else if constexpr (std::is_same_v<T, PredictIt>) { p("market_id", v.market_id); p("contract_id", v.contract_id); p("interval_secs", v.interval_secs); }
            else if constexpr (std::is_same_v<T, Manifold>) { p("slug", v.slug); p("interval_secs", v.interval_secs); }
            else if constexpr (std::is_same_v<T, ESPN>) { p("sport", v.sport); p("league", v.league); p("event_id", v.event_id); p("interval_secs", v.interval_secs); }
            else if constexpr (std::is_same_v<T, NWS>) {
                p("mode", v.mode); p("office", v.office); p("grid_x", v.grid_x); p("grid_y", v.grid_y);
                p("state", v.state); p("user_agent", v.user_agent); p("interval_secs", v.interval_secs);
            } else if constexpr (std::is_same_v<T, RESTJsonPath>) {
                p("url", v.url, Mask::Url); p("price_path", v.price_path); p("bid_path", v.bid_path);
                p("ask_path", v.ask_path); p("volume_path", v.volume_path); p("interval_secs", v.interval_secs);
            } else if constexpr (std::is_same_v<T, Chainlink>) {
                p("contract_address", v.contract_address); p("rpc_url", v.rpc_url, Mask::Url); p("decimals", v.decimals);
                p("interval_secs", v.interval_secs);
            } else if constexpr (std::is_same_v<T, Mempool>) { p("rpc_url", v.rpc_url, Mask::Url); p("ctf_addresses", v.ctf_addresses); p("interval_secs", v.interval_secs); }
            else if constexpr (std::is_same_v<T, Alpaca>) {
                p("symbols", v.symbols); p("api_key", v.api_key, Mask::Secret); p("api_secret", v.api_secret, Mask::Secret);
                p("data_source", v.data_source);
            } else if constexpr (std::is_same_v<T, Coinbase>) {
                p("product_ids", v.product_ids); p("api_key", v.api_key, Mask::Secret); p("api_secret", v.api_secret, Mask::Secret);
            } else if constexpr (std::is_same_v<T, Robinhood>) {
                p("symbols", v.symbols); p("api_key", v.api_key, Mask::Secret); p("api_url", v.api_url, Mask::Url);
                p("interval_secs", v.interval_secs);
            } else if constexpr (std::is_same_v<T, IBKR>) {
                p("conids", v.conids); p("access_token", v.access_token, Mask::Secret); p("api_url", v.api_url, Mask::Url);
                p("interval_secs", v.interval_secs);
            } else if constexpr (std::is_same_v<T, Calendar>) { p("events_json", v.events_json); p("api_url", v.api_url, Mask::Url); p("interval_secs", v.interval_secs); }
            else if constexpr (std::is_same_v<T, Treasury>) {
                p("series_ids", v.series_ids); p("api_key", v.api_key, Mask::Secret); p("primary_series", v.primary_series);
                p("interval_secs", v.interval_secs);
            }
        },
        c);
}

// Matches substrings regardless of case. "API_KEY", "Authorization", "password" and "signature"
// all count, as does any name that merely contains one of the words.
bool secret_key_name(std::string_view k) {
    const std::string l = ascii_lower(k);
    for (std::string_view w : {"key", "token", "secret", "sig", "pass", "auth", "credential"})
        if (l.find(w) != std::string::npos) return true;
    return false;
}

// A path segment that looks like a credential (an API key or project token
// placed in the path, as node providers do: "/v3/<token>"): at least 20
// characters, only letters, digits, '-' and '_', with at least one digit and
// one letter. Words, short ids ("v3", "price", "BTC-USD") and numbers stay.
bool credential_segment(std::string_view s) {
    // "abc123def456ghi789jk" (20 characters of letters and digits) is masked. A 30-letter word
    // with no digit is not, and neither is a segment containing '.'.
    if (s.size() < 20) return false;
    bool letter = false, number = false;
    for (char c : s) {
        if (ascii_letter(c)) letter = true;
        else if (ascii_digit(c)) number = true;
        else if (c != '-' && c != '_') return false;
    }
    return letter && number;
}

// A JSON Web Token (header.payload.signature, each part base64url; the
// header is a JSON object, so its text begins with "ey"): the header at
// least 10 characters, the payload not empty, the signature possibly empty
// (an unsigned token).
bool jwt_like(std::string_view s) {
    // Walks the text with i == size acting as a final separator. "eyJhbGciOi.x." passes: a
    // ten-character header starting "ey", a one-character payload and an empty signature make
    // three parts. Two or four parts, a shorter header, an empty payload, or any '=' or '+' fails.
    size_t parts = 1;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '.') {
            const char c = s[i];
            if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '_') return false;
            continue;
        }
        const size_t len = i - start;
        if ((parts == 1 && (len < 10 || s.substr(0, 2) != "ey")) || (parts == 2 && len == 0)) return false;
        if (i < s.size()) ++parts;
        start = i + 1;
    }
    return parts == 3;
}

// "name=value" parameters separated by '&' or ';' (a query, a fragment such
// as "#access_token=...&token_type=bearer", or the parameters of a path
// segment): values under secret-looking names, and values that are tokens,
// become "***".
std::string mask_params(std::string_view s, std::vector<std::string>* found = nullptr) {
    // Separators are copied back as found, and a part without '=' is kept whole.
    // "a=1&api_key=XYZ;t=2" becomes "a=1&api_key=***;t=2". An empty secret value still becomes
    // "***" but adds nothing to found.
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t sep = s.find_first_of("&;", pos);
        std::string_view part = s.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        const size_t eq = part.find('=');
        if (eq != std::string_view::npos && (secret_key_name(part.substr(0, eq)) || jwt_like(part.substr(eq + 1)))) {
            if (found && eq + 1 < part.size()) found->emplace_back(part.substr(eq + 1));
            out += part.substr(0, eq + 1);
            out += "***";
        } else {
            out += part;
        }
        if (sep == std::string_view::npos) return out;
        out.push_back(s[sep]);
        pos = sep + 1;
    }
}

// ---- the streaming kinds' instruments -------------------------------------------------------------------

// Why a streaming kind refuses its instruments (they go into its stream URL
// or subscription message), or nullopt. The tasks check the same rules; a
// refusal here comes before any feed entry or task exists.
std::optional<std::string> stream_refusal(const FeedConfig& c) {
    auto refused = [](std::string_view kind, std::string_view what, std::string_view text, size_t max,
                      std::string_view rule) {
        std::string o = std::string(kind) + " feed: invalid " + std::string(what) + " ";
        put_str(o, clip_text(text, max));
        return o + ": " + std::string(rule);
    };
    if (auto* b = std::get_if<BinanceWS>(&c); b && !valid_instrument(b->symbol, "_-"))
        return refused("binance_ws", "symbol", b->symbol, 64, "must be 1 to 64 ASCII letters, digits, '_' or '-'");
    if (auto* p = std::get_if<PolymarketBook>(&c); p && !valid_instrument(p->market_slug, "_-.:", 128))
        return refused("polymarket_book", "asset id", p->market_slug, 128,
                       "must be 1 to 128 ASCII letters, digits, '_', '-', '.' or ':'");
    if (auto* a = std::get_if<Alpaca>(&c)) {
        // An empty data source means the default, "iex".
        if (!std::all_of(a->data_source.begin(), a->data_source.end(), ascii_lower_letter))
            return refused("alpaca", "data_source", a->data_source, 64, "must match [a-z]+");
        for (const std::string& s : a->symbols)
            if (!valid_instrument(s, "./-_"))
                return refused("alpaca", "symbol", s, 64, "must be 1 to 64 ASCII letters, digits, '.', '/', '-' or '_'");
    }
    if (auto* cb = std::get_if<Coinbase>(&c)) {
        for (const std::string& p : cb->product_ids)
            if (!valid_instrument(p, "-_"))
                return refused("coinbase", "product id", p, 64, "must be 1 to 64 ASCII letters, digits, '-' or '_'");
    }
    return std::nullopt;
}

}  // namespace

// index must be below kFeedKinds; the arrays are indexed without a check.
std::string_view kind_text(size_t index) { return kKinds[index]; }
std::string_view variant_name(size_t index) { return kNames[index]; }

namespace {
Result<FeedConfig, PlainError> checked(FeedConfig c) {
    if (auto why = stream_refusal(c)) return PlainError::value(std::move(*why));
    return c;
}
}  // namespace

// Kinds are matched by exact, case-sensitive name. The first four take only symbol, url and
// interval and ignore config_json; of them, only binance_ws and polymarket_book go through
// stream_refusal. Every other kind needs a non-empty config_json that parses; from_json then
// builds it and stream_refusal checks it.
Result<FeedConfig, PlainError> build_feed_config(std::string_view feed_type, const std::string& symbol,
                                                 const std::string& url, double interval,
                                                 const std::string& config_json) {
    size_t idx = kFeedKinds;
    for (size_t i = 0; i < kFeedKinds; ++i)
        if (kKinds[i] == feed_type) idx = i;
    if (idx == kFeedKinds) return PlainError::value("unknown feed type: " + std::string(feed_type));
    switch (idx) {
        case 0: return checked(FeedConfig(BinanceWS{symbol}));
        case 1: return checked(FeedConfig(PolymarketBook{symbol}));
        case 2: return FeedConfig(KalshiBook{symbol});
        case 3: return FeedConfig(REST{url, interval});
        default: break;
    }
    // Even kinds whose keys all have defaults, such as calendar, refuse an empty string; "{}" is
    // accepted.
    if (config_json.empty()) return PlainError::value(std::string(feed_type) + " feed requires config_json parameter");
    boost::system::error_code ec;
    json::value v = read_json(config_json, ec);
    if (ec) return PlainError::value("invalid config_json for " + std::string(feed_type) + " feed: " + ec.message());
    auto built = from_json(idx, feed_type, Keys(v), interval);
    if (!built.ok()) return built;
    return checked(std::move(built).value());
}

// BinanceWS{"btcusdt"} prints as: BinanceWS { symbol: "btcusdt" }.
std::string debug_text(const FeedConfig& c) {
    std::string o(kNames[c.index()]);
    o += " {";
    Printer p{o};
    fields(p, c);
    o += " }";
    return o;
}

// Returns the URL a kind was configured to reach, for the kinds listed. Calendar gives one only
// when its api_url is set, robinhood only when api_url is given, and ibkr always, since it has a
// default. All other kinds give nullopt.
std::optional<std::string> guarded_url(const FeedConfig& c) {
    if (auto* r = std::get_if<REST>(&c)) return r->url;
    if (auto* r = std::get_if<RESTJsonPath>(&c)) return r->url;
    if (auto* r = std::get_if<Mempool>(&c)) return r->rpc_url;
    if (auto* r = std::get_if<Chainlink>(&c)) return r->rpc_url;
    if (auto* r = std::get_if<Calendar>(&c); r && !r->api_url.empty()) return r->api_url;
    // The broker feeds send their bearer token to this base.
    if (auto* r = std::get_if<Robinhood>(&c); r && r->api_url) return *r->api_url;
    if (auto* r = std::get_if<IBKR>(&c)) return r->api_url;
    return std::nullopt;
}

// Any alternative with an interval_secs member yields it, detected at compile time by the requires
// expression; the others give nullopt.
std::optional<double> interval_of(const FeedConfig& c) {
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            if constexpr (requires { v.interval_secs; }) return v.interval_secs;
            else return std::nullopt;
        },
        c);
}

namespace {

// mask_url, and with `found` the texts it hid.
std::string mask_url_collecting(std::string_view url, std::vector<std::string>* found) {
    std::string out(url);
    // The authority follows the scheme's colon and any run of slashes or
    // backslashes (the parser reads both), up to the path, query or fragment.
    size_t auth = std::string::npos;
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', then a colon. Without
    // one, as in "host/path?key=x", only the query and fragment pass applies.
    if (!out.empty() && ascii_letter(out[0])) {
        size_t i = 1;
        while (i < out.size() && (ascii_letter(out[i]) || ascii_digit(out[i]) || out[i] == '+' || out[i] == '-' ||
                                  out[i] == '.'))
            ++i;
        if (i < out.size() && out[i] == ':') {
            auth = out.find_first_not_of("/\\", i + 1);
            // A URL that ends right after the scheme's slashes has an empty authority at the end
            // of the text.
            if (auth == std::string::npos) auth = out.size();
        }
    }
    size_t path = std::string::npos;
    if (auth != std::string::npos) {
        size_t end = out.find_first_of("/\\?#", auth);
        if (end == std::string::npos) end = out.size();
        // userinfo: "user:PASS@" shows the user and masks the password; a
        // user name without a password is itself the credential ("TOKEN@").
        size_t at = out.rfind('@', end - 1);
        if (end > auth && at != std::string::npos && at >= auth) {
            size_t colon = out.find(':', auth);
            if (colon != std::string::npos && colon < at && colon + 1 < at) {
                if (found) found->push_back(out.substr(colon + 1, at - colon - 1));
                out.replace(colon + 1, at - colon - 1, "***");
            } else {
                // With no password, or an empty one as in "user:@host", the user name is masked:
                // "TOKEN@host" becomes "***@host".
                const size_t user_end = colon != std::string::npos && colon < at ? colon : at;
                if (user_end > auth) {
                    if (found) found->push_back(out.substr(auth, user_end - auth));
                    out.replace(auth, user_end - auth, "***");
                }
            }
            // The replacement changed the length, so the path's start is found again.
            end = out.find_first_of("/\\?#", auth);
            if (end == std::string::npos) end = out.size();
        }
        // path may point at '?', '#' or the end of the text; the segment loop below then does not
        // run.
        path = end;
    }
    // path segments that look like credentials (see credential_segment) or
    // tokens, and secret parameters after a segment's ';'
    if (path != std::string::npos) {
        size_t path_end = out.find_first_of("?#", path);
        if (path_end == std::string::npos) path_end = out.size();
        std::string masked;
        size_t seg = path;
        while (seg < path_end) {
            masked.push_back(out[seg]);  // the separator
            const size_t next = std::min(out.find_first_of("/\\", seg + 1), path_end);
            const std::string_view text = std::string_view(out).substr(seg + 1, next - seg - 1);
            const size_t semi = text.find(';');
            const std::string_view name = text.substr(0, semi);
            const bool secret = credential_segment(name) || jwt_like(name);
            if (secret && found && !name.empty()) found->emplace_back(name);
            masked += secret ? std::string_view("***") : name;
            if (semi != std::string_view::npos) {
                // Appended piece by piece: GCC 12 at -O3 reports a false
                // -Wstringop-overflow for `";" + std::string&&`.
                masked += ';';
                masked += mask_params(text.substr(semi + 1), found);
            }
            seg = next;
        }
        out = out.substr(0, path) + masked + out.substr(path_end);
    }
    // the query's and the fragment's parameters
    const size_t hash = out.find('#');
    const size_t q = out.find('?');
    std::string rebuilt = out.substr(0, std::min(q, hash));
    if (q != std::string::npos && q < hash) {
        rebuilt += '?';
        rebuilt += mask_params(std::string_view(out).substr(q + 1, hash == std::string::npos ? std::string::npos
                                                                                             : hash - q - 1),
                               found);
    }
    if (hash != std::string::npos) {
        rebuilt += '#';
        rebuilt += mask_params(std::string_view(out).substr(hash + 1), found);
    }
    return rebuilt;
}

}  // namespace

std::string mask_url(std::string_view url) { return mask_url_collecting(url, nullptr); }

// Returns the hidden texts in masking order: password or user name, then path segments and their
// parameters, then query values, then fragment values.
std::vector<std::string> url_secrets(std::string_view url) {
    std::vector<std::string> found;
    mask_url_collecting(url, &found);
    return found;
}

}  // namespace quorvel::feeds
