// The streaming feeds' shared waits and record reading (see stream.hpp).
#include "feeds/stream.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "net/seam.hpp"

namespace quorvel::feeds {

namespace json = boost::json;

net::Duration stream_ms(uint64_t ms) {
    const double s = static_cast<double>(ms) * 1e-3 * net::seam::time_scale();
    return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(s));
}

net::Co<std::optional<Result<net::WsConnection, std::string>>> stream_connect(FeedContext& ctx,
                                                                              std::string url) {
    net::WsSettings st;
    st.connect_timeout = std::chrono::duration_cast<net::Duration>(
        std::chrono::duration<double>(net::seam::scaled_timeout(static_cast<double>(kConnectTimeoutMs) * 1e-3)));
    auto op = net::ws_connect(std::move(url), std::move(st));
    const net::Wake w = co_await net::race(ctx.stop, op);
    if (w != net::Wake::Done) co_return std::nullopt;
    co_return op->take();
}

net::Co<StreamRead> stream_read(FeedContext& ctx, net::WsConnection& conn, net::Duration idle) {
    auto op = conn.read();
    const net::Wake w = co_await net::race(ctx.stop, op, idle);
    StreamRead r;
    if (w == net::Wake::Stopped) r.outcome = StreamRead::Outcome::Stopped;
    else if (w == net::Wake::TimedOut) r.outcome = StreamRead::Outcome::Idle;
    else r.event = op->take();
    co_return r;
}

net::Co<std::string> stream_send(net::WsConnection& conn, std::string text) {
    auto op = conn.send_text(std::move(text));
    co_await net::unraced(op);
    co_return op->take();
}

net::Co<bool> stream_read_loop(FeedContext& ctx, net::WsConnection& conn, uint64_t idle_ms, ReadLoop how,
                               std::function<void(std::string&)> on_text) {
    for (;;) {
        StreamRead r = co_await stream_read(ctx, conn, stream_ms(idle_ms));
        if (r.outcome == StreamRead::Outcome::Stopped) co_return false;
        if (r.outcome == StreamRead::Outcome::Idle) {
            QV_WARN(how.target, how.idle_message);
            co_return true;
        }
        switch (r.event.kind) {
            case net::WsEvent::Kind::Text: on_text(r.event.data); break;
            case net::WsEvent::Kind::Close:
            case net::WsEvent::Kind::End: co_return true;
            case net::WsEvent::Kind::Error:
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
    ctx.metrics_update([](FeedMetrics& m) { ++m.reconnect_count; });
    const bool elapsed = co_await net::sleep_for(ctx.stop, stream_ms(delay_ms));
    if (!elapsed) co_return false;
    delay_ms = std::min(delay_ms * 2, cap_ms);
    co_return true;
}

// ---- strict reading ----------------------------------------------------------------------------------------

namespace {

// Boost.JSON's own DOM building (a value_stack fed by the parser's events),
// plus a note of each watched key seen twice in one object.
struct DupHandler {
    static constexpr size_t max_object_size = json::object::max_size();
    static constexpr size_t max_array_size = json::array::max_size();
    static constexpr size_t max_key_size = json::string::max_size();
    static constexpr size_t max_string_size = json::string::max_size();

    json::value_stack st;
    const std::initializer_list<std::string_view>* watched = nullptr;
    std::array<uint32_t, 8>* dups = nullptr;
    std::vector<uint32_t> seen;  // per open object
    std::vector<bool> is_object; // per open container
    std::string key_buf;

    size_t depth() const { return is_object.size(); }
    void note_key(std::string_view k) {
        uint32_t bit = 1;
        for (std::string_view w : *watched) {
            if (w == k) {
                uint32_t& s = seen.back();
                if ((s & bit) && depth() < dups->size()) (*dups)[depth()] |= bit;
                s |= bit;
                return;
            }
            bit <<= 1;
        }
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        is_object.push_back(true);
        seen.push_back(0);
        return true;
    }
    bool on_object_end(size_t n, json::error_code&) {
        is_object.pop_back();
        seen.pop_back();
        st.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) {
        is_object.push_back(false);
        return true;
    }
    bool on_array_end(size_t n, json::error_code&) {
        is_object.pop_back();
        st.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, size_t, json::error_code&) {
        key_buf.append(s.data(), s.size());
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, size_t, json::error_code&) {
        if (key_buf.empty()) {
            note_key(std::string_view(s.data(), s.size()));
        } else {
            key_buf.append(s.data(), s.size());
            note_key(key_buf);
            key_buf.clear();
        }
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, size_t, json::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(int64_t i, json::string_view, json::error_code&) {
        st.push_int64(i);
        return true;
    }
    bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view, json::error_code&) {
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

StrictDoc parse_strict(std::string_view text, std::initializer_list<std::string_view> watched) {
    StrictDoc d;
    json::basic_parser<DupHandler> p(json::parse_options{});
    p.handler().watched = &watched;
    p.handler().dups = &d.dups;
    p.handler().st.reset();
    json::error_code ec;
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = json::error::extra_data;
    if (ec) {
        d.error = ec.message();
        return d;
    }
    d.value = p.handler().st.release();
    return d;
}

std::optional<double> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        s.remove_prefix(1);
        if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    }
    // from_chars also takes "nan(...)"; only the plain words are numbers here.
    if (!s.empty() && (s.back() == ')')) return std::nullopt;
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ptr != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, as the usual conversion does.
        const size_t e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        v = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

std::optional<double> json_number(const json::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return std::nullopt;
}

bool valid_instrument(std::string_view s, std::string_view extra, size_t max_len) {
    if (s.empty() || s.size() > max_len) return false;
    for (char c : s) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string clip_text(std::string_view s, size_t max) {
    if (s.size() <= max) return std::string(s);
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

}  // namespace quorvel::feeds
