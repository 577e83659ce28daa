// What the streaming feeds share: their waits on the WebSocket client (each
// raced against the feed's two signals), the doubling back-off, the fixed
// time limits, and the strict reading of their wire records.
//
// Time limits. Connecting (resolve, TCP, TLS and the upgrade together), an
// authentication answer and a subscription reply each end after 10 s; a
// silent peer takes the kind's counted-failure path instead of stalling the
// task. The other fixed waits go through `stream_ms`, which the test seam's
// time scale shortens; the connect and the first answer have scales of their
// own there (see net/seam.hpp), so a test's short waits never cut a slow
// connection's set-up short.
//
// Strict records. A reader reads a text once into a `JsonTape` (see
// json_tape.hpp), which notes, per nesting depth, which of the watched key
// names occurred twice in one object (a lookup finds the last one). A record
// reader then treats a duplicated known key at the record's depth as an
// unreadable record. `parse_strict` gives the same reading as a document.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <utility>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "feeds/context.hpp"
#include "net/ws.hpp"

namespace quorvel::feeds {

// A fixed wait of `ms` milliseconds, as the test seam scales it.
net::Duration stream_ms(uint64_t ms);
// The wait of `ms` milliseconds for the first answer on a new connection
// (authentication, subscription reply), as the test seam scales it.
net::Duration stream_answer_ms(uint64_t ms);
inline constexpr uint64_t kReplyTimeoutMs = 10000;
inline constexpr uint64_t kConnectTimeoutMs = 10000;

// Connects, racing the signals; nullopt when a signal ended the wait.
net::Co<std::optional<Result<net::WsConnection, std::string>>> stream_connect(FeedContext& ctx,
                                                                              std::string url);

// The next item of the connection, racing the signals and `idle`.
struct StreamRead {
    enum class Outcome : uint8_t { Event, Stopped, Idle } outcome = Outcome::Event;
    net::WsEvent event;
};
net::Co<StreamRead> stream_read(FeedContext& ctx, net::WsConnection& conn, net::Duration idle);

// Sends one text frame, not raced: "" on success, else the error text.
net::Co<std::string> stream_send(net::WsConnection& conn, std::string text);

// The reading state of a connection: hands every text frame to `on_text`
// and returns when the connection ends: idle for `idle_ms` (logged with
// `idle_message`), a close frame, the end of the stream, or a read error
// (logged with `error_message` and the `tag` field when it has a name, and
// counted). Other frames only restart the idle timer. False when a signal
// ended the wait.
struct ReadLoop {
    const char* target;
    std::string idle_message;
    const char* error_message;
    std::pair<const char*, std::string> tag{nullptr, {}};
};
net::Co<bool> stream_read_loop(FeedContext& ctx, net::WsConnection& conn, uint64_t idle_ms, ReadLoop how,
                               std::function<void(std::string&)> on_text);

// The back-off pause: `reconnect_count` + 1, a sleep of `delay_ms`
// (scaled), then the doubling up to `cap_ms`. The caller logs before it.
// False when a signal ended the wait.
net::Co<bool> backoff_wait(FeedContext& ctx, uint64_t& delay_ms, uint64_t cap_ms);

// A JSON text read once as a document, with the duplicated watched keys by
// depth (depth 1 is the top-level object; bit i stands for watched key i).
struct StrictDoc {
    boost::json::value value;
    std::array<uint32_t, 8> dups{};
    std::string error;  // the reader's error text; empty when the text is JSON
    bool ok() const { return error.empty(); }
    bool dup(size_t depth, uint32_t mask) const { return depth < dups.size() && (dups[depth] & mask) != 0; }
};
StrictDoc parse_strict(std::string_view text, std::initializer_list<std::string_view> watched);

// Instrument texts that go into a stream URL or a subscription: 1 to
// `max_len` characters of ASCII letters, digits and `extra`.
bool valid_instrument(std::string_view s, std::string_view extra, size_t max_len = 64);

// A text cut to at most `max` bytes on a character boundary.
std::string clip_text(std::string_view s, size_t max = 200);

}  // namespace quorvel::feeds
