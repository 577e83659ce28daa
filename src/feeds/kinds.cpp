// Which task runs for each feed kind. A kind whose task body is not part of
// this build logs that it is not available and ends without writing
// anything. When the test seam asks for it, every feed runs the scripted
// test body instead (feeds/scripted.cpp).
#include "feeds/alpaca.hpp"
#include "feeds/binance.hpp"
#include "feeds/coinbase.hpp"
#include "feeds/manager.hpp"
#include "feeds/poll_kinds.hpp"
#include "feeds/polymarket_book.hpp"
#include "feeds/scripted.hpp"
#include "net/seam.hpp"

namespace quorvel::feeds {

net::Co<void> run_feed_task(FeedContext ctx, FeedConfig config) {
    if (net::seam::scripted_feeds()) {
        co_await run_scripted_feed(std::move(ctx), std::move(config));
        co_return;
    }
    if (auto* c = std::get_if<BinanceWS>(&config)) {
        std::string symbol = std::move(c->symbol);
        co_await run_binance_feed(std::move(ctx), std::move(symbol));
        co_return;
    }
    if (auto* c = std::get_if<PolymarketBook>(&config)) {
        std::string slug = std::move(c->market_slug);
        co_await run_polymarket_book_feed(std::move(ctx), std::move(slug));
        co_return;
    }
    if (auto* c = std::get_if<Alpaca>(&config)) {
        Alpaca a = std::move(*c);
        co_await run_alpaca_feed(std::move(ctx), std::move(a.symbols), std::move(a.api_key), std::move(a.api_secret),
                                 std::move(a.data_source));
        co_return;
    }
    if (auto* c = std::get_if<Coinbase>(&config)) {
        Coinbase cb = std::move(*c);
        co_await run_coinbase_feed(std::move(ctx), std::move(cb.product_ids), std::move(cb.api_key),
                                   std::move(cb.api_secret));
        co_return;
    }
    // The polling kinds: settings and context are moved into named objects
    // before each call (coroutine arguments must not be temporaries of a
    // conversion).
#define QV_POLLED_KIND(Cfg, body)                           \
    if (auto* p = std::get_if<Cfg>(&config)) {              \
        Cfg settings = std::move(*p);                       \
        co_await body(std::move(ctx), std::move(settings)); \
        co_return;                                          \
    }
    QV_POLLED_KIND(REST, run_rest_feed)
    QV_POLLED_KIND(Manifold, run_manifold_feed)
    QV_POLLED_KIND(Robinhood, run_robinhood_feed)
    QV_POLLED_KIND(KalshiBook, run_kalshi_book_feed)
    QV_POLLED_KIND(IBKR, run_ibkr_feed)
    QV_POLLED_KIND(PredictIt, run_predictit_feed)
    QV_POLLED_KIND(Calendar, run_calendar_feed)
    QV_POLLED_KIND(Treasury, run_treasury_feed)
    QV_POLLED_KIND(ESPN, run_espn_feed)
    QV_POLLED_KIND(NWS, run_nws_feed)
    QV_POLLED_KIND(RESTJsonPath, run_rest_json_path_feed)
    QV_POLLED_KIND(Mempool, run_mempool_feed)
    QV_POLLED_KIND(Chainlink, run_chainlink_feed)
#undef QV_POLLED_KIND
    QV_WARN("_quorvel::feeds", "feed kind not available in this build", {"feed", ctx.name},
            {"kind", kind_text(config.index())});
}

}  // namespace quorvel::feeds
