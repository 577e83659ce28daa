// The Polymarket venue adapter: EIP-712 signed orders on the venue's CLOB
// API, authenticated with HMAC request headers; cancellation; fills from
// the account's trade history; positions from the venue's data API; and the
// order-scoring and balance-allowance queries.
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the tracker of open orders by market, each open order's side
// and remaining size (orders leave when canceled or fully filled), the side
// last ordered per token, the keys of trades already reported, the fills
// waiting for the engine, and the fill watermark, which starts at the
// client's construction so that history is never booked as new.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "crypto/eip712.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"

namespace quorvel {

// The venue's signed order record.
struct CtfOrder {
    uint64_t salt = 0;
    crypto::Address maker{};
    crypto::Address signer{};
    crypto::Address taker{};
    crypto::Word32 token_id{};
    crypto::Word32 maker_amount{};
    crypto::Word32 taker_amount{};
    uint64_t expiration = 0;
    uint64_t nonce = 0;
    uint64_t fee_rate_bps = 0;
    uint8_t side = 0;  // 0 buy, 1 sell
    uint8_t signature_type = 0;

    static const crypto::Digest32& type_hash();
    crypto::Digest32 signing_digest(const crypto::Digest32& domain_separator) const;
};

// A salt from a fresh version-4 UUID: its first 8 bytes, top bit cleared.
uint64_t new_order_salt();

class PolymarketClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    struct Settings {
        std::string api_key, api_secret, api_passphrase;
        std::optional<std::string> private_key, clob_url, funder;
        uint8_t signature_type = 0;
    };
    static Result<std::unique_ptr<PolymarketClient>> create(Settings s, std::shared_ptr<net::Runtime> runtime);
    static std::string default_clob_url();
    static std::string data_api_url();

    // The request authentication headers for one request.
    Result<net::Headers> l2_headers(std::string_view method, std::string_view path, std::string_view body) const;
    // A request to the order book's `path` (query included) carrying them,
    // with `body` as its JSON body when not empty.
    Result<net::HttpRequest> l2_request(std::string method, std::string_view path, std::string_view body) const;

    Result<std::string> submit_order(const OrderRequest& req) const override;
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool books_side(Side side) const override { return side != Side::Long; }
    bool reports_canceled_ids() const override { return true; }
    void remember_open(const Order& order, std::span<const std::string> journalled) const override;
    void read_back_fills(double since, const std::vector<std::string>& known,
                         const std::vector<std::string>* history_held = nullptr) const override;
    std::vector<Fill> poll_fills() const override;
    PolledFills poll_fills_checked() const override;
    void check_ended_orders() const override;
    // Sizes are sent in millionths (the order's amounts): 6 decimals.
    Result<void> at_precision(OrderRequest& req) const override { return size_in_millionths(req, "polymarket"); }
    // Earlier versions signed amounts of the nearest millionth.
    std::optional<double> earlier_sent_size(double size) const override { return at_decimals(size, 6); }
    std::optional<double> immediate_settle_secs() const override;
    void remember_unknown(const Order& order) const override;
    void keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const override;
    std::optional<double> unknown_fills_from(const std::string& order_id) const override;
    Result<std::vector<std::string>> list_open_orders() const override;
    std::string_view name() const override { return "polymarket"; }
    bool orders_need_token_id() const override { return true; }
    Result<std::vector<Position>> fetch_positions() const override;

    Result<bool> check_order_scoring(const std::string& order_id) const;
    Result<std::pair<double, double>> get_balance_allowance(std::optional<std::string> token_id) const;

    const crypto::Address& signer_address() const { return signer_address_; }
    const crypto::Digest32& ctf_domain_separator() const { return ctf_domain_; }
    const crypto::Digest32& neg_risk_domain_separator() const { return neg_risk_domain_; }
    // Fill polls that failed (transport, status, unreadable reply).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }

private:
    PolymarketClient(Settings s, std::shared_ptr<net::Runtime> runtime);

    struct Walk;

    // Places the order. For an immediate order (`final_state` given) whose
    // answer gives its final state, sets it (and reports an ended one).
    net::Co<Result<std::string>> submit_body(OrderRequest req, std::optional<std::string>* final_state) const;
    net::Co<Result<void>> cancel_body(std::string order_id) const;
    net::Co<Result<std::pair<uint64_t, std::optional<std::vector<std::string>>>>> cancel_all_body() const;
    // The new fills, and whether the walk read the venue whole.
    net::Co<Result<PolledFills>> poll_body() const;
    // The ids of the account's open orders, every page read.
    net::Co<Result<std::vector<std::string>>> open_order_ids() const;
    // The state of one order by its venue id.
    net::Co<Result<FoundOrder>> order_state(std::string order_id) const;
    net::Co<Result<std::vector<Position>>> positions_body() const;
    net::Co<Result<net::HttpResponse>> get_query(std::string path, const char* what) const;
    void map_trade(const void* trade, Walk& walk) const;

    std::string api_key_, api_secret_, api_passphrase_;
    std::optional<crypto::EvmSigningKey> signing_key_;
    crypto::Address signer_address_{};
    std::optional<crypto::Address> funder_;
    uint8_t signature_type_ = 0;
    crypto::Digest32 ctf_domain_{}, neg_risk_domain_{};
    std::string clob_url_;
    std::string data_url_;
    mutable venue::VenueHttp http_;
    mutable FillWatermark watermark_;

    mutable WorkingOrders orders_{"polymarket"};
    mutable std::mutex tokens_m_;
    mutable std::unordered_map<std::string, Side> token_sides_;
    mutable std::deque<std::string> token_queue_;
    mutable std::mutex seen_m_;
    mutable SeenFillIds seen_{10000};
    mutable FillInbox inbox_;
};

}  // namespace quorvel
