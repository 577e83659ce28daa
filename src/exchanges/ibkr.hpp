// The Interactive Brokers venue adapter: orders, cancels, executions and
// positions on the broker's Client Portal Web API, every request carrying the
// account's bearer token.
//
// Order placement goes through a session-recovering sender: a 401 answer
// re-opens the brokerage session (ssodh/init, then the keep-alive) and sends
// again, a 429 answer waits (doubling) and sends again, five sends at most.
// The venue may answer an order with confirmation prompts; every prompt's
// text is logged and the prompt refuses the order with its text, no reply
// sent (`ibkr_confirmable_message` lists no message id). Cancels, fill polls and position fetches are sent
// once.
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the tracker of open orders by market, each open order's
// remaining size (an order leaves when canceled or fully filled), the fill
// keys already reported, the fills waiting for the engine and the count of
// failed fill polls.
//
// Fill polling: the venue lists the account's executions of the last seven
// days on every poll. Executions from before the client was made are
// history and never booked; an execution without an id gets a key made
// from its content, and the keys reported are remembered for longer than
// the venue's window, so nothing is reported twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_orders.hpp"

namespace quorvel {

class IbkrClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    struct Settings {
        std::string access_token;  // the bearer token (may be empty)
        std::string account_id;    // the brokerage account (checked when used)
        std::optional<std::string> api_url;
    };
    // Fails for an `api_url` that is not https or carries a user name or
    // password, and for a token that cannot go into a header.
    static Result<std::unique_ptr<IbkrClient>> create(Settings s, std::shared_ptr<net::Runtime> runtime);
    static std::string default_api_url();
    ~IbkrClient() override;

    Result<std::string> submit_order(const OrderRequest& req) const override;
    // The checks submit_order runs before sending: account id, size, price,
    // contract id, time in force.
    bool books_side(Side side) const override { return side == Side::Long; }
    Result<void> check_order(const OrderRequest& req) const override;
    // Quantities and limit prices go out with at most 8 decimals (the
    // contract's own increments are the venue's to check).
    Result<void> at_precision(OrderRequest& req) const override;
    // Market orders go as IOC: the venue has no fill-or-kill.
    std::optional<TimeInForce> market_exit_time_in_force() const override { return TimeInForce::FAK; }
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    void remember_open(const Order& order, std::span<const std::string> journalled) const override;
    void read_back_fills(double since, const std::vector<std::string>& known,
                         const std::vector<std::string>* history_held = nullptr) const override;
    std::vector<Fill> poll_fills() const override;
    PolledFills poll_fills_checked() const override;
    void check_ended_orders() const override;
    std::optional<double> immediate_settle_secs() const override;
    void remember_unknown(const Order& order) const override;
    void keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const override;
    std::optional<double> unknown_fills_from(const std::string& order_id) const override;
    Result<std::vector<std::string>> list_open_orders() const override;
    std::string_view name() const override { return "ibkr"; }
    Result<std::vector<Position>> fetch_positions() const override;

    // Fill polls that failed (transport, status, unreadable reply).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }
    const std::string& base_url() const { return base_url_; }

private:
    IbkrClient(Settings s, std::shared_ptr<net::Runtime> runtime);

    // Fill keys reported, each kept until it has been remembered longer than
    // the venue's listing window (it cannot be listed again after that).
    class WindowedKeys {
    public:
        bool contains(const std::string& k) const { return keys_.contains(k); }
        // True when the key is new (it is now recorded).
        bool insert(std::string k, double now);
        void expire(double now, double keep_secs);
        std::size_t size() const { return keys_.size(); }

    private:
        std::unordered_set<std::string> keys_;
        std::deque<std::pair<double, std::string>> order_;
    };
    struct Poll;
    // An order as the venue's body carries it, once checked.
    struct Prepared {
        int64_t conid = 0;
        const char* tif = "GTC";
        bool limit = true;
        bool fok_as_ioc = false;  // a fill-or-kill market order, sent as IOC
    };
    Result<Prepared> prepare(const OrderRequest& req) const;

    net::HttpRequest authed(std::string method, std::string url, std::optional<std::string> body) const;
    // `rejected_at`: the level of a refusal's log line (venue::rejection_level).
    net::Co<Result<net::HttpResponse>> send_with_session_recovery(std::string url, std::string body,
                                                                  std::string label, log::Level rejected_at) const;
    net::Co<void> reinit_session() const;
    net::Co<void> tickle() const;
    // Places the order; sets `done` when the placement answer gives its
    // final state (filled, or ended and reported so).
    net::Co<Result<std::string>> submit_body(OrderRequest req, bool* done) const;
    // The ids of the account's working orders (the listing's snapshot whole).
    net::Co<Result<std::vector<std::string>>> working_order_ids() const;
    // The state of one order by its venue id.
    net::Co<Result<FoundOrder>> order_state(std::string order_id) const;
    net::Co<Result<void>> cancel_body(std::string order_id) const;
    venue::CancelOne canceler() const;
    net::Co<Result<std::vector<std::string>>> list_account_orders() const;
    net::Co<Result<std::vector<std::string>>> cancel_all_body() const;
    net::Co<Result<PolledFills>> poll_body() const;
    net::Co<Result<std::vector<Position>>> positions_body() const;
    void map_execution(const void* raw, Poll& poll) const;

    std::string base_url_;
    std::string access_token_;
    std::string account_id_;
    mutable venue::VenueHttp http_;
    const double started_at_;
    // Never advanced: the venue lists its whole window on every poll. Holds
    // what the polls read back after a restart.
    mutable FillWatermark watermark_;

    mutable WorkingOrders orders_{"ibkr", 10000};  // open orders, each with its size not yet filled
    mutable std::mutex seen_m_;
    mutable WindowedKeys seen_;
    mutable SeenFillIds warned_{10000};  // invalid executions already warned about
    mutable FillInbox inbox_;
};

// Accepts an id bound for a URL path when it is made only of ASCII letters,
// digits, '_' and '-': else "ibkr: <label> is empty" or "ibkr: invalid
// characters in <label>".
Result<void> ibkr_check_path_segment(std::string_view value, std::string_view label);

// Unix seconds of an execution time "YYYYMMDD-HH:MM:SS" (UTC), 0 when it
// cannot be read.
double ibkr_parse_trade_time(std::string_view text);

// Whether a confirmation prompt with this message id may be answered: none
// is, so every prompt refuses the order.
bool ibkr_confirmable_message(std::string_view message_id);

// The contract id of a market id: a signed 64-bit decimal integer with an
// optional sign and nothing else.
std::optional<int64_t> ibkr_parse_conid(std::string_view market_id);

}  // namespace quorvel
