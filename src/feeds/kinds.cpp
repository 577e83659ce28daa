// Which task runs for each feed kind. A kind whose task body is not part of
// this build logs that it is not available and ends without writing
// anything. When the test seam asks for it, every feed runs the scripted
// test body instead (feeds/scripted.cpp).
#include "feeds/manager.hpp"
#include "feeds/poll_kinds.hpp"
#include "feeds/scripted.hpp"
#include "net/seam.hpp"

namespace quorvel::feeds {

net::Co<void> run_feed_task(FeedContext ctx, FeedConfig config) {
    if (net::seam::scripted_feeds()) {
        co_await run_scripted_feed(std::move(ctx), std::move(config));
        co_return;
    }
    // Settings and context are moved into named objects before each call
    // (coroutine arguments must not be temporaries of a conversion).
#define QV_POLLED_KIND(Cfg, body)                         \
    if (auto* p = std::get_if<Cfg>(&config)) {            \
        Cfg settings = std::move(*p);                     \
        co_await body(std::move(ctx), std::move(settings)); \
        co_return;                                        \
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
