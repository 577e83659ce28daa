// Everything Python sees of the trading data model: the trading enums and
// the record classes, in the order the module registers them. Each class is
// one table over the plain C++ records of types.hpp, market.hpp and
// orderbook.hpp.
#include "core/types_py.hpp"

#include "python/enums.hpp"
#include "python/steps.hpp"

namespace quorvel::py {

using C = CtorErrors;

// Registers six of the nine trading enums, each from the EnumInfo table that EnumTraits names for
// it in types.hpp; AssetClass, OptionType and TriggerType are registered with the records instead,
// in register_trading_records.
void register_trading_enums(Module& m) {
    // Side's table is the only one passing EnumStr::Upper; AssetClass and OptionType pass
    // EnumStr::Snake, and the other six enums take the table's default.
    add_enum<Side>(m);
    add_enum<OrderSide>(m);
    add_enum<OrderType>(m);
    add_enum<TimeInForce>(m);
    // is_open treats every OrderStatus value below 4 as open, so New to PartiallyFilled must keep
    // values 0 to 3 here and in the member table; reordering the members would change which orders
    // count as open.
    add_enum<OrderStatus>(m);
    add_enum<AlertLevel>(m);
}

namespace {

// Only id is required. The defaults here (exchange "paper", active true, neg_risk false, every
// optional field None) are what Python gets when it leaves an argument out.
void add_market(Module& m) {
    // Market's fields are registered with rw, as Outcome's and Event's are, while the engine's
    // records (orders, fills, positions and the rest) register theirs with ro.
    Class<Market>("Market", "A prediction market.")
        .init<&Market::create>({"id", arg("name") = "", arg("slug") = "", arg("exchange") = "paper",
                                arg("expiry") = none, arg("active") = true, arg("yes_token_id") = none,
                                arg("no_token_id") = none, arg("condition_id") = none, arg("neg_risk") = false,
                                arg("ticker") = none, arg("event_id") = none, arg("outcome_name") = none,
                                arg("asset_class") = none, arg("underlying") = none, arg("strike_price") = none,
                                arg("option_type") = none, arg("multiplier") = none})
        .rw<&Market::id>("id")
        .rw<&Market::name>("name")
        .rw<&Market::slug>("slug")
        .rw<&Market::exchange>("exchange")
        .rw<&Market::expiry>("expiry")
        .rw<&Market::active>("active")
        .rw<&Market::yes_token_id>("yes_token_id")
        .rw<&Market::no_token_id>("no_token_id")
        .rw<&Market::condition_id>("condition_id")
        .rw<&Market::neg_risk>("neg_risk")
        .rw<&Market::ticker>("ticker")
        .rw<&Market::event_id>("event_id", "Event ID if this market is an outcome in a multi-outcome event.")
        .rw<&Market::outcome_name>("outcome_name", "Outcome name within the event (e.g., \"Velmora\").")
        .rw<&Market::asset_class>("asset_class")
        .rw<&Market::underlying>("underlying")
        .rw<&Market::strike_price>("strike_price")
        .rw<&Market::option_type>("option_type")
        .rw<&Market::multiplier>("multiplier")
        .method<&Market::token_id>("token_id", {"side"})
        .repr<&Market::repr>()
        .add_to(m);
}

// Quote::create runs its checks in order: finiteness, non-negative bid and ask, positive size,
// then bid <= ask. Quote(0.6, 0.5, 1.0) passes the first three and fails only the last. With
// C::Detail, a refused check reaches Python as the ValueError detail described in types.hpp.
void add_quote(Module& m) {
    // spread and mid are methods, not attributes. For bid 0.45 and ask 0.55, mid() is 0.5 and
    // spread() is only about 0.1, because 0.55 - 0.45 is not exact in binary floating point.
    Class<Quote>("Quote", "A quote (bid + ask at a size).")
        .init<&Quote::create, C::Detail>({"bid", "ask", "size"})
        .ro<&Quote::bid>("bid")
        .ro<&Quote::ask>("ask")
        .ro<&Quote::size>("size")
        .method<&Quote::spread>("spread")
        .method<&Quote::mid>("mid")
        .repr<&Quote::repr>()
        .add_to(m);
}

// These defaults repeat those of RiskConfig::create and of the field initialisers, so a changed
// default has to change in all three places. The uint32_t and uint64_t literals match the types of
// create's rate-limit and dedup-window parameters.
void add_risk_config(Module& m) {
    // create checks the ten fields in field order and then price_min < price_max. A price_min of
    // 0.6 with a price_max of 0.4 that pass their own checks is still refused by that last
    // comparison. No repr is registered, since the record has none.
    Class<RiskConfig>("RiskConfig", "Risk configuration for the engine.")
        .init<&RiskConfig::create, C::Detail>(
            {arg("max_position_per_market") = 100.0, arg("max_portfolio_notional") = 1000.0,
             arg("max_daily_drawdown_pct") = 5.0, arg("max_order_size") = 50.0,
             arg("rate_limit_sustained") = uint32_t{50}, arg("rate_limit_burst") = uint32_t{300},
             arg("dedup_window_ms") = uint64_t{1000}, arg("max_position_per_event") = none,
             arg("price_min") = 0.01, arg("price_max") = 0.99})
        .ro<&RiskConfig::max_position_per_market>("max_position_per_market")
        .ro<&RiskConfig::max_portfolio_notional>("max_portfolio_notional")
        .ro<&RiskConfig::max_daily_drawdown_pct>("max_daily_drawdown_pct")
        .ro<&RiskConfig::max_order_size>("max_order_size")
        .ro<&RiskConfig::rate_limit_sustained>("rate_limit_sustained")
        .ro<&RiskConfig::rate_limit_burst>("rate_limit_burst")
        .ro<&RiskConfig::dedup_window_ms>("dedup_window_ms")
        .ro<&RiskConfig::max_position_per_event>(
            "max_position_per_event", "Max total position across all outcome markets in an event. None = disabled.")
        .ro<&RiskConfig::price_min>("price_min", "Minimum valid limit-order price (default 0.01 for prediction markets).")
        .ro<&RiskConfig::price_max>("price_max", "Maximum valid limit-order price (default 0.99 for prediction markets).")
        .add_to(m);
}

// create checks the market id first, then the price, then the size. A request with an empty id and
// a negative size is therefore refused with the market-id message. client_id and refusal_logged
// are not registered, so a request built from Python keeps an empty client id and refusal_logged
// false.
void add_order_request(Module& m) {
    // post_only defaults to true, as in create. dedup_hash is not registered, so the order
    // fingerprint is computed only on the C++ side.
    Class<OrderRequest>("OrderRequest", "An order request (input to the engine).")
        .init<&OrderRequest::create, C::Detail>({"market_id", "side", "order_side", "size", "price",
                                                 arg("order_type") = OrderType::Limit,
                                                 arg("time_in_force") = TimeInForce::GTC, arg("post_only") = true,
                                                 arg("token_id") = none, arg("neg_risk") = false})
        .ro<&OrderRequest::market_id>("market_id")
        .ro<&OrderRequest::side>("side")
        .ro<&OrderRequest::order_side>("order_side")
        .ro<&OrderRequest::size>("size")
        .ro<&OrderRequest::price>("price")
        .ro<&OrderRequest::order_type>("order_type")
        .ro<&OrderRequest::time_in_force>("time_in_force")
        .ro<&OrderRequest::post_only>("post_only")
        .ro<&OrderRequest::token_id>("token_id",
                                     "Token ID for on-chain exchanges (e.g., Polymarket token_id).\n"
                                     "If set, this is used as the tokenID in signed orders instead of market_id.")
        .ro<&OrderRequest::neg_risk>("neg_risk",
                                     "Whether this market uses neg-risk (determines contract address for Polymarket).")
        .repr<&OrderRequest::repr>()
        .add_to(m);
}

// No init is registered for Order, and every field is ro; instances come from C++ code such as
// Order::from_request. venue_id_unknown and from_journal are left out of the table.
void add_order(Module& m) {
    // is_open() returns true for New, Submitted, Accepted and PartiallyFilled, and false for
    // Filled, Canceled and Rejected.
    Class<Order>("Order", "An order with current state.")
        .ro<&Order::id>("id")
        .ro<&Order::market_id>("market_id")
        .ro<&Order::side>("side")
        .ro<&Order::order_side>("order_side")
        .ro<&Order::price>("price")
        .ro<&Order::size>("size")
        .ro<&Order::filled_size>("filled_size")
        .ro<&Order::remaining_size>("remaining_size")
        .ro<&Order::order_type>("order_type")
        .ro<&Order::time_in_force>("time_in_force")
        .ro<&Order::status>("status")
        .ro<&Order::created_at>("created_at")
        .ro<&Order::status_reason>("status_reason")
        .ro<&Order::exchange>("exchange",
                              "Exchange this order was submitted to (e.g., \"polymarket\", \"kalshi\", \"paper\").")
        .ro<&Order::amendment_count>("amendment_count", "Number of times this order has been amended.")
        .ro<&Order::token_id>("token_id", "Token ID for on-chain exchanges (preserved for amendment).")
        .ro<&Order::neg_risk>("neg_risk", "Whether this market uses neg-risk (preserved for amendment).")
        .method<&Order::is_open>("is_open")
        .repr<&Order::repr>()
        .add_to(m);
}

// Position has no init. notional() multiplies size by avg_entry_price by multiplier: 10 held at
// 0.40 gives 400 with a multiplier of 100 and 4 with a multiplier of 1.
void add_position(Module& m) {
    // total_pnl() adds realized and unrealized PnL, so 1.00 realized and 0.25 unrealized give the
    // 1.25 that repr prints as pnl.
    Class<Position>("Position", "A position in a market.")
        .ro<&Position::market_id>("market_id")
        .ro<&Position::side>("side")
        .ro<&Position::size>("size")
        .ro<&Position::avg_entry_price>("avg_entry_price")
        .ro<&Position::realized_pnl>("realized_pnl")
        .ro<&Position::unrealized_pnl>("unrealized_pnl")
        .ro<&Position::token_id>("token_id")
        .ro<&Position::exchange>("exchange",
                                 "Exchange this position is on (e.g., \"polymarket\", \"kalshi\", \"paper\").")
        .ro<&Position::multiplier>(
            "multiplier", "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options).")
        .method<&Position::total_pnl>("total_pnl")
        .method<&Position::notional>("notional")
        .repr<&Position::repr>()
        .add_to(m);
}

// Fill::create checks price, size, fee and multiplier in that order, and the first failure decides
// the message. clock_step is neither an init argument nor registered, so a Fill built from Python
// books with clock_step 0.0.
void add_fill(Module& m) {
    // Seven arguments are required. fee and timestamp default to 0.0, token_id to None, exchange
    // to an empty string, is_maker to false and multiplier to 1.0, matching create's signature.
    // numbers_finite is not registered.
    Class<Fill>("Fill", "A fill event.")
        .init<&Fill::create, C::Detail>({"fill_id", "order_id", "market_id", "side", "order_side", "price", "size",
                                         arg("fee") = 0.0, arg("timestamp") = 0.0, arg("token_id") = none,
                                         arg("exchange") = "", arg("is_maker") = false, arg("multiplier") = 1.0})
        .ro<&Fill::fill_id>("fill_id")
        .ro<&Fill::order_id>("order_id")
        .ro<&Fill::market_id>("market_id")
        .ro<&Fill::side>("side")
        .ro<&Fill::order_side>("order_side")
        .ro<&Fill::price>("price")
        .ro<&Fill::size>("size")
        .ro<&Fill::fee>("fee")
        .ro<&Fill::timestamp>("timestamp")
        .ro<&Fill::token_id>("token_id")
        .ro<&Fill::exchange>("exchange",
                             "Exchange this fill came from (e.g., \"polymarket\", \"kalshi\", \"paper\").")
        .ro<&Fill::is_maker>("is_maker",
                             "Whether this fill was a maker (added liquidity) or taker (removed liquidity).")
        .ro<&Fill::multiplier>(
            "multiplier", "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options).")
        .repr<&Fill::repr>()
        .add_to(m);
}

// EngineStatus has no init and only ro fields. total_pnl() adds total_realized_pnl and
// total_unrealized_pnl, so daily_pnl does not enter it.
void add_engine_status(Module& m) {
    Class<EngineStatus>("EngineStatus", "Engine status snapshot.")
        .ro<&EngineStatus::running>("running")
        .ro<&EngineStatus::kill_switch_active>("kill_switch_active")
        .ro<&EngineStatus::kill_switch_reason>("kill_switch_reason")
        .ro<&EngineStatus::open_orders>("open_orders")
        .ro<&EngineStatus::active_positions>("active_positions")
        .ro<&EngineStatus::total_realized_pnl>("total_realized_pnl")
        .ro<&EngineStatus::total_unrealized_pnl>("total_unrealized_pnl")
        .ro<&EngineStatus::daily_pnl>("daily_pnl")
        .ro<&EngineStatus::uptime_secs>("uptime_secs")
        .method<&EngineStatus::total_pnl>("total_pnl")
        .repr<&EngineStatus::repr>()
        .add_to(m);
}

// ContingentOrder has no init and every field is ro. Python can read triggered and child_order_id,
// but this table registers no way to set them.
void add_contingent_order(Module& m) {
    // trigger_type is read through the TriggerType enum, which register_trading_records adds just
    // before this class.
    Class<ContingentOrder>("ContingentOrder",
                           "A contingent order (stop-loss or take-profit) that triggers at a price level.")
        .ro<&ContingentOrder::id>("id")
        .ro<&ContingentOrder::trigger_type>("trigger_type")
        .ro<&ContingentOrder::market_id>("market_id")
        .ro<&ContingentOrder::side>("side")
        .ro<&ContingentOrder::order_side>("order_side")
        .ro<&ContingentOrder::size>("size")
        .ro<&ContingentOrder::trigger_price>("trigger_price")
        .ro<&ContingentOrder::trigger_pnl>("trigger_pnl")
        .ro<&ContingentOrder::linked_order_id>("linked_order_id")
        .ro<&ContingentOrder::exchange>("exchange")
        .ro<&ContingentOrder::triggered>("triggered")
        .ro<&ContingentOrder::child_order_id>("child_order_id")
        .ro<&ContingentOrder::token_id>("token_id")
        .ro<&ContingentOrder::neg_risk>("neg_risk")
        .repr<&ContingentOrder::repr>()
        .add_to(m);
}

// FeedSnapshot::create returns the record itself rather than a Result and checks nothing. No
// C::Detail is given, and NaN, infinities or negative numbers passed from Python are stored as
// they are.
void add_feed_snapshot(Module& m) {
    // Every argument is optional, so FeedSnapshot() holds zero prices and sizes, an empty source
    // and last_trade_is_buy false.
    Class<FeedSnapshot>("FeedSnapshot", "Snapshot of a single feed's latest data.")
        .init<&FeedSnapshot::create>({arg("price") = 0.0, arg("timestamp") = 0.0, arg("source") = "",
                                      arg("bid") = 0.0, arg("ask") = 0.0, arg("volume_24h") = 0.0,
                                      arg("last_trade_size") = 0.0, arg("last_trade_is_buy") = false})
        .ro<&FeedSnapshot::price>("price")
        .ro<&FeedSnapshot::timestamp>("timestamp")
        .ro<&FeedSnapshot::source>("source")
        .ro<&FeedSnapshot::bid>("bid")
        .ro<&FeedSnapshot::ask>("ask")
        .ro<&FeedSnapshot::volume_24h>("volume_24h")
        .ro<&FeedSnapshot::last_trade_size>("last_trade_size")
        .ro<&FeedSnapshot::last_trade_is_buy>("last_trade_is_buy")
        .repr<&FeedSnapshot::repr>()
        .add_to(m);
}

// FeedMetrics has no init and only ro fields. The counters are uint64_t and last_error is a plain
// string rather than an optional.
void add_feed_metrics(Module& m) {
    Class<FeedMetrics>("FeedMetrics", "Per-feed connection metrics.")
        .ro<&FeedMetrics::update_count>("update_count")
        .ro<&FeedMetrics::error_count>("error_count")
        .ro<&FeedMetrics::last_update_time>("last_update_time")
        .ro<&FeedMetrics::last_error>("last_error")
        .ro<&FeedMetrics::is_connected>("is_connected")
        .ro<&FeedMetrics::reconnect_count>("reconnect_count")
        .repr<&FeedMetrics::repr>()
        .add_to(m);
}

// timestamp and source are the only init arguments. The price levels are not passed in here and
// are reachable only through the methods registered below.
void add_orderbook_snapshot(Module& m) {
    using B = OrderbookSnapshot;
    // vwap_mid and imbalance default to 5 levels, while bid_depth and ask_depth default to None.
    // depth_within requires price_range, and token-free methods such as best_bid take no
    // arguments.
    Class<B>("OrderbookSnapshot",
             "Full L2 orderbook snapshot for a single instrument.\n\n"
             "Bids sorted descending by price, asks sorted ascending by price.")
        .init<&B::create>({arg("timestamp") = 0.0, arg("source") = ""})
        .ro<&B::timestamp>("timestamp")
        .ro<&B::source>("source")
        .method<&B::bids>("bids", {}, "All bid levels as list of (price, size) tuples, descending by price.")
        .method<&B::asks>("asks", {}, "All ask levels as list of (price, size) tuples, ascending by price.")
        .method<&B::bid_depth_levels>("bid_depth_levels", {}, "Number of bid levels.")
        .method<&B::ask_depth_levels>("ask_depth_levels", {}, "Number of ask levels.")
        .method<&B::best_bid>("best_bid", {}, "Best bid (price, size) or None.")
        .method<&B::best_ask>("best_ask", {}, "Best ask (price, size) or None.")
        .method<&B::spread>("spread", {}, "Spread: best_ask - best_bid. Returns 0.0 if no levels.")
        .method<&B::mid>("mid", {}, "Mid price: (best_bid + best_ask) / 2. Returns 0.0 if no levels.")
        .method<&B::vwap_mid>("vwap_mid", {arg("levels") = uint64_t{5}}, "Volume-weighted mid price using top N levels.")
        .method<&B::imbalance>("imbalance", {arg("levels") = uint64_t{5}},
                               "Order book imbalance: bid_size / (bid_size + ask_size) for top N levels.\n"
                               "Returns 0.5 (balanced) if no data. >0.5 = buy pressure, <0.5 = sell pressure.")
        .method<&B::bid_depth>("bid_depth", {arg("levels") = none}, "Total bid depth (size) across top N levels.")
        .method<&B::ask_depth>("ask_depth", {arg("levels") = none}, "Total ask depth (size) across top N levels.")
        .method<&B::depth_within>("depth_within", {"price_range"},
                                  "Cumulative depth at a given price deviation from mid.\n"
                                  "Returns (bid_depth_within, ask_depth_within).")
        .repr<&B::repr>()
        .add_to(m);
}

// Outcome requires name and market_id; the token ids default to None and yes_price to 0.0. Its
// fields are rw, like Market's.
void add_outcome(Module& m) {
    // token_id takes a side argument and answers from the outcome's yes and no token ids through
    // Outcome::token_id.
    Class<Outcome>("Outcome", "One named outcome in a multi-outcome event. Each outcome is a binary contract.")
        .init<&Outcome::create>(
            {"name", "market_id", arg("yes_token_id") = none, arg("no_token_id") = none, arg("yes_price") = 0.0})
        .rw<&Outcome::name>("name")
        .rw<&Outcome::market_id>("market_id")
        .rw<&Outcome::yes_token_id>("yes_token_id")
        .rw<&Outcome::no_token_id>("no_token_id")
        .rw<&Outcome::yes_price>("yes_price")
        .method<&Outcome::token_id>("token_id", {"side"})
        .repr<&Outcome::repr>()
        .add_to(m);
}

// Event requires id, name and outcomes. Its exchange default differs from Market's "paper",
// neg_risk defaults to false, and condition_id and expiry default to None.
void add_event(Module& m) {
    // outcome_by_name takes a name. to_markets takes no arguments and returns one Market per
    // outcome.
    Class<Event>("Event", "Groups outcomes under a shared condition_id for multi-outcome events.")
        .init<&Event::create>({"id", "name", "outcomes", arg("neg_risk") = false, arg("exchange") = "polymarket",
                               arg("condition_id") = none, arg("expiry") = none})
        .rw<&Event::id>("id")
        .rw<&Event::name>("name")
        .rw<&Event::condition_id>("condition_id")
        .rw<&Event::neg_risk>("neg_risk")
        .rw<&Event::exchange>("exchange")
        .rw<&Event::outcomes>("outcomes")
        .rw<&Event::expiry>("expiry")
        .method<&Event::outcome_count>("outcome_count")
        .method<&Event::outcome_names>("outcome_names")
        .method<&Event::outcome_by_name>("outcome_by_name", {"name"})
        .method<&Event::to_markets>("to_markets", {},
                                    "Convert each outcome into a standard Market with event_id and outcome_name set.")
        .repr<&Event::repr>()
        .add_to(m);
}

}  // namespace

// Registers the other three enums and the fourteen record classes in the module's order.
// AssetClass and OptionType come just before Market, whose asset_class and option_type fields use
// them, and TriggerType just before ContingentOrder.
void register_trading_records(Module& m) {
    add_enum<AssetClass>(m);
    add_enum<OptionType>(m);
    add_market(m);
    add_quote(m);
    add_risk_config(m);
    add_order_request(m);
    add_order(m);
    add_position(m);
    add_fill(m);
    add_engine_status(m);
    add_enum<TriggerType>(m);
    add_contingent_order(m);
    add_feed_snapshot(m);
    add_feed_metrics(m);
    // The last three classes wrap records from orderbook.hpp and market.hpp rather than types.hpp.
    add_orderbook_snapshot(m);
    add_outcome(m);
    add_event(m);
}

}  // namespace quorvel::py
