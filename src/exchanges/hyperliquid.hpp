// The Hyperliquid venue adapter: orders and cancels as signed "actions"
// posted to the venue's /exchange endpoint, and unsigned queries (metadata,
// mid prices, fills, positions) posted to /info.
//
// An action is signed as the venue verifies it: the action's MessagePack
// bytes (members in insertion order), the nonce as 8 big-endian bytes and a
// vault marker are hashed with Keccak-256 into the `connectionId` of an
// EIP-712 "Agent" record, which the account's secp256k1 key signs. Nonces
// strictly increase per client (the clock's milliseconds, or one more than
// the last nonce), so two actions never share one.
//
// Bookkeeping (each member behind its own mutex, none held across a
// request): the coin-to-asset table, loaded once from the venue's
// metadata; every working order under its venue order id with its coin,
// client order id and unfilled size (an order leaves only when a cancel is
// confirmed or it is fully filled); the tracker of working orders by coin;
// the ids of fills already reported; the fills waiting for the engine; and
// the fill watermark, which starts at the client's construction so that the
// account's history is never booked as new.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "crypto/secp256k1.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/order_tracker.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_orders.hpp"

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace quorvel {

// A price or size as the venue's order wire carries it: fixed-point with 8
// decimals (round-half-even on the exact binary value), trailing zeros and
// a trailing point removed, "-0" written "0".
std::string format_wire_decimal(double x);

// The MessagePack encoding of a JSON text's value, objects' members in the
// text's order, every number and header in its shortest form, into `out`;
// false with the parser's or the encoder's message in `error`.
bool hyperliquid_msgpack_of_json(std::string_view json_text, std::string& out, std::string& error);

// The EIP-712 digest an action is signed under: `connectionId` =
// keccak256(msgpack || nonce (8 bytes big-endian) || 0x00, or 0x01 and the
// vault's 20 bytes), in the "Agent(string source,bytes32 connectionId)"
// record with source "a" (mainnet) or "b" (testnet), domain "Exchange",
// version "1", chain id 1337 and the zero address.
crypto::Digest32 hyperliquid_action_digest(std::string_view action_msgpack, uint64_t nonce,
                                           const std::optional<crypto::Address>& vault, bool mainnet);

// How a cancel names an order: a client order id ("0x" and 32 hex digits,
// either case), a venue order id (decimal u64, optional leading "+"), or
// neither.
enum class HyperliquidOrderIdForm { Cloid, Oid, Invalid };
HyperliquidOrderIdForm hyperliquid_order_id_form(std::string_view id, uint64_t* oid = nullptr);

class HyperliquidClient final : public Exchange {
public:
    double clock_step_back() const override { return http_.recent_step_back(); }
    double clock_offset() const override { return http_.clock_offset(); }
    struct Settings {
        std::string private_key;
        bool testnet = false;
        std::optional<std::string> base_url;  // replaces the mainnet/testnet host
        std::optional<std::string> vault_address;
    };
    // Errors: the key parser's (never quoting the key), an unusable vault
    // address, a base URL that is not https or carries a user name or
    // password.
    static Result<std::unique_ptr<HyperliquidClient>> create(Settings s, std::shared_ptr<net::Runtime> runtime);
    static std::string mainnet_url();
    static std::string testnet_url();

    Result<std::string> submit_order(const OrderRequest& req) const override;
    // The checks submit_order makes before sending: size and price, time in
    // force, the 8-decimal wire forms, and a coin the venue lists (loading
    // the venue's metadata once, as a submission does). A market order's
    // mid price is not fetched.
    bool books_side(Side side) const override { return side == Side::Long; }
    Result<void> check_order(const OrderRequest& req) const override;
    // Sizes and limit prices go out with 8 decimals.
    Result<void> at_precision(OrderRequest& req) const override;
    // Earlier versions sent sizes with 8 decimals, at the nearest step.
    std::optional<double> earlier_sent_size(double size) const override { return at_decimals(size, 8); }
    // Market orders go as immediate-or-cancel ("Ioc"); fill-or-kill is refused.
    std::optional<TimeInForce> market_exit_time_in_force() const override { return TimeInForce::FAK; }
    Result<void> cancel_order(std::string_view order_id) const override;
    Result<uint64_t> cancel_all(std::vector<std::string>* canceled = nullptr) const override;
    Result<uint64_t> cancel_for_market(std::string_view market_id,
                                       std::vector<std::string>* canceled = nullptr) const override;
    bool reports_canceled_ids() const override { return true; }
    // An order whose placement outcome is unknown is canceled by its cloid
    // (cancelByCloid): "0x" and the 32 hex digits of the engine's id, the
    // cloid every order is sent with.
    Result<void> cancel_unknown(const Order& order, std::string& venue_id) const override;
    void remember_unknown(const Order& order) const override;
    void keep_unknown(std::span<const Order> open, MonoClock::time_point as_of) const override;
    std::optional<double> unknown_fills_from(const std::string& order_id) const override;
    // Looks such an order up by its cloid (the info query orderStatus).
    Result<FoundOrder> find_unknown(const Order& order) const override;
    bool finds_unknown() const override { return true; }
    // Every exit is immediate-or-cancel, and the status by cloid answers
    // alike for an order never placed and one too old to be listed: an exit
    // of unknown outcome the look-up does not find is ended unfilled by the
    // engine's bound (the time-outs of the placement's requests, metadata,
    // mid price and the action, and the venue's queue), as on the venues
    // that cannot look an order up.
    std::optional<double> immediate_settle_secs() const override;
    Result<std::vector<std::string>> list_open_orders() const override;
    // The order's status by its oid (one info request).
    Result<FoundOrder> look_up(const Order& order) const override;
    void remember_open(const Order& order, std::span<const std::string> journalled) const override;
    void read_back_fills(double since, const std::vector<std::string>& known,
                         const std::vector<std::string>* history_held = nullptr) const override;
    std::vector<Fill> poll_fills() const override;
    PolledFills poll_fills_checked() const override;
    void check_ended_orders() const override;
    std::string_view name() const override { return "hyperliquid"; }
    Result<std::vector<Position>> fetch_positions() const override;

    const crypto::Address& wallet_address() const { return wallet_; }
    bool mainnet() const { return mainnet_; }
    const std::string& base_url() const { return base_url_; }
    // Fill polls that failed (transport, status, unreadable reply).
    uint64_t fill_poll_failures() const { return inbox_.failures(); }

private:
    HyperliquidClient(Settings s, std::shared_ptr<net::Runtime> runtime, crypto::EvmSigningKey key,
                      std::optional<crypto::Address> vault);

    struct OpenOrder {
        std::string market;
        std::string cloid;
    };
    // What the checks before sending give the order wire.
    struct Checked {
        const char* tif = "Gtc";
        std::string size_text;
        bool market = false;
    };
    Result<Checked> check_request(const OrderRequest& r) const;
    // A failed action: the error, and whether the venue may have acted on it.
    struct ActionFailure {
        EngineError error;
        bool outcome_unknown = false;
    };
    struct Walk;

    uint64_t next_nonce() const;
    std::string account() const;
    net::Co<Result<boost::json::value>> info_request(boost::json::object body) const;
    net::Co<Result<void>> load_metadata() const;
    Result<uint32_t> asset_index(std::string_view coin) const;
    net::Co<Result<boost::json::value, ActionFailure>> post_action(boost::json::object action, uint64_t nonce) const;
    net::Co<Result<std::string>> submit_body(OrderRequest req) const;
    net::Co<Result<void>> cancel_body(std::string order_id, std::string market) const;
    // The order's status by its cloid, or by its oid (`order.id`) when
    // `cloid` is empty (closed unless open or triggered). With
    // `same_checked`, a record of another coin or side is not the order.
    net::Co<Result<FoundOrder>> find_body(Order order, std::string cloid, bool same_checked = true) const;
    // find_body by the oid alone (the open-order check beside the fill poll).
    net::Co<Result<FoundOrder>> order_state(std::string order_id) const;
    // The oids of the account's open orders (one openOrders request).
    net::Co<Result<std::vector<std::string>>> open_order_ids() const;
    // Cancels a venue order id on the coin it was placed for.
    venue::CancelOne canceler() const;
    // The new fills, and whether the walk read the venue whole.
    net::Co<Result<PolledFills>> poll_body() const;
    net::Co<Result<std::vector<Position>>> positions_body() const;
    bool map_fill(const boost::json::value& f, Walk& walk) const;
    // True the first time an instant of more fills than one reply lists is
    // met (it is then named in a WARN), false when it was met before.
    bool first_crowded(double time_ms) const;
    void forget_orders(const std::vector<std::string>& oids) const;
    // Cancels the registered orders of unknown outcome (of `market_id` only
    // when given) by cloid; answers the engine ids canceled, forgotten.
    std::vector<std::string> cancel_unknown_orders(std::optional<std::string_view> market_id) const;

    std::string base_url_;
    crypto::EvmSigningKey key_;
    crypto::Address wallet_{};
    bool mainnet_ = true;
    std::optional<crypto::Address> vault_;
    mutable venue::VenueHttp http_;
    const double started_at_;  // Unix seconds
    mutable std::atomic<uint64_t> last_nonce_{0};

    mutable std::mutex meta_m_;
    mutable bool metadata_loaded_ = false;
    mutable std::mutex assets_m_;
    mutable std::unordered_map<std::string, uint32_t> asset_by_coin_;
    mutable WorkingOrders orders_{"hyperliquid", 10000};  // venue order ids by coin, with unfilled sizes
    mutable std::mutex orders_m_;
    mutable std::unordered_map<std::string, OpenOrder> open_;        // venue order id -> order
    mutable std::unordered_map<std::string, std::string> by_cloid_;  // client order id -> venue order id
    mutable UnknownOrders unknown_;  // orders of unknown outcome (engine id -> coin), for cancel-all
    mutable std::mutex seen_m_;
    mutable SeenFillIds seen_{10000};
    mutable FillInbox inbox_;
    mutable std::mutex crowded_m_;
    mutable std::deque<double> crowded_;  // instants named for holding more fills than one reply lists
    mutable FillWatermark watermark_ms_;  // in Unix milliseconds, as the venue stamps fills
};

}  // namespace quorvel
