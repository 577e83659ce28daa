// The GET step of every public body and the compact JSON writer (see
// fetch_common.hpp).
#include "collector/fetch_common.hpp"

#include <boost/json/value.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>

#include "core/json_read.hpp"
#include "feeds/poll_parsers.hpp"
#include "net/seam.hpp"

namespace quorvel::collector {

namespace {
// 16u << 20 is a 16 MiB cap on a reply body. A longer reply ends as HttpFailure::BodyLimit, which
// get_json reports as a JSON parse failure.
constexpr size_t kBodyLimit = 16u << 20;

net::Duration scaled_secs(double s) {
    return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(s * net::seam::time_scale()));
}
}  // namespace

net::HttpClient build_http_client() {
    net::HttpSettings st;
    st.total_timeout = scaled_secs(30.0);
    // Setting the connect time-out equal to the total means only the total time-out ever ends a
    // slow connect.
    st.connect_timeout = st.total_timeout;  // bounded by the total alone
    st.body_limit = kBodyLimit;
    return net::HttpClient(st);
}

// Checks run in order: transport failure, then HTTP status, then parsing. Only a reply that passes
// all three is parsed into a value.
net::Co<Fetch<json::value>> get_json(net::HttpClient& client, std::string url, const char* subject) {
    net::HttpRequest req;
    req.url = std::move(url);
    req.headers.emplace_back("Accept", "application/json");
    auto op = client.request(std::move(req));
    co_await net::unraced(op);
    auto r = op->take();
    if (!r.ok()) {
        std::string e = std::move(r).error();
        // A reply over the cap was received but could not be read whole.
        if (op->failure() == net::HttpFailure::BodyLimit) co_return FetchError("JSON parse failed: " + e);
        // "request failed: " is 16 characters. Stripping it stops the prefix from being doubled:
        // "request failed: timeout" stays as it is rather than repeating the prefix.
        if (e.starts_with("request failed: ")) e.erase(0, 16);
        co_return FetchError("request failed: " + e);
    }
    net::HttpResponse& resp = r.value();
    if (!resp.success()) {
        std::string e = "HTTP " + net::status_text(resp.status);
        // *subject tests the first character. An empty subject ends the text after the status.
        if (*subject) e += std::string(" for ") + subject;
        co_return FetchError(std::move(e));
    }
    boost::system::error_code ec;
    json::value v = read_json(resp.body, ec);
    if (ec) co_return FetchError("JSON parse failed: " + ec.message());
    co_return v;
}

// Returns null for a non-object or a missing key, so calls can be chained, as in key_of(*rw, ...).
const json::value* key_of(const json::value& v, std::string_view k) {
    const json::object* o = v.if_object();
    return o ? o->if_contains(k) : nullptr;
}

// A present but non-string value, such as the number 5, also gives "".
std::string text_of(const json::value& v, std::string_view k) {
    const json::value* x = key_of(v, k);
    if (x && x->is_string()) return std::string(x->get_string());
    return {};
}

// JSON has no NaN or infinity, so they are written as null. to_chars gives the shortest round-trip
// form: 3.0 prints "3" and gets ".0" added to become "3.0", while 0.5 and 1e+21 already hold "."
// or "e" and stay as they are.
void append_json_number(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x);
    std::string_view t(buf, static_cast<size_t>(p - buf));
    out += t;
    if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_string(std::string& out, std::string_view s) {
    out += json::serialize(json::string_view(s.data(), s.size()));
}

void append_json(std::string& out, const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        // Integers keep their parsed integer form and never pass through double formatting.
        case json::kind::int64: out += std::to_string(v.get_int64()); break;
        case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case json::kind::double_: append_json_number(out, v.get_double()); break;
        case json::kind::string: append_json_string(out, v.get_string()); break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const json::value& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                append_json(out, e);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            // Keys are written in the object's stored order, with no blanks between members.
            for (const auto& kv : v.get_object()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, kv.key());
                out += ':';
                append_json(out, kv.value());
            }
            out += '}';
            break;
        }
    }
}

std::string to_json_text(const json::value& v) {
    std::string out;
    append_json(out, v);
    return out;
}

}  // namespace quorvel::collector
