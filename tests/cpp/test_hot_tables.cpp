// The flat tables under the engine's hot path, checked against the standard
// containers over long random sequences: the sharded map (inserts,
// replacements, removals with the last entry moving into the hole, bulk
// removal, growth) and the recent-id set (duplicates, eviction of the oldest
// across the ring's wrap and growth).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "core/ids.hpp"
#include "core/rng.hpp"
#include "core/sharded_map.hpp"
#include "test_support.hpp"

using namespace quorvel;

namespace {

TEST(ShardedMapFlat, MatchesStdMapOverRandomOperations) {
    for (std::size_t shards : {1u, 4u}) {
        ShardedMap<std::string, int, TextHash, TextEq> m(shards);
        std::map<std::string, int> ref;
        SeededRng rng(7);
        for (int step = 0; step < 40000; ++step) {
            const std::string key = quorvel::test::id_of("k", static_cast<long>(rng.next_u64() % 3000));
            switch (rng.next_u64() % 4) {
                case 0:
                case 1: {
                    const int v = step;
                    auto old = m.insert(key, v);
                    auto it = ref.find(key);
                    ASSERT_EQ(old.has_value(), it != ref.end());
                    if (old) {
                        ASSERT_EQ(*old, it->second);
                    }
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
    // Grown from the default size, and sized ahead (never re-indexed).
    for (const std::size_t expected : {std::size_t{0}, std::size_t{1100}}) {
        RecentIdSet s = expected ? RecentIdSet(expected) : RecentIdSet();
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
}

// A value that carries its own key is stored once; the map behaves as one
// with separate keys.
TEST(ShardedMapFlat, KeyCarriedByTheValue) {
    struct Row {
        std::string id;
        int v = 0;
    };
    struct IdOf {
        std::string_view operator()(const Row& r) const { return r.id; }
    };
    ShardedMap<std::string, Row, TextHash, TextEq, IdOf> m(4, 100);
    std::map<std::string, int> ref;
    SeededRng rng(5);
    for (int step = 0; step < 20000; ++step) {
        const std::string key = "order-" + std::to_string(rng.next_u64() % 500);
        if (rng.next_u64() % 3 != 0) {
            auto old = m.insert(Row{key, step});
            ASSERT_EQ(old.has_value(), ref.count(key) == 1);
            if (old) {
                ASSERT_EQ(old->v, ref[key]);
            }
            ref[key] = step;
        } else {
            auto gone = m.remove(std::string_view(key));
            ASSERT_EQ(gone.has_value(), ref.erase(key) == 1);
            if (gone) {
                ASSERT_EQ(gone->id, key);
            }
        }
    }
    std::map<std::string, int> walked;
    m.for_each([&](std::string_view k, const Row& r) {
        EXPECT_EQ(k, r.id);
        walked[std::string(k)] = r.v;
    });
    EXPECT_EQ(walked, ref);
    EXPECT_EQ(m.remove_if([](std::string_view, const Row& r) { return r.v % 2 == 0; }),
              static_cast<std::size_t>(std::count_if(ref.begin(), ref.end(), [](auto& kv) { return kv.second % 2 == 0; })));
    for (const auto& [k, v] : ref)
        EXPECT_EQ(m.with_read(std::string_view(k), [](const Row& r) { return r.v; }),
                  v % 2 ? std::optional<int>(v) : std::nullopt);
}

// Ids kept in the entries and ids too long for them (kept in buffers the
// entries own and reuse) mix in one ring, through wraps, reuse and growth.
TEST(RecentIdSet, ShortAndLongIdsAcrossReuseAndGrowth) {
    RecentIdSet s;
    std::deque<std::string> order;
    std::set<std::string> held;
    SeededRng rng(3);
    for (int step = 0; step < 30000; ++step) {
        const std::size_t len = 1 + rng.next_u64() % 60;
        std::string id = std::to_string(rng.next_u64() % 4000);
        id.resize(std::max(len, id.size()), 'x');
        const bool fresh = held.insert(id).second;
        ASSERT_EQ(s.insert(id), fresh) << step;
        if (fresh) order.push_back(id);
        if (s.size() > 300 + static_cast<std::size_t>(step / 100)) {
            const std::size_t n = 1 + rng.next_u64() % 200;
            s.evict_oldest(n);
            for (std::size_t i = 0; i < n && !order.empty(); ++i) {
                held.erase(order.front());
                order.pop_front();
            }
        }
    }
    for (const auto& id : order) EXPECT_TRUE(s.contains(id)) << id;
    EXPECT_EQ(s.size(), held.size());
}

// Random bytes drawn ahead and buffered must not be handed out again in a
// forked child: its ids would repeat the parent's.
TEST(Uuid, ForkedChildDrawsFreshIds) {
    (void)new_uuid_v4();  // the parent's buffer now holds unused bytes
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string id = new_uuid_v4();
        _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    close(fds[1]);
    const std::string mine = new_uuid_v4();
    char buf[36];
    ssize_t got = 0;
    while (got < 36) {
        const ssize_t r = read(fds[0], buf + got, sizeof buf - static_cast<std::size_t>(got));
        if (r <= 0) break;
        got += r;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 36);
    EXPECT_NE(std::string(buf, 36), mine);
}

}  // namespace
