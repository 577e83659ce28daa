// The alpaca feed: stock quotes and trades of several symbols over the
// market-data stream, after an authentication and a subscription. Symbols
// must be 1 to 64 ASCII letters, digits, ".", "/", "-" or "_"; the data
// source must be lower-case ASCII letters. Either refusal, like a refused
// authentication, ends the task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "feeds/context.hpp"

namespace quorvel::feeds {

// {"action":"auth","key":...,"secret":...} and
// {"action":"subscribe","trades":[...],"quotes":[...]}.
std::string alpaca_auth_message(const std::string& key, const std::string& secret);
std::string alpaca_subscribe_message(const std::vector<std::string>& symbols);

// Whether an authentication answer refuses it.
bool alpaca_auth_refused(std::string_view answer);

// Applies the quotes and trades of one text message; true when it held at
// least one readable quote or trade record.
bool alpaca_handle_text(FeedContext& ctx, std::string_view text);

net::Co<void> run_alpaca_feed(FeedContext ctx, std::vector<std::string> symbols, std::string api_key,
                              std::string api_secret, std::string data_source);

}  // namespace quorvel::feeds
