// The engine's position book; see positions.hpp.
#include "engine/positions.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/quote.hpp"

namespace quorvel {

namespace {

constexpr const char* kTarget = "_quorvel::positions";
// market_exposure and market_avg_price look up only these three sides of a market, so a position
// under any other side is left out of both sums.
constexpr Side kSides[] = {Side::Yes, Side::No, Side::Long};

// What one fill did to its position, for the totals updated afterwards.
struct FillEffect {
    double realized_change = 0.0;
    double unrealized_change = 0.0;
    // Set only when a sell meets an existing position, the one case where the position's
    // unrealized P&L is rescaled and the unrealized total must follow.
    bool sell_on_existing = false;
    // Notional is avg price x size x multiplier; the difference between new and old notional is
    // added to notional_.
    double old_notional = 0.0;
    double new_notional = 0.0;
    bool opened = false;
    bool closed = false;
    double oversold = 0.0;  // a sell's size beyond what was held
};

}  // namespace

bool PositionManager::apply_fill(const Fill& f) {
    if (!f.numbers_finite()) {
        QV_WARN(kTarget, "rejecting fill with non-finite numeric field", {"fill_id", quote_body(f.fill_id)}, {"price", f.price},
                {"size", f.size}, {"fee", f.fee}, {"multiplier", f.multiplier});
        return false;
    }
    const bool buy = f.order_side == OrderSide::Buy;

    // Runs under the shard's write lock and only reports what changed, so the totals can be
    // updated after the lock is released.
    auto apply = [&](Position& p, bool created) {
        FillEffect e;
        if (created) {
            // Buy: a position of the fill's size at its price. Sell: an empty
            // record that carries the fee.
            p.market_id = f.market_id;
            p.side = f.side;
            // A sell with no position to reduce records only its fee as realized P&L at size 0,
            // and all of its size counts as oversold.
            p.size = buy ? f.size : 0.0;
            p.avg_entry_price = f.price;
            p.realized_pnl = -f.fee;
            p.unrealized_pnl = 0.0;
            p.token_id = f.token_id;
            p.exchange = f.exchange;
            p.multiplier = f.multiplier;
            e.realized_change = -f.fee;
            if (buy) e.new_notional = f.price * f.size * f.multiplier;
            if (!buy) e.oversold = f.size;
            e.opened = p.size > 0.0;
            return e;
        }
        const double S = p.size, A = p.avg_entry_price, M = p.multiplier;
        if (buy) {
            const double T = S + f.size;
            const bool nonzero = T > kSizeTolerance;
            // Size-weighted entry price, e.g. 10 held at 0.40 plus a buy of 5 at 0.60 gives (3.0 +
            // 4.0) / 15 = 0.4667; a combined size within kSizeTolerance of zero resets both price
            // and size to 0.
            double avg = nonzero ? (f.price * f.size + S * A) / T : 0.0;
            // Prices near the float limit overflow the products; the same
            // weighted mean taken term by term stays finite.
            if (!std::isfinite(avg)) avg = S / T * A + f.size / T * f.price;
            p.avg_entry_price = avg;
            p.size = nonzero ? T : 0.0;
            p.realized_pnl -= f.fee;
            e.realized_change = -f.fee;
            e.old_notional = S * A * M;
            e.new_notional = p.size * p.avg_entry_price * M;
        } else {
            const double U = p.unrealized_pnl;
            // Only the held quantity realizes P&L: 10 held at 0.40, multiplier 1, selling 4 at
            // 0.55 with fee 0.02 gives R = 0.15 x 4 - 0.02 = 0.58 and leaves N = 6.
            const double C = std::min(S, f.size);
            const double R = (f.price - A) * C * M - f.fee;
            p.realized_pnl += R;
            const double N = S - f.size > 0.0 ? S - f.size : 0.0;
            p.size = N;
            if (N > 0.0 && S > 0.0) {
                // The unrealized P&L shrinks in proportion to what remains: with U = 1.0, C = 4
                // and N = 6 it becomes 0.6.
                if (C + N > kSizeTolerance) p.unrealized_pnl = N * U / (C + N);
            } else {
                p.unrealized_pnl = 0.0;
            }
            // The excess is reported unless nothing_remaining judges it negligible against the
            // fill size.
            if (f.size > S && !nothing_remaining(f.size - S, f.size)) e.oversold = f.size - S;
            e.realized_change = R;
            e.unrealized_change = p.unrealized_pnl - U;
            e.sell_on_existing = true;
            e.old_notional = S * A * M;
            // A sell leaves the entry price unchanged, so the new notional uses A.
            e.new_notional = N * A * M;
        }
        // Opening and closing are decided by the size before and after the fill; a fill that
        // leaves the size on the same side of zero changes neither.
        e.opened = !(S > 0.0) && p.size > 0.0;
        e.closed = S > 0.0 && !(p.size > 0.0);
        return e;
    };

    // An existing position is updated without building an owned key; only
    // the first fill of a (market, side) pays for one.
    std::optional<FillEffect> found =
        book_.with_write(PositionKeyRef{f.market_id, f.side}, [&](Position& p) { return apply(p, false); });
    // If there is no position yet, it is entered through upsert with an owned key.
    FillEffect e = found ? *found : book_.upsert(PositionKey{f.market_id, f.side}, apply);

    // Relaxed atomic adds, so a reader may see one total moved and another not yet.
    total_realized_.fetch_add(e.realized_change, std::memory_order_relaxed);
    // Only a sell on an existing position rescales unrealized P&L, and changes within
    // kPnlTolerance are dropped.
    if (e.sell_on_existing && std::fabs(e.unrealized_change) > kPnlTolerance)
        total_unrealized_.fetch_add(e.unrealized_change, std::memory_order_relaxed);
    notional_.fetch_add(e.new_notional - e.old_notional, std::memory_order_relaxed);

    // The book is long only: a sell beyond the position leaves it at 0,
    // while the venue's account went below what the engine shows.
    if (e.oversold > 0.0)
        QV_WARN(kTarget, "sell fill beyond the position held: the venue's account and the engine's book disagree",
                {"order_id", quote_body(f.order_id)}, {"exchange", f.exchange}, {"market", f.market_id},
                {"side", member_name(f.side)}, {"beyond", e.oversold});
    if (e.opened)
        active_.fetch_add(1, std::memory_order_relaxed);
    else if (e.closed)
        decrement_active();
    return true;
}

bool PositionManager::update_mark_price(std::string_view market_id, Side side, double mark_price) {
    if (!std::isfinite(mark_price)) {
        QV_WARN(kTarget, "ignoring non-finite mark price", {"market_id", market_id}, {"mark_price", mark_price});
        return false;
    }
    // The total moves while the position's lock is still held, so two marks
    // of one position reach the total in the order they reached the position.
    return book_.with_write(PositionKeyRef{market_id, side}, [&](Position& p) {
        const double old = p.unrealized_pnl;
        // For example, a mark of 0.55 on 10 held at 0.40 with multiplier 1 gives 1.5.
        p.unrealized_pnl = (mark_price - p.avg_entry_price) * p.size * p.multiplier;
        total_unrealized_.fetch_add(p.unrealized_pnl - old, std::memory_order_relaxed);
    });
}

std::optional<Position> PositionManager::get(std::string_view market_id, Side side) const {
    return book_.get(PositionKeyRef{market_id, side});
}

double PositionManager::size_of(std::string_view market_id, Side side) const {
    // A missing position reads as size 0.
    return book_.with_read(PositionKeyRef{market_id, side}, [](const Position& p) { return p.size; }).value_or(0.0);
}

// Each side is read under its own lock, so the sum is not one atomic view of the market.
double PositionManager::market_exposure(std::string_view market_id) const {
    double total = 0.0;
    for (Side s : kSides)
        if (auto size = book_.with_read(PositionKeyRef{market_id, s}, [](const Position& p) { return p.size; }))
            total += *size;
    return total;
}

std::pair<double, double> PositionManager::market_size(std::string_view market_id) const {
    // Its pair has the shape of the position and notional arguments of RiskManager::check_order.
    return {market_exposure(market_id), portfolio_notional()};
}

double PositionManager::market_avg_price(std::string_view market_id) const {
    double weighted = 0.0, size = 0.0;
    for (Side s : kSides) {
        book_.with_read(PositionKeyRef{market_id, s}, [&](const Position& p) {
            weighted += p.avg_entry_price * p.size;
            size += p.size;
        });
    }
    // For example, Yes 10 at 0.40 and No 5 at 0.70 give (4.0 + 3.5) / 15 = 0.5.
    return size > 0.0 ? weighted / size : 0.0;
}

std::vector<Position> PositionManager::open_positions() const {
    std::vector<Position> out;
    out.reserve(4);
    book_.for_each([&](const PositionKey&, const Position& p) {
        if (p.size > 0.0) out.push_back(p);
    });
    return out;
}

std::vector<Position> PositionManager::snapshot() const {
    std::vector<Position> out;
    out.reserve(4);
    book_.for_each([&](const PositionKey&, const Position& p) {
        // A position is skipped when it is flat and its realized P&L is within kPnlTolerance of
        // zero.
        if (!(p.size > 0.0) && std::fabs(p.realized_pnl) <= kPnlTolerance) return;
        out.push_back(p);
    });
    return out;
}

void PositionManager::recompute_totals() {
    double realized = 0.0, unrealized = 0.0, notional = 0.0;
    uint32_t open = 0;
    book_.for_each([&](const PositionKey&, const Position& p) {
        realized += p.realized_pnl;
        unrealized += p.unrealized_pnl;
        // Uses the same notional formula as apply_fill, so the rebuilt total matches the one kept
        // incrementally.
        notional += p.avg_entry_price * p.size * p.multiplier;
        if (p.size > 0.0) ++open;
    });
    total_realized_.store(realized, std::memory_order_relaxed);
    total_unrealized_.store(unrealized, std::memory_order_relaxed);
    notional_.store(notional, std::memory_order_relaxed);
    active_.store(open, std::memory_order_relaxed);
}

void PositionManager::insert(Position position) {
    // The key is built from the position's own fields, so the key and the stored position always
    // agree.
    PositionKey key{position.market_id, position.side};
    book_.insert(std::move(key), std::move(position));
}

std::size_t PositionManager::remove_if(const std::function<bool(const Position&)>& pred) {
    return book_.remove_if([&](const PositionKey&, const Position& p) { return pred(p); });
}

void PositionManager::decrement_active() {
    uint32_t cur = active_.load(std::memory_order_relaxed);
    // On failure, compare_exchange_weak reloads cur, and the loop stops at zero, so a close that
    // races with another close cannot wrap the unsigned count.
    while (cur > 0 && !active_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
}

}  // namespace quorvel
