// The binance_ws feed: one combined-stream connection per symbol following
// its trades, best bid/offer and 24-hour ticker. The symbol must be 1 to 64
// ASCII letters, digits, "_" or "-" (it goes into the stream URL); another
// one ends the task at its start with a warning.
#pragma once

#include <string>
#include <string_view>

#include "feeds/context.hpp"

namespace quorvel::feeds {

struct BinanceStreams {
    std::string sym;  // the symbol in lower case
    std::string url, source, trade_stream, book_ticker_stream, ticker_stream;
    explicit BinanceStreams(std::string_view symbol);
};

// Folds one text frame into the feed's snapshot and metrics (ignored when
// it is no readable record of the three streams).
void binance_handle_text(FeedContext& ctx, const BinanceStreams& s, std::string_view text);

net::Co<void> run_binance_feed(FeedContext ctx, std::string symbol);

}  // namespace quorvel::feeds
