// The Robinhood venue adapter: crypto orders, cancels, fills and holdings on
// Robinhood's crypto trading REST API, every request authorised by the
// account's bearer token.
//
// Orders are always good-till-canceled limit orders: a market order is sent
// as a limit order at the request's price (the venue's protection against
// an unbounded fill), and any other time in force is refused rather than
// turned into a resting order.
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the tracker of open orders by market, the ids of fills already
// reported, the fills waiting for the engine, the fill watermark and the
// count of failed fill polls. The venue reports one fill per finished order
// (its whole filled quantity at its average price), so an order leaves the
// tracker once its fill is reported or its cancel is confirmed.
//
// Fill polling lists the orders that reached a final state (filled, or
// canceled after a partial fill) since the watermark less an overlap
// window, every page of the listing. The watermark follows the orders'
// execution (last update) time, not their creation time, so an old order
// that fills late is still found; it starts at the client's construction so
// the account's history is never booked as new.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_orders.hpp"

namespace quorvel {

class RobinhoodClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    // Fails only for an `api_url` that is not https or carries a user name
    // or password. An empty token is not refused here: the venue refuses
    // the first request.
    static Result<std::unique_ptr<RobinhoodClient>> create(std::string token, std::optional<std::string> api_url,
                                                           std::shared_ptr<net::Runtime> runtime);
    static std::string default_api_url();
    ~RobinhoodClient() override;

    Result<std::string> submit_order(const OrderRequest& req) const override;
    bool books_side(Side side) const override { return side == Side::Long; }
    Result<void> check_order(const OrderRequest& req) const override;
    // Quantities and prices go out with eight decimals.
    Result<void> at_precision(OrderRequest& req) const override;
    // Every order is a good-till-canceled limit order: a market exit rests at the
    // check's price until it fills or is canceled.
    std::optional<TimeInForce> market_exit_time_in_force() const override { return TimeInForce::GTC; }
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    // An order whose placement outcome is unknown is found among the open
    // orders by its client_order_id (the engine's id, sent with every
    // order) and canceled by the venue id found. cancel_all reaches every
    // open order of the account.
    Result<void> cancel_unknown(const Order& order, std::string& venue_id) const override;
    // Looks such an order up among the market's orders of every state made
    // since it was, by their client_order_id.
    // Finding none, once the placement can no longer be taken (its last
    // attempt's time-out and a minute for the venue's queue) and while the
    // venue's clock is within the allowance (VenueHttp::absence_unproven),
    // proves the order absent.
    Result<FoundOrder> find_unknown(const Order& order) const override;
    bool finds_unknown() const override { return true; }
    void placement_waited(const std::string& client_id, double waited) const override {
        http_.placement_waited(client_id, waited);
    }
    std::optional<double> placement_wait(const std::string& client_id) const override {
        return http_.placement_wait(client_id);
    }
    // By the order's id (GET of the order): one request.
    Result<FoundOrder> look_up(const Order& order) const override;
    void remember_open(const Order& order, std::span<const std::string> journalled) const override;
    void read_back_fills(double since, const std::vector<std::string>& known,
                         const std::vector<std::string>* history_held = nullptr) const override;
    std::vector<Fill> poll_fills() const override;
    PolledFills poll_fills_checked() const override;
    // The orders a fill poll found canceled after a part fill (their fill is
    // that part, reported by the same poll).
    std::string_view name() const override { return "robinhood"; }
    Result<std::vector<Position>> fetch_positions() const override;
    // Checks the replacement, cancels, then resubmits at the new price: but
    // only when the venue reports the order canceled and it had filled
    // nothing (the venue confirms a cancel request before it takes effect). The venue reports an order's fill only once
    // the order is finished, so the engine cannot know of a part filled
    // before the cancel and would replace it with its whole size again; such
    // an order is left canceled (its fill reported by the next poll) and the
    // amendment fails with the original gone.
    AmendOutcome amend_order(std::string_view order_id, std::optional<double> new_price,
                             std::optional<double> new_size, const OrderRequest& req,
                             const AmendHooks& hooks = {}) const override;

    // Fill polls that failed (transport, status, unreadable reply, paging).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }
    const std::string& base_url() const { return base_url_; }

private:
    // The market's orders of every state made since `order` was, searched
    // for it by its client_order_id.
    Result<FoundOrder> find_listed(const Order& order) const;
    RobinhoodClient(std::string token, std::optional<std::string> api_url, std::shared_ptr<net::Runtime> runtime);

    struct Listing;
    Result<net::HttpRequest> make_request(std::string method, std::string url) const;
    // `rejected_at`: the level of its refusal's log line (venue::rejection_level).
    net::Co<Result<std::string>> submit_body(std::string market_id, std::string body, std::string client_id,
                                             log::Level rejected_at) const;
    net::Co<Result<void>> cancel_body(std::string order_id) const;
    // An order's state ("open", "canceled", ...; empty when not given) and
    // filled quantity as the venue reports them.
    struct OrderState {
        std::string state;
        double filled = 0.0;
    };
    net::Co<Result<OrderState>> order_state_body(std::string order_id) const;
    Result<std::string> checked_price(const OrderRequest& req) const;
    venue::CancelOne canceler() const;
    // Every page of an order listing from the page `cursor` on (the first
    // when empty), up to the page cap.
    net::Co<Listing> list_orders(std::string what, std::string query, std::string cursor = {}) const;
    // The new fills, and whether the walk read the venue whole.
    net::Co<Result<PolledFills>> poll_body() const;
    // What one walk over the finished orders found.
    struct FillScan;
    // Walks the listings of finished orders (filled, then canceled) that
    // `since` bounds, from listing `part` and its page `cursor` on, into
    // `scan`; on a walk cut short, leaves where the next poll goes on
    // (FillWatermark::carry) and answers the problem, if any.
    net::Co<std::string> scan_finished(FillScan& scan, std::string since, unsigned part, std::string cursor) const;
    net::Co<Result<std::vector<Position>>> positions_body() const;

    std::string base_url_;
    std::string token_;  // wiped when the client is destroyed
    mutable venue::VenueHttp http_;
    mutable FillWatermark watermark_;

    mutable WorkingOrders orders_{"robinhood"};  // open orders by market (sizes unused: a fill finishes its order)
    mutable std::mutex seen_m_;
    mutable SeenFillIds seen_{10000};
    mutable FillInbox inbox_;
};

// The limit price as the venue takes it: exactly eight decimals, nearest
// (ties to even). Fails (validation) when that text would be zero or would
// move the price by more than one part in ten thousand.
Result<std::string> robinhood_limit_price(double price);

}  // namespace quorvel
