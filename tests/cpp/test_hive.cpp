// Hive internals without a Python face: the state lock's poisoning (and
// the interrupts that leave it unpoisoned), the id maker's shape and thread
// numbering, and the archive's key parser.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/lcg.hpp"
#include "hive/archive.hpp"
#include "hive/ids.hpp"
#include "hive/pheromone.hpp"
#include "hive/reputation.hpp"
#include "hive/state_lock.hpp"
#include "quiet_regex.hpp"
#include "test_support.hpp"

using namespace quorvel::hive;

TEST(HiveStateLock, FailureInsidePoisonsEveryLaterCall) {
    StateLock<int> lock(1);
    EXPECT_EQ(lock.with([](int& v) { return ++v; }), 2);
    EXPECT_THROW(lock.with([](int&) -> int { throw std::logic_error("boom"); }), std::logic_error);
    EXPECT_THROW(lock.with([](int& v) { return v; }), std::runtime_error);
    StateLock<int> moved = std::move(lock);
    EXPECT_THROW(moved.with([](int& v) { return v; }), std::runtime_error);
}

// Long walks over a large record answer an interrupt only where the record
// is unchanged: it stays as it was, and the lock is not poisoned.
TEST(HiveStateLock, InterruptedWalksLeaveTheRecordAsItWas) {
    const ReputationSystem r = ReputationSystem::create();
    const PheromoneField f = PheromoneField::create();
    for (long i = 0; i < 50000; ++i) {
        r.update(quorvel::test::id_of("a", i), i % 3 == 0, static_cast<double>(i % 10) / 10.0);
        f.deposit(quorvel::test::id_of("m", i), PheromoneChannel::Bullish, static_cast<double>(i % 10), 1.0, 1.0);
    }
    const auto ranking = r.ranking();
    auto readings = [&] {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& [id, m] : f.snapshot()) out.emplace_back(id, m.bullish);
        return out;
    };
    const auto before = readings();
    // Each market diffuses to the next and to one the field does not hold.
    Neighbors neighbors;
    for (long i = 0; i < 50000; ++i)
        neighbors.push_back({quorvel::test::id_of("m", i),
                             {{quorvel::test::id_of("m", (i + 1) % 50000), 1.0}, {quorvel::test::id_of("n", i), 1.0}}});
    const std::vector<std::function<void()>> calls = {
        [&] { r.decay(10.0, 100.0); },          [&] { (void)r.ranking(); },
        [&] { (void)r.top_agents(1.0); },       [&] { (void)r.bottom_agents(1.0); },
        [&] { (void)f.evaporate(10.0); },       [&] { (void)f.snapshot(); },
        [&] { (void)f.aggregate_opportunity(); }, [&] { (void)f.crowded_markets(0.0); },
        [&] { (void)f.diffuse(neighbors); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        quorvel::test::CountingChecker c(1);
        EXPECT_THROW(calls[i](), std::runtime_error) << "call " << i;
    }
    EXPECT_EQ(r.ranking(), ranking);
    EXPECT_EQ(readings(), before);
    // Uninterrupted, the change is made.
    r.decay(10.0, 100.0);
    EXPECT_NE(r.ranking(), ranking);
    (void)f.evaporate(10.0);
    EXPECT_NE(readings(), before);
}

// A Ctrl-C that lands after the last poll of an update's walk (here: in
// its last step, which polls no more) still stops the update: the last
// check comes right before the change is made, which is then not made,
// and the lock stays usable.
TEST(HiveStateLock, StopLandingAfterTheWalksLastPollStopsTheUpdate) {
    static bool landed = false;
    quorvel::set_interrupt_checker([]() noexcept { return landed; },
                                   []() { throw std::runtime_error("interrupted"); });
    StateLock<int> lock(1);
    bool applied = false;
    landed = false;
    EXPECT_THROW(lock.update(
                     [](const int& v) {
                         landed = true;  // the signal arrives as the walk ends
                         return v + 1;
                     },
                     [&](int& v, int next) {
                         applied = true;
                         v = next;
                     }),
                 std::runtime_error);
    quorvel::set_interrupt_checker(nullptr, nullptr);
    EXPECT_FALSE(applied);
    EXPECT_EQ(lock.with([](int& v) { return v; }), 1);
}

// A tick or a crowding update interrupted at any of its polls leaves the
// field exactly as it was (each works out its whole change before making
// it); uninterrupted, it makes the change.
TEST(HiveStateLock, PheromoneUpdatesInterruptedAtAnyPollChangeNothing) {
    constexpr long kMarkets = 12000;
    using quorvel::test::id_of;
    // Each market diffuses to the next and to one the field does not hold;
    // three agents cover every market and as many the field does not hold.
    Neighbors neighbors;
    AgentMarkets agents(3);
    for (long i = 0; i < kMarkets; ++i) {
        neighbors.push_back({id_of("m", i), {{id_of("m", (i + 1) % kMarkets), 1.0}, {id_of("n", i), 2.0}}});
        agents[i % 3].second.push_back(id_of("m", i));
        agents[i % 3].second.push_back(id_of("c", i));
    }
    auto readings = [](const PheromoneField& f) {
        std::vector<std::pair<std::string, std::vector<double>>> out;
        for (const auto& [id, m] : f.snapshot()) {
            out.emplace_back(id, std::vector<double>{});
            for (std::size_t c = 0; c < kChannels; ++c) out.back().second.push_back(m.at(c));
        }
        return out;
    };
    const std::vector<std::function<void(const PheromoneField&)>> calls = {
        [&](const PheromoneField& f) { (void)f.tick(10.0, neighbors, agents, 2); },
        [&](const PheromoneField& f) { f.update_crowding(agents, 2); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        const PheromoneField f = PheromoneField::create();
        for (long m = 0; m < kMarkets; ++m)
            for (auto ch : {PheromoneChannel::Bullish, PheromoneChannel::Crowding, PheromoneChannel::Toxicity})
                f.deposit(id_of("m", m), ch, static_cast<double>(m % 10), 1.0, 1.0);
        const auto before = readings(f);
        int stops = 0;
        for (int k = 1;; ++k) {
            bool stopped = false;
            {
                quorvel::test::CountingChecker c(k);
                try {
                    calls[i](f);
                } catch (const std::runtime_error&) {
                    stopped = true;
                }
            }
            if (!stopped) break;
            ++stops;
            ASSERT_EQ(readings(f), before) << "call " << i << " stopped at poll " << k;
        }
        EXPECT_GT(stops, 0) << "call " << i;
        EXPECT_NE(readings(f), before) << "call " << i;
    }
}

TEST(HiveIds, ShapeAndThreadNumbers) {
    const std::regex hex8("hv-[0-9a-f]{8}"), hex16("[0-9a-f]{16}");
    EXPECT_TRUE(std::regex_match(new_hive_id("hv-", 8), hex8));
    EXPECT_TRUE(std::regex_match(new_hive_id("", 16), hex16));
    EXPECT_EQ(new_hive_id("ep-", 0), "ep-");
    EXPECT_THROW(new_hive_id("", 17), std::out_of_range);
    const uint64_t mine = thread_number();
    EXPECT_EQ(thread_number(), mine);
    std::set<uint64_t> seen{mine};
    for (int i = 0; i < 4; ++i) {
        uint64_t other = 0;
        std::thread([&] { other = thread_number(); }).join();
        EXPECT_TRUE(seen.insert(other).second) << other;
    }
}

// Back-to-back calls fall within one clock step far more often than not; the
// ids must still differ, on one thread and on threads running together.
TEST(HiveIds, TightLoopsNeverRepeat) {
    constexpr int kPerThread = 100000;
    auto make = [] {
        std::vector<std::string> ids;
        ids.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) ids.push_back(new_hive_id("", 16));
        return ids;
    };
    std::vector<std::string> a, b, c;
    std::thread tb([&] { b = make(); });
    std::thread tc([&] { c = make(); });
    a = make();
    tb.join();
    tc.join();
    std::set<std::string> seen;
    for (const auto* v : {&a, &b, &c})
        for (const auto& id : *v) EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_EQ(seen.size(), 3u * kPerThread);
}

TEST(HiveIds, LcgStepsThenReads) {
    quorvel::LcgRng rng{41};
    const uint64_t s1 = 41ULL * 6364136223846793005ULL + 1442695040888963407ULL;
    EXPECT_EQ(rng.next_u64(), s1);
    const uint64_t s2 = s1 * 6364136223846793005ULL + 1442695040888963407ULL;
    EXPECT_EQ(rng.next_f64(), static_cast<double>(s2 >> 11) * 0x1.0p-53);
}

TEST(HiveArchive, CellKeys) {
    struct Case {
        const char* key;
        bool ok;
        BehaviorCell cell;
    };
    const Case cases[] = {
        {"1_2_0_3", true, {1, 2, 0, 3}}, {"+01_02_0_3", true, {1, 2, 0, 3}}, {"4_4_2_3", true, {4, 4, 2, 3}},
        {"0000000000000004_0_0_0", true, {4, 0, 0, 0}}, {"5_0_0_0", false, {}}, {"0_0_3_0", false, {}},
        {"0_0_0_4", false, {}}, {"-1_0_0_0", false, {}}, {"1_2_0", false, {}}, {"1_2_0_3_0", false, {}},
        {"", false, {}}, {"_0_0_0", false, {}}, {"++1_0_0_0", false, {}}, {"1 _0_0_0", false, {}},
        {"256_0_0_0", false, {}},
    };
    for (const Case& c : cases) {
        auto got = parse_cell_key(c.key);
        ASSERT_EQ(got.has_value(), c.ok) << c.key;
        if (c.ok) {
            EXPECT_TRUE(*got == c.cell) << c.key;
            EXPECT_EQ(parse_cell_key(cell_key(*got)).value().packed(), got->packed());
        }
    }
}
