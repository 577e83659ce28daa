// Which task runs for each feed kind. The kinds' own task bodies join this
// table as they are built; until then a kind's feed logs that it is not
// available and ends without writing anything. When the test seam asks for
// it, every feed runs the scripted test body instead (feeds/scripted.cpp).
#include "feeds/binance.hpp"
#include "feeds/manager.hpp"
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
    QV_WARN("_quorvel::feeds", "feed kind not available in this build", {"feed", ctx.name},
            {"kind", kind_text(config.index())});
}

}  // namespace quorvel::feeds
