// MAP-Elites archive; see archive.hpp.
#include "hive/archive.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "quant/numerics/nan_order.hpp"

namespace quorvel::hive {

namespace {

bool in_grid(BehaviorCell c) { return c.hp <= 4 && c.db <= 4 && c.vp <= 2 && c.af <= 3; }

// Mixed-radix index with af varying fastest: (0,0,0,1) is 1 and (4,4,2,3) is ((4*5+4)*3+2)*4+3 =
// 299, the last of the 300 slots.
std::size_t index_of(BehaviorCell c) { return ((std::size_t(c.hp) * 5 + c.db) * 3 + c.vp) * 4 + c.af; }

// Inverse of index_of, peeling af, then vp, then db off the low end: 299 gives af 3, then 74 gives
// vp 2, then 24 gives db 4 and hp 4.
BehaviorCell cell_at(std::size_t i) {
    BehaviorCell c;
    c.af = static_cast<uint8_t>(i % 4);
    i /= 4;
    c.vp = static_cast<uint8_t>(i % 3);
    i /= 3;
    c.db = static_cast<uint8_t>(i % 5);
    c.hp = static_cast<uint8_t>(i / 5);
    return c;
}

// One part of a key: optional "+", then digits; at most 255.
std::optional<uint8_t> parse_part(std::string_view s) {
    // A lone "+" or empty part is refused, as is any other sign; leading zeros are allowed ("007"
    // is 7), and the test inside the loop stops at 256 before the value can overflow.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(ch - '0');
        if (v > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(v);
}

// A float attribute truncated toward zero into 0..4294967295 (NaN gives 0).
uint32_t saturating_u32(double x) {
    // Negative values become 0 and 3.9 becomes 3; the upper test also catches +infinity before the
    // cast.
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(x);
}

const double* find_attr(const CellAttributes& attrs, std::string_view name) {
    const double* found = nullptr;
    for (const auto& [k, v] : attrs)
        if (k == name) found = &v;  // the last of repeated names wins, as in a map
    return found;
}

// Indexed by the asset-focus bin; index 3 gives "cross", which asset_focus_bin maps back to 3.
constexpr std::string_view kFocusTexts[] = {"pm", "crypto", "equity", "cross"};

}  // namespace

// "1_2_0_3" gives (1, 2, 0, 3); "1_2_3" (too few parts), "1_2_0_3_0" (too many), "1_2_0_" (empty
// last part) and "5_0_0_0" (parses but lies outside the grid) all give nullopt. The count test
// comes before parsing, so a fifth part never writes past the array.
std::optional<BehaviorCell> parse_cell_key(std::string_view key) {
    std::array<uint8_t, 4> parts{};
    std::size_t n = 0;
    while (true) {
        std::size_t cut = key.find('_');
        if (n == 4) return std::nullopt;
        auto v = parse_part(key.substr(0, cut));
        if (!v) return std::nullopt;
        parts[n++] = *v;
        if (cut == std::string_view::npos) break;
        key.remove_prefix(cut + 1);
    }
    if (n != 4) return std::nullopt;
    BehaviorCell c{parts[0], parts[1], parts[2], parts[3]};
    if (!in_grid(c)) return std::nullopt;
    return c;
}

// The bytes are promoted to int by to_string, so the key holds digits, in the form parse_cell_key
// reads back.
std::string cell_key(BehaviorCell c) {
    return std::to_string(c.hp) + "_" + std::to_string(c.db) + "_" + std::to_string(c.vp) + "_" +
           std::to_string(c.af);
}

// A missing attribute falls back to the lower edge of the key's bin, for example hp 2 gives 241920
// seconds and db 2 gives -0.2; count fields pass through saturating_u32, so a stored generation of
// 2.7 becomes 2.
StrategyGenome restored_genome(BehaviorCell cell, const CellAttributes& attrs) {
    auto attr = [&](std::string_view name, double fallback) {
        const double* v = find_attr(attrs, name);
        return v ? *v : fallback;
    };
    auto count = [&](std::string_view name) {
        const double* v = find_attr(attrs, name);
        return v ? saturating_u32(*v) : 0u;
    };
    const double hp = cell.hp, db = cell.db, vp = cell.vp;
    StrategyGenome g;
    g.genome_id = "restored_" + cell_key(cell);
    g.source = SpawnSource::Template;
    // Set from the bin, so a cell with af 3 comes back as "cross" whatever text the stored genome
    // had.
    g.asset_focus = std::string(kFocusTexts[cell.af]);
    g.holding_period = attr("holding_period", hp / 5 * 7 * 24 * 3600);
    g.directional_bias = attr("directional_bias", db / 5 * 2 - 1);
    g.volatility_pref = attr("volatility_pref", vp / 3);
    g.fitness = attr("fitness", 0.0);
    g.sharpe = attr("sharpe", 0.0);
    g.max_drawdown = attr("max_drawdown", 0.0);
    g.generation = count("generation");
    g.num_trades = count("num_trades");
    g.complexity = count("complexity");
    // Runs when the traits map to another cell; all three continuous traits are then replaced,
    // even those already in range, while fitness and counts are kept. Centres: hp 2 gives 302400
    // s, db 2 gives 0.0, vp 1 gives 0.5.
    if (!(g.cell() == cell)) {
        // Out-of-bin traits: use the centres of the key's bins so the genome
        // maps to the cell it is stored in.
        g.holding_period = (hp + 0.5) / 5 * 7 * 24 * 3600;
        g.directional_bias = (db + 0.5) / 5 * 2 - 1;
        g.volatility_pref = (vp + 0.5) / 3;
    }
    return g;
}

// The cell is computed before the lock is taken; bin clamps every trait, so the index always lies
// in 0..299. The genome is moved into the slot only when it wins.
bool MapElitesArchive::add(StrategyGenome genome) const {
    const std::size_t i = index_of(genome.cell());
    return grid_.with([&](Grid& g) {
        auto& slot = g.cells[i];
        // The newcomer must be fitter, NaN ranking below every number: a
        // genome with NaN fitness only fills an empty cell, never takes an
        // elite's (it did, since NaN fails ">=" either way), and any number
        // takes a NaN's cell.
        if (slot && !quant::descending_nan_last(genome.fitness, slot->fitness)) return false;
        slot = std::move(genome);
        return true;
    });
}

// Coordinates outside the grid give nullopt instead of an out-of-range index; a hit is copied out
// while the lock is held.
std::optional<StrategyGenome> MapElitesArchive::get(uint8_t hp, uint8_t db, uint8_t vp, uint8_t af) const {
    BehaviorCell c{hp, db, vp, af};
    if (!in_grid(c)) return std::nullopt;
    return grid_.with([&](Grid& g) { return g.cells[index_of(c)]; });
}

// Scans all 300 slots under the lock, keeping a pointer to the current leader and copying only the
// winner after the scan; nullopt when no occupied cell passes pred.
template <class Pred>
std::optional<StrategyGenome> MapElitesArchive::best_where(Pred pred) const {
    return grid_.with([&](Grid& g) -> std::optional<StrategyGenome> {
        const StrategyGenome* best = nullptr;
        for (std::size_t i = 0; i < kArchiveCells; ++i) {
            const auto& slot = g.cells[i];
            if (!slot || !pred(cell_at(i))) continue;
            if (!best || quant::descending_nan_last(slot->fitness, best->fitness)) best = &*slot;
        }
        if (!best) return std::nullopt;
        return *best;
    });
}

std::optional<StrategyGenome> MapElitesArchive::get_best_for_regime(std::string_view regime) const {
    // Directional bin 2 and volatility bin 1 fall under no regime; an unknown regime text gives
    // nullopt.
    if (regime == "trending") return best_where([](BehaviorCell c) { return c.db >= 3; });
    if (regime == "mean_reverting") return best_where([](BehaviorCell c) { return c.db <= 1; });
    if (regime == "volatile") return best_where([](BehaviorCell c) { return c.vp == 2; });
    if (regime == "quiet") return best_where([](BehaviorCell c) { return c.vp == 0; });
    return std::nullopt;
}

// Unlike asset_focus_bin, only the four exact texts match; any other text gives nullopt rather
// than the bin-3 search.
std::optional<StrategyGenome> MapElitesArchive::get_best_for_asset(std::string_view asset_class) const {
    for (uint8_t af = 0; af < 4; ++af)
        if (asset_class == kFocusTexts[af]) return best_where([af](BehaviorCell c) { return c.af == af; });
    return std::nullopt;
}

std::vector<StrategyGenome> MapElitesArchive::get_all() const {
    return grid_.with([&](Grid& g) {
        std::vector<StrategyGenome> out;
        for (const auto& slot : g.cells)
            if (slot) out.push_back(*slot);
        return out;
    });
}

// The stable sort keeps cell-index order among genomes the comparison does not separate; n of 0
// gives an empty list and n above the occupied count gives every occupant.
std::vector<StrategyGenome> MapElitesArchive::best_n(uint64_t n) const {
    return grid_.with([&](Grid& g) {
        // Sort references to the occupants, then copy only the first n.
        std::vector<const StrategyGenome*> order;
        for (const auto& slot : g.cells)
            if (slot) order.push_back(&*slot);
        std::stable_sort(order.begin(), order.end(), [](const StrategyGenome* a, const StrategyGenome* b) {
            return quant::descending_nan_last(a->fitness, b->fitness);
        });
        if (n < order.size()) order.resize(static_cast<std::size_t>(n));
        std::vector<StrategyGenome> out;
        out.reserve(order.size());
        for (const StrategyGenome* p : order) out.push_back(*p);
        return out;
    });
}

uint64_t MapElitesArchive::cells_filled() const {
    return grid_.with([&](Grid& g) {
        return static_cast<uint64_t>(std::count_if(g.cells.begin(), g.cells.end(), [](const auto& s) { return s.has_value(); }));
    });
}

double MapElitesArchive::coverage() const { return static_cast<double>(cells_filled()) / 300.0; }

std::vector<std::pair<BehaviorCell, StrategyGenome>> MapElitesArchive::snapshot() const {
    return grid_.with([&](Grid& g) {
        std::vector<std::pair<BehaviorCell, StrategyGenome>> out;
        for (std::size_t i = 0; i < kArchiveCells; ++i)
            if (g.cells[i]) out.emplace_back(cell_at(i), *g.cells[i]);
        return out;
    });
}

// The new grid is built on the heap without the lock, so a bad key returns before the archive is
// touched; a key given twice keeps its last entry, and empty data empties the archive. The grid is
// moved in under one lock, so readers see the old or the new contents, never a mix.
std::optional<std::string> MapElitesArchive::restore(const ArchiveData& data) const {
    auto fresh = std::make_unique<Grid>();
    for (const auto& [key, attrs] : data) {
        auto cell = parse_cell_key(key);
        if (!cell) return key;
        fresh->cells[index_of(*cell)] = restored_genome(*cell, attrs);
    }
    grid_.with([&](Grid& g) { g = std::move(*fresh); });
    return std::nullopt;
}

void MapElitesArchive::clear() const {
    grid_.with([&](Grid& g) {
        for (auto& slot : g.cells) slot.reset();
    });
}

}  // namespace quorvel::hive
