// The HTTP(S) client: one per feed task or venue, keeping its connection
// alive between requests.
//
// TLS always verifies the peer's certificate chain (system roots, plus the
// authorities a test trusts through the seam) and its host name. Each
// request has a total time-out (connect to last body byte) and a connect
// time-out. Every part of a reply is bounded: the body by a hard cap; the
// header block, a chunk's size line and the trailer section by 8 KB; a
// reply over a bound fails without being kept. Header values are checked
// before anything is sent (header_refusal). Interim answers (1xx) are passed over for the final
// one; an unasked 101 fails the request, and so does a status code outside
// 100 to 599 (a broken reply, failed after sending like one cut short). A kept-alive connection is reused
// only while nothing has arrived on it since its last answer; one the peer
// closed while idle is replaced before the request is written. Redirects
// are not followed. With `guard_addresses`
// (the default), every address a host name resolves to is judged by the
// URL guard's address classes and a refused one stops the request before
// any connection is made; `allow_loopback` lets loopback addresses pass.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/task.hpp"

namespace quorvel::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpSettings {
    Duration total_timeout = std::chrono::seconds(30);
    Duration connect_timeout = std::chrono::seconds(10);
    size_t body_limit = 16u << 20;
    bool guard_addresses = true;
    // Loopback addresses pass the guard: for a URL the user gave that names
    // a gateway on this machine (IBKR's Client Portal), never a default.
    bool allow_loopback = false;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers query;     // appended form-encoded to the URL's own query
    Headers headers;
    // What to call a header in the error that refuses its value (see
    // header_refusal): the setting it comes from, such as "polymarket:
    // exchange_key"; a header not named here is called by its own name.
    Headers header_sources;
    std::string body;  // sent when not empty (or when the method is POST/PUT/PATCH)
    // Sets the body and Content-Type: application/json.
    HttpRequest& json(std::string text) {
        body = std::move(text);
        headers.emplace_back("Content-Type", "application/json");
        return *this;
    }
};

struct HttpResponse {
    unsigned status = 0;
    Headers headers;
    std::string body;
    // Whatever must live as long as the reply (the venue layer keeps the
    // request's authentication values here, to mask them in texts quoted
    // from it).
    std::shared_ptr<const void> keep;
    bool success() const { return status >= 200 && status < 300; }
    // First header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// Whether a header value can be written as it is: no control character but
// the tab (C0 and DEL), as HTTP allows in a field value. A line break would
// end the header and start one of the sender's choosing; a strict server
// refuses the request for any other. The one rule for every setting and
// parameter that reaches a header, on every venue and feed.
bool header_value_ok(std::string_view value);

// Every header value the client writes passes here before anything is
// sent: the refusal of the first value that is not header_value_ok, "<what>
// holds characters not allowed in a header" (<what> as `sources` names the
// header, else "header <name>"; the value is never quoted: it may be a
// secret), or nullopt.
std::optional<std::string> header_refusal(const Headers& headers, const Headers& sources = {});

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(unsigned status);

// Where a failed request stopped: before any of it was written (resolving,
// connecting, the TLS handshake, an unusable URL, also on the fresh
// connection that replaced a pooled one found closed: the peer cannot have
// seen it), or once writing had begun (the peer may have received and acted on
// it, the reply was lost, cut short or timed out), or on a reply larger
// than the body limit (also after writing).
enum class HttpFailure { None, BeforeSend, AfterSend, BodyLimit };

// One request in flight; its result is read after the race that waited on it.
class HttpOp : public Operation {
public:
    virtual Result<HttpResponse, std::string> take() = 0;
    // The kind of the failure `take` reports (None for a reply). Callers
    // decide by it, never by the failure's text.
    virtual HttpFailure failure() const = 0;
};

class HttpClient {
public:
    struct Impl;
    explicit HttpClient(HttpSettings settings = {});
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // The request as an operation to race (net/task.hpp). Must be started on
    // a runtime thread.
    std::shared_ptr<HttpOp> request(HttpRequest req);
    const HttpSettings& settings() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::net
