// Everything Python sees of the Engine: its constructor with the 26
// settings and its methods, registered in the order of the engine's method
// table. Methods that may wait on a network venue release the interpreter
// lock around the call when such a venue is involved; the rest hold it. Every method takes a shared borrow of
// the engine; the engine's own state is guarded internally, so calls from
// several Python threads run side by side while the lock is released.
#include <memory>

#include "core/fork.hpp"
#include "core/types_py.hpp"
#include "engine/engine.hpp"
#include "engine/parity_py.hpp"
#include "python/steps.hpp"

namespace quorvel {
// The Python object owns the engine through a handle: the engine itself is
// neither copyable nor movable (it owns locks, venues and the journal).
struct EngineHandle {
    // Filled only by make_engine from the value Engine::create returns; release_resources reads a
    // null pointer here as nothing to shut down, which is the state a handle is left in once its
    // unique_ptr has been moved out.
    std::unique_ptr<Engine> engine;
    // In a forked child the engine is the parent's: the binding refuses
    // every call on it and leaves it unreleased (python/classes.hpp).
    ProcessStamp made_in;
    // made_in is not named in make_engine's designated initializer, so a handle's stamp is
    // whatever ProcessStamp's default initialization records when make_engine builds the handle;
    // this only asks that stamp.
    bool inherited() const noexcept { return made_in.inherited(); }
    // Called when the Python object is released, before destruction. The
    // shutdown's cancels may wait on a network venue, and its release of
    // the feeds on their connections closing: the interpreter lock is
    // released for them (except while the interpreter is finalizing, when
    // no other Python thread can be waiting for it). Ctrl-C ends the waits
    // for the venues' answers (their cancels fail as after a time-out, and
    // the shutdown goes on); a release cannot raise, so the
    // KeyboardInterrupt is reported as an exception in a finalizer is, and
    // an exception the releasing code was raising stays as it was.
    void release_resources() {
        // A null engine returns before any Python error state is touched, so releasing an empty
        // handle neither fetches nor restores an exception and never calls shutdown.
        if (!engine) return;
        // Both conditions must hold to give up the interpreter lock: an engine whose shutdown
        // cannot wait, or an interpreter that is finalizing, takes the else branch and shuts down
        // with the lock held.
        if (engine->shutdown_can_wait() && !_Py_IsFinalizing()) {
            // Declared before the try block, so its destructor runs after the catch has finished:
            // the shutdown and any unraisable report run with no Python exception set, and the
            // exception that was pending on entry is put back last.
            struct KeepRaised {
                // The three references PyErr_Fetch hands over; PyErr_Restore takes ownership of
                // them again, so the struct never releases them itself, and all three may be null
                // when nothing was pending.
                PyObject *type, *value, *traceback;
                // PyErr_Fetch also clears the error indicator, which is what lets the shutdown's
                // own Python calls start from a clean state.
                KeepRaised() { PyErr_Fetch(&type, &value, &traceback); }
                // Restoring overwrites whatever error is current at that point; by then the catch
                // below has already reported and cleared any error the shutdown raised.
                ~KeepRaised() { PyErr_Restore(type, value, traceback); }
            } raised;
            // Only ErrorAlreadySet is caught here; an exception of any other type leaves this
            // function, and KeepRaised's destructor still restores the earlier Python exception
            // while the stack unwinds.
            try {
                // The lambda captures by reference and runs the shutdown with the lock released;
                // an interrupted wait comes back as ErrorAlreadySet once the lock is held again,
                // which is why the catch can call Python's error API.
                py::wait_without_gil([&] { engine->shutdown(); });
            } catch (const py::ErrorAlreadySet&) {
                // With a null object the report carries no object context, and the call clears the
                // indicator, so the exception the shutdown raised does not reach the caller.
                PyErr_WriteUnraisable(nullptr);
            }
        } else {
            // Here the lock stays held for the whole shutdown: either it cannot wait on a network
            // venue, or the interpreter is finalizing and no other Python thread can be waiting
            // for the lock.
            engine->shutdown();
        }
    }
};
}  // namespace quorvel

QUORVEL_PY_CLASS(quorvel::EngineHandle);

namespace quorvel::py {
namespace {

using Opt = std::optional<std::string>;
using H = EngineHandle;

// The 26 parameters follow the order of the init's argument list in register_engine, and that list
// names and defaults them by position, so a new setting has to go in at the same place in both
// lists and in EngineConfig's designated initializer below.
CallResult<H> make_engine(std::optional<RiskConfig> risk_config, double paper_fee_rate, std::string exchange_type,
                          Opt exchange_key, Opt exchange_secret, Opt exchange_passphrase, Opt clob_url,
                          Opt api_url, Opt email, Opt password, Opt private_key, double paper_partial_fill_ratio,
                          std::optional<FsPath> db_path, Opt fill_model, double fill_lambda, double fill_kappa,
                          double fill_queue_position, double fill_intensity, double impact_temporary_bps,
                          double impact_permanent_fraction, uint32_t latency_ticks, std::optional<uint64_t> rng_seed,
                          std::optional<double> paper_maker_fee_rate, std::optional<double> paper_taker_fee_rate,
                          Opt funder, uint8_t signature_type) {
    // Designated fields: a reordered config cannot silently swap settings.
    EngineConfig c{
        .risk_config = std::move(risk_config),
        .paper_fee_rate = paper_fee_rate,
        .exchange_type = std::move(exchange_type),
        .exchange_key = std::move(exchange_key),
        .exchange_secret = std::move(exchange_secret),
        .exchange_passphrase = std::move(exchange_passphrase),
        .clob_url = std::move(clob_url),
        .api_url = std::move(api_url),
        .email = std::move(email),
        .password = std::move(password),
        .private_key = std::move(private_key),
        .paper_partial_fill_ratio = paper_partial_fill_ratio,
        .db_path = std::move(db_path),
        .fill_model = std::move(fill_model),
        .fill_lambda = fill_lambda,
        .fill_kappa = fill_kappa,
        .fill_queue_position = fill_queue_position,
        .fill_intensity = fill_intensity,
        .impact_temporary_bps = impact_temporary_bps,
        .impact_permanent_fraction = impact_permanent_fraction,
        .latency_ticks = latency_ticks,
        .rng_seed = rng_seed,
        .paper_maker_fee_rate = paper_maker_fee_rate,
        .paper_taker_fee_rate = paper_taker_fee_rate,
        .funder = std::move(funder),
        .signature_type = signature_type,
    };
    // The config is moved in whole; a failure from Engine::create comes back unchanged as this
    // function's error, and no handle is made.
    auto r = Engine::create(std::move(c));
    if (!r.ok()) return std::move(r).error();
    // Only the engine is named here, so made_in takes its default value in this very expression.
    return H{.engine = std::move(r).value()};
}

// ---- methods: each Python method calls the Engine member of the same name ----------------

// Turns `R Engine::f(A...)` into `R f(const EngineHandle&, A...)`: the
// receiver is the Python object (shared borrow), the call goes to its engine.
template <auto M>
struct Fwd;
// Deduces the return type and the exact parameter types from the member pointer, so the wrapper's
// signature is the member's with the handle put in front, and the binding can read argument types
// from it.
template <class Ret, class... A, Ret (Engine::*M)(A...)>
struct Fwd<M> {
    // The handle is const, but unique_ptr::get on a const unique_ptr still yields a non-const
    // Engine*, which is how a shared borrow reaches non-const members. With a by-value parameter
    // such as std::string, std::forward moves the wrapper's copy into the member; with const
    // std::string& it passes the reference on.
    static Ret call(const H& h, A... a) { return (h.engine.get()->*M)(std::forward<A>(a)...); }
};
// A const member's pointer type does not match the specialization above, so it needs this one;
// without it, QV_E on a const member would find only the undefined primary template and fail to
// compile.
template <class Ret, class... A, Ret (Engine::*M)(A...) const>
struct Fwd<M> {
    // Same body as the non-const case; a const member works through the non-const Engine pointer
    // just as well.
    static Ret call(const H& h, A... a) { return (h.engine.get()->*M)(std::forward<A>(a)...); }
};
// The same for members that need the engine exclusively (the Python object
// is borrowed mutably: concurrent calls on it fail with "Already borrowed").
template <auto M>
struct FwdMut;
// Only non-const members have a specialization, so QV_EX on a const member names the undefined
// primary template and does not compile.
template <class Ret, class... A, Ret (Engine::*M)(A...)>
struct FwdMut<M> {
    // Taking H& rather than const H& is what asks the binding for a mutable borrow of the Python
    // object.
    static Ret call(H& h, A... a) { return (h.engine.get()->*M)(std::forward<A>(a)...); }
};

// Methods that may wait on a venue: the interpreter lock is released around
// the call only when a network venue may be reached (for methods whose last
// argument names a venue, that venue; otherwise any registered one). The
// simulated venues answer at once, so their calls keep the lock: releasing
// and taking it back would cost more than the work. A wait for a venue's
// answer ends on Ctrl-C (wait_without_gil): the call finishes as after a
// time-out at that instant and then raises KeyboardInterrupt.
template <auto M, bool ByVenue>
struct Waits;
// Only non-const members are matched here, so QV_EV or QV_EA on a const member does not compile.
template <class Ret, class... A, Ret (Engine::*M)(A...), bool ByVenue>
struct Waits<M, ByVenue> {
    static Ret call(const H& h, A... a) {
        // The engine is reached through the handle's pointer, as in Fwd, and is not checked for
        // null.
        Engine& e = *h.engine;
        // Decided before the call on every invocation, from the arguments of that call.
        bool wait;
        // forward_as_tuple builds a tuple of references, so std::get reads the last argument
        // without moving it, and the same argument is still whole when the member is called. For
        // submit_order(request, exchange) the index is 1, the exchange; for tick(market_id,
        // mid_price, exchange) it is 2.
        if constexpr (ByVenue)
            wait = e.venue_can_wait(std::get<sizeof...(A) - 1>(std::forward_as_tuple(a...)));
        else
            wait = e.any_venue_can_wait();
        // The explicit return type keeps Ret exactly as the member returns it through
        // wait_without_gil; the lambda captures by reference, so the arguments are forwarded to
        // the member only once, inside it.
        if (wait) return wait_without_gil([&]() -> Ret { return (e.*M)(std::forward<A>(a)...); });
        // Simulated venues only: the lock is kept and the call runs exactly as through Fwd.
        return (e.*M)(std::forward<A>(a)...);
    }
};

// Shared borrow with the lock held: the wrapper for members that never wait on a venue.
#define QV_E(name) &Fwd<&Engine::name>::call
// Exclusive borrow with the lock held: the members that change the engine's setup, such as
// add_exchange, set_netting_pair or register_event.
#define QV_EX(name) &FwdMut<&Engine::name>::call
// Waits on the venue its last argument names / on any venue.
#define QV_EV(name) &Waits<&Engine::name, true>::call
// Used for members with no venue argument, such as amend_order or cancel_order: if any registered
// venue is a network venue, the lock is released even when the order in question lives on a
// simulated one.
#define QV_EA(name) &Waits<&Engine::name, false>::call

}  // namespace

// The engine's methods in the order of its method table. A method whose
// body is not built yet keeps its place as a comment.
void register_engine(Module& m) {
    // Each entry pairs one wrapper from the macros above with its Python name, its argument names
    // and defaults, and a docstring, given in the member's parameter order, because the wrappers
    // pass arguments by position. One member can be registered under two names: cancel_order
    // appears as both cancel and cancel_order, with the same Waits wrapper. Integer defaults such
    // as latency_ticks and signature_type are written in their parameter's own type (uint32_t{0},
    // uint8_t{0}), and the credential settings are declared with secret_arg rather than arg.
    Class<EngineHandle>("Engine",
                        "The core engine: owns risk, orders, positions, exchanges, feeds, and persistence.\n"
                        "Supports multiple exchanges simultaneously for cross-venue trading.\n"
                        "Offered to Python as a native class of the _quorvel extension module.")
        .init<&make_engine>(
            {arg("risk_config") = none, arg("paper_fee_rate") = 0.001, arg("exchange_type") = "paper",
             secret_arg("exchange_key") = none, secret_arg("exchange_secret") = none,
             secret_arg("exchange_passphrase") = none, secret_arg("clob_url") = none, secret_arg("api_url") = none,
             secret_arg("email") = none, secret_arg("password") = none, secret_arg("private_key") = none,
             arg("paper_partial_fill_ratio") = 1.0, arg("db_path") = none,
             arg("fill_model") = none, arg("fill_lambda") = 1.0, arg("fill_kappa") = 1.5,
             arg("fill_queue_position") = 0.5, arg("fill_intensity") = 1.0, arg("impact_temporary_bps") = 0.0,
             arg("impact_permanent_fraction") = 0.0, arg("latency_ticks") = uint32_t{0}, arg("rng_seed") = none,
             arg("paper_maker_fee_rate") = none, arg("paper_taker_fee_rate") = none, arg("funder") = none,
             arg("signature_type") = uint8_t{0}})
        .method<QV_EX(add_exchange)>("add_exchange",
                                     {"exchange_type", secret_arg("exchange_key") = none,
                                      secret_arg("exchange_secret") = none, secret_arg("exchange_passphrase") = none,
                                      secret_arg("clob_url") = none, secret_arg("api_url") = none,
                                      secret_arg("email") = none, secret_arg("password") = none,
                                      secret_arg("private_key") = none, arg("paper_fee_rate") = 0.001,
                                      arg("paper_partial_fill_ratio") = 1.0, arg("paper_maker_fee_rate") = none,
                                      arg("paper_taker_fee_rate") = none, arg("funder") = none,
                                      arg("signature_type") = uint8_t{0}},
                                     "Add a secondary exchange to the engine.\n"
                                     "Returns the exchange name on success.")
        .method<QV_E(exchange_names)>("exchange_names", {}, "Get names of all registered exchanges.")
        .method<QV_E(exchange_count)>("exchange_count", {}, "Get the number of registered exchanges.")
        .method<QV_EX(set_netting_pair)>("set_netting_pair", {"market_a", "market_b"},
            "Register a netting pair \xe2\x80\x94 two market IDs whose positions offset for risk purposes.\n"
            "This reduces the portfolio notional for hedged positions across exchanges.")
        .method<QV_E(netting_pairs)>("netting_pairs", {}, "Get all registered netting pairs.")
        .method<QV_EX(start_feed)>("start_feed",
            {"name", "feed_type", arg("symbol") = "", secret_arg("url") = "", arg("interval") = 5.0,
             secret_arg("config_json") = ""},
            "Start a feed by name and type.\n"
            "\n"
            "For new feed types (predictit, manifold, espn, nws, rest_json_path),\n"
            "pass structured config as JSON via `config_json`. Existing feeds ignore it.")
        .method<QV_E(feed_snapshot)>("feed_snapshot", {"name"})
        .method<QV_E(feed_age)>("feed_age", {"name"})
        .method<QV_E(all_feed_snapshots)>("all_feed_snapshots")
        .method<QV_E(orderbook_snapshot)>("orderbook_snapshot", {"name"}, "Get the L2 orderbook snapshot for a feed.")
        .method<QV_E(all_orderbook_snapshots)>("all_orderbook_snapshots", {}, "Get all L2 orderbook snapshots.")
        .method<QV_E(record_tick)>("record_tick", {"feed_name", "market_id"},
            "Record a feed tick to the database for historical storage.\n"
            "Call periodically to build tick history for replay/analysis.")
        .method<QV_E(query_ticks)>("query_ticks",
            {"feed_name", "start_ts", "end_ts", arg("limit") = uint32_t{10000}},
            "Query historical ticks for a feed within a time range.\n"
            "Returns list of (feed_name, price, bid, ask, volume, source, timestamp) tuples.")
        .method<QV_E(tick_count)>("tick_count", {"feed_name"}, "Count of stored ticks for a feed.")
        .method<QV_E(purge_old_ticks)>("purge_old_ticks", {"max_age_secs"},
            "Purge ticks older than max_age_secs. Returns number of rows deleted.")
        .method<QV_E(feed_metrics)>("feed_metrics", {"name"}, "Get metrics for a specific feed.")
        .method<QV_E(all_feed_metrics)>("all_feed_metrics", {}, "Get metrics for all feeds.")
        .method<QV_E(stop_feed)>("stop_feed", {"name"}, "Stop a single feed by name.")
        .method<QV_E(restart_feed)>("restart_feed", {"name"},
            "Restart a feed by name. Uses stored config if no new config provided.")
        .method<QV_E(is_feed_running)>("is_feed_running", {"name"}, "Check if a feed is still running.")
        .method<QV_E(stop_feeds)>("stop_feeds")
        .method<QV_E(update_book)>("update_book",
                                   {"market_id", "bids", "asks", arg("timestamp") = 0.0, arg("exchange") = none},
                                   "Update the L2 orderbook for a BookSim exchange. Call before tick() each cycle.")
        .method<QV_EV(submit_order)>("submit_order", {"request", arg("exchange") = none},
                                  "Submit an order through the risk -> exchange pipeline.\n"
                                  "`exchange`: target exchange name (None = primary exchange).\n"
                                  "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
        .method<QV_EV(submit_quotes)>("submit_quotes",
                                   {"market_id", "quotes", "side", arg("token_id") = none, arg("neg_risk") = false,
                                    arg("exchange") = none},
                                   "Submit quotes (bid+ask pairs) for a market.\n"
                                   "`exchange`: target exchange name (None = primary exchange).\n"
                                   "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.")
        .method<QV_EV(submit_market_order)>("submit_market_order",
                                         {"market_id", "side", "order_side", "size", arg("token_id") = none,
                                          arg("neg_risk") = false, arg("exchange") = none},
                                         "Submit a market order (convenience method).")
        .method<QV_EA(cancel_order)>("cancel", {"order_id"},
                            "Cancel an order by ID. Looks up which exchange the order belongs to.\n"
                            "Releases the GIL during exchange HTTP calls.")
        .method<QV_EA(cancel_order), Gil::Hold, 1>("cancel_order", {"order_id"},
                            "Alias for `cancel(order_id)`. Some docs and examples use this name.")
        .method<QV_EA(cancel_all)>("cancel_all", {},
                                "Cancel all orders across ALL exchanges.\n"
                                "Only marks orders as canceled locally for exchanges that succeeded.")
        .method<QV_EA(cancel_market)>("cancel_market", {"market_id"},
                                   "Cancel all orders for a specific market across ALL exchanges.\n"
                                   "Only marks orders as canceled locally for exchanges that succeeded.")
        .method<QV_EV(tick)>("tick", {"market_id", "mid_price", arg("exchange") = none},
                       "Tick the paper exchange with a new price and process fills.\n"
                       "`exchange`: target exchange name (None = primary). Only paper exchanges support tick.")
        .method<QV_EA(poll_fills)>("poll_fills", {},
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
        .method<QV_E(reset_daily_pnl)>("reset_daily_pnl", {},
            "Reset daily P&L baseline to current total P&L (call at midnight).")
        .method<QV_E(reset_high_water_mark)>("reset_high_water_mark", {},
            "Reset the high-water mark for drawdown tracking to current P&L.\n"
            "\n"
            "Call this when the engine is restarted with restored positions whose\n"
            "cumulative P&L differs from the previous session. Without resetting,\n"
            "the stale baseline (default 0.0) may immediately trigger the drawdown\n"
            "limit if the restored P&L is lower than the old high-water mark.")
        .method<QV_EA(amend_order)>("amend_order", {"order_id", arg("new_price") = none, arg("new_size") = none},
                              "Amend an order's price and/or size. Returns the (possibly new) order ID.\n"
                              "On paper exchange: same ID returned (in-place). On live: cancel+resubmit (new ID).")
        .method<QV_E(add_stop_loss)>("add_stop_loss",
                                     {"market_id", "side", "order_side", "size", "trigger_price",
                                      arg("exchange") = none},
                                     "Add a stop-loss contingent order.")
        .method<QV_E(add_take_profit)>("add_take_profit",
                                       {"market_id", "side", "order_side", "size", "trigger_price",
                                        arg("trigger_pnl") = none, arg("exchange") = none},
                                       "Add a take-profit contingent order.")
        .method<QV_EA(submit_bracket)>("submit_bracket",
                                      {"request", "stop_trigger", "take_profit_trigger",
                                       arg("take_profit_pnl") = none, arg("exchange") = none},
                                      "Submit a bracket order: entry + stop-loss + take-profit linked as OCO.\n"
                                      "Returns (entry_order_id, stop_loss_id, take_profit_id); a leg cancelled "
                                      "or withdrawn while the entry was placed (by another thread or engine on "
                                      "the journal) is not put back and its id is None.")
        .method<QV_EA(check_contingent_triggers)>("check_contingent_triggers", {"market_id", "current_price"},
                                                 "Check and trigger contingent orders for a market at the current "
                                                 "price.\n"
                                                 "Returns the number of orders triggered.")
        .method<QV_E(cancel_contingent)>("cancel_contingent", {"contingent_id"},
                                         "Cancel a contingent order by ID.\n"
                                         "Returns False for an unknown or fired order; one a trigger check on "
                                         "another thread holds is waited for. Raises RuntimeError, the order "
                                         "still armed, when the journal cannot record the cancel.")
        .method<QV_E(pending_contingent_orders)>("pending_contingent_orders", {},
                                                 "Get all pending (not yet triggered) contingent orders.")
        .method<QV_EA(submit_order_smart)>("submit_order_smart", {"request", arg("fallback_exchange") = none},
                                     "Submit an order to the exchange with the best price based on feed data.\n"
                                     "For Buy: route to exchange with lowest ask.\n"
                                     "For Sell: route to exchange with highest bid.")
        .method<QV_EX(register_event)>("register_event", {"event_id", "market_ids"},
            "Register an event with its outcome market IDs.")
        .method<QV_E(event_exposure)>("event_exposure", {"event_id"},
            "Get total exposure across all outcome markets in an event.")
        .method<QV_E(event_positions)>("event_positions", {"event_id"},
            "Get all positions for markets in an event.")
        .method<QV_E(event_parity_check)>("event_parity_check", {"event_id", arg("threshold") = 0.02},
            "Check event parity using feed data for outcome prices.")
        .method<QV_E(market_event_id)>("market_event_id", {"market_id"},
            "Reverse lookup: get event_id for a market_id.")
        .method<QV_E(registered_events)>("registered_events", {},
            "Get all registered events and their market IDs.")
        .method<QV_E(parity_check)>("parity_check",
            {"market_id", arg("threshold") = 0.02, arg("feed_name") = none},
            "Check YES/NO price parity for a market using feed data.\n"
            "Returns a ParityResult with deviation from 1.0.\n"
            "`feed_name`: optional \xe2\x80\x94 use a specific feed's data instead of scanning all feeds.")
        .method<QV_E(scan_arbitrage)>("scan_arbitrage",
            {"market_id", "market_feed_map", arg("max_liquidity") = 100.0},
            "Scan for arbitrage opportunities across exchanges for a given market.\n"
            "`market_feed_map`: list of (feed_name, exchange_name, fee_rate) tuples.")
        .method<QV_E(scan_parity_arb)>("scan_parity_arb",
            {"market_id", "feed_name", arg("fee_rate") = 0.002, arg("max_size") = 50.0},
            "Scan for parity arbitrage on a single exchange.\n"
            "Reads feed bid/ask, computes no_ask = 1.0 - yes_bid, calls detect fn.")
        .method<QV_EA(execute_parity_arb)>("execute_parity_arb",
                                     {"market_id", "exchange", "yes_price", "no_price", "size",
                                      arg("token_id") = none, arg("neg_risk") = false},
                                     "Execute parity arbitrage: two FOK buys (YES + NO) on same exchange.\n"
                                     "If second leg fails, auto-cancels first leg.")
        .method<QV_E(scan_event_arb)>("scan_event_arb", {"event_id", arg("fee_rate") = 0.002},
            "Scan for event-level arbitrage across all outcomes.\n"
            "Reads feed data for each registered market in the event.")
        .method<QV_EA(execute_event_arb)>("execute_event_arb",
                                    {"event_id", "direction", "size", arg("exchange") = none,
                                     arg("proportional") = true, arg("token_id") = none, arg("neg_risk") = false},
                                    "Execute event arbitrage: N-leg atomic execution across all outcomes.\n"
                                    "If any leg fails after partial success, cancel all prior legs.\n"
                                    "Returns list of order IDs.")
        .method<QV_E(scan_latency_arb)>("scan_latency_arb",
            {"market_id", "ref_feed", "market_feed", arg("sensitivity") = 1.0, arg("min_age_ms") = 500.0,
             arg("min_edge") = 0.02, arg("fee_rate") = 0.002},
            "Scan for latency arbitrage using a fast reference feed vs a market feed.")
        .method<QV_EX(set_market_expiry)>("set_market_expiry", {"market_id", "expiry_ts"},
            "Register a market's expiry timestamp for lifecycle management.\n"
            "`expiry_ts`: UNIX timestamp when the market resolves/expires.")
        .method<QV_EX(set_lifecycle_lead_secs)>("set_lifecycle_lead_secs", {"secs"},
            "Set the lead time (seconds) before expiry to trigger lifecycle actions.")
        .method<QV_EA(check_lifecycle)>("check_lifecycle", {},
            "Check all registered market expiries and auto-cancel orders for markets\n"
            "approaching settlement. Returns list of market IDs that were acted on.\n"
            "Releases the GIL during exchange cancel calls so Python threads aren't blocked.")
        .method<QV_E(market_expiries)>("market_expiries", {},
            "Get all registered market expiry timestamps.")
        .method<QV_E(is_market_expired)>("is_market_expired", {"market_id"},
            "Check if a market has expired (past its expiry timestamp).")
        .method<QV_EA(activate_kill_switch)>("activate_kill_switch", {"reason"})
        .method<QV_E(deactivate_kill_switch)>("deactivate_kill_switch")
        .method<QV_E(update_daily_pnl)>("update_daily_pnl", {"pnl"})
        .method<QV_E(set_daily_baseline)>("set_daily_baseline", {"baseline"})
        .method<QV_E(exchange_name)>("exchange_name", {}, "Get the primary exchange name (backward compatible).")
        .method<QV_EV(sync_positions)>("sync_positions", {arg("exchange") = none},
                                    "Fetch positions from an exchange and reconcile.\n"
                                    "Releases the GIL during exchange HTTP calls.")
        .method<QV_EV(check_order_scoring)>("check_order_scoring", {"order_id", arg("exchange") = none},
            "Check if a Polymarket order qualifies for liquidity rewards.\n\n"
            "Only works with Polymarket exchange. Returns False for other exchanges.\n"
            "Releases the GIL during the HTTP call.")
        .method<QV_EV(get_balance_allowance)>("get_balance_allowance", {arg("exchange") = none},
            "Get USDC balance and token allowance for the Polymarket wallet.\n\n"
            "Returns (balance, allowance) in human-readable USDC.\n"
            "Passes signature_type for correct Gnosis Safe / proxy wallet resolution.")
        .method<QV_EV(get_token_balance_allowance)>("get_token_balance_allowance",
            {"token_id", arg("exchange") = none},
            "Get conditional token (YES/NO position) balance and allowance.\n\n"
            "Use this to check how many YES or NO shares of a market you own\n"
            "before placing a sell order. token_id is the numeric token ID.")
        .method<QV_E(register_limitless_exchange_address)>("register_limitless_exchange_address",
            {"slug", "address_hex", arg("exchange") = none},
            "Register a per-market exchange contract address for Limitless.\n\n"
            "Limitless uses per-market exchange addresses (from `market.venue.exchange`).\n"
            "This must be called before submitting orders for a given market slug.\n"
            "Only works when a Limitless exchange is registered.")
        .method<QV_E(evict_stale_orders)>("evict_stale_orders", {arg("max_age_secs") = 300.0},
            "Evict terminal orders and paper exchange bookkeeping.")
        .method<QV_E(update_param)>("update_param", {"key", "value"},
            "Set a runtime parameter (hot-reload). Strategy reads these via ctx.params.")
        .method<QV_E(update_params_batch)>("update_params_batch", {"params"},
            "Set multiple runtime parameters at once.")
        .method<QV_E(get_param)>("get_param", {"key"}, "Get a runtime parameter. Returns None if not set.")
        .method<QV_E(get_all_params)>("get_all_params", {}, "Get all runtime parameters.")
        .method<QV_E(remove_param)>("remove_param", {"key"}, "Remove a runtime parameter.")
        .method<QV_E(snapshot_positions)>("snapshot_positions")
        .method<QV_EA(recover_state)>("recover_state")
        .method<QV_E(start_run)>("start_run", {"strategy_name"})
        .method<QV_E(end_run)>("end_run")
        .method<QV_E(db_run_id)>("db_run_id")
        .method<QV_E(has_persistence)>("has_persistence")
        .method<QV_E(db_open_order_ids)>("db_open_order_ids")
        .method<QV_EA(execute_arbitrage)>("execute_arbitrage",
                                    {"market_id", "buy_exchange", "sell_exchange", "buy_price", "sell_price", "size",
                                     arg("side") = none, arg("token_id") = none, arg("neg_risk") = false},
                                    "Execute an arbitrage trade: simultaneous buy on one exchange and sell on another.\n"
                                    "\n"
                                    "Both legs go through the risk pipeline. Uses FOK time-in-force.\n"
                                    "If the sell leg fails after the buy succeeds, the buy order is auto-canceled.\n"
                                    "\n"
                                    "Returns (buy_order_id, sell_order_id) on success.")
        .add_to(m);
}

}  // namespace quorvel::py
