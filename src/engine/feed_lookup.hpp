// Lookup rules over a copy of the feed snapshots, shared by the parity
// checks, the arbitrage scans and event-arbitrage execution.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace quorvel {

using FeedSnapshotList = std::vector<std::pair<std::string, FeedSnapshot>>;

// The price of market `m` from the first feed whose name contains `m` (an
// empty `m` matches any feed): the mid of bid and ask when both are above
// 0, else the feed's price as it is. nullopt when no feed name contains `m`.
std::optional<double> snapshot_outcome_price(const FeedSnapshotList& feeds, const std::string& m);

}  // namespace quorvel
