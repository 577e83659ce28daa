// Everything Python sees of the Engine: its constructor with the 26
// settings and its methods, registered in the order of the engine's method
// table. Methods that wait on venues release the interpreter lock
// (Gil::Release); the rest hold it. Every method takes a shared borrow of
// the engine; the engine's own state is guarded internally, so calls from
// several Python threads run side by side while the lock is released.
#include <memory>

#include "core/types_py.hpp"
#include "engine/engine.hpp"
#include "python/steps.hpp"

namespace quorvel {
// The Python object owns the engine through a handle: the engine itself is
// neither copyable nor movable (it owns locks, venues and the journal).
struct EngineHandle {
    std::unique_ptr<Engine> engine;
};
}  // namespace quorvel

QUORVEL_PY_CLASS(quorvel::EngineHandle);

namespace quorvel::py {
namespace {

using Opt = std::optional<std::string>;
using H = EngineHandle;

CallResult<H> make_engine(std::optional<RiskConfig> risk_config, double paper_fee_rate, std::string exchange_type,
                          Opt exchange_key, Opt exchange_secret, Opt exchange_passphrase, Opt clob_url,
                          Opt api_url, Opt email, Opt password, Opt private_key, double paper_partial_fill_ratio,
                          Opt db_path, Opt fill_model, double fill_lambda, double fill_kappa,
                          double fill_queue_position, double fill_intensity, double impact_temporary_bps,
                          double impact_permanent_fraction, uint32_t latency_ticks, std::optional<uint64_t> rng_seed,
                          std::optional<double> paper_maker_fee_rate, std::optional<double> paper_taker_fee_rate,
                          Opt funder, uint8_t signature_type) {
    EngineConfig c{std::move(risk_config),
                   paper_fee_rate,
                   std::move(exchange_type),
                   std::move(exchange_key),
                   std::move(exchange_secret),
                   std::move(exchange_passphrase),
                   std::move(clob_url),
                   std::move(api_url),
                   std::move(email),
                   std::move(password),
                   std::move(private_key),
                   paper_partial_fill_ratio,
                   std::move(db_path),
                   std::move(fill_model),
                   fill_lambda,
                   fill_kappa,
                   fill_queue_position,
                   fill_intensity,
                   impact_temporary_bps,
                   impact_permanent_fraction,
                   latency_ticks,
                   rng_seed,
                   paper_maker_fee_rate,
                   paper_taker_fee_rate,
                   std::move(funder),
                   signature_type};
    auto r = Engine::create(std::move(c));
    if (!r.ok()) return std::move(r).error();
    return H{std::move(r).value()};
}

// ---- method bodies: thin forwards onto the engine ------------------------------------

CallResult<std::string> submit_order(const H& h, const OrderRequest& request, Opt exchange) {
    return h.engine->submit_order(request, exchange);
}
CallResult<std::vector<std::string>> submit_quotes(const H& h, std::string market_id, std::vector<Quote> quotes,
                                                   Side side, Opt token_id, bool neg_risk, Opt exchange) {
    return h.engine->submit_quotes(market_id, quotes, side, token_id, neg_risk, exchange);
}
CallResult<std::string> submit_market_order(const H& h, std::string market_id, Side side, OrderSide order_side,
                                            double size, Opt token_id, bool neg_risk, Opt exchange) {
    return h.engine->submit_market_order(market_id, side, order_side, size, token_id, neg_risk, exchange);
}
Result<void> cancel(const H& h, std::string order_id) { return h.engine->cancel_order(order_id); }
Result<void> cancel_order(const H& h, std::string order_id) { return h.engine->cancel_order(order_id); }
uint32_t cancel_all(const H& h) { return h.engine->cancel_all(); }
uint64_t cancel_market(const H& h, std::string market_id) { return h.engine->cancel_market(market_id); }
CallResult<uint64_t> tick(const H& h, std::string market_id, double mid_price, Opt exchange) {
    return h.engine->tick(market_id, mid_price, exchange);
}
uint32_t poll_fills(const H& h) { return h.engine->poll_fills(); }
CallResult<void> process_fill(const H& h, const Fill& fill) { return h.engine->process_fill(fill); }
void update_mark_price(const H& h, std::string market_id, Side side, double mark_price) {
    h.engine->update_mark_price(market_id, side, mark_price);
}
std::vector<Order> open_orders(const H& h) { return h.engine->open_orders(); }
std::vector<Order> open_orders_for_market(const H& h, std::string market_id) {
    return h.engine->open_orders_for_market(market_id);
}
std::vector<Position> positions(const H& h) { return h.engine->positions(); }
std::vector<Position> positions_for_market(const H& h, std::string market_id) {
    return h.engine->positions_for_market(market_id);
}
std::vector<Fill> recent_fills(const H& h) { return h.engine->recent_fills(); }
EngineStatus status(const H& h) { return h.engine->status(); }
CallResult<std::string> amend_order(const H& h, std::string order_id, std::optional<double> new_price,
                                    std::optional<double> new_size) {
    return h.engine->amend_order(order_id, new_price, new_size);
}
CallResult<std::string> submit_order_smart(const H& h, const OrderRequest& request, Opt fallback_exchange) {
    return h.engine->submit_order_smart(request, fallback_exchange);
}
CallResult<uint64_t> sync_positions(const H& h, Opt exchange) { return h.engine->sync_positions(exchange); }
uint64_t snapshot_positions(const H& h) { return h.engine->snapshot_positions(); }

constexpr Gil R = Gil::Release;

}  // namespace

void register_engine(Module& m) {
    Class<EngineHandle>("Engine",
                        "The core engine: owns risk, orders, positions, exchanges, feeds, and persistence.\n"
                        "Supports multiple exchanges simultaneously for cross-venue trading.\n"
                        "Offered to Python as a native class of the _quorvel extension module.")
        .init<&make_engine>(
            {arg("risk_config") = none, arg("paper_fee_rate") = 0.001, arg("exchange_type") = "paper",
             arg("exchange_key") = none, arg("exchange_secret") = none, arg("exchange_passphrase") = none,
             arg("clob_url") = none, arg("api_url") = none, arg("email") = none, arg("password") = none,
             arg("private_key") = none, arg("paper_partial_fill_ratio") = 1.0, arg("db_path") = none,
             arg("fill_model") = none, arg("fill_lambda") = 1.0, arg("fill_kappa") = 1.5,
             arg("fill_queue_position") = 0.5, arg("fill_intensity") = 1.0, arg("impact_temporary_bps") = 0.0,
             arg("impact_permanent_fraction") = 0.0, arg("latency_ticks") = uint32_t{0}, arg("rng_seed") = none,
             arg("paper_maker_fee_rate") = none, arg("paper_taker_fee_rate") = none, arg("funder") = none,
             arg("signature_type") = uint8_t{0}})
        .method<&submit_order, R>("submit_order", {"request", arg("exchange") = none},
                                  "Submit an order through the risk -> exchange pipeline.\n"
                                  "`exchange`: target exchange name (None = primary exchange).\n"
                                  "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
        .method<&submit_quotes, R>("submit_quotes",
                                   {"market_id", "quotes", "side", arg("token_id") = none, arg("neg_risk") = false,
                                    arg("exchange") = none},
                                   "Submit quotes (bid+ask pairs) for a market.\n"
                                   "`exchange`: target exchange name (None = primary exchange).\n"
                                   "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
        .method<&submit_market_order, R>("submit_market_order",
                                         {"market_id", "side", "order_side", "size", arg("token_id") = none,
                                          arg("neg_risk") = false, arg("exchange") = none},
                                         "Submit a market order (convenience method).")
        .method<&cancel, R>("cancel", {"order_id"},
                            "Cancel an order by ID. Looks up which exchange the order belongs to.\n"
                            "Releases the GIL during exchange HTTP calls.")
        .method<&cancel_order, R>("cancel_order", {"order_id"},
                            "Alias for `cancel(order_id)`. Some docs and examples use this name.")
        .method<&cancel_all, R>("cancel_all", {},
                                "Cancel all orders across ALL exchanges.\n"
                                "Only marks orders as canceled locally for exchanges that succeeded.")
        .method<&cancel_market, R>("cancel_market", {"market_id"},
                                   "Cancel all orders for a specific market across ALL exchanges.\n"
                                   "Only marks orders as canceled locally for exchanges that succeeded.")
        .method<&tick>("tick", {"market_id", "mid_price", arg("exchange") = none},
                       "Tick the paper exchange with a new price and process fills.\n"
                       "`exchange`: target exchange name (None = primary). Only paper exchanges support tick.")
        .method<&poll_fills, R>("poll_fills", {},
                                "Poll fills from ALL live exchanges. Returns total number of new fills.\n"
                                "Releases the GIL during exchange HTTP calls.")
        .method<&process_fill>("process_fill", {"fill"},
                               "Process a fill manually (e.g., from external source).\n"
                               "Deduplicates and updates order tracking like process_exchange_fills.")
        .method<&update_mark_price>("update_mark_price", {"market_id", "side", "mark_price"})
        .method<&open_orders>("open_orders")
        .method<&open_orders_for_market>("open_orders_for_market", {"market_id"})
        .method<&positions>("positions")
        .method<&positions_for_market>("positions_for_market", {"market_id"},
                                       "Get positions for a specific market (O(1) \xe2\x80\x94 avoids cloning all "
                                       "positions).")
        .method<&recent_fills>("recent_fills")
        .method<&status>("status")
        .method<&amend_order>("amend_order", {"order_id", arg("new_price") = none, arg("new_size") = none},
                              "Amend an order's price and/or size. Returns the (possibly new) order ID.\n"
                              "On paper exchange: same ID returned (in-place). On live: cancel+resubmit (new ID).")
        .method<&submit_order_smart>("submit_order_smart", {"request", arg("fallback_exchange") = none},
                                     "Submit an order to the exchange with the best price based on feed data.\n"
                                     "For Buy: route to exchange with lowest ask.\n"
                                     "For Sell: route to exchange with highest bid.")
        .method<&sync_positions, R>("sync_positions", {arg("exchange") = none},
                                    "Fetch positions from an exchange and reconcile.\n"
                                    "Releases the GIL during exchange HTTP calls.")
        .method<&snapshot_positions>("snapshot_positions")
        .add_to(m);
}

}  // namespace quorvel::py
