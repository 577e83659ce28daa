// The Coinbase venue adapter: orders, cancels, fills and positions on
// Coinbase's Advanced Trade REST API for crypto assets. Every request
// carries its own short-lived ES256 token (crypto/es256.hpp) naming the API
// key, the request's method, the API host and the request path with its
// query; the key text is parsed afresh for each token and wiped with the
// client.
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the tracker of open orders by market, each open order's
// remaining base size (an order leaves the tracker when canceled or fully
// filled), the ids of fills already reported, the fills waiting for the
// engine, the fill watermark (which starts at the client's construction, so
// the account's history is never booked as new), the count of failed fill
// polls, and the products traded (positions are reported under them).
//
// Fill polling: the venue lists fills newest first. Each poll starts at the
// newest page and follows the venue's cursor until a page reaches a fill
// already reported or one older than the watermark less an overlap window
// (or the venue has no further page), so new fills are found whatever a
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
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_orders.hpp"

namespace quorvel {

class CoinbaseClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    struct Settings {
        std::string api_key_name;     // the API key's name ("kid" and "sub" of every token)
        std::string private_key_pem;  // PKCS#8 PEM text of the P-256 private key
        std::optional<std::string> api_url;
    };
    // Fails only for an `api_url` that is not https or carries a user name
    // or password. Key name and key text are not checked here: an unusable
    // key fails every request before it is sent.
    static Result<std::unique_ptr<CoinbaseClient>> create(Settings s, std::shared_ptr<net::Runtime> runtime);
    static std::string default_api_url();
    ~CoinbaseClient() override;

    // The token of one request: `path` is the API path ("/api/v3/brokerage"
    // and the request's suffix, query included), whatever the base URL.
    Result<std::string> build_jwt(std::string_view method, std::string_view path) const;

    Result<std::string> submit_order(const OrderRequest& req) const override;
    bool books_side(Side side) const override { return side == Side::Long; }
    Result<void> check_order(const OrderRequest& req) const override;
    // Sizes go out with 8 decimals, limit prices with two (coinbase_limit_price).
    Result<void> at_precision(OrderRequest& req) const override;
    // Market orders go as immediate-or-cancel (the venue has no fill-or-kill market order).
    std::optional<TimeInForce> market_exit_time_in_force() const override { return TimeInForce::FAK; }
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
    // Looks such an order up among the product's orders of every status
    // made since it was, by their client_order_id.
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
    std::string_view name() const override { return "coinbase"; }
    Result<std::vector<Position>> fetch_positions() const override;

    // Fill polls that failed (token, transport, status, unreadable reply, paging).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }
    const std::string& base_url() const { return base_url_; }

private:
    CoinbaseClient(Settings s, std::shared_ptr<net::Runtime> runtime);

    struct Walk;
    struct Checked {
        const char* config;      // the venue's order form ("limit_limit_gtc", ...)
        std::string price_text;  // the limit price as sent; empty for a market order
    };
    Result<Checked> checked(const OrderRequest& req) const;
    Result<net::HttpRequest> authorized(std::string method, std::string_view suffix, std::string body = {}) const;
    net::Co<Result<std::string>> submit_body(OrderRequest req, std::string payload) const;
    net::Co<Result<void>> cancel_body(std::string order_id) const;
    // The account's open orders (every page; `what` names the listing in
    // its error texts): venue id and client order id.
    struct OpenOrder {
        std::string id;
        std::string client_id;
        std::string product;  // its product_id
        std::string side;     // BUY / SELL where listed
    };
    net::Co<Result<std::vector<OpenOrder>>> open_orders_body(const char* what) const;
    // The product's orders since `order` was made, searched for it by its
    // client id.
    net::Co<Result<FoundOrder>> find_body(Order order) const;
    // The state of one order by its venue id.
    net::Co<Result<FoundOrder>> order_state(std::string order_id) const;
    net::Co<std::vector<std::string>> cancel_batch(std::vector<std::string> ids, const char* what) const;
    net::Co<Result<std::vector<std::string>>> cancel_all_body() const;
    // The new fills, and whether the walk read the venue whole.
    net::Co<Result<PolledFills>> poll_body() const;
    net::Co<Result<std::vector<Position>>> positions_body() const;
    bool map_fill(const void* raw, Walk& walk) const;
    // Walks the fill pages from the page `cursor` on (the first when
    // empty), newest first: down to the window's start or the listing's
    // end when `full`, else also down to the first page holding a fill
    // reported before.
    net::Co<venue::WalkEnd> walk_fill_pages(Walk& walk, std::string cursor, bool full) const;
    // Records the product a base currency trades under; `replace` false
    // keeps a product already recorded for it.
    void learn_product(std::string_view product_id, bool replace = true) const;

    std::string base_url_;
    std::string api_key_name_;
    std::string private_key_pem_;
    mutable venue::VenueHttp http_;
    mutable FillWatermark watermark_;

    mutable WorkingOrders orders_{"coinbase"};  // open orders by market, with the base size not yet filled
    // Immediate orders (fill-or-kill, market) whose end the placement answer
    // does not give: never canceled, only followed until they are done.
    mutable WorkingOrders immediate_{"coinbase"};
    mutable std::mutex seen_m_;
    mutable SeenFillIds seen_{10000};
    mutable FillInbox inbox_;
    mutable std::mutex products_m_;
    mutable std::unordered_map<std::string, std::string> products_;  // base currency -> product id traded
};

// The limit price text of an order: two decimals, rounded so the order is
// never worse than asked (buys down, sells up). Refused (a Validation
// error) when that moves the price by more than 0.1% or to zero.
Result<std::string> coinbase_limit_price(double price, OrderSide side);

}  // namespace quorvel
