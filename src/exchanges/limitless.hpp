// The Limitless venue adapter: EIP-712 signed orders on the venue's REST
// API (every request carries the account's API key header), cancellation by
// order and by market, fills from the account's trade list and positions
// from its portfolio.
//
// Each market (known by its slug) may be served by an exchange contract of
// its own, and an order is signed under the domain of that contract. The
// client therefore keeps a registry filled from Python before trading: slug
// to contract address, and address to its domain separator, computed once.
// The separator is stored before the slug is mapped, so a submission that
// finds a slug's address always finds its separator.
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the tracker of working orders by market, each working order's
// outcome side and unfilled size (an order leaves when canceled or fully
// filled, so a late fill of a No order is still booked as No), the keys of
// trades already reported, the fills waiting for the engine, and the fill
// watermark, which starts at the client's construction so the account's
// history is never booked as new, and is read with an overlap window so a
// trade the venue lists late is still found. The sides of recently finished
// orders are kept a while longer, for fills the venue lists after a cancel.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "crypto/eip712.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"

namespace quorvel {

class LimitlessClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    struct Settings {
        std::string api_key;   // the "X-API-Key" header
        std::string owner_id;  // "ownerId" of every order body
        std::optional<std::string> private_key;
        std::optional<std::string> api_url;
    };
    // Fails only for an `api_url` that is not https or carries a user name
    // or password. A private key that cannot be used is logged (without its
    // characters) and leaves the client unable to sign orders.
    static Result<std::unique_ptr<LimitlessClient>> create(Settings s, std::shared_ptr<net::Runtime> runtime);
    static std::string default_api_url();
    ~LimitlessClient() override;

    // The registry of exchange contracts by market slug.
    Result<void> register_exchange_address(std::string_view slug, std::string_view address_hex) const;
    Result<crypto::Address> exchange_address_for(std::string_view slug) const;
    Result<crypto::Digest32> domain_separator_for(const crypto::Address& address) const;

    Result<std::string> submit_order(const OrderRequest& req) const override;
    bool books_side(Side side) const override { return side != Side::Long; }
    Result<void> check_order(const OrderRequest& req) const override;
    // Sizes are sent in millionths (the order's amounts): 6 decimals.
    Result<void> at_precision(OrderRequest& req) const override { return size_in_millionths(req, "limitless"); }
    // Earlier versions signed amounts of the nearest millionth.
    std::optional<double> earlier_sent_size(double size) const override { return at_decimals(size, 6); }
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    // DELETE /orders/all/{slug} cancels the account's every order of the
    // market (an earlier run's included).
    bool market_cancel_sweeps() const override { return true; }
    // An order whose placement outcome is unknown carries no client id
    // Limitless could find it by: cancel_order fails without sending
    // (the default cancel_unknown), but cancel-all and the cancel of its
    // market sweep its market, which reaches it if it is there by then; it
    // is not reported canceled (the placement may still land after the
    // sweep), so the engine keeps it open, and later sweeps reach it too.
    // Its fills, which name a venue id the engine never learnt, are never
    // history from its placement less the allowance for a venue clock
    // behind ours (Exchange::keep_unknown), whatever that clock did.
    void remember_unknown(const Order& order) const override;
    void keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const override;
    void remember_open(const Order& order, std::span<const std::string> journalled) const override;
    void read_back_fills(double since, const std::vector<std::string>& known,
                         const std::vector<std::string>* history_held = nullptr) const override;
    std::vector<Fill> poll_fills() const override;
    PolledFills poll_fills_checked() const override;
    std::string_view name() const override { return "limitless"; }
    bool orders_need_token_id() const override { return true; }
    Result<std::vector<Position>> fetch_positions() const override;

    const crypto::Address& address() const { return address_; }
    bool can_sign() const { return signing_key_.has_value(); }
    const std::string& base_url() const { return base_url_; }
    // Fill polls that failed (transport, status, unreadable reply).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }

private:
    LimitlessClient(Settings s, std::shared_ptr<net::Runtime> runtime);

    struct Walk;
    // What submit_order checks before signing and sending: the venue's
    // order type for the time in force, the market's domain, the token and
    // the rounded amounts.
    struct Checked {
        const char* order_type = "FOK";
        crypto::Digest32 separator{};
        std::string token_text;
        crypto::Word32 token{};
        double quote = 0.0;   // millionths, rounded
        double shares = 0.0;  // millionths, rounded
    };
    Result<Checked> check(const OrderRequest& req) const;

    net::HttpRequest request(const char* method, std::string url) const;
    // Sends the signed order `body`; `signature` is its order signature.
    // Places the signed order; sets `ended` when the answer says it ended
    // at once (reported for the engine).
    net::Co<Result<std::string>> submit_body(OrderRequest req, std::string body, std::string signature,
                                             bool* ended) const;
    net::Co<Result<void>> cancel_body(std::string order_id) const;
    net::Co<Result<uint64_t>> cancel_market_body(std::string slug) const;
    net::Co<Result<PolledFills>> poll_body() const;
    net::Co<Result<std::vector<Position>>> positions_body() const;
    void map_trade(const void* trade, Walk& walk) const;
    // Forgets final orders, keeping their sides a while (remember_sides).
    void forget_orders(const std::vector<std::string>& ids) const;
    // Copies the sides of working orders about to be forgotten into the
    // bounded memory of finished orders' sides.
    void remember_sides(const std::vector<std::string>& ids) const;

    std::string api_key_;
    std::string owner_id_;
    std::optional<crypto::EvmSigningKey> signing_key_;
    crypto::Address address_{};
    std::string base_url_;
    mutable venue::VenueHttp http_;
    mutable FillWatermark watermark_;

    mutable std::mutex addresses_m_;
    mutable std::unordered_map<std::string, crypto::Address> exchange_addresses_;
    mutable std::mutex separators_m_;
    mutable std::map<crypto::Address, crypto::Digest32> domain_separators_;

    mutable WorkingOrders orders_{"limitless"};  // by market, with each order's side and unfilled size
    // Orders of unknown outcome (engine id -> market slug): cancel-all
    // sweeps their markets.
    mutable UnknownOrders unknown_;
    // Sides of the orders most recently finished (canceled or filled), so a
    // fill the venue lists after the cancel still gets its order's side.
    // Bounded: the oldest finished orders are forgotten first.
    mutable std::mutex closed_m_;
    mutable std::unordered_map<std::string, Side> closed_sides_;
    mutable std::deque<std::string> closed_queue_;
    // Held for one poll's pass over a reply (no request inside): passes of
    // overlapping polls run one after the other, so each trade is let
    // through once.
    mutable std::mutex pass_m_;
    mutable std::mutex seen_m_;
    mutable SeenFillIds seen_{10000};
    mutable FillInbox inbox_;
};

// The trade time in Unix seconds for the fill watermark: the venue's number
// as given when it reads as seconds, divided by 1000 when it is too large
// for seconds (a millisecond stamp). 0 (unknown) stays 0.
double limitless_trade_secs(double venue_time);

}  // namespace quorvel
