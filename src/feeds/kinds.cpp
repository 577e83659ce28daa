// Which task runs for each feed kind. The kinds' own task bodies join this
// table as they are built; until then a kind's feed logs that it is not
// available and ends without writing anything. When the test seam asks for
// it, every feed runs the scripted test body instead (feeds/scripted.cpp).
#include "feeds/alpaca.hpp"
#include "feeds/binance.hpp"
#include "feeds/coinbase.hpp"
#include "feeds/manager.hpp"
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
    QV_WARN("_quorvel::feeds", "feed kind not available in this build", {"feed", ctx.name},
            {"kind", kind_text(config.index())});
}

}  // namespace quorvel::feeds
