// The venue interface and the engine's closed set of venue kinds.
//
// The engine reaches a venue only through `Exchange`: eight operations, in a
// fixed order, each returning a value or an EngineError, and two for orders
// whose placement outcome is unknown (found by their client id). Operations are
// const: an adapter guards its own state (the simulated venues with one lock,
// the network venues with their own), so several threads may be inside one
// adapter at once; the engine holds none of its own locks while it calls one.
//
// `ExchangeBackend` is what the engine stores per venue: the kind (one of
// ten, fixed) and the adapter behind the interface. The set of kinds is
// closed and known at compile time; each kind gets its own factory here as
// its adapter is built, so nothing can register a venue kind at run time.
// The two simulated venues (paper, book simulator) are built so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blocking.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace quorvel {

class AlpacaClient;
class BookSimExchange;
class PaperExchange;
class IbkrClient;
class KalshiClient;
class CoinbaseClient;
class PolymarketClient;
class RobinhoodClient;
class LimitlessClient;
class HyperliquidClient;

// What an amendment tells its caller between its requests to the venue,
// each at most once, on the calling thread, holding no lock.
struct AmendHooks {
    // The venue confirmed the cancel of the original: whatever follows, the
    // original is gone (the engine journals it closed there, so a process
    // killed before the replacement's answer never takes it back as open).
    std::function<void()> original_canceled{};
    // The replacement's request is about to be sent (and only then): the
    // engine journals the replacement there, so a process killed while the
    // cancel of the original or the replacement's request is in flight
    // leaves nothing that was never sent. An error (the journal could not
    // record it) means the replacement is not sent: the amendment fails
    // with that error, the original already gone.
    std::function<Result<void>(const OrderRequest&)> before_send{};
};

// The answer of a fill poll, and whether the poll read the venue whole
// (every request answered, every page it needed read): when not, fills made
// since the last poll may be missing from it (the next polls read them).
//
// `read_whole_since`, set by a network venue only when the poll read it
// whole and no read-back after a restart is still under way: every fill
// stamped from that time (Unix seconds, the venue's clock) on has been
// read by this adapter's polls, this one included, and older ones by
// earlier polls or before the adapter was made. The engine journals it as
// the venue's read mark once those fills are journalled.
struct PolledFills {
    std::vector<Fill> fills;
    bool whole = true;
    std::optional<double> read_whole_since{};
};

// What an amendment answered. `result` is the id now holding the order, or
// the error. On an error, `original_gone` tells whether the original order
// was already canceled at the venue when the amendment failed (a replacement
// whose resubmission was refused); the engine closes its copy only then. A
// plain refusal (bad arguments, unknown order, failed cancel) leaves the
// original as it was.
//
// `fills` are fills the venue reported while amending (the default amend
// polls once after its confirmed cancel, so that fills made just before the
// cancel shrink the replacement, and places no replacement when that poll
// cannot read the venue whole); the engine books them like polled fills.
// `resubmitted_size` is the size the replacement was placed with when it
// differs from the request's.
struct AmendOutcome {
    Result<std::string> result;
    bool original_gone = false;
    std::vector<Fill> fills{};
    std::optional<double> resubmitted_size{};
};

// What a look-up by client id found of an order whose placement outcome is
// unknown (`Exchange::find_unknown`): the venue's id of it and, when the
// venue reports it closed, the state it ended in (Filled; Canceled, also
// for an expired one; Rejected) with the venue's answer as `detail`.
struct FoundOrder {
    std::string venue_id;
    std::optional<OrderStatus> closed{};
    std::string detail{};
};

// An order the venue's answers say ended without filling in full
// (canceled, expired, rejected), named by the venue's id, with the state it
// ended in and the venue's answer (`Exchange::take_ended`).
struct EndedOrder {
    std::string order_id;
    OrderStatus status = OrderStatus::Canceled;
    std::string detail{};
};

class Exchange {
public:
    virtual ~Exchange() = default;

    // 1. Places an order; answers the venue's id for it.
    virtual Result<std::string> submit_order(const OrderRequest& req) const = 0;
    // 2. Cancels one working order.
    virtual Result<void> cancel_order(std::string_view order_id) const = 0;
    // 3. Cancels every working order; answers how many. A venue that knows
    // which orders it cancelled appends their ids to `canceled` when given
    // (see `reports_canceled_ids`), so the engine closes exactly those.
    virtual Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const = 0;
    // 4. Cancels the working orders of one market; answers how many (ids as
    // for cancel_all).
    virtual Result<uint64_t> cancel_for_market(std::string_view market_id,
                                               std::vector<std::string>* canceled = nullptr) const = 0;
    // Whether cancel_all / cancel_for_market report the cancelled ids.
    virtual bool reports_canceled_ids() const { return false; }
    // Whether cancel_for_market cancels every order of the account in the
    // market at the venue (one sweep), not only the orders the adapter
    // tracks, and cancel_all sweeps so every market of an order it holds:
    // the engine then registers an earlier run's orders the journal shows
    // open in those markets (remember_open) before the cancel, so that the
    // ids reported are every order the sweep reached. Default: false.
    virtual bool market_cancel_sweeps() const { return false; }
    // Checks an order as submit_order would before sending anything, without
    // sending it. The default amend runs it before its cancel, so a
    // replacement the adapter would refuse never costs the original.
    // Default: nothing to check.
    virtual Result<void> check_order(const OrderRequest& req) const;
    // The time in force of a market order that exits a position at once (a
    // stop-loss or take-profit fired by the engine): fill-or-kill where the
    // venue takes it, else the immediate form the venue has; none when the
    // venue can send no market exit (the engine then refuses such orders
    // when they are added). Default: FOK.
    virtual std::optional<TimeInForce> market_exit_time_in_force() const { return TimeInForce::FOK; }
    // Whether an order names its outcome token by a decimal token id (the
    // request's `token_id`, else its market id): an exit the engine cannot
    // give such an id is refused when it is added. Default: false.
    virtual bool orders_need_token_id() const { return false; }
    // Whether the venue books positions on `side`: Long on the venues of
    // stocks and coins, Yes and No on the prediction markets. A contingent
    // order on a side never booked is refused when it is added. Default:
    // every side (the simulated venues book the side an order names).
    virtual bool books_side(Side side) const { return true; }
    // Why the venue can never take an order of `size` (checked without
    // asking the venue), or nothing. A contingent order of such a size is
    // refused when it is added. Default: nothing.
    virtual std::optional<std::string> size_refusal(double size) const { return std::nullopt; }
    // Puts the request's size and price at the venue's precision, as the
    // adapter will send them: the engine applies it to every order before
    // its checks and its journal row, so the order it records, journals,
    // risk-checks and books fills against is the order the venue got (a
    // size summed from fills, 0.1 + 0.2, goes out as 0.3, and an order the
    // venue filled whole closes). A sell's size is rounded down (an exit
    // never sells more than is held), a buy's to the nearest step; a size
    // that rounds to nothing is refused with a ValidationError naming the
    // venue's precision, nothing sent. A size or price the adapter refuses
    // anyway (not positive, too far from any step) is left for its refusal.
    // Default: the request as it is (the simulated venues take any number).
    virtual Result<void> at_precision(OrderRequest& req) const { return {}; }
    // The size an earlier version of this engine sent for an order it
    // journalled at `size`: those versions journalled the size asked, before
    // sizes were put at the venue's precision, and wrote it on the wire as
    // this adapter did then (Hyperliquid, Alpaca, Polymarket and Limitless at
    // the nearest step of their decimals, whichever the side; Kalshi whole
    // contracts rounded down). Nothing where that version sent the size as
    // asked and the venue's own rounding decided what it took. Default:
    // nothing.
    virtual std::optional<double> earlier_sent_size(double size) const { return std::nullopt; }
    // 5. The fills not reported before, each once. Never fails: a venue that
    // cannot poll logs it and answers with what it has.
    virtual std::vector<Fill> poll_fills() const = 0;
    // poll_fills, also telling whether the poll read the venue whole.
    // Default: poll_fills(), whole (a simulated venue has every fill at hand).
    virtual PolledFills poll_fills_checked() const;
    // Looks for orders the venue ended on its own (an immediate order's
    // unfilled rest, an expiry, a venue's cancel) that its answers so far
    // have not said ended: the venue's list of open orders, then a look-up
    // of each order it no longer lists. Queues each for take_ended. Runs
    // only after a poll that read the venue whole (a fill of an order that
    // ended is then read before the order closes); an amendment's own poll
    // runs none. Default: nothing (the venue's placement and poll answers
    // say it, or it cannot be asked).
    virtual void check_ended_orders() const {}
    // A fill poll and, when it read the venue whole, check_ended_orders: the
    // poll the engine and poll_fills run.
    PolledFills poll_and_check() const;
    // 6. The venue's key ("paper", "kalshi", ...).
    virtual std::string_view name() const = 0;
    // 7. The venue's own view of its holdings. Default: none (simulated
    // venues have no separate view).
    virtual Result<std::vector<Position>> fetch_positions() const;
    // 8. Changes an order's price and/or size. `req` is the request the
    // engine rebuilt from the order, with the new price in place and with the
    // size a replacement must carry (the order's open quantity). Default:
    // `default_amend_order` (cancel, then resubmit).
    virtual AmendOutcome amend_order(std::string_view order_id, std::optional<double> new_price,
                                     std::optional<double> new_size, const OrderRequest& req,
                                     const AmendHooks& hooks = {}) const;

    // Orders whose placement outcome is unknown (`Order::venue_id_unknown`):
    // the engine knows them by its own id, the client id the adapter sent
    // with the order (`OrderRequest::client_id`, or an id derived from it).
    //
    // Cancels such an order by that client id, setting `venue_id` to the
    // venue's id of the order where the venue's answers name it (also when
    // they say the order is closed; left as it is otherwise): the engine
    // keys the order to it, so that its fills are booked. Default, for a
    // venue that cannot find an order by a client id: fails with
    // `venue_id_unknown_error` and sends nothing.
    //
    // A venue fails with `EngineError::exchange_order_absent` only when its
    // answer proves the order does not exist there; the engine then closes
    // the order as rejected. Per venue: Alpaca's look-up by client order id
    // covers every order of the account whatever its state, so its "order
    // not found" is such proof once the placement can no longer be taken
    // (the order is older than the placement's time-outs and retry waits
    // plus a margin for the venue's queue; sooner it fails, asking to retry
    // later). Kalshi, Coinbase and Robinhood search the
    // open (resting) orders only, and Hyperliquid's cancel by cloid answers
    // alike for an order never placed and one already filled or canceled:
    // finding nothing there proves nothing. Polymarket, Limitless and IBKR
    // cannot look an order up by a client id at all.
    virtual Result<void> cancel_unknown(const Order& order, std::string& venue_id) const;
    // Registers such an order (when its placement failed so, or when the
    // engine reads it back from its journal after a restart) so that
    // cancel_all reaches it too; a venue whose cancel_all reaches every
    // order of the account needs nothing. Canceled ones are reported under
    // the engine's id. Default: nothing.
    virtual void remember_unknown(const Order& order) const {}
    // Looks such an order up by its client id, sending nothing else: the
    // engine asks once it has taken its journal back, so that an order the
    // venue took while no answer came back becomes the venue's order (its
    // venue id learned, its fills booked, its state followed). A venue that
    // finds it forgets it as an order of unknown outcome; the engine then
    // registers it with `remember_open` under the venue's id. Fails as
    // cancel_unknown does: `exchange_order_absent` only on proof that the
    // venue never received it (Alpaca's look-up, and the listings of every
    // order since the placement of Kalshi, Coinbase and Robinhood, once the
    // placement can no longer be taken); any other error leaves it as it
    // was. The engine asks at recovery and after whole fill polls.
    // Default: fails saying the venue cannot, sending nothing.
    virtual Result<FoundOrder> find_unknown(const Order& order) const;
    // Whether find_unknown and look_up can look an order up (the engine
    // asks only then).
    virtual bool finds_unknown() const { return false; }
    // Where find_unknown proves an order never placed once its placement
    // can no longer be taken, the record of when each placement counts as
    // sent, which that bound counts from (VenueHttp::placement_waited,
    // placement_wait): the engine carries the time waited from run to run
    // through the journal. Elsewhere nothing is kept (default).
    virtual void placement_waited(const std::string& client_id, double waited) const {}
    virtual std::optional<double> placement_wait(const std::string& client_id) const { return std::nullopt; }
    // For an exit of unknown outcome sent fill-or-kill or
    // immediate-or-cancel: the seconds after its placement from which the
    // venue can no longer take it (the placement's time-outs and retry
    // waits, and the venue's queue), where the venue can also list its open
    // orders (list_open_orders). The engine ends such an exit unfilled once
    // a whole fill read and a listing, both begun that long after its
    // placement, show neither the order nor a fill that may be its; on a
    // venue that also looks orders up by client id (Hyperliquid), an exit
    // the look-up finds is keyed to the venue's id and leaves that rule.
    // Default: nothing (such an order stays open).
    virtual std::optional<double> immediate_settle_secs() const { return std::nullopt; }
    // On such a venue, the fills of an order of unknown outcome name a
    // venue id no one knows: from its registration (remember_unknown) until
    // the engine no longer holds it so (keep_unknown, given the engine's
    // orders still of unknown outcome there as of `as_of`, MonoClock::now;
    // rooms made since stay), every fill on its market and
    // order side stamped from its placement less the allowance for a venue
    // clock behind ours (or as far behind as the venue's clock was measured
    // at its placement or since, if further) is read and never taken for
    // history, and where that is (unknown_fills_from: venue time, once a
    // whole fill poll of this client has read from there; none before, or
    // for an order not registered). A venue that gives
    // immediate_settle_secs does this: the engine ends an exit only once its
    // fills have been read so. Default: nothing.
    virtual void keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const {}
    virtual std::optional<double> unknown_fills_from(const std::string& order_id) const { return std::nullopt; }
    // How far the venue's clock was lately measured to step back
    // (VenueHttp::recent_step_back); 0 for a venue without a clock of its own.
    virtual double clock_step_back() const { return 0.0; }
    // The venue's clock less ours, in seconds, as its last reply's `Date`
    // gave it (VenueHttp::clock_offset); 0 for a venue without a clock of
    // its own, and before any reply.
    virtual double clock_offset() const { return 0.0; }
    // The ids of the account's open orders, every page read; fails
    // otherwise. Default: fails saying the venue cannot, sending nothing.
    virtual Result<std::vector<std::string>> list_open_orders() const;
    // Looks an order the venue acknowledged up by the venue's id (`order.id`),
    // sending nothing else: its state there (`FoundOrder::closed` empty while
    // it is live). The engine asks about every order it takes back from its
    // journal and about an order whose cancel the venue refused, so that an
    // order closed at the venue is closed in the engine too. A failure
    // proves nothing (the order stays as it is). Default: fails saying the
    // venue cannot, sending nothing.
    virtual Result<FoundOrder> look_up(const Order& order) const;
    // Registers an order the venue acknowledged (its id is the venue's) that
    // an earlier run placed and the journal still shows open: the adapter
    // keeps it like an order it placed itself (market, side, size), so
    // cancels, cancel-all and its fills reach it. With the ids of its
    // journalled fills (`journalled`, whose sizes sum to `filled_size`) it is
    // tracked at what the journal shows open, and those fills, listed again
    // by the polls that read back after the restart (read_back_fills), are
    // not taken off it again; without them, at its whole size (each fill
    // the polls list is taken off once). Default: nothing.
    virtual void remember_open(const Order& order, std::span<const std::string> journalled = {}) const {}
    // After a restart, once the engine has taken its journal back: the next
    // fill polls read back to `since` (Unix seconds, less the usual clock
    // allowance) for the fills of the orders `known` (the orders the journal
    // knows whose fills it may lack), as far as the venue's listing reaches;
    // other fills keep the rule that history before the client's
    // construction is never booked. With `history_held` (a sync's
    // read-back), the fills those polls list from the listings' earliest
    // start (the construction less the allowances for skew and for a venue
    // clock behind ours) are read back too, whatever their order, but those
    // on the markets (or tokens) it names. Default: nothing (simulated
    // venues).
    virtual void read_back_fills(double since, const std::vector<std::string>& known,
                                 const std::vector<std::string>* history_held = nullptr) const {}
    // The orders the venue's answers so far say ended without filling in
    // full (each once; the list is then empty): a placement answer that
    // gives a final state, a fill poll's answer, or the open-order check a
    // network venue runs beside a whole fill poll. The engine closes each in
    // that state after booking the fills of the same polls; fills of such
    // an order listed later are still reported and booked.
    std::vector<EndedOrder> take_ended() const;
    // The one of them named `order_id`, if any (taken): the engine asks
    // right after a placement, so that an order its placement answer says
    // ended is closed at once.
    std::optional<EndedOrder> take_ended(std::string_view order_id) const;

    // The amendment of the network venues, which have no amend of their own:
    // checks the new price (finite, >= 0), the new size (finite, > 0) and
    // the replacement (`check_order`) before anything is sent, cancels the
    // order, polls the venue's fills once, then submits a copy of `req` with
    // the new price where given. The copy carries `req`'s size (the engine
    // sets it to the quantity still open) less what the poll found filled of
    // this order, so neither a known nor a just-reported partial fill is
    // placed again; when nothing is left, or when the poll could not read
    // the venue whole (what is left is then unknown), nothing is placed and
    // the original is reported gone. Holds no lock between the calls.
    static AmendOutcome default_amend_order(const Exchange& venue, std::string_view order_id,
                                            std::optional<double> new_price, std::optional<double> new_size,
                                            const OrderRequest& req, const AmendHooks& hooks = {});

    // Queues an order the venue's answer says ended, for take_ended (the
    // adapters and their shared order flows call it).
    void report_ended(EndedOrder ended) const;

private:
    mutable std::mutex ended_m_;
    mutable std::vector<EndedOrder> ended_;
};

// The failure of a cancel of an order whose venue id is unknown, on a venue
// that cannot find an order by a client id (nothing was sent):
// "<venue>: cannot cancel order <id>: the venue's id for it is unknown (its
// placement outcome is unknown) and <venue> cannot find an order by a client
// order id; nothing was sent, check the venue's open orders".
EngineError venue_id_unknown_error(std::string_view venue, std::string_view order_id);

// An amendment whose cancel of the original failed (nothing replaced): the
// cancel's error `e`, its marks kept, its text after "amend_order: the
// cancel of order <id> failed, so nothing was replaced: ".
EngineError amend_cancel_failed(std::string_view order_id, EngineError e);

// A positive size or price at `decimals` decimals: the nearest step, or
// with `down` the step at or below it. A value within a millionth of a
// step of a step is that step (float noise: 0.1 + 0.2 is 0.3, and a
// holding of 0.19999999999999998 sells 0.2). Anything else is returned as
// it is.
double at_decimals(double value, int decimals, bool down = false);
// The text of a value at `decimals` decimals, trailing zeros cut ("0.2",
// "3"): the text a venue that takes that many decimals is sent.
std::string decimal_text(double value, int decimals);
// Puts `req.size` at `decimals` decimals, a sell's rounded down and a
// buy's to the nearest step; a size that rounds to nothing is refused:
// "<venue>: size <x> rounds to 0 at the venue's <n> decimals; nothing was
// sent". A size not finite and positive is left for the venue's checks.
Result<void> size_at_decimals(OrderRequest& req, int decimals, std::string_view venue);

// size_at_decimals for a venue whose orders carry their size in millionths
// (Polymarket, Limitless), refusing as its order's amounts do: "<venue>:
// order amount rounds to zero (below one millionth)", and "<venue>: price
// or size is finer than the venue's amounts (millionths) can carry" for a
// size the nearest millionth moves by more than 0.1%.
Result<void> size_in_millionths(OrderRequest& req, std::string_view venue);

// The ten venue kinds, in their fixed order.
enum class ExchangeKind : uint8_t {
    Paper,
    Polymarket,
    Kalshi,
    BookSim,
    Alpaca,
    Coinbase,
    Robinhood,
    Hyperliquid,
    Ibkr,
    Limitless,
};

inline constexpr ExchangeKind kAllExchangeKinds[] = {
    ExchangeKind::Paper,     ExchangeKind::Polymarket, ExchangeKind::Kalshi,      ExchangeKind::BookSim,
    ExchangeKind::Alpaca,    ExchangeKind::Coinbase,   ExchangeKind::Robinhood,   ExchangeKind::Hyperliquid,
    ExchangeKind::Ibkr,      ExchangeKind::Limitless,
};

// The kind's key: "paper", "polymarket", "kalshi", "book_sim", "alpaca",
// "coinbase", "robinhood", "hyperliquid", "ibkr", "limitless".
std::string_view exchange_kind_key(ExchangeKind kind);
// The kind whose key is exactly `key` (case-sensitive), if any.
std::optional<ExchangeKind> exchange_kind_from_key(std::string_view key);
// Paper and BookSim.
constexpr bool is_simulated(ExchangeKind kind) { return kind == ExchangeKind::Paper || kind == ExchangeKind::BookSim; }
// How long after a fill a network venue's positions listing may still not
// count it, in seconds (0 for the simulated venues, whose positions are the
// engine's own): Polymarket lists positions from a separate data host and
// IBKR from a portfolio cache, both later than their fills; the other
// venues are given a shorter margin. A sync keeps as booked a holding this
// engine booked a fill of within that time before it fetched the listing.
constexpr double positions_lag_secs(ExchangeKind kind) {
    if (is_simulated(kind)) return 0.0;
    return kind == ExchangeKind::Polymarket || kind == ExchangeKind::Ibkr ? 300.0 : 120.0;
}

// A network venue's fill lock: taken alone, its wait answering Ctrl-C in
// steps of at most 50 ms. A call made on a thread that holds it or waits
// for it (from a signal handler run meanwhile) is refused rather than wait
// for its own thread (core/blocking.hpp).
using FillLock = WaitSharedMutex;

class ExchangeBackend {
public:
    // The paper venue.
    static ExchangeBackend paper(std::unique_ptr<PaperExchange> venue);
    // The book simulator.
    static ExchangeBackend book_sim(std::unique_ptr<BookSimExchange> venue);
    // The Kalshi venue.
    static ExchangeBackend kalshi(std::unique_ptr<KalshiClient> venue);
    // The Polymarket venue.
    static ExchangeBackend polymarket(std::unique_ptr<PolymarketClient> venue);
    // The Robinhood venue.
    static ExchangeBackend robinhood(std::unique_ptr<RobinhoodClient> venue);
    // The Limitless venue.
    static ExchangeBackend limitless(std::unique_ptr<LimitlessClient> venue);
    // The Coinbase venue.
    static ExchangeBackend coinbase(std::unique_ptr<CoinbaseClient> venue);
    // The Interactive Brokers venue.
    static ExchangeBackend ibkr(std::unique_ptr<IbkrClient> venue);
    // The Alpaca venue.
    static ExchangeBackend alpaca(std::unique_ptr<AlpacaClient> venue);
    // The Hyperliquid venue.
    static ExchangeBackend hyperliquid(std::unique_ptr<HyperliquidClient> venue);

    ExchangeBackend(ExchangeBackend&&) noexcept = default;
    ExchangeBackend& operator=(ExchangeBackend&&) noexcept = default;
    ~ExchangeBackend();

    ExchangeKind kind() const { return kind_; }
    bool is_simulated() const { return quorvel::is_simulated(kind_); }
    const Exchange& as_exchange() const { return *venue_; }
    // The paper venue when this is one (for its simulation tick), else null.
    PaperExchange* as_paper() const;
    // The book simulator when this is one (for its tick and book updates),
    // else null.
    BookSimExchange* as_book_sim() const;
    // The Polymarket venue when this is one (for its account queries), else null.
    const PolymarketClient* as_polymarket() const;
    // The Limitless venue when this is one (for its exchange registry), else null.
    const LimitlessClient* as_limitless() const;
    // A network venue's fill lock: the engine holds it over each fill poll
    // of the venue together with the booking of what it read, and over an
    // amendment's cancel, fill poll and replacement, so that no fill is
    // read while an amendment sizes its replacement.
    // Takes the fill lock, waiting in steps that let Ctrl-C end the wait:
    // the lock is then not held. Refused (BusyOnThisThread) on a thread
    // that holds it or waits for it.
    std::unique_lock<FillLock> hold_fills() const;
    // Whether the calling thread holds the fill lock or waits for it (for
    // a call under way on it): a call that needs it then refuses rather
    // than wait for ever.
    bool fills_busy_here() const { return fills_lock_->busy_here(false); }

private:
    ExchangeBackend(ExchangeKind kind, std::unique_ptr<Exchange> venue);

    ExchangeKind kind_;
    std::unique_ptr<Exchange> venue_;
    std::unique_ptr<FillLock> fills_lock_;
};

}  // namespace quorvel
