// The MAP-Elites archive: a 5 x 5 x 3 x 4 grid of behaviour cells (holding
// period, directional bias, volatility preference, asset focus), each
// holding at most one genome, the fittest offered for that niche. Queries
// scan at most 300 cells; every genome stored or handed out is a copy.
//
// `restore` validates all of its input before touching the archive: a key
// that names no cell of the grid is refused and the archive stays as it was.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hive/agent.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

inline constexpr std::size_t kArchiveCells = 300;

using CellAttributes = std::vector<std::pair<std::string, double>>;
using ArchiveData = std::vector<std::pair<std::string, CellAttributes>>;

// Parses "hp_db_vp_af" (each part an optional "+" and decimal digits, 0 to
// 255) into a cell inside the grid; empty otherwise.
std::optional<BehaviorCell> parse_cell_key(std::string_view key);
std::string cell_key(BehaviorCell c);
// The genome `restore` builds for a cell from its numeric attributes.
StrategyGenome restored_genome(BehaviorCell cell, const CellAttributes& attributes);

class MapElitesArchive {
public:
    static MapElitesArchive create() { return {}; }

    bool add(StrategyGenome genome) const;
    std::optional<StrategyGenome> get(uint8_t hp, uint8_t db, uint8_t vp, uint8_t af) const;
    std::optional<StrategyGenome> get_best_for_regime(std::string_view regime) const;
    std::optional<StrategyGenome> get_best_for_asset(std::string_view asset_class) const;
    std::vector<StrategyGenome> get_all() const;
    std::vector<StrategyGenome> best_n(uint64_t n) const;
    double coverage() const;
    uint64_t cells_filled() const;
    std::vector<std::pair<BehaviorCell, StrategyGenome>> snapshot() const;
    // Replaces the whole archive; returns the first invalid key (and changes
    // nothing) when a key names no cell of the grid.
    std::optional<std::string> restore(const ArchiveData& data) const;
    void clear() const;

private:
    struct Grid {
        std::array<std::optional<StrategyGenome>, kArchiveCells> cells;
    };
    template <class Pred>
    std::optional<StrategyGenome> best_where(Pred pred) const;

    StateLock<Grid> grid_;
};

}  // namespace quorvel::hive
