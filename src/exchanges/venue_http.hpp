// What every network venue adapter shares: one HTTP client on the engine's
// runtime, requests whose transport failures are classified, a retry loop
// with doubling back-off for rate limits (never after a gateway error), and the checks
// and quoting rules for texts that cross the venue boundary.
//
// A venue adapter is written in two layers: coroutine bodies that build a
// request, `send` it (or `send_retrying` for order placement) and map the
// reply; and the synchronous `Exchange` operations that `block_on` a body
// from the engine's calling thread and then update the adapter's own
// bookkeeping, each member behind its own lock, none held across a request.
// Reply reading is shared in venue_json.hpp (read_reply, read_list), the
// bookkeeping in order_tracker.hpp (WorkingOrders, FillWatermark, FillInbox)
// and the cancel loops and the end of a fill poll in venue_orders.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/types.hpp"
#include "core/secret_mask.hpp"
#include "exchanges/venue_time.hpp"
#include "net/http.hpp"
#include "net/runtime.hpp"
#include "net/task.hpp"

namespace quorvel::venue {

// The quoting of outside text lives in core/quote.hpp; the adapters name it
// as their own.
using quorvel::CredentialMask;
using quorvel::KeepSentValues;
using quorvel::printable_text;
using quorvel::key_text;
using quorvel::quote_body;
using quorvel::quote_ids;

// A transport failure. `outcome_unknown` is set when the request may have
// reached the venue (it was written, or its reply was lost or timed out):
// the caller must not report such a failure as a rejection.
struct SendFailure {
    std::string text;
    bool outcome_unknown = false;
};
using Sent = Result<net::HttpResponse, SendFailure>;

// The transient statuses and waits of an order placement's retries.
struct RetryPolicy {
    std::span<const unsigned> statuses;
    unsigned max_retries = 4;
    std::chrono::milliseconds first_wait{1000};
    std::chrono::milliseconds max_wait{30000};
};

// The outcome of `send_retrying`: the last reply (or failure) and the
// number of requests sent.
struct Retried {
    Sent sent;
    unsigned attempts = 0;
};

// The values of `req`'s authentication headers (names holding "auth",
// "key", "secret", "pass", "sign" or "token", any case) and, for
// "<scheme> <credential>", the credential alone: held by CredentialMask
// while the reply to `req` lives.
std::vector<std::string> sent_credentials(const net::HttpRequest& req);

class VenueHttp {
public:
    // The failure text of a request of an interrupted call (Ctrl-C, see
    // `block_on`), cancelled in flight or never sent.
    static constexpr std::string_view kInterrupted = "request interrupted";

    // `venue` names the venue in the log lines it writes (its clock's offset).
    VenueHttp(std::shared_ptr<net::Runtime> runtime, net::HttpSettings settings, std::string venue);

    // Holds a credential value to mask in replies (see CredentialMask).
    void hold_credential(std::string_view value) { mask_.hold(value); }

    // One request, never retried. Redirects are never followed (the HTTP
    // client has none), so an authenticated call cannot be sent elsewhere.
    // The reply comes back as the venue sent it; the request's
    // authentication values, with `body_credentials` (those it carries in
    // its body, see add_hex_credential), are masked by quote_body while the
    // reply lives (see CredentialMask). A failure's text is the HTTP
    // client's own, and its kind (not its text) says whether the request
    // may have reached the venue.
    net::Co<Sent> send(net::HttpRequest req, std::vector<std::string> body_credentials = {});

    // Sends what `build` makes (called anew per attempt, e.g. for fresh
    // authentication headers), retrying the policy's statuses after waits
    // that double from `first_wait`; `on_retry(status, attempt, wait_ms)` is
    // called before each wait. A build error ends the loop with that error.
    // A 502 or 504 is never retried (the venue may have taken the request
    // behind the gateway): it comes back as an outcome-unknown failure
    // ("HTTP 502 Bad Gateway"). `body_credentials` go with every attempt, as in `send`.
    // `placement_id`, when given, is the client id of the order placed: the
    // time each attempt goes out is kept under it (`absence_unproven`).
    net::Co<Result<Retried>> send_retrying(std::function<Result<net::HttpRequest>()> build, RetryPolicy policy,
                                           std::function<void(unsigned, unsigned, uint64_t)> on_retry,
                                           std::vector<std::string> body_credentials = {},
                                           std::string placement_id = {});

    // How long after its last attempt went out the venue may still take a
    // placement: that attempt run to its time-out, then `queue` for the
    // venue to work off what it received (`queue` scaled as the retry waits
    // are, the time-out as this client's). A look-up that finds no such
    // order sooner proves nothing.
    double placement_settle_secs(std::chrono::seconds queue) const;
    // How long after its first attempt the venue may still take a placement
    // sent with `policy`: every attempt run to its time-out, the retry waits
    // between them and `queue` (waits and queue scaled as the retry waits
    // are). For a bound no look-up by client id can check (an immediate exit
    // on a venue without look-ups, `Exchange::immediate_settle_secs`).
    double placement_settle_secs(const RetryPolicy& policy, std::chrono::seconds queue) const;
    // Why a look-up by client id that read every order the venue holds from
    // before the placement of `client_id`, whatever its state, and found
    // none does not prove yet that the order never reached the venue, if it
    // does not: its placement may still be taken (placement_settle_secs
    // counted on the monotonic clock from the last attempt this client sent,
    // or, for one it never sent, an earlier run's, from when this was first
    // asked, so that neither a pause of the process before that attempt nor
    // a step of the machine's clock counts), or the venue's clock is off
    // ours by more than the allowance (`clock_beyond_allowance`), so that
    // what it lists cannot be read against our times.
    std::optional<std::string> absence_unproven(const std::string& client_id, std::chrono::seconds queue) const;
    // How far before an order's creation a look-up of it by its client id
    // must list the venue's orders (less a minute, order_listing_start):
    // the allowance for a venue clock behind ours, or as far as the venue's
    // clock was behind ours when its placement went out or was answered,
    // or is now, if further (an order this client never sent counts now's
    // only), so that an order the venue stamped that early is still listed
    // once its clock is set right.
    double listing_reach(const std::string& client_id) const;
    // `not_found` as proof that the order never reached the venue
    // (EngineError::exchange_order_absent with `why` after the text), or,
    // while `absence_unproven`, `not_found` saying why not.
    EngineError absent_once_settled(const EngineError& not_found, const std::string& client_id,
                                    std::chrono::seconds queue, std::string_view why) const;
    // For an order this client never sent (an earlier run's, taken back from
    // the journal): `waited` seconds, the time earlier runs waited since its
    // placement as the journal records it (0 when none did), count as waited
    // already: its placement counts as sent that long before now, or
    // earlier where this client already holds it so. So the runs' waits add
    // up, however short each run, and a run's own counts from when it took
    // the order back.
    void placement_waited(const std::string& client_id, double waited) const;
    // How long ago, in seconds on the monotonic clock, the placement of
    // `client_id` counts as sent (its last attempt, or as placement_waited
    // or the first look-up set it); none when this client holds no record.
    std::optional<double> placement_wait(const std::string& client_id) const;

    // The venue's clock less ours, in seconds, as its last reply's `Date`
    // header gave it (0 before any), and whether it is beyond the allowance
    // for a venue clock off ours (kVenueClockBehindSecs, either way). The
    // first reply beyond it (and the first after one within it) logs a WARN
    // naming the venue and the offset.
    double clock_offset() const { return clock_offset_.load(std::memory_order_relaxed); }
    bool clock_beyond_allowance() const { return clock_beyond_.load(std::memory_order_relaxed); }
    // How far behind ours the venue's clock has been at most in the replies
    // of the last 15 to 30 minutes, in whole seconds (0 when not behind by
    // a second): a fill listing reaches that much further back from the
    // newest fill read (FillWatermark::follow_venue_clock), so a clock that
    // falls behind during a run, even for a moment between two polls,
    // loses no fill.
    double recent_behind() const;
    // How far ahead of ours the venue's clock has been at the least in the
    // replies of the last 15 to 30 minutes, its last reply's included, in
    // whole seconds (0 when it was in step or behind in any of them, and
    // before any reply): the fill listings start that much after the time
    // on our clock of the newest fill read (FillWatermark::follow_venue_clock),
    // so a clock ahead that comes back loses no fill.
    double recent_ahead() const;
    // How far before an order's placement (on our clock) the venue may
    // stamp its fills: the allowance for a venue clock behind ours, or as
    // far as its clock is behind ours now or has been lately, if further.
    double fill_reach() const { return std::max({kVenueClockBehindSecs, clock_behind(), recent_behind()}); }
    // How far the venue's clock has stepped back in the replies of the last
    // 15 to 30 minutes: the most ahead of ours it was then less how far it
    // is now, in whole seconds, at most the allowance (kVenueClockBehindSecs;
    // 0 before any reply, and when it never went back by a second).
    double recent_step_back() const;

    // Runs a body on the engine's runtime and waits for it (never from a
    // runtime thread). The wait answers Ctrl-C (net::Runtime::block_on): the
    // request in flight is cancelled and later ones are not sent, each
    // failing with kInterrupted, outcome unknown when it may have reached
    // the venue, so the body ends as after a time-out at that instant; the
    // retry waits of `send_retrying` end at once on the last reply. The
    // authentication values of the requests it sends stay masked by
    // quote_body until it (and every call that began before them) has
    // returned, also where the body keeps a reply's data beyond the reply
    // itself, and while a KeepSentValues made on the calling thread before
    // the call lives.
    template <class T>
    T block_on(net::Co<T> body) const {
        struct Call {
            const VenueHttp& http;
            uint64_t seq;
            ~Call() { http.end_call(seq); }
        } call{*this, begin_call()};
        return runtime_->block_on(std::move(body));
    }

private:
    uint64_t begin_call() const;
    void end_call(uint64_t seq) const;
    void keep_for_calls(std::shared_ptr<const void> held) const;
    // Takes the venue's clock from a reply's `Date` header.
    void read_venue_clock(const net::HttpResponse& resp) const;
    void placement_sent(const std::string& client_id) const;
    // The venue's clock as behind ours as its last reply shows it, at
    // least, kept for the placement of `client_id` (listing_reach).
    void placement_clock(const std::string& client_id) const;
    // How far the venue's clock is behind ours (0 when not behind).
    double clock_behind() const { return std::max(0.0, -clock_offset()); }

    std::string venue_;
    std::shared_ptr<net::Runtime> runtime_;
    std::shared_ptr<net::HttpClient> client_;
    CredentialMask mask_;
    // The synchronous calls running (by the sequence number of their start)
    // and the requests' held values, each under the sequence number it got
    // when its request was sent: a value goes once no call that began
    // before it still runs.
    mutable std::mutex calls_m_;
    mutable uint64_t next_seq_ = 0;
    mutable std::multiset<uint64_t> running_;
    mutable std::deque<std::pair<uint64_t, std::shared_ptr<const void>>> kept_;
    // Per client id of a placement: when its last attempt went out, or
    // when this was first asked about it (monotonic clock, mono_now), and
    // how far the venue's clock was behind ours at its attempts, at most.
    struct Placed {
        MonoClock::time_point last;
        double behind = 0.0;
    };
    mutable std::mutex placed_m_;
    mutable std::unordered_map<std::string, Placed> placed_;
    mutable std::size_t placed_pruned_at_ = 0;
    mutable std::atomic<double> clock_offset_{0.0};
    mutable std::atomic<bool> clock_beyond_{false};
    // The deepest the venue's clock was behind ours in the replies of this
    // period (from `behind_since_`, monotonic clock) and of the one before.
    mutable std::mutex behind_m_;
    mutable double behind_now_ = 0.0;
    mutable double behind_before_ = 0.0;
    // The most ahead of ours (the greatest offset) in the same periods, and
    // the least (the smallest offset).
    mutable double ahead_now_ = -std::numeric_limits<double>::infinity();
    mutable double ahead_before_ = -std::numeric_limits<double>::infinity();
    mutable double least_now_ = std::numeric_limits<double>::infinity();
    mutable double least_before_ = std::numeric_limits<double>::infinity();
    mutable MonoClock::time_point behind_since_{};
};

// Adds a signature a request carries in its body, "0x<hex>", to the
// `body_credentials` of its `send`: the value as sent and its hex digits
// alone, since a venue may quote either.
void add_hex_credential(std::vector<std::string>& out, std::string_view value);

// A gateway that answers 502 or 504 may already have passed the request on
// to the venue: an order placement that ends with one has an unknown
// outcome, not a rejection.
inline bool gateway_outcome_unknown(unsigned status) { return status == 502 || status == 504; }

// Whether a request answered with `status` may pass when sent again: the
// venue was busy (429) or failed (5xx).
inline bool transient_status(unsigned status) { return status == 429 || status >= 500; }
// `e`, marked transient (EngineError::transient) when `yes`.
inline EngineError transient_if(EngineError e, bool yes) { return yes ? EngineError::transient(std::move(e)) : e; }

// A configured base URL: https, with a host and no user name or password.
// The error names `what` but never quotes the URL (it may carry secrets).
Result<void> check_base_url(std::string_view venue, std::string_view what, std::string_view url);

// An id the venue gave (or a user passed) that goes into a URL path: 1 to
// 256 bytes, no '/', '\\', '?', '#', '%', blanks or control characters, and
// not made only of dots.
bool valid_path_id(std::string_view id);

// An id the request puts into its URL path, as net::path_segment writes it;
// one that no segment can carry is refused before the request: "<venue>:
// <what> <why>" (net::path_id_refusal; the id itself is not quoted).
Result<std::string> path_id(std::string_view venue, std::string_view what, std::string_view id);
// An id a request carries in its body: refused over the same cap
// (net::kPathIdLimit), "<venue>: <what> is longer than 256 bytes".
Result<void> check_id_length(std::string_view venue, std::string_view what, std::string_view id);

// The error text of a request that may have reached the venue:
// "<venue>: <what> outcome unknown (the request may have reached the venue;
// check it before retrying): <detail>".
std::string outcome_unknown_text(std::string_view venue, std::string_view what, std::string_view detail);
// That text as an outcome-unknown exchange error: the engine keeps an order
// placed so as one whose fate is unknown, never as a rejection.
EngineError outcome_unknown(std::string_view venue, std::string_view what, std::string_view detail);
// A placement answered with a success status but no readable order id: the
// venue may hold the order, so its outcome is unknown ("... response
// missing order id: <quoted reply>").
EngineError missing_order_id(std::string_view venue, std::string_view what, std::string_view reply);

// The level at which a venue logs its refusal of the placement `r`: ERROR,
// or DEBUG where the caller logs the refusal itself (OrderRequest::
// refusal_logged: a stop's exit).
inline log::Level rejection_level(const OrderRequest& r) {
    return r.refusal_logged ? log::Level::Debug : log::Level::Error;
}

// A placement the venue refused with a non-2xx reply: logs
// "<venue>: order rejected" {status (text), body (quoted)} under `target` at
// `level` (rejection_level) and answers the error "<venue> order rejected
// (<status>): <quoted body>".
EngineError order_rejected(const net::HttpResponse& resp, std::string_view venue, std::string_view target,
                           log::Level level);

// An order placement without a reply: when it may have reached the venue,
// the outcome-unknown error for `what`; otherwise `failed` followed by the
// failure's text.
EngineError placement_failure(const SendFailure& f, std::string_view venue, std::string_view what,
                              std::string failed);

// A request the venue answered with a non-2xx status: "<failed>
// (<status>): <quoted body>", transient for 429 and 5xx.
EngineError refused(const net::HttpResponse& resp, std::string_view failed);
// Ok for a 2xx reply. Without a reply, transient: when the request may
// have reached the venue, the outcome-unknown error for `what`, otherwise
// "<failed>: <failure>"; a non-2xx reply is `refused`.
Result<void> request_succeeded(const Sent& sent, std::string_view venue, std::string_view what,
                               std::string_view failed);

// A cancel request without a reply: when it may have reached the venue,
// the outcome-unknown error for "cancel of order <id>"; otherwise
// "<venue> cancel failed for order <id>: <failure>" (both transient). Ok
// for any reply.
Result<void> cancel_delivered(const Sent& sent, std::string_view venue, std::string_view order_id);
// The same, and then a non-2xx reply fails with
// "<venue> cancel failed (<status>): <quoted body>" (transient for 429 and
// 5xx).
Result<void> cancel_succeeded(const Sent& sent, std::string_view venue, std::string_view order_id);

// A credential or other value that may go into a header: no control
// characters but tab (net::header_value_ok, the rule the HTTP client
// checks every header it writes by).
bool header_safe(std::string_view value);

// Only ASCII letters, digits, '-' and '_' (true for the empty text: callers
// refuse an empty id first).
bool id_chars_ok(std::string_view id);

// The `on_retry` of an order placement retried on rate limits: warns
// "<venue>: rate limited (429), retrying" {attempt, backoff_ms} under
// `target`.
std::function<void(unsigned, unsigned, uint64_t)> warn_rate_limited(std::string_view venue, std::string_view target);

// The number rule of venue replies is applied by each adapter on its JSON
// values; this is its text half: the number a text holds read as the same
// JSON number would be (read_number_text, core/json_read.hpp), or 0.
double parse_decimal_or_zero(std::string_view text);

}  // namespace quorvel::venue
