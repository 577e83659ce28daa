// Everything Python sees of the collector module: CollectorConfig (settable
// fields), CollectorStatus (read-only) and Collector with its lifecycle and
// stored-data methods, in registration order.
#include <limits>

#include "collector/collector.hpp"
#include "python/classes.hpp"
#include "python/steps.hpp"

// Registers the collector's three Python classes on a module, in the order the builders run:
// CollectorConfig with a keyword constructor and settable fields, CollectorStatus with read-only
// fields, and Collector with its constructor and methods. Each builder binds a C++ member by
// pointer, names its Python arguments and optional defaults, and attaches the class with
// add_to(m). A Python call goes through the binding straight to the bound C++ member. The argument
// names of each method follow the member's parameters in order.
QUORVEL_PY_CLASS(quorvel::collector::CollectorConfig);
QUORVEL_PY_CLASS(quorvel::collector::CollectorStatus);
QUORVEL_PY_CLASS(quorvel::collector::Collector);

namespace quorvel::py {

// Each Class<...> chain ends in add_to(m); until that call the class is not on the module.
void register_collector(Module& m) {
    using namespace quorvel::collector;
    using C = CollectorConfig;
    // These defaults repeat the struct's own initializers: "polymarket", 5.0, 10.0, 300.0, 0 and
    // "collector.db". Change both together. market_ids has none, so Python must pass it. A
    // Collector copies its config when it is made, so setting these fields afterwards does not
    // reach that collector.
    Class<C>("CollectorConfig", "Configuration for the market data collector.")
        .init<&C::create>({"market_ids", (arg("exchange") = "polymarket").shown_as("..."),
                           arg("orderbook_interval_secs") = 5.0, arg("trade_poll_interval_secs") = 10.0,
                           arg("metadata_interval_secs") = 300.0, arg("max_book_levels") = uint64_t{0},
                           (arg("db_path") = "collector.db").shown_as("...")})
        .rw<&C::market_ids>("market_ids")
        .rw<&C::exchange>("exchange")
        .rw<&C::orderbook_interval_secs>("orderbook_interval_secs")
        .rw<&C::trade_poll_interval_secs>("trade_poll_interval_secs")
        .rw<&C::metadata_interval_secs>("metadata_interval_secs")
        .rw<&C::max_book_levels>("max_book_levels")
        .rw<&C::db_path>("db_path")
        .repr<&C::repr>()
        .add_to(m);

    using S = CollectorStatus;
    // Every field is read-only because status() returns a copy taken at the call; fresh numbers
    // need another status() call.
    Class<S>("CollectorStatus", "Runtime status of the collector.")
        .ro<&S::is_running>("is_running")
        .ro<&S::uptime_secs>("uptime_secs")
        .ro<&S::ob_snapshots_total>("ob_snapshots_total")
        .ro<&S::trades_total>("trades_total")
        .ro<&S::metadata_updates_total>("metadata_updates_total")
        .ro<&S::errors_total>("errors_total")
        .ro<&S::last_error>("last_error")
        .ro<&S::markets_active>("markets_active")
        .ro<&S::db_size_bytes>("db_size_bytes")
        .repr<&S::repr>()
        .add_to(m);

    using K = Collector;
    // The largest finite double, so the default end_ts lies above every finite timestamp and, with
    // start_ts 0.0, a query reaches every row up to its limit.
    const double max_ts = std::numeric_limits<double>::max();
    // The names for record_orderbook and record_trades must stay in the order of the C++
    // parameters, because the binding matches them by position. The defaults are typed
    // uint32_t{1000} for limit and 86400.0 for purge, which is one day in seconds.
    Class<K>("Collector", "Market data collector: captures orderbooks, trades, and metadata to SQLite.")
        .init<&K::create>({"config"})
        .method<&K::start>("start", {}, "Start the collector daemon (spawns async loops for each market).")
        .method<&K::stop>("stop", {}, "Stop the collector daemon.")
        .method<&K::status>("status", {}, "Get current collector status.")
        .method<&K::purge>("purge", {arg("max_age_secs") = 86400.0},
                           "Purge data older than max_age_secs. Returns total rows deleted.")
        .method<&K::record_orderbook>("record_orderbook",
                                      {"market_id", "exchange", "bids_json", "asks_json", "best_bid", "best_ask",
                                       "mid_price", "spread", "timestamp"},
                                      "Direct insert of an orderbook snapshot (pipeline mode).")
        .method<&K::record_trades>("record_trades", {"trades_json", "market_id", "exchange"},
                                   "Batch insert trade records (pipeline mode). trades_json is a JSON array.")
        .method<&K::query_orderbooks>("query_orderbooks",
                                      {"market_id", arg("start_ts") = 0.0, (arg("end_ts") = max_ts).shown_as("..."),
                                       arg("limit") = uint32_t{1000}},
                                      "Query orderbook snapshots.")
        .method<&K::query_trades>("query_trades",
                                  {"market_id", arg("start_ts") = 0.0, (arg("end_ts") = max_ts).shown_as("..."),
                                   arg("limit") = uint32_t{1000}},
                                  "Query market trades.")
        .method<&K::query_metadata>("query_metadata", {"market_id"}, "Query market metadata as JSON string.")
        .add_to(m);
}

}  // namespace quorvel::py
