// The Alpaca venue adapter: stock orders, cancels, fills and positions on
// Alpaca's trading REST API (v2), live or paper. Every request carries the
// account's key id and secret key as headers, over HTTPS.
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the tracker of open orders by market, each open order's
// quantity not yet filled (an order leaves when canceled or fully filled),
// the ids of fills already reported, the fills waiting for the engine, the
// fill watermark and the count of failed fill polls.
//
// Fill polling reads the account's fill activities oldest first, after a
// cursor that starts at the client's construction (so the account's
// history is never booked as new) and then trails the newest fill time
// seen by an overlap window (so a fill the venue lists late is still
// found; the seen set drops repeats). A poll follows the venue's page
// token until a page is not full; one cut at the page cap leaves the next
// poll to go on from its last page's token, never from the time of the last
// fill read (fills sharing that instant would be skipped).
//
// The key and secret are never logged nor quoted in an error, and their
// memory is wiped when the client is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"

namespace quorvel {

class AlpacaClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    // The default base URLs: scheme and host, no trailing "/".
    static constexpr std::string_view kPaperUrl = "https://paper-api.alpaca.markets";
    static constexpr std::string_view kLiveUrl = "https://api.alpaca.markets";
    static constexpr std::string_view kUserAgent = "quorvel-sdk/0.8.8";

    // Whether an engine's `api_url` means paper trading: none given, the
    // paper base URL itself, or a URL below it ("<paper>/...").
    static bool paper_for(const std::optional<std::string>& api_url);

    // `api_url` (used unchanged) replaces the default base URL that
    // `is_paper` selects. Fails only for an `api_url` that is not https or
    // carries a user name or password; credentials are not checked here.
    static Result<std::unique_ptr<AlpacaClient>> create(std::string api_key, std::string api_secret,
                                                        std::optional<std::string> api_url, bool is_paper,
                                                        std::shared_ptr<net::Runtime> runtime);
    ~AlpacaClient() override;
    AlpacaClient(const AlpacaClient&) = delete;
    AlpacaClient& operator=(const AlpacaClient&) = delete;

    // The text of an order quantity or price: nine decimals at most (the
    // nearest, ties to even), trailing zeros and point dropped; "0" for a
    // value that is not finite.
    static std::string format_decimal(double value);

    Result<std::string> submit_order(const OrderRequest& req) const override;
    // The checks submit_order runs before sending: size, price, time in
    // force, and quantity and price texts that keep their value.
    bool books_side(Side side) const override { return side == Side::Long; }
    Result<void> check_order(const OrderRequest& req) const override;
    // Quantities and limit prices go out with nine decimals.
    Result<void> at_precision(OrderRequest& req) const override;
    // Earlier versions sent quantities with nine decimals, at the nearest step.
    std::optional<double> earlier_sent_size(double size) const override { return at_decimals(size, 9); }
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    // An order whose placement outcome is unknown is looked up by its
    // client_order_id (the engine's id, sent with every order) and canceled
    // by the venue id found. The venue's "order not found" proves the order
    // absent only once its placement can no longer be taken and while the
    // venue's clock is within the allowance (VenueHttp::absence_unproven,
    // with a minute for the venue's queue); otherwise the cancel fails and
    // the order stays open. cancel_all
    // reaches every order of the account.
    Result<void> cancel_unknown(const Order& order, std::string& venue_id) const override;
    // The same look-up, nothing canceled; its "order not found" proves
    // absence under the same rule.
    Result<FoundOrder> find_unknown(const Order& order) const override;
    bool finds_unknown() const override { return true; }
    void placement_waited(const std::string& client_id, double waited) const override {
        http_.placement_waited(client_id, waited);
    }
    std::optional<double> placement_wait(const std::string& client_id) const override {
        return http_.placement_wait(client_id);
    }
    // GET /v2/orders/{id}: one request.
    Result<FoundOrder> look_up(const Order& order) const override;
    void remember_open(const Order& order, std::span<const std::string> journalled) const override;
    void read_back_fills(double since, const std::vector<std::string>& known,
                         const std::vector<std::string>* history_held = nullptr) const override;
    std::vector<Fill> poll_fills() const override;
    PolledFills poll_fills_checked() const override;
    void check_ended_orders() const override;
    std::string_view name() const override { return "alpaca"; }
    Result<std::vector<Position>> fetch_positions() const override;

    const std::string& base_url() const { return base_url_; }
    bool is_paper() const { return is_paper_; }
    // Fill polls that failed (transport, status, unreadable reply, paging).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }

private:
    AlpacaClient(std::string api_key, std::string api_secret, std::string base_url, bool is_paper,
                 std::shared_ptr<net::Runtime> runtime);

    struct Walk;
    // An order's texts as the venue's body carries them, once checked.
    struct Prepared {
        std::string qty;
        std::string tif;
        std::string limit_price;  // empty for a market order
    };
    static Result<Prepared> prepare(const OrderRequest& req);
    Result<net::Headers> auth_headers() const;
    // Places the order; sets `done` when the placement answer gives its
    // final state (filled, or ended and reported so).
    net::Co<Result<std::string>> submit_body(OrderRequest req, std::string qty, std::string tif,
                                             std::string limit_price, bool* done) const;
    // The ids of the account's open orders (one request; fails when the
    // list may be cut at its limit).
    net::Co<Result<std::vector<std::string>>> open_order_ids() const;
    // The state of one order by its venue id (look_up and the open-order
    // check beside the fill poll).
    net::Co<Result<FoundOrder>> order_state(std::string order_id) const;
    net::Co<Result<void>> cancel_body(std::string order_id) const;
    // The order placed with `order.id` as its client_order_id (an order of
    // another market or side is not it): its venue id and, when closed, its
    // end state.
    net::Co<Result<FoundOrder>> lookup_client_id(Order order) const;
    // The error for a "not found" that cannot prove absence yet (the order's
    // placement may still be taken), ending with `what`; none once it can.
    std::optional<EngineError> too_soon_to_tell(const Order& order, std::string_view what) const;
    net::Co<Result<std::vector<std::string>>> cancel_all_body() const;
    // The new fills, and whether the walk read the venue whole.
    net::Co<Result<PolledFills>> poll_body() const;
    net::Co<Result<std::vector<Position>>> positions_body() const;
    void map_activity(const void* raw, Walk& walk) const;

    std::string api_key_;
    std::string api_secret_;
    std::string base_url_;
    bool is_paper_;
    mutable venue::VenueHttp http_;
    const double started_at_;

    mutable WorkingOrders orders_{"alpaca", 10000};  // open orders, each with its quantity not yet filled
    mutable std::mutex seen_m_;
    mutable SeenFillIds seen_{10000};
    mutable FillInbox inbox_;
    mutable FillWatermark watermark_;
    // Where a fill walk cut at the page cap goes on: its `after` text and
    // the page token of its last page read (both empty when none is cut).
    mutable std::mutex resume_m_;
    mutable std::string resume_after_;
    mutable std::string resume_token_;
};

}  // namespace quorvel
