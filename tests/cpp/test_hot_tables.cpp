// The flat tables under the engine's hot path, checked against the standard
// containers over long random sequences: the sharded map (inserts,
// replacements, removals with the last entry moving into the hole, bulk
// removal, growth) and the recent-id set (duplicates, eviction of the oldest
// across the ring's wrap and growth).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>

#include "core/ids.hpp"
#include "core/rng.hpp"
#include "core/sharded_map.hpp"

using namespace quorvel;

namespace {

TEST(ShardedMapFlat, MatchesStdMapOverRandomOperations) {
    for (std::size_t shards : {1u, 4u}) {
        ShardedMap<std::string, int, TextHash, TextEq> m(shards);
        std::map<std::string, int> ref;
        SeededRng rng(7);
        for (int step = 0; step < 40000; ++step) {
            const std::string key = "k" + std::to_string(rng.next_u64() % 3000);
            switch (rng.next_u64() % 4) {
                case 0:
                case 1: {
                    const int v = step;
                    auto old = m.insert(key, v);
                    auto it = ref.find(key);
                    ASSERT_EQ(old.has_value(), it != ref.end());
                    if (old) ASSERT_EQ(*old, it->second);
                    ref[key] = v;
                    break;
                }
                case 2: {
                    auto gone = m.remove(std::string_view(key));
                    ASSERT_EQ(gone.has_value(), ref.erase(key) == 1);
                    break;
                }
                default:
                    ASSERT_EQ(m.get(std::string_view(key)), ref.count(key) ? std::optional<int>(ref[key]) : std::nullopt);
            }
            if (step % 10000 == 9999) {
                // Bulk removal re-indexes the shard.
                m.remove_if([](const std::string&, const int& v) { return v % 3 == 0; });
                std::erase_if(ref, [](const auto& kv) { return kv.second % 3 == 0; });
            }
        }
        ASSERT_EQ(m.size(), ref.size());
        std::map<std::string, int> walked;
        m.for_each([&](const std::string& k, const int& v) { walked[k] = v; });
        EXPECT_EQ(walked, ref);
        for (const auto& [k, v] : ref) EXPECT_EQ(m.get(std::string_view(k)), std::optional<int>(v));
    }
}

TEST(RecentIdSet, MatchesReferenceAcrossWrapAndGrowth) {
    RecentIdSet s;
    std::deque<std::string> order;
    std::set<std::string> held;
    SeededRng rng(11);
    for (int step = 0; step < 60000; ++step) {
        const std::string id = "paper_fill_abcdef12_" + std::to_string(rng.next_u64() % 5000);
        const bool fresh = held.insert(id).second;
        ASSERT_EQ(s.insert(id), fresh) << step;
        if (fresh) order.push_back(id);
        if (s.size() > 700) {
            const std::size_t n = 1 + rng.next_u64() % 400;
            s.evict_oldest(n);
            for (std::size_t i = 0; i < n && !order.empty(); ++i) {
                held.erase(order.front());
                order.pop_front();
            }
        }
        ASSERT_EQ(s.size(), held.size());
    }
    for (const auto& id : order) EXPECT_TRUE(s.contains(id));
    EXPECT_FALSE(s.contains("paper_fill_abcdef12_5000"));
    s.evict_oldest(1'000'000);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_TRUE(s.insert(order.front()));
}

}  // namespace
