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

// ---- methods: each Python method calls the Engine member of the same name ----------------

// Turns `R Engine::f(A...)` into `R f(const EngineHandle&, A...)`: the
// receiver is the Python object (shared borrow), the call goes to its engine.
template <auto M>
struct Fwd;
template <class Ret, class... A, Ret (Engine::*M)(A...)>
struct Fwd<M> {
    static Ret call(const H& h, A... a) { return (h.engine.get()->*M)(std::forward<A>(a)...); }
};
template <class Ret, class... A, Ret (Engine::*M)(A...) const>
struct Fwd<M> {
    static Ret call(const H& h, A... a) { return (h.engine.get()->*M)(std::forward<A>(a)...); }
};
// The same for members that need the engine exclusively (the Python object
// is borrowed mutably: concurrent calls on it fail with "Already borrowed").
template <auto M>
struct FwdMut;
template <class Ret, class... A, Ret (Engine::*M)(A...)>
struct FwdMut<M> {
    static Ret call(H& h, A... a) { return (h.engine.get()->*M)(std::forward<A>(a)...); }
};

#define QV_E(name) &Fwd<&Engine::name>::call
#define QV_EX(name) &FwdMut<&Engine::name>::call

constexpr Gil R = Gil::Release;

}  // namespace

// The engine's methods in the order of its method table. A method whose
// body is not built yet keeps its place as a comment.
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
        // 1 add_exchange (not built yet)
        // 2 exchange_names (not built yet)
        // 3 exchange_count (not built yet)
        // 4 set_netting_pair (not built yet)
        // 5 netting_pairs (not built yet)
        // 6 start_feed (not built yet)
        // 7 feed_snapshot (not built yet)
        // 8 feed_age (not built yet)
        // 9 all_feed_snapshots (not built yet)
        // 10 orderbook_snapshot (not built yet)
        // 11 all_orderbook_snapshots (not built yet)
        // 12 record_tick (not built yet)
        // 13 query_ticks (not built yet)
        // 14 tick_count (not built yet)
        // 15 purge_old_ticks (not built yet)
        // 16 feed_metrics (not built yet)
        // 17 all_feed_metrics (not built yet)
        // 18 stop_feed (not built yet)
        // 19 restart_feed (not built yet)
        // 20 is_feed_running (not built yet)
        // 21 stop_feeds (not built yet)
        // 22 update_book (not built yet)
        .method<QV_E(submit_order), R>("submit_order", {"request", arg("exchange") = none},
                                  "Submit an order through the risk -> exchange pipeline.\n"
                                  "`exchange`: target exchange name (None = primary exchange).\n"
                                  "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
        .method<QV_E(submit_quotes), R>("submit_quotes",
                                   {"market_id", "quotes", "side", arg("token_id") = none, arg("neg_risk") = false,
                                    arg("exchange") = none},
                                   "Submit quotes (bid+ask pairs) for a market.\n"
                                   "`exchange`: target exchange name (None = primary exchange).\n"
                                   "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
        .method<QV_E(submit_market_order), R>("submit_market_order",
                                         {"market_id", "side", "order_side", "size", arg("token_id") = none,
                                          arg("neg_risk") = false, arg("exchange") = none},
                                         "Submit a market order (convenience method).")
        .method<QV_E(cancel_order), R>("cancel", {"order_id"},
                            "Cancel an order by ID. Looks up which exchange the order belongs to.\n"
                            "Releases the GIL during exchange HTTP calls.")
        .method<QV_E(cancel_order), R, 1>("cancel_order", {"order_id"},
                            "Alias for `cancel(order_id)`. Some docs and examples use this name.")
        .method<QV_E(cancel_all), R>("cancel_all", {},
                                "Cancel all orders across ALL exchanges.\n"
                                "Only marks orders as canceled locally for exchanges that succeeded.")
        .method<QV_E(cancel_market), R>("cancel_market", {"market_id"},
                                   "Cancel all orders for a specific market across ALL exchanges.\n"
                                   "Only marks orders as canceled locally for exchanges that succeeded.")
        .method<QV_E(tick)>("tick", {"market_id", "mid_price", arg("exchange") = none},
                       "Tick the paper exchange with a new price and process fills.\n"
                       "`exchange`: target exchange name (None = primary). Only paper exchanges support tick.")
        .method<QV_E(poll_fills), R>("poll_fills", {},
                                "Poll fills from ALL live exchanges. Returns total number of new fills.\n"
                                "Releases the GIL during exchange HTTP calls.")
        .method<QV_E(process_fill)>("process_fill", {"fill"},
                               "Process a fill manually (e.g., from external source).\n"
                               "Deduplicates and updates order tracking like process_exchange_fills.")
        .method<QV_E(update_mark_price)>("update_mark_price", {"market_id", "side", "mark_price"})
        .method<QV_E(open_orders)>("open_orders")
        .method<QV_E(open_orders_for_market)>("open_orders_for_market", {"market_id"})
        .method<QV_E(positions)>("positions")
        .method<QV_E(positions_for_market)>("positions_for_market", {"market_id"},
                                       "Get positions for a specific market (O(1) \xe2\x80\x94 avoids cloning all "
                                       "positions).")
        .method<QV_E(recent_fills)>("recent_fills")
        .method<QV_E(status)>("status")
        // 40 reset_daily_pnl (not built yet)
        // 41 reset_high_water_mark (not built yet)
        .method<QV_E(amend_order)>("amend_order", {"order_id", arg("new_price") = none, arg("new_size") = none},
                              "Amend an order's price and/or size. Returns the (possibly new) order ID.\n"
                              "On paper exchange: same ID returned (in-place). On live: cancel+resubmit (new ID).")
        // 43 add_stop_loss (not built yet)
        // 44 add_take_profit (not built yet)
        // 45 submit_bracket (not built yet)
        // 46 check_contingent_triggers (not built yet)
        // 47 cancel_contingent (not built yet)
        // 48 pending_contingent_orders (not built yet)
        .method<QV_E(submit_order_smart)>("submit_order_smart", {"request", arg("fallback_exchange") = none},
                                     "Submit an order to the exchange with the best price based on feed data.\n"
                                     "For Buy: route to exchange with lowest ask.\n"
                                     "For Sell: route to exchange with highest bid.")
        // 50 register_event (not built yet)
        // 51 event_exposure (not built yet)
        // 52 event_positions (not built yet)
        // 53 event_parity_check (not built yet)
        // 54 market_event_id (not built yet)
        // 55 registered_events (not built yet)
        // 56 parity_check (not built yet)
        // 57 scan_arbitrage (not built yet)
        // 58 scan_parity_arb (not built yet)
        // 59 execute_parity_arb (not built yet)
        // 60 scan_event_arb (not built yet)
        // 61 execute_event_arb (not built yet)
        // 62 scan_latency_arb (not built yet)
        // 63 set_market_expiry (not built yet)
        // 64 set_lifecycle_lead_secs (not built yet)
        // 65 check_lifecycle (not built yet)
        // 66 market_expiries (not built yet)
        // 67 is_market_expired (not built yet)
        // 68 activate_kill_switch (not built yet)
        // 69 deactivate_kill_switch (not built yet)
        // 70 update_daily_pnl (not built yet)
        // 71 set_daily_baseline (not built yet)
        // 72 exchange_name (not built yet)
        .method<QV_E(sync_positions), R>("sync_positions", {arg("exchange") = none},
                                    "Fetch positions from an exchange and reconcile.\n"
                                    "Releases the GIL during exchange HTTP calls.")
        // 74 check_order_scoring (not built yet)
        // 75 get_balance_allowance (not built yet)
        // 76 get_token_balance_allowance (not built yet)
        // 77 register_limitless_exchange_address (not built yet)
        // 78 evict_stale_orders (not built yet)
        // 79 update_param (not built yet)
        // 80 update_params_batch (not built yet)
        // 81 get_param (not built yet)
        // 82 get_all_params (not built yet)
        // 83 remove_param (not built yet)
        .method<QV_E(snapshot_positions)>("snapshot_positions")
        // 85 recover_state (not built yet)
        // 86 start_run (not built yet)
        // 87 end_run (not built yet)
        // 88 db_run_id (not built yet)
        // 89 has_persistence (not built yet)
        // 90 db_open_order_ids (not built yet)
        // 91 execute_arbitrage (not built yet)
        .add_to(m);
}

}  // namespace quorvel::py
