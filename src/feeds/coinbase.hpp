// The coinbase feed: the ticker channel of several products over the
// Advanced Trade market-data stream, with one signed subscription per
// connection. Product ids must be 1 to 64 ASCII letters, digits, "-" or
// "_"; another one ends the task at its start, as a refused subscription does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/context.hpp"

namespace quorvel::feeds {

// The subscribe message signed at `timestamp` (whole seconds since the epoch);
// the signature it carries also to `signature` when given.
std::string coinbase_subscribe_message(const std::vector<std::string>& product_ids, const std::string& api_key,
                                       const std::string& api_secret, uint64_t timestamp,
                                       std::string* signature = nullptr);

// Whether a subscription reply (already known to be JSON) refuses it.
bool coinbase_reply_refused(std::string_view reply);

// Applies one data text. Returns false with `error` set when the text is no
// readable message; `received_ticker` is set when it held a ticker entry.
bool coinbase_handle_text(FeedContext& ctx, std::string_view text, bool& received_ticker, std::string& error);

net::Co<void> run_coinbase_feed(FeedContext ctx, std::vector<std::string> product_ids, std::string api_key,
                                std::string api_secret);

}  // namespace quorvel::feeds
