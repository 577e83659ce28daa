#include "exchanges/venue_http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <span>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/secret_mask.hpp"
#include "core/text.hpp"
#include "crypto/encodings.hpp"
#include "exchanges/venue_time.hpp"
#include "net/seam.hpp"
#include "net/url.hpp"

namespace quorvel::venue {

namespace {
// The seam's time scale (1.0 in the product) shortens the time-outs in tests.
net::Duration scaled_timeout(net::Duration d) {
    const double s = net::seam::scaled_timeout(std::chrono::duration<double>(d).count());
    return std::chrono::duration_cast<net::Duration>(std::chrono::duration<double>(s));
}
net::HttpSettings scaled(net::HttpSettings s) {
    s.total_timeout = scaled_timeout(s.total_timeout);
    s.connect_timeout = scaled_timeout(s.connect_timeout);
    return s;
}
}  // namespace

VenueHttp::VenueHttp(std::shared_ptr<net::Runtime> runtime, net::HttpSettings settings, std::string venue)
    : venue_(std::move(venue)),
      runtime_(std::move(runtime)),
      client_(std::make_shared<net::HttpClient>(scaled(settings))) {}


std::vector<std::string> sent_credentials(const net::HttpRequest& req) {
    static constexpr std::string_view kMarks[] = {"auth", "key", "secret", "pass", "sign", "token"};
    std::vector<std::string> out;
    for (const auto& [name, value] : req.headers) {
        if (value.empty()) continue;
        const std::string lower = ascii_lower(name);
        if (std::none_of(std::begin(kMarks), std::end(kMarks),
                         [&](std::string_view m) { return lower.find(m) != std::string::npos; }))
            continue;
        out.push_back(value);
        // "Bearer <token>": a venue may echo the token alone.
        if (const auto rest = value.find_first_not_of(' ', std::min(value.find(' '), value.size()));
            rest != std::string::npos && rest > 0)
            out.push_back(value.substr(rest));
    }
    return out;
}

void add_hex_credential(std::vector<std::string>& out, std::string_view value) {
    if (value.empty()) return;
    out.emplace_back(value);
    if (value.size() > 2 && (value.starts_with("0x") || value.starts_with("0X"))) out.emplace_back(value.substr(2));
}


uint64_t VenueHttp::begin_call() const {
    std::lock_guard<std::mutex> g(calls_m_);
    const uint64_t seq = next_seq_++;
    running_.insert(seq);
    return seq;
}

void VenueHttp::end_call(uint64_t seq) const {
    std::deque<std::shared_ptr<const void>> gone;  // released outside the lock
    std::lock_guard<std::mutex> g(calls_m_);
    // The values sent since this call began (its own among them) stay with
    // the thread's keeper, if it has one.
    if (KeepSentValues* keeper = KeepSentValues::current())
        for (const auto& [sent_at, held] : kept_)
            if (sent_at > seq) keeper->keep(held);
    running_.erase(running_.find(seq));
    const uint64_t oldest = running_.empty() ? next_seq_ : *running_.begin();
    while (!kept_.empty() && kept_.front().first < oldest) {
        gone.push_back(std::move(kept_.front().second));
        kept_.pop_front();
    }
}

void VenueHttp::keep_for_calls(std::shared_ptr<const void> held) const {
    std::lock_guard<std::mutex> g(calls_m_);
    kept_.emplace_back(next_seq_++, std::move(held));
}

net::Co<Sent> VenueHttp::send(net::HttpRequest req, std::vector<std::string> body_credentials) {
    std::vector<std::string> sent = sent_credentials(req);
    for (std::string& v : body_credentials) sent.push_back(std::move(v));
    // A call interrupted (Ctrl-C) sends nothing more, and its request in
    // flight is cancelled: it ends as a time-out at that instant would,
    // its failure's kind saying whether it may have reached the venue.
    const net::StopToken* interrupt = co_await net::current_interrupt();
    if (interrupt && interrupt->stopped()) {
        for (std::string& v : sent) crypto::secure_wipe(v.data(), v.capacity());
        co_return Sent(SendFailure{std::string(kInterrupted), false});
    }
    // Held from before the request goes out until its reply is gone: a
    // text quoted from the reply is masked for them.
    std::shared_ptr<const void> held = CredentialMask::hold_while(std::move(sent));
    keep_for_calls(held);
    auto op = client_->request(std::move(req));
    {
        const net::CancelOnStop cancel_on_interrupt(interrupt, op);
        co_await net::unraced(op);
    }
    auto r = op->take();
    if (r.ok()) {
        net::HttpResponse resp = std::move(r).value();
        read_venue_clock(resp);
        resp.keep = std::move(held);
        co_return Sent(std::move(resp));
    }
    // The failure's text is the HTTP client's own (its words, the system's
    // or the TLS library's reason, the configured host): nothing the venue
    // wrote, so it is kept as it is. Whether the request may have reached
    // the venue is the failure's kind.
    const bool unknown = op->failure() != net::HttpFailure::BeforeSend;
    if (interrupt && interrupt->stopped()) co_return Sent(SendFailure{std::string(kInterrupted), unknown});
    co_return Sent(SendFailure{std::move(r).error(), unknown});
}

net::Co<Result<Retried>> VenueHttp::send_retrying(std::function<Result<net::HttpRequest>()> build, RetryPolicy policy,
                                                  std::function<void(unsigned, unsigned, uint64_t)> on_retry,
                                                  std::vector<std::string> body_credentials,
                                                  std::string placement_id) {
    auto wait = policy.first_wait;
    for (unsigned attempt = 0;; ++attempt) {
        auto req = build();
        if (!req.ok()) co_return std::move(req).error();
        if (!placement_id.empty()) placement_sent(placement_id);
        Sent sent = co_await send(std::move(req).value(), body_credentials);
        if (!placement_id.empty()) placement_clock(placement_id);
        // Only an answer that says the venue did not take the request is
        // retried: after a gateway's 502/504 the venue may hold it, and a
        // later attempt's answer (a refusal, a second order) would misstate
        // the placement, so the loop ends there whatever the policy lists.
        const bool transient =
            sent.ok() && !gateway_outcome_unknown(sent.value().status) &&
            std::find(policy.statuses.begin(), policy.statuses.end(), sent.value().status) != policy.statuses.end();
        if (transient && attempt < policy.max_retries) {
            on_retry(sent.value().status, attempt + 1, static_cast<uint64_t>(wait.count()));
            const auto scaled = std::chrono::duration_cast<net::Duration>(wait * net::seam::time_scale());
            wait = std::min(wait * 2, policy.max_wait);
            // A call interrupted during the wait ends on this reply.
            if (co_await net::pause(scaled)) continue;
        }
        // A placement that ends on a gateway's 502/504 may have reached the
        // venue: it is a failure whose outcome is unknown.
        if (sent.ok() && gateway_outcome_unknown(sent.value().status))
            sent = Sent(SendFailure{"HTTP " + net::status_text(sent.value().status), true});
        co_return Retried{std::move(sent), attempt + 1};
    }
}

double VenueHttp::placement_settle_secs(const RetryPolicy& policy, std::chrono::seconds queue) const {
    using Secs = std::chrono::duration<double>;
    double waits = Secs(queue).count();
    auto wait = policy.first_wait;
    for (unsigned i = 0; i < policy.max_retries; ++i) {
        waits += Secs(wait).count();
        wait = std::min(wait * 2, policy.max_wait);
    }
    const double timeout = Secs(client_->settings().total_timeout).count();
    return (policy.max_retries + 1) * timeout + waits * net::seam::time_scale();
}

double VenueHttp::placement_settle_secs(std::chrono::seconds queue) const {
    using Secs = std::chrono::duration<double>;
    return Secs(client_->settings().total_timeout).count() + Secs(queue).count() * net::seam::time_scale();
}

namespace {
// Placements kept this long after their last attempt (or first look-up):
// well beyond any venue's queue. One asked about after that counts from
// that ask, which only waits longer. One sent while the venue's clock was
// behind ours beyond the allowance is kept a day, so that a look-up after
// its clock is set right still reaches back far enough.
constexpr auto kPlacementsKept = std::chrono::minutes(15);
constexpr auto kPlacementsBehindKept = std::chrono::hours(24);
// Back within the allowance only this far inside it, so that an offset
// near the allowance does not log at every reply.
constexpr double kClockBackMarginSecs = 5.0;
// The period over which recent_behind keeps the deepest offset read.
constexpr auto kBehindPeriod = std::chrono::minutes(15);
}  // namespace

void VenueHttp::placement_sent(const std::string& client_id) const {
    const MonoClock::time_point now = mono_now();
    const double behind = clock_behind();
    std::lock_guard<std::mutex> g(placed_m_);
    Placed& p = placed_[client_id];
    p.last = now;
    p.behind = std::max(p.behind, behind);
    if (placed_.size() >= 2 * placed_pruned_at_ + 1024) {
        std::erase_if(placed_, [&](const auto& kv) {
            return now - kv.second.last >
                   (kv.second.behind > kVenueClockBehindSecs ? kPlacementsBehindKept : kPlacementsKept);
        });
        placed_pruned_at_ = placed_.size();
    }
}

void VenueHttp::placement_clock(const std::string& client_id) const {
    const double behind = clock_behind();
    std::lock_guard<std::mutex> g(placed_m_);
    if (auto it = placed_.find(client_id); it != placed_.end()) it->second.behind = std::max(it->second.behind, behind);
}

double VenueHttp::listing_reach(const std::string& client_id) const {
    double behind = clock_behind();
    {
        std::lock_guard<std::mutex> g(placed_m_);
        // The deeper of now's and the send's: an order this run never sent
        // (an earlier run's) has an entry from its first look-up only.
        if (auto it = placed_.find(client_id); it != placed_.end()) behind = std::max(behind, it->second.behind);
    }
    return std::max(kVenueClockBehindSecs, behind);
}

std::optional<std::string> VenueHttp::absence_unproven(const std::string& client_id,
                                                       std::chrono::seconds queue) const {
    const MonoClock::time_point now = mono_now();
    MonoClock::time_point since;
    {
        std::lock_guard<std::mutex> g(placed_m_);
        since = placed_.try_emplace(client_id, Placed{now}).first->second.last;
    }
    if (clock_beyond_allowance())
        return "but the venue's clock is " + fmt_fixed(clock_offset(), 0) + " s off ours, beyond the " +
               fmt_fixed(kVenueClockBehindSecs, 0) + " s allowed, so its listing cannot be read against our times";
    const double left = placement_settle_secs(queue) - std::chrono::duration<double>(now - since).count();
    if (!(left > 0.0)) return std::nullopt;
    return "but its placement may still be taken by the venue for another " + fmt_fixed(std::ceil(left), 0) +
           " s (request time-outs and the venue's queue)";
}

void VenueHttp::placement_waited(const std::string& client_id, double waited) const {
    if (!std::isfinite(waited) || waited < 0.0) return;
    const MonoClock::time_point since =
        mono_now() - std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(waited));
    std::lock_guard<std::mutex> g(placed_m_);
    auto [it, fresh] = placed_.try_emplace(client_id, Placed{since});
    if (!fresh) it->second.last = std::min(it->second.last, since);
}

std::optional<double> VenueHttp::placement_wait(const std::string& client_id) const {
    const MonoClock::time_point now = mono_now();
    std::lock_guard<std::mutex> g(placed_m_);
    auto it = placed_.find(client_id);
    if (it == placed_.end()) return std::nullopt;
    return std::chrono::duration<double>(now - it->second.last).count();
}

EngineError VenueHttp::absent_once_settled(const EngineError& not_found, const std::string& client_id,
                                           std::chrono::seconds queue, std::string_view why) const {
    if (auto unproven = absence_unproven(client_id, queue))
        return EngineError::exchange_not_found(not_found.detail() + ", " + *unproven);
    return EngineError::exchange_order_absent(not_found.detail() + " (" + std::string(why) + ")");
}

double VenueHttp::recent_behind() const {
    std::lock_guard<std::mutex> g(behind_m_);
    if (mono_now() - behind_since_ >= 2 * kBehindPeriod) return 0.0;
    // Whole seconds: a `Date` counts no less, so a clock less than a second
    // behind shows as up to half a second either way.
    return std::floor(std::max(behind_now_, behind_before_));
}

double VenueHttp::recent_ahead() const {
    std::lock_guard<std::mutex> g(behind_m_);
    if (mono_now() - behind_since_ >= 2 * kBehindPeriod) return 0.0;
    const double least = std::min({least_now_, least_before_, clock_offset()});
    // Whole seconds, as `Date` counts them (a clock in step reads up to
    // half a second ahead).
    return std::isfinite(least) && least > 0.0 ? std::floor(least) : 0.0;
}

double VenueHttp::recent_step_back() const {
    std::lock_guard<std::mutex> g(behind_m_);
    if (mono_now() - behind_since_ >= 2 * kBehindPeriod) return 0.0;
    const double ahead = std::max(ahead_now_, ahead_before_);
    const double step = ahead - clock_offset();
    if (!std::isfinite(step) || !(step > 0.0)) return 0.0;
    // Whole seconds, as `Date` counts them: a clock read twice in one
    // second shows no step.
    return std::min(std::floor(step), kVenueClockBehindSecs);
}

void VenueHttp::read_venue_clock(const net::HttpResponse& resp) const {
    const std::optional<std::string> date = resp.header("Date");
    double venue_secs = date ? parse_http_date(*date) : 0.0;
    if (!(venue_secs > 0.0)) return;
    // A reply a cache kept carries its age beside the date it was made.
    if (const std::optional<std::string> age = resp.header("Age"))
        if (const std::optional<double> secs = read_number_text(*age); secs && *secs > 0.0 && *secs < 1e7)
            venue_secs += *secs;
    // The header counts whole seconds: half a second is its mean cut.
    const double offset = venue_secs + 0.5 - now_secs();
    clock_offset_.store(offset, std::memory_order_relaxed);
    {
        const MonoClock::time_point now = mono_now();
        std::lock_guard<std::mutex> g(behind_m_);
        if (now - behind_since_ >= kBehindPeriod) {
            const bool last = now - behind_since_ < 2 * kBehindPeriod;
            behind_before_ = last ? behind_now_ : 0.0;
            ahead_before_ = last ? ahead_now_ : -std::numeric_limits<double>::infinity();
            least_before_ = last ? least_now_ : std::numeric_limits<double>::infinity();
            behind_now_ = 0.0;
            ahead_now_ = -std::numeric_limits<double>::infinity();
            least_now_ = std::numeric_limits<double>::infinity();
            behind_since_ = now;
        }
        behind_now_ = std::max(behind_now_, -offset);
        ahead_now_ = std::max(ahead_now_, offset);
        least_now_ = std::min(least_now_, offset);
    }
    const bool was = clock_beyond_.load(std::memory_order_relaxed);
    const bool beyond = std::fabs(offset) > kVenueClockBehindSecs - (was ? kClockBackMarginSecs : 0.0);
    if (clock_beyond_.exchange(beyond, std::memory_order_relaxed) == beyond) return;
    if (beyond)
        QV_WARN("_quorvel::exchanges",
                "venue's clock is off ours beyond the allowance: its fills and orders may be misjudged, and no order "
                "of unknown outcome is closed as never placed while it lasts",
                {"exchange", venue_}, {"offset_secs", fmt_fixed(offset, 0)},
                {"allowance_secs", fmt_fixed(kVenueClockBehindSecs, 0)});
    else
        QV_INFO("_quorvel::exchanges", "venue's clock is back within the allowance", {"exchange", venue_},
                {"offset_secs", fmt_fixed(offset, 0)});
}

Result<void> check_base_url(std::string_view venue, std::string_view what, std::string_view url) {
    auto parsed = net::parse_url(url);
    if (!parsed.ok() || parsed.value().scheme != "https" || parsed.value().host.empty() ||
        !parsed.value().username.empty() || !parsed.value().password.empty())
        return EngineError::exchange(std::string(venue) + ": " + std::string(what) +
                                     " must be an https URL without user name or password");
    return ok();
}

Result<std::string> path_id(std::string_view venue, std::string_view what, std::string_view id) {
    if (auto segment = net::path_segment(id)) return std::move(*segment);
    return EngineError::exchange(std::string(venue) + ": " + std::string(what) + " " + net::path_id_refusal(id));
}

Result<void> check_id_length(std::string_view venue, std::string_view what, std::string_view id) {
    if (id.size() <= net::kPathIdLimit) return ok();
    return EngineError::exchange(std::string(venue) + ": " + std::string(what) + " " + net::path_id_refusal(id));
}

bool valid_path_id(std::string_view id) {
    if (net::path_id_refusal(id)) return false;
    if (std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; })) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%';
    });
}

std::string outcome_unknown_text(std::string_view venue, std::string_view what, std::string_view detail) {
    return std::string(venue) + ": " + std::string(what) +
           " outcome unknown (the request may have reached the venue; check it before retrying): " +
           std::string(detail);
}

EngineError outcome_unknown(std::string_view venue, std::string_view what, std::string_view detail) {
    return EngineError::exchange_outcome_unknown(outcome_unknown_text(venue, what, detail));
}

EngineError missing_order_id(std::string_view venue, std::string_view what, std::string_view reply) {
    return outcome_unknown(venue, what, "response missing order id: " + quote_body(reply));
}

EngineError order_rejected(const net::HttpResponse& resp, std::string_view venue, std::string_view target,
                           log::Level level) {
    const std::string status = net::status_text(resp.status);
    const std::string body = quote_body(resp.body);
    QV_LOG(level, target, std::string(venue) + ": order rejected", {"status", status}, {"body", body});
    return EngineError::exchange(std::string(venue) + " order rejected (" + status + "): " + body);
}

EngineError placement_failure(const SendFailure& f, std::string_view venue, std::string_view what,
                              std::string failed) {
    if (f.outcome_unknown) return outcome_unknown(venue, what, f.text);
    failed += f.text;
    return EngineError::exchange(std::move(failed));
}

EngineError refused(const net::HttpResponse& resp, std::string_view failed) {
    return transient_if(EngineError::exchange(std::string(failed) + " (" + net::status_text(resp.status) +
                                              "): " + quote_body(resp.body)),
                        transient_status(resp.status));
}

Result<void> request_succeeded(const Sent& sent, std::string_view venue, std::string_view what,
                               std::string_view failed) {
    if (!sent.ok())
        return EngineError::transient(placement_failure(sent.error(), venue, what, std::string(failed) + ": "));
    if (!sent.value().success()) return refused(sent.value(), failed);
    return ok();
}

Result<void> cancel_delivered(const Sent& sent, std::string_view venue, std::string_view order_id) {
    if (sent.ok()) return ok();
    const SendFailure& f = sent.error();
    if (f.outcome_unknown)
        return EngineError::transient(
            EngineError::exchange(outcome_unknown_text(venue, "cancel of order " + quote_body(order_id), f.text)));
    return EngineError::transient(EngineError::exchange(std::string(venue) + " cancel failed for order " +
                                                        quote_body(order_id) + ": " + f.text));
}

Result<void> cancel_succeeded(const Sent& sent, std::string_view venue, std::string_view order_id) {
    if (auto r = cancel_delivered(sent, venue, order_id); !r.ok()) return r;
    const net::HttpResponse& resp = sent.value();
    if (!resp.success()) return refused(resp, std::string(venue) + " cancel failed");
    return ok();
}

bool header_safe(std::string_view v) { return net::header_value_ok(v); }

bool id_chars_ok(std::string_view id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::function<void(unsigned, unsigned, uint64_t)> warn_rate_limited(std::string_view venue, std::string_view target) {
    return [message = std::string(venue) + ": rate limited (429), retrying",
            target = std::string(target)](unsigned, unsigned attempt, uint64_t wait_ms) {
        QV_WARN(target, message, {"attempt", uint64_t{attempt}}, {"backoff_ms", wait_ms});
    };
}

double parse_decimal_or_zero(std::string_view text) { return read_number_text(text).value_or(0.0); }

}  // namespace quorvel::venue
