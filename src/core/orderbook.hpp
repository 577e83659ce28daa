// A full two-sided (level 2) order book of one instrument at one moment, and
// the top-of-book and depth statistics read from it.
//
// Producers (the engine's book store, the book simulator, the book-fetching
// functions) fill the level lists directly and keep them ordered: bids best
// first and descending by price, asks best first and ascending. The
// statistics rely on that order and never sort, merge or drop levels, so they
// are single forward passes over the first N levels. Sums start from -0.0 and
// add in level order, which makes an empty selection come out as -0.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// One level: (price, size).
using BookLevel = std::pair<double, double>;

struct OrderbookSnapshot {
    std::vector<BookLevel> bid_levels{};  // best first, descending by price
    std::vector<BookLevel> ask_levels{};  // best first, ascending by price
    double timestamp = 0.0;
    std::string source{};

    // An empty book; nothing is checked (a NaN timestamp is stored as is).
    static OrderbookSnapshot create(double timestamp = 0.0, std::string source = "");

    const std::vector<BookLevel>& bids() const { return bid_levels; }
    const std::vector<BookLevel>& asks() const { return ask_levels; }
    uint64_t bid_depth_levels() const { return bid_levels.size(); }
    uint64_t ask_depth_levels() const { return ask_levels.size(); }
    std::optional<BookLevel> best_bid() const;
    std::optional<BookLevel> best_ask() const;

    // Best ask - best bid, or 0.0 unless both sides have levels.
    double spread() const;
    // (best bid + best ask) * 0.5, or 0.0 unless both sides have levels.
    double mid() const;
    // Mean of the two sides' volume-weighted prices over the top `levels`
    // levels; one side's alone when only it has size; 0.0 when neither has.
    double vwap_mid(uint64_t levels = 5) const;
    // bid size / (ask size + bid size) over the top `levels` levels; 0.5
    // when that total is not above zero.
    double imbalance(uint64_t levels = 5) const;
    // Total size of the top `levels` levels; all levels when absent.
    double bid_depth(std::optional<uint64_t> levels = std::nullopt) const;
    double ask_depth(std::optional<uint64_t> levels = std::nullopt) const;
    // (bid size, ask size) of the leading levels within `price_range` of the
    // mid; each side stops at its first level outside the range.
    std::pair<double, double> depth_within(double price_range) const;

    // "OrderbookSnapshot(bids=2 asks=2 spread=0.0200 mid=0.5100)"
    std::string repr() const;
};

}  // namespace quorvel
