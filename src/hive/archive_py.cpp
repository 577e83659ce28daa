// MAPElitesArchive as Python sees it.
#include "hive/agent_py.hpp"
#include "hive/archive.hpp"

QUORVEL_PY_CLASS(quorvel::hive::MapElitesArchive);

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::MapElitesArchive;

namespace {

// Copies the occupants under the archive's lock first, then builds the dicts without it. Besides
// the numeric fields restored_genome reads back by name, each value carries genome_id,
// asset_focus, archetype and source, which it does not read: id and asset focus are rebuilt from
// the key.
Ref snapshot(const MapElitesArchive& a) {
    auto cells = a.snapshot();
    DictOut out;
    for (const auto& [cell, g] : cells) {
        DictOut d;
        d.set("genome_id", g.genome_id);
        d.set("fitness", g.fitness);
        d.set("sharpe", g.sharpe);
        d.set("max_drawdown", g.max_drawdown);
        d.set("holding_period", g.holding_period);
        d.set("directional_bias", g.directional_bias);
        d.set("volatility_pref", g.volatility_pref);
        d.set("asset_focus", g.asset_focus);
        d.set("generation", g.generation);
        d.set("num_trades", g.num_trades);
        d.set("complexity", g.complexity);
        // Archetype appears only when the genome has one, as in agent_summary.
        if (g.archetype) d.set("archetype", h::text(*g.archetype));
        d.set("source", h::text(g.source));
        // Keys come from cell_key, the same "hp_db_vp_af" form parse_cell_key accepts, so each
        // snapshot key is one restore takes.
        out.set(h::cell_key(cell).c_str(), d.take());
    }
    return out.take();
}

// Coordinates reach the archive as bytes; values in that range but beyond the grid, such as hp 5,
// give an empty result rather than an error.
std::optional<h::StrategyGenome> get(const MapElitesArchive& a, CLong<uint8_t> hp, CLong<uint8_t> db,
                                     CLong<uint8_t> vp, CLong<uint8_t> af) {
    return a.get(hp.value, db.value, vp.value, af.value);
}

// Moves keys and attribute lists out of the converted maps in their given order, which decides
// which duplicate key wins and which bad key is reported first.
void restore(const MapElitesArchive& a, OrderedMap<std::string, OrderedMap<std::string, double>> data) {
    h::ArchiveData cells;
    cells.reserve(data.items.size());
    for (auto& [key, attrs] : data.items) cells.emplace_back(std::move(key), std::move(attrs.items));
    // The first key naming no cell becomes a ValueError quoting it; the archive keeps its previous
    // contents, since restore checks every key before swapping.
    if (auto bad = a.restore(cells)) {
        raise_value_error("invalid archive cell key '" + *bad +
                          "': expected \"hp_db_vp_af\" with hp and db from 0 to 4, vp from 0 to 2 and af from 0 to 3");
    }
}

}  // namespace

// The Python name is MAPElitesArchive, spelled differently from the C++ class, and the constructor
// takes no arguments.
void add_MAPElitesArchive(Module& m) {
    using A = MapElitesArchive;
    // The docstrings restate the C++ behaviour, so a change to the bins, regime filters or the
    // fitness rule in archive.cpp needs the matching text changed here as well.
    Class<A>("MAPElitesArchive",
             "Quality-diversity archive using a 300-cell MAP-Elites grid.\n\nGrid dimensions:\n"
             "- holding_period: 5 bins (sub-hour to weekly)\n"
             "- directional_bias: 5 bins (strong short to strong long)\n"
             "- volatility_pref: 3 bins (low, medium, high)\n"
             "- asset_focus: 4 bins (pm=0, crypto=1, equity=2, cross=3)\n\n"
             "Each cell stores at most one genome \xe2\x80\x94 the highest-fitness individual\n"
             "that maps to that behavioral niche.")
        .init<&A::create>({})
        .method<&A::add>("add", {"genome"},
                         "Insert a genome into the archive if the cell is empty or if the\n"
                         "genome's fitness exceeds the existing occupant. Returns true if inserted.")
        .method<&get>("get", {"hp", "db", "vp", "af"}, "Retrieve the genome occupying a specific cell, if any.")
        .method<&A::get_best_for_regime>("get_best_for_regime", {"regime"},
                                         "Get the highest-fitness genome suitable for a given regime.\n\n"
                                         "- \"trending\": directional bias bins 3-4 (strong directional)\n"
                                         "- \"mean_reverting\": directional bias bins 0-1 (counter-trend / neutral)\n"
                                         "- \"volatile\": volatility preference bin 2 (high vol)\n"
                                         "- \"quiet\": volatility preference bin 0 (low vol)")
        .method<&A::get_best_for_asset>("get_best_for_asset", {"asset_class"},
                                        "Get the highest-fitness genome for a given asset class.\n\n"
                                        "\"pm\" -> 0, \"crypto\" -> 1, \"equity\" -> 2, \"cross\" -> 3")
        .method<&A::get_all>("get_all", {}, "Return all genomes currently in the archive.")
        .method<&A::best_n>("best_n", {"n"}, "Return the top N genomes by fitness, descending.")
        .method<&A::coverage>("coverage", {}, "Fraction of cells occupied: cells_filled / 300.")
        .method<&A::cells_filled>("cells_filled", {}, "Number of occupied cells.")
        .method<&snapshot>("snapshot", {},
                           "Serialize the archive to a nested dict for persistence.\n\n"
                           "Keys are \"hp_db_vp_af\" cell coordinates, values are genome attributes.")
        .method<&restore>("restore", {"data"},
                          "Restore archive from a serialized dict (e.g., loaded from disk).\n\n"
                          "Expects keys like \"hp_db_vp_af\" and values mapping field names to f64.\n"
                          "Reconstructs minimal StrategyGenome objects with the restored fitness\n"
                          "and behavioral descriptors.")
        .method<&A::clear>("clear", {}, "Clear all genomes from the archive.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
