// The engine core without the interpreter: submit -> tick -> fill -> position
// round trips on the paper venue, called straight on the C++ Engine.
//
// Same workload as bench/engine.py: one-unit limit orders at 0.50 alternating
// buy and sell over 16 markets, each ticked at a crossing mid right after
// its submission, so every round trip is one order, one fill, one position
// update. The order table keeps every order (nothing is evicted), so the last
// round trips run against a table of ORDERS orders. Printed: p50 / p99 of one
// round trip and round trips per second, without a journal (cold: the
// process's first 65,000 orders, every page of their memory touched for the
// first time inside a round trip; warm: the same engine in steady state,
// after those orders were made and evicted, filling its tables to the same
// size again on memory it already holds), with an
// in-memory journal and with a journal file (WAL, synchronous FULL); then a
// refused order (price out of band), the journal's raw SQL floor, a
// single-threaded plain-C++ port of the same bookkeeping in standard
// containers, and the memory floor: only the table work a round trip cannot
// skip, in the engine's own table types at the same size. All measured in
// the same run; the last lines set the core's goal against those floors and
// against the machine's measured cost of first touching a fresh page.
//
// Built and run by `make bench`; settings: BENCH_ORDERS (default 65000),
// BENCH_ONLY=none|warm|memory|floor|memory_floor|refusal (one run alone, for profiling).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/sharded_map.hpp"
#include "engine/db.hpp"
#include "engine/engine.hpp"
#include "engine/orders.hpp"
#include "engine/positions.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMarkets = 16;
constexpr double kPrice = 0.50;

struct Summary {
    size_t n = 0;
    double p50_us = 0, p99_us = 0, per_sec = 0;
    double pages = 0;  // fresh pages first touched per round trip
};

// Page faults of this process so far (first touches of fresh memory).
long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

Summary summarize(std::vector<int64_t> lat) {
    Summary s;
    s.n = lat.size();
    if (lat.empty()) return s;
    double total = 0;
    for (auto v : lat) total += static_cast<double>(v);
    std::sort(lat.begin(), lat.end());
    s.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    s.p99_us = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]) / 1000.0;
    s.per_sec = static_cast<double>(lat.size()) / (total / 1e9);
    return s;
}

RiskConfig open_limits() {
    RiskConfig r;
    r.rate_limit_burst = 4'000'000'000u;
    r.rate_limit_sustained = 4'000'000'000u;
    r.dedup_window_ms = 0;
    return r;
}

std::vector<std::string> market_names() {
    std::vector<std::string> m;
    for (int i = 0; i < kMarkets; ++i) m.push_back("m" + std::to_string(i));
    return m;
}

// Times `round_trip(market, buy, n)` for n = 0 .. orders-1: the markets in
// turn, buying on one pass over them and selling on the next.
template <class F>
Summary timed(size_t orders, F&& round_trip) {
    const auto markets = market_names();
    std::vector<int64_t> lat;
    lat.reserve(orders);
    std::fill_n(lat.data(), orders, 0);  // touched now, not while timing
    const long faults_before = minor_faults();
    for (size_t n = 0; n < orders; ++n) {
        const std::string& m = markets[n % kMarkets];
        const bool buy = n / kMarkets % 2 == 0;
        auto t0 = Clock::now();
        round_trip(m, buy, n);
        auto t1 = Clock::now();
        lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
    const long faults = minor_faults() - faults_before;
    Summary s = summarize(std::move(lat));
    s.pages = orders ? static_cast<double>(faults) / static_cast<double>(orders) : 0.0;
    return s;
}

// `warm`: the engine first makes the same round trips untimed and evicts
// every finished order, as a long-running engine does; the measured round
// trips then fill the tables to the same size again on memory they already
// hold (in steady state, no first touch of fresh pages).
Summary engine_round_trips(size_t orders, std::optional<std::string> db_path, bool warm = false) {
    EngineConfig c;
    c.risk_config = open_limits();
    c.paper_fee_rate = 0.001;
    c.db_path = std::move(db_path);
    auto made = Engine::create(std::move(c));
    if (!made.ok()) {
        std::fprintf(stderr, "engine creation failed\n");
        std::exit(1);
    }
    auto engine = std::move(made).value();
    const auto markets = market_names();
    std::vector<OrderRequest> requests;
    for (int side = 0; side < 2; ++side)
        for (const auto& m : markets) {
            OrderRequest r;
            r.market_id = m;
            r.side = Side::Yes;
            r.order_side = side == 0 ? OrderSide::Buy : OrderSide::Sell;
            r.size = 1.0;
            r.price = kPrice;
            requests.push_back(r);
        }
    const std::optional<std::string> primary;
    auto round_trip = [&](const std::string&, bool buy, size_t n) {
        const OrderRequest& req = requests[(buy ? 0 : kMarkets) + n % kMarkets];
        auto id = engine->submit_order(req, primary);
        auto filled = engine->tick(req.market_id, kPrice, primary);
        if (!id.ok() || !filled.ok() || filled.value() != 1) {
            std::fprintf(stderr, "round trip %zu failed\n", n);
            std::exit(1);
        }
    };
    if (warm) {
        timed(orders, round_trip);
        const uint32_t evicted = engine->evict_stale_orders(0.0);
        if (evicted + 1 < orders) {
            std::fprintf(stderr, "only %u of %zu orders evicted\n", evicted, orders);
            std::exit(1);
        }
    }
    Summary s = timed(orders, round_trip);
    if (engine->status().open_orders != 0) {
        std::fprintf(stderr, "orders left open\n");
        std::exit(1);
    }
    return s;
}

double refusal_ns(size_t rounds) {
    EngineConfig c;
    auto engine = std::move(Engine::create(std::move(c))).value();
    OrderRequest bad;
    bad.market_id = "m1";
    bad.size = 1.0;
    bad.price = 1.5;
    const std::optional<std::string> primary;
    size_t refused = 0;
    auto t0 = Clock::now();
    for (size_t i = 0; i < rounds; ++i) {
        auto r = engine->submit_order(bad, primary);
        // The message is what the Python caller receives.
        if (!r.ok()) refused += r.error().engine().to_string().size() > 0;
    }
    auto t1 = Clock::now();
    if (refused != rounds) std::exit(1);
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
           static_cast<double>(rounds);
}

// The same bookkeeping in plain single-threaded C++: an order vector indexed
// by number, per-market working lists, a position table, a seen-fill set and
// the recent-fills ring (a fixed ring of 1000 ids, the newest replacing the
// oldest, as the engine keeps them). No locks, no journal, no venue boundary.
struct Plain {
    struct O {
        std::string id, market;
        bool buy;
        double price, size, filled, remaining;
        int status;
        double created;
    };
    struct P {
        double size = 0, avg = 0, realized = 0;
    };
    std::vector<O> orders;
    std::unordered_map<std::string, std::vector<size_t>> working;
    std::unordered_map<std::string, P> positions;
    std::unordered_map<std::string, size_t> by_id;
    std::unordered_map<std::string, bool> seen;
    std::vector<std::string> recent;
    size_t recent_head = 0;
    size_t next_fill = 1;
    double notional = 0;

    void submit(const std::string& market, bool buy, double size, double price) {
        if (!(price >= 0.01 && price <= 0.99) || !(size > 0 && size <= 50)) std::abort();
        std::string id = "p" + std::to_string(orders.size() + 1);
        by_id.emplace(id, orders.size());
        working[market].push_back(orders.size());
        orders.push_back(O{std::move(id), market, buy, price, size, 0, size, 1, 0.0});
    }
    int tick(const std::string& market, double mid) {
        auto& w = working[market];
        int fills = 0;
        for (size_t pos : w) {
            O& o = orders[pos];
            if (!(o.buy ? mid <= o.price : mid >= o.price)) continue;
            std::string fid = "paper_fill_" + std::to_string(next_fill++);
            if (!seen.emplace(fid, true).second) continue;
            double size = o.remaining;
            P& p = positions[market];
            if (o.buy) {
                double t = p.size + size;
                p.avg = (o.price * size + p.size * p.avg) / t;
                p.size = t;
            } else {
                double c = std::min(p.size, size);
                p.realized += (o.price - p.avg) * c;
                p.size = std::max(p.size - size, 0.0);
            }
            o.filled += size;
            o.remaining = 0;
            o.status = 3;
            if (recent.size() < 1000) {
                recent.push_back(std::move(fid));
            } else {
                recent[recent_head] = std::move(fid);
                recent_head = (recent_head + 1) % 1000;
            }
            ++fills;
        }
        std::erase_if(w, [&](size_t pos) { return orders[pos].status == 3; });
        return fills;
    }
};

Summary plain_round_trips(size_t orders) {
    Plain e;
    return timed(orders, [&](const std::string& m, bool buy, size_t) {
        e.submit(m, buy, 1.0, kPrice);
        if (e.tick(m, kPrice) != 1) std::abort();
    });
}

// The memory work no round trip can skip, in the engine's own tables at the
// same size: the order entered once under its venue id in the order table's
// type (sharded map, reserved like the engine's, every order kept), one
// lookup of it to apply the fill, one position update in the position book
// and one fill id entered in the seen-fill set. No risk check, no venue, no
// id drawing, no clock read, no recent-fills ring: what is left of the
// engine's time above this row is the cost of everything else it does.
Summary memory_floor(size_t orders) {
    OrderManager::Table table(0, OrderManager::kReserve);
    PositionManager positions;
    RecentIdSet seen(Engine::kSeenEvictAbove + 1);
    OrderRequest req;
    req.size = 1.0;
    req.price = kPrice;
    std::string id, fid;
    return timed(orders, [&](const std::string& m, bool buy, size_t n) {
        req.market_id = m;
        req.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
        id = "p";
        id += std::to_string(n + 1);
        table.insert(Order::from_request(req, id, "paper", OrderStatus::Submitted, 0.0));
        fid = "paper_fill_";
        fid += std::to_string(n + 1);
        if (!seen.insert(fid)) std::abort();
        Fill f;
        f.fill_id = fid;
        f.order_id = id;
        f.market_id = m;
        f.order_side = req.order_side;
        f.price = kPrice;
        f.size = 1.0;
        f.exchange = "paper";
        positions.apply_fill(f);
        const bool found = table.with_write(id, [&](Order& o) {
            o.filled_size += f.size;
            o.remaining_size = 0.0;
            o.status = OrderStatus::Filled;
        });
        if (!found) std::abort();
    });
}

// The journal's floor: per round trip exactly the rows the engine writes
// (an order event in its own transaction at submission; BEGIN, the fill, the
// order event, COMMIT at the tick), through statements prepared once, on a
// journal opened the engine's way (same schema, indexes and settings).
Summary raw_sql_floor(size_t orders, const std::string& path) {
    auto db = Database::open(path);
    if (!db.ok()) std::exit(1);
    sqlite3* h = db.value().connection().handle();
    auto prep = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) std::exit(1);
        return st;
    };
    sqlite3_stmt* begin = prep("BEGIN DEFERRED");
    sqlite3_stmt* commit = prep("COMMIT");
    sqlite3_stmt* event = prep(
        "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, "
        "remaining_size, order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)");
    sqlite3_stmt* fill = prep(
        "INSERT OR IGNORE INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, "
        "timestamp, token_id, exchange, inserted_at, multiplier, is_maker) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    auto run = [&](sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) std::exit(1);
        sqlite3_reset(st);
    };
    auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    };
    auto lit = [](sqlite3_stmt* st, int i, const char* v) { sqlite3_bind_text(st, i, v, -1, SQLITE_STATIC); };
    auto write_event = [&](const std::string& id, const std::string& market, bool buy, double filled,
                           const char* status, double created) {
        text(event, 1, id);
        text(event, 2, market);
        lit(event, 3, "yes");
        lit(event, 4, buy ? "buy" : "sell");
        sqlite3_bind_double(event, 5, kPrice);
        sqlite3_bind_double(event, 6, 1.0);
        sqlite3_bind_double(event, 7, filled);
        sqlite3_bind_double(event, 8, 1.0 - filled);
        lit(event, 9, "limit");
        lit(event, 10, "gtc");
        lit(event, 11, status);
        sqlite3_bind_null(event, 12);
        lit(event, 13, "paper");
        sqlite3_bind_double(event, 14, created);
        sqlite3_bind_double(event, 15, now_secs());
        run(event);
    };
    Summary s = timed(orders, [&](const std::string& m, bool buy, size_t n) {
        const std::string id = "p" + std::to_string(n + 1);
        const double created = now_secs();
        write_event(id, m, buy, 0.0, "submitted", created);
        run(begin);
        const std::string fid = "paper_fill_" + std::to_string(n + 1);
        text(fill, 1, fid);
        text(fill, 2, id);
        text(fill, 3, m);
        lit(fill, 4, "yes");
        lit(fill, 5, buy ? "buy" : "sell");
        sqlite3_bind_double(fill, 6, kPrice);
        sqlite3_bind_double(fill, 7, 1.0);
        sqlite3_bind_double(fill, 8, 0.0005);
        sqlite3_bind_double(fill, 9, now_secs());
        sqlite3_bind_null(fill, 10);
        lit(fill, 11, "paper");
        sqlite3_bind_double(fill, 12, now_secs());
        sqlite3_bind_double(fill, 13, 1.0);
        sqlite3_bind_int(fill, 14, 0);
        run(fill);
        write_event(id, m, buy, 1.0, "filled", created);
        run(commit);
    });
    for (sqlite3_stmt* st : {begin, commit, event, fill}) sqlite3_finalize(st);
    return s;
}

// What the first touch of one fresh 4 KiB page costs this machine (the
// kernel zeroes and maps it on the page fault), in microseconds.
double first_touch_us_per_page() {
    constexpr size_t kBytes = 64u << 20;
    void* m = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 0.0;
    auto* p = static_cast<volatile char*>(m);
    auto t0 = Clock::now();
    for (size_t o = 0; o < kBytes; o += 4096) p[o] = 1;
    auto t1 = Clock::now();
    munmap(m, kBytes);
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(kBytes / 4096);
}

void row(const char* journal, const char* who, const Summary& s) {
    std::printf("%-10s %-22s %8zu %9.2f %9.2f %11.0f\n", journal, who, s.n, s.p50_us, s.p99_us, s.per_sec);
}

}  // namespace

int main() {
    // Logging stays uninstalled (nothing is shown), as under QUORVEL_LOG=off.
    size_t orders = 65000;
    if (const char* v = std::getenv("BENCH_ORDERS")) orders = std::strtoull(v, nullptr, 10);
    const size_t file_orders = std::min<size_t>(orders, 5000);

    std::printf("Engine core (C++ only, no interpreter): submit -> tick -> fill -> position on the paper venue\n");
    std::printf("(%zu round trips per run, %zu with a journal file; one order per round trip)\n\n", orders,
                file_orders);
    std::printf("%-10s %-22s %8s %9s %9s %11s\n", "journal", "implementation", "orders", "p50 us", "p99 us",
                "orders/s");
    std::printf("%s\n", std::string(74, '-').c_str());

    // BENCH_ONLY=none|memory runs one engine configuration alone (profiling).
    if (const char* only = std::getenv("BENCH_ONLY")) {
        if (std::string(only) == "refusal") {
            std::printf("refused order: %.0f ns\n", refusal_ns(orders));
            return 0;
        }
        if (std::string(only) == "memory_floor") {
            row("none", "memory floor", memory_floor(orders));
            return 0;
        }
        if (std::string(only) == "floor") {
            row(":memory:", "raw SQL floor", raw_sql_floor(orders, ":memory:"));
            return 0;
        }
        const bool memory = std::string(only) == "memory";
        const bool warm = std::string(only) == "warm";
        row(memory ? ":memory:" : "none", warm ? "engine core (warm)" : "engine core",
            engine_round_trips(orders, memory ? std::optional<std::string>(":memory:") : std::nullopt, warm));
        return 0;
    }
    Summary cold = engine_round_trips(orders, std::nullopt);
    Summary warm = engine_round_trips(orders, std::nullopt, true);
    Summary plain = plain_round_trips(orders);
    Summary floor = memory_floor(orders);
    row("none", "engine core (cold)", cold);
    row("", "engine core (warm)", warm);
    row("", "plain C++ bookkeeping", plain);
    row("", "memory floor", floor);
    row(":memory:", "engine core", engine_round_trips(orders, std::string(":memory:")));
    row("", "raw SQL floor", raw_sql_floor(orders, ":memory:"));
    char dir_template[] = "/tmp/quorvel_bench_XXXXXX";
    if (char* dir = mkdtemp(dir_template)) {
        row("file", "engine core", engine_round_trips(file_orders, std::string(dir) + "/journal.db"));
        row("", "raw SQL floor", raw_sql_floor(file_orders, std::string(dir) + "/floor.db"));
        std::filesystem::remove_all(dir);
    }
    const double touch_us = first_touch_us_per_page();
    std::printf("\nrefused order (price out of band, message built): %.0f ns\n", refusal_ns(200000));
    std::printf("engine core (warm) at %.0f round trips/s is %.2fx the plain single-threaded bookkeeping's time\n",
                warm.per_sec, plain.per_sec / warm.per_sec);
    std::printf("first touch of fresh memory: %.2f us per 4 KiB page on this machine; a cold round trip touches "
                "%.3f fresh pages (%.2f us of its mean of %.2f us), a warm one %.3f\n",
                touch_us, cold.pages, cold.pages * touch_us, 1e6 / cold.per_sec, warm.pages);
    std::printf("goal 1,000,000 round trips/s, p50 <= 1.00 us at %zu orders: engine core warm %.0f/s, p50 %.2f us; "
                "cold %.0f/s, p50 %.2f us. The memory floor of a round trip (order table insert + lookup, position "
                "update, fill id) alone takes p50 %.2f us, %.0f/s\n",
                orders, warm.per_sec, warm.p50_us, cold.per_sec, cold.p50_us, floor.p50_us, floor.per_sec);
    return 0;
}
