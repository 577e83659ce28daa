// The Kalshi venue adapter: orders, cancels, fills and positions on Kalshi's
// trading REST API, every request signed with the account's RSA key
// (RSA-PSS over timestamp, method and path).
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the tracker of open orders by market, each open order's
// remaining contracts (an order leaves when canceled or fully filled), the
// ids of fills already reported, the fills waiting for the engine, the fill
// watermark (which starts at the client's construction, so the account's
// history is never booked as new) and the count of failed fill polls.
//
// Fill polling: the venue lists fills newest first. Each poll starts at the
// newest page, bounded below by the watermark less an overlap window, and
// follows the venue's cursor until a page holds a fill already reported (or
// the venue has no further page), so new fills are found whatever any
// stored cursor would have said. After a walk that broke off part way, the
// next walk reads every page down to the watermark.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "crypto/rsa_pss.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_orders.hpp"

namespace quorvel {

class KalshiClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    struct Settings {
        std::optional<std::string> email;     // plays no part in any request
        std::optional<std::string> password;  // PEM text of the RSA private key
        std::optional<std::string> exchange_key;  // the API key id
        std::optional<std::string> api_url;
    };
    // Fails only for an `api_url` that is not https or carries a user name
    // or password. An unreadable key is logged and leaves the client
    // without authentication.
    static Result<std::unique_ptr<KalshiClient>> create(Settings s, std::shared_ptr<net::Runtime> runtime);
    static std::string default_api_url();

    // The authentication headers of one request (key id, timestamp in
    // milliseconds, signature of timestamp + method + path before any "?").
    Result<net::Headers> sign_request(std::string_view method, std::string_view path) const;
    bool has_auth() const { return api_key_.has_value() && rsa_key_.has_value(); }

    Result<std::string> submit_order(const OrderRequest& req) const override;
    bool books_side(Side side) const override { return side != Side::Long; }
    // Whole contracts of at least 1 (within 1e-9 of the size).
    std::optional<std::string> size_refusal(double size) const override;
    // Kalshi's refusals of an order's shape: price range and steps, whole
    // contracts, time in force (an amendment's replacement before its cancel).
    Result<void> check_order(const OrderRequest& req) const override;
    // A size within the fill tolerance of a whole number is that number, a
    // limit price within it of a 0.0001 step that step; anything else is
    // refused by the order's checks, never rounded.
    Result<void> at_precision(OrderRequest& req) const override;
    // Earlier versions sent whole contracts rounded down (a hair of float
    // noise below a whole number counting whole); none below one.
    std::optional<double> earlier_sent_size(double size) const override;
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    // An order whose placement outcome is unknown is found among the
    // account's resting orders by its client_order_id (the engine's id,
    // sent with every order) and canceled by the venue id found.
    Result<void> cancel_unknown(const Order& order, std::string& venue_id) const override;
    void remember_unknown(const Order& order) const override;
    // Looks such an order up among the market's orders of every state
    // since it was made, by its client_order_id.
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
    // By the order's id (order_state): one request.
    Result<FoundOrder> look_up(const Order& order) const override;
    void remember_open(const Order& order, std::span<const std::string> journalled) const override;
    void read_back_fills(double since, const std::vector<std::string>& known,
                         const std::vector<std::string>* history_held = nullptr) const override;
    std::vector<Fill> poll_fills() const override;
    PolledFills poll_fills_checked() const override;
    void check_ended_orders() const override;
    std::string_view name() const override { return "kalshi"; }
    Result<std::vector<Position>> fetch_positions() const override;

    // Fill polls that failed (transport, status, unreadable reply, paging).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }
    const std::string& base_url() const { return base_url_; }

private:
    KalshiClient(Settings s, std::shared_ptr<net::Runtime> runtime);

    struct Walk;
    Result<void> add_signed_headers(net::HttpRequest& req, std::string_view method, std::string_view path) const;
    // A signed GET of one page of the account's list at `path`
    // ("/portfolio/..."): `query`, then the cursor of the page before (none
    // for the first page).
    Result<net::HttpRequest> page_request(std::string_view path, net::Headers query, const std::string& cursor) const;
    // Places the order; sets `done` when the placement answer says it is
    // no longer working (executed, or its rest canceled: reported ended).
    net::Co<Result<std::string>> submit_body(OrderRequest req, int64_t count, std::string tif,
                                             std::string price_text, bool* done) const;
    net::Co<Result<void>> cancel_body(std::string order_id) const;
    // A resting order as the account's list shows it.
    struct Resting {
        std::string id, ticker, side, action, client;
    };
    // The account's resting orders, every page read.
    net::Co<Result<std::vector<Resting>>> resting_orders() const;
    // The account's resting orders by client_order_id.
    net::Co<Result<std::unordered_map<std::string, Resting>>> resting_by_client_id() const;
    // The state of one order by its venue id (closed when executed or canceled).
    net::Co<Result<FoundOrder>> order_state(std::string order_id) const;
    // Cancels each order of unknown outcome (engine id -> market) found
    // resting; answers the engine ids canceled.
    net::Co<Result<std::vector<std::string>>> cancel_unknown_body(std::vector<std::string> ids) const;
    // The market's orders since `order` was made, searched for it by its
    // client id.
    net::Co<Result<FoundOrder>> find_body(Order order) const;
    // Cancels the registered orders of unknown outcome (of `market_id` only
    // when given), appends the engine ids canceled to `canceled` and
    // answers their count.
    uint64_t cancel_unknown_orders(std::optional<std::string_view> market_id, std::vector<std::string>* canceled) const;

    venue::CancelOne canceler() const;
    // The new fills, and whether the walk read the venue whole.
    net::Co<Result<PolledFills>> poll_body() const;
    net::Co<Result<std::vector<Position>>> positions_body() const;
    bool map_fill(const void* raw, Walk& walk) const;
    // Walks the fill pages from `min_ts`, from the page `cursor` on (the
    // first when empty), newest first: down to the listing's end when
    // `full`, else down to the first page holding a fill reported before.
    net::Co<venue::WalkEnd> walk_fill_pages(Walk& walk, std::string min_ts, std::string cursor, bool full) const;

    std::string base_url_;
    std::optional<std::string> api_key_;
    std::optional<crypto::RsaPrivateKey> rsa_key_;
    mutable venue::VenueHttp http_;
    mutable FillWatermark watermark_;

    mutable WorkingOrders orders_{"kalshi"};  // open orders by market, with the contracts not yet filled
    mutable std::mutex seen_m_;
    mutable SeenFillIds seen_{10000};
    mutable FillInbox inbox_;
    mutable UnknownOrders unknown_;  // orders of unknown outcome, for cancel-all
};

// Unix seconds of a venue time stamp (`venue::parse_venue_time`): an ISO
// 8601 date-time or a decimal number of seconds; 0 when it cannot be read.
double kalshi_parse_time(std::string_view text);

}  // namespace quorvel
