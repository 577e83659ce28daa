// The venue interface's shared defaults and the venue kinds; see exchange.hpp.
#include "exchanges/exchange.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/format.hpp"
#include "exchanges/alpaca.hpp"
#include "exchanges/book_sim.hpp"
#include "exchanges/coinbase.hpp"
#include "exchanges/ibkr.hpp"
#include "exchanges/hyperliquid.hpp"
#include "exchanges/kalshi.hpp"
#include "exchanges/limitless.hpp"
#include "exchanges/paper.hpp"
#include "exchanges/polymarket.hpp"
#include "exchanges/robinhood.hpp"

namespace quorvel {

namespace {

EngineError order_error(std::string_view head, double x) {
    std::string msg(head);
    append_plain(msg, x);
    return EngineError::order(std::move(msg));
}

}  // namespace

Result<std::vector<Position>> Exchange::fetch_positions() const { return std::vector<Position>{}; }

double at_decimals(double value, int decimals, bool down) {
    if (!(value > 0.0) || !std::isfinite(value) || decimals < 0 || decimals > 15) return value;
    const double scale = std::pow(10.0, decimals);
    const double steps = value * scale;
    if (!std::isfinite(steps) || steps >= 9e15) return value;  // beyond the steps a double counts exactly
    const double nearest = std::round(steps);
    // Noise: the product's own rounding (relative) or a millionth of a step.
    const bool on_step = std::fabs(steps - nearest) <= std::max(1e-6, 1e-12 * steps);
    // An on-step value keeps its nearest step even when `down`, so float noise just below a step
    // is never floored a whole step lower.
    const double whole = on_step || !down ? nearest : std::floor(steps);
    // Correctly rounded: the double nearest the decimal, as a parse of its text gives.
    return whole / scale;
}

// Zeros are cut only when the text has a point, so "300" keeps its zeros. Worked: 0.2 at 4
// decimals is "0.2000" and becomes "0.2"; 3 at 2 decimals is "3.00", then "3.", then "3".
std::string decimal_text(double value, int decimals) {
    std::string s = fmt_fixed(value, decimals);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // A small negative value prints as "-0.00" and is cut to "-0", so it is sent as "0".
    if (s.empty() || s == "-0" || s == "-") return std::string(1, '0');
    return s;
}

// The size is first checked at millionths, then rounded by size_at_decimals at 6 decimals, a sell
// down. Worked: 0.0000004 gives 0.4 millionths, which rounds to 0 and is refused. 0.0000015 gives
// 1.5, which rounds to 2; the miss of 0.5 exceeds 0.1% of 1.5, so it is refused. 1.0000004 misses
// by 0.4 of 1000000.4 and passes.
Result<void> size_in_millionths(OrderRequest& req, std::string_view venue) {
    if (!(req.size > 0.0) || !std::isfinite(req.size)) return {};
    const double s = req.size * 1000000.0, sr = std::round(s);
    if (sr == 0.0)
        return EngineError::validation(std::string(venue) + ": order amount rounds to zero (below one millionth)");
    if (std::fabs(sr - s) > 1e-3 * s)
        return EngineError::validation(std::string(venue) +
                                       ": price or size is finer than the venue's amounts (millionths) can carry");
    return size_at_decimals(req, 6, venue);
}

// The side picks the rounding: a sell rounds down, so an exit never sells more than is held.
// Worked: a sell of 0.004 at 2 decimals has steps 0.4, which floors to 0 and is refused. A buy of
// 0.006 rounds to 0.01 and is kept.
Result<void> size_at_decimals(OrderRequest& req, int decimals, std::string_view venue) {
    if (!(req.size > 0.0) || !std::isfinite(req.size)) return {};
    const double sized = at_decimals(req.size, decimals, req.order_side == OrderSide::Sell);
    if (!(sized > 0.0))
        return EngineError::validation(std::string(venue) + ": size " + fmt_plain(req.size) +
                                       " rounds to 0 at the venue's " + std::to_string(decimals) +
                                       " decimals; nothing was sent");
    req.size = sized;
    return {};
}

// Entries queue under ended_m_, the same lock both take_ended overloads hold, so each entry is
// handed out by exactly one take.
void Exchange::report_ended(EndedOrder ended) const {
    std::lock_guard<std::mutex> g(ended_m_);
    ended_.push_back(std::move(ended));
}

std::vector<EndedOrder> Exchange::take_ended() const {
    std::lock_guard<std::mutex> g(ended_m_);
    // Swapping in an empty list hands the whole queue out at once and leaves nothing to return
    // twice.
    return std::exchange(ended_, {});
}

// Only the first entry with this id is removed; a later duplicate stays for a later take.
std::optional<EndedOrder> Exchange::take_ended(std::string_view order_id) const {
    std::lock_guard<std::mutex> g(ended_m_);
    auto it = std::find_if(ended_.begin(), ended_.end(), [&](const EndedOrder& e) { return e.order_id == order_id; });
    if (it == ended_.end()) return std::nullopt;
    EndedOrder e = std::move(*it);
    ended_.erase(it);
    return e;
}

EngineError venue_id_unknown_error(std::string_view venue, std::string_view order_id) {
    std::string msg(venue);
    msg += ": cannot cancel order ";
    msg += order_id;
    msg += ": the venue's id for it is unknown (its placement outcome is unknown) and ";
    msg += venue;
    msg += " cannot find an order by a client order id; nothing was sent, check the venue's open orders";
    return EngineError::exchange(std::move(msg));
}

// `venue_id` is left as the caller passed it, and no request is made.
Result<void> Exchange::cancel_unknown(const Order& order, std::string&) const {
    return venue_id_unknown_error(name(), order.id);
}

Result<FoundOrder> Exchange::find_unknown(const Order& order) const {
    return EngineError::exchange(std::string(name()) + ": cannot look up order " + order.id + ": " +
                                 std::string(name()) + " cannot find an order by a client order id");
}

Result<std::vector<std::string>> Exchange::list_open_orders() const {
    return EngineError::exchange(std::string(name()) + ": cannot list the open orders");
}

Result<FoundOrder> Exchange::look_up(const Order& order) const {
    return EngineError::exchange(std::string(name()) + ": cannot look up order " + order.id + ": " +
                                 std::string(name()) + " cannot be asked about an order's state");
}

AmendOutcome Exchange::amend_order(std::string_view order_id, std::optional<double> new_price,
                                   std::optional<double> new_size, const OrderRequest& req,
                                   const AmendHooks& hooks) const {
    return default_amend_order(*this, order_id, new_price, new_size, req, hooks);
}

// Every check below runs before the venue is asked anything. A refusal up to and including
// check_order returns with `original_gone` false, so the engine keeps the original open.
AmendOutcome Exchange::default_amend_order(const Exchange& venue, std::string_view order_id,
                                           std::optional<double> new_price, std::optional<double> new_size,
                                           const OrderRequest& req, const AmendHooks& hooks) {
    // NaN fails the isfinite test, so it is refused. A price of 0 passes; a size must be above 0.
    if (new_price && !(std::isfinite(*new_price) && *new_price >= 0.0))
        return {order_error("amend_order: invalid new_price ", *new_price)};
    if (new_size && !(std::isfinite(*new_size) && *new_size > 0.0))
        return {order_error("amend_order: invalid new_size ", *new_size)};

    OrderRequest copy = req;
    if (new_price) copy.price = *new_price;
    // The copy with the new price is checked before the cancel, so a replacement the adapter would
    // refuse never costs the original.
    if (auto checked = venue.check_order(copy); !checked.ok()) return {std::move(checked).error()};

    // A failed cancel returns before the hook, so the engine never journals the original closed.
    if (auto canceled = venue.cancel_order(order_id); !canceled.ok())
        return {amend_cancel_failed(order_id, std::move(canceled).error())};
    if (hooks.original_canceled) hooks.original_canceled();

    // Fills of this order the engine has not seen yet (made before the
    // cancel took effect) are not placed again. A poll that could not read
    // the venue whole may lack some: what is left of the order is unknown,
    // so nothing is placed (the next polls book those fills).
    AmendOutcome out{Result<std::string>{std::string{}}};
    // This is the amendment's only poll. Its fills go back in `out.fills` on every later path, so
    // the engine books them even when nothing is placed.
    PolledFills polled = venue.poll_fills_checked();
    out.fills = std::move(polled.fills);
    if (!polled.whole) {
        out.result = EngineError::exchange(std::string(venue.name()) + ": amend_order: order " +
                                           std::string(order_id) +
                                           " was canceled but not replaced: the fills made since the last poll "
                                           "could not be read, so what is left of it is unknown (its fills are "
                                           "booked by the next poll)");
        out.original_gone = true;
        return out;
    }
    // Only fills of this order with a finite positive size count. Worked: a request of 0.3 with
    // one new fill of 0.1 leaves 0.19999999999999998. at_precision puts that at the venue's step,
    // 0.2, which is what is placed and reported as `resubmitted_size`.
    double newly_filled = 0.0;
    for (const Fill& f : out.fills)
        if (f.order_id == order_id && std::isfinite(f.size) && f.size > 0.0) newly_filled += f.size;
    if (newly_filled > 0.0) {
        copy.size = req.size - newly_filled;
        // What is left, at the venue's precision (0.3 - 0.1 goes out as 0.2);
        // a rest that rounds to nothing is nothing left.
        if (!venue.at_precision(copy).ok()) copy.size = 0.0;
        out.resubmitted_size = copy.size;
        if (nothing_remaining(copy.size, req.size)) {
            out.result = EngineError::order("amend_order: order " + std::string(order_id) +
                                            " filled before its cancel took effect; nothing left to replace");
            out.original_gone = true;
            return out;
        }
    }
    // A journal failure here stops the send. The original is already canceled, so the outcome says
    // it is gone.
    if (hooks.before_send)
        if (auto r = hooks.before_send(copy); !r.ok()) {
            out.result = std::move(r).error();
            out.original_gone = true;
            return out;
        }
    out.result = venue.submit_order(copy);
    // Once the cancel succeeded, a refused replacement means the original is gone too.
    out.original_gone = !out.result.ok();
    return out;
}

// The cancel's own error is kept, with this text put before it.
EngineError amend_cancel_failed(std::string_view order_id, EngineError e) {
    return std::move(e).with_context("amend_order: the cancel of order " + std::string(order_id) +
                                     " failed, so nothing was replaced: ");
}

Result<void> Exchange::check_order(const OrderRequest&) const { return {}; }

// The default reads the venue whole, with no read mark given.
PolledFills Exchange::poll_fills_checked() const { return {poll_fills(), true}; }

PolledFills Exchange::poll_and_check() const {
    PolledFills polled = poll_fills_checked();
    // The ended-order check runs only after a whole read, so a fill of an order that ended is read
    // before that order closes.
    if (polled.whole) check_ended_orders();
    return polled;
}

// ---------------------------------------------------------------------------
// Venue kinds

namespace {

// The index of each key is an ExchangeKind value, so this list must follow the enum's order.
constexpr std::string_view kKeys[] = {
    "paper", "polymarket", "kalshi", "book_sim", "alpaca", "coinbase", "robinhood", "hyperliquid", "ibkr", "limitless",
};
// This checks only that the counts match, not that the order matches.
static_assert(std::size(kKeys) == std::size(kAllExchangeKinds));

}  // namespace

std::string_view exchange_kind_key(ExchangeKind kind) { return kKeys[static_cast<std::size_t>(kind)]; }

// This is a linear, exact, case-sensitive match over the kinds.
std::optional<ExchangeKind> exchange_kind_from_key(std::string_view key) {
    for (ExchangeKind k : kAllExchangeKinds)
        if (exchange_kind_key(k) == key) return k;
    return std::nullopt;
}

// The lock is held through a pointer, so moving the backend moves only that pointer and the lock
// keeps its address.
ExchangeBackend::ExchangeBackend(ExchangeKind kind, std::unique_ptr<Exchange> venue)
    : kind_(kind),
      venue_(std::move(venue)),
      fills_lock_(std::make_unique<FillLock>("the fill poll or amendment of this venue")) {}

// When the wait is refused or interrupted, the lock comes back deferred, and callers must test
// owns_lock before relying on it. On success, adopt_lock hands the held lock to the guard, which
// releases it.
std::unique_lock<FillLock> ExchangeBackend::hold_fills() const {
    if (!fills_lock_->lock_interruptibly()) return std::unique_lock<FillLock>(*fills_lock_, std::defer_lock);
    return std::unique_lock<FillLock>(*fills_lock_, std::adopt_lock);
}

ExchangeBackend::~ExchangeBackend() = default;

ExchangeBackend ExchangeBackend::paper(std::unique_ptr<PaperExchange> venue) {
    return ExchangeBackend(ExchangeKind::Paper, std::move(venue));
}

PaperExchange* ExchangeBackend::as_paper() const {
    // The downcast is sound because the constructor is private and each factory pairs its kind
    // with its own adapter type.
    return kind_ == ExchangeKind::Paper ? static_cast<PaperExchange*>(venue_.get()) : nullptr;
}

ExchangeBackend ExchangeBackend::book_sim(std::unique_ptr<BookSimExchange> venue) {
    return ExchangeBackend(ExchangeKind::BookSim, std::move(venue));
}

BookSimExchange* ExchangeBackend::as_book_sim() const {
    return kind_ == ExchangeKind::BookSim ? static_cast<BookSimExchange*>(venue_.get()) : nullptr;
}

ExchangeBackend ExchangeBackend::kalshi(std::unique_ptr<KalshiClient> venue) {
    return ExchangeBackend(ExchangeKind::Kalshi, std::move(venue));
}

ExchangeBackend ExchangeBackend::polymarket(std::unique_ptr<PolymarketClient> venue) {
    return ExchangeBackend(ExchangeKind::Polymarket, std::move(venue));
}

ExchangeBackend ExchangeBackend::robinhood(std::unique_ptr<RobinhoodClient> venue) {
    return ExchangeBackend(ExchangeKind::Robinhood, std::move(venue));
}

ExchangeBackend ExchangeBackend::coinbase(std::unique_ptr<CoinbaseClient> venue) {
    return ExchangeBackend(ExchangeKind::Coinbase, std::move(venue));
}

ExchangeBackend ExchangeBackend::ibkr(std::unique_ptr<IbkrClient> venue) {
    return ExchangeBackend(ExchangeKind::Ibkr, std::move(venue));
}

ExchangeBackend ExchangeBackend::alpaca(std::unique_ptr<AlpacaClient> venue) {
    return ExchangeBackend(ExchangeKind::Alpaca, std::move(venue));
}

ExchangeBackend ExchangeBackend::hyperliquid(std::unique_ptr<HyperliquidClient> venue) {
    return ExchangeBackend(ExchangeKind::Hyperliquid, std::move(venue));
}

const PolymarketClient* ExchangeBackend::as_polymarket() const {
    return kind_ == ExchangeKind::Polymarket ? static_cast<const PolymarketClient*>(venue_.get()) : nullptr;
}

ExchangeBackend ExchangeBackend::limitless(std::unique_ptr<LimitlessClient> venue) {
    return ExchangeBackend(ExchangeKind::Limitless, std::move(venue));
}

const LimitlessClient* ExchangeBackend::as_limitless() const {
    return kind_ == ExchangeKind::Limitless ? static_cast<const LimitlessClient*>(venue_.get()) : nullptr;
}

}  // namespace quorvel
