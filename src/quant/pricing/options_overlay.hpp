// Option-style views on prediction markets: each market price is read as
// the price of a binary option struck at 0.5, giving an implied volatility
// (from an Abramowitz-Stegun 26.2.23 normal quantile) and four Greeks per
// market, a volatility surface, a term structure, and the legs of
// straddles, butterflies and calendar spreads. Nothing is validated: prices
// are clamped, expiries floored and volatilities capped, and lists of
// different lengths are cut to the shortest.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/enum_info.hpp"

namespace quorvel::quant {

enum class SpreadStrategy : uint8_t { Butterfly = 0, Straddle = 1, CalendarSpread = 2 };

namespace enum_tables {
inline constexpr EnumMember spread_strategy_members[] = {{"Butterfly", 0}, {"Straddle", 1}, {"CalendarSpread", 2}};
inline constexpr EnumInfo spread_strategy_info{"SpreadStrategy", "Spread strategy type.", spread_strategy_members};
}  // namespace enum_tables

struct SyntheticOption {
    std::string market_id;
    double strike = 0.5;
    double expiry_days = 0.0;
    double implied_vol = 0.0;
    double delta = 0.0;
    double gamma = 0.0;
    double theta = 0.0;
    double vega = 0.0;
    double price = 0.0;
    std::string repr() const;
};

struct VolSurfacePoint {
    double strike = 0.0;
    double expiry_days = 0.0;
    double implied_vol = 0.0;
    static VolSurfacePoint create(double strike, double expiry_days, double implied_vol);
    std::string repr() const;
};

struct TermStructurePoint {
    double expiry_days = 0.0;
    double implied_vol = 0.0;
    double price = 0.0;
    static TermStructurePoint create(double expiry_days, double implied_vol, double price);
    std::string repr() const;
};

// (market id, side, size)
using SpreadLeg = std::tuple<std::string, std::string, double>;

// The annualised volatility at which a binary price p with the given expiry
// in days reads as Phi(-sigma sqrt(T) / 2) = min(p, 1 - p), capped at 5.
double binary_implied_vol(double price, double expiry_days);

std::vector<SyntheticOption> build_options_chain(const std::vector<std::string>& market_ids,
                                                 const std::vector<double>& prices,
                                                 const std::vector<double>& expiry_days);
std::vector<VolSurfacePoint> vol_surface(const std::vector<double>& strikes, const std::vector<double>& expiry_days,
                                         const std::vector<double>& prices);
std::vector<TermStructurePoint> term_structure(const std::vector<double>& expiry_days,
                                               const std::vector<double>& prices);
std::vector<SpreadLeg> synthetic_butterfly(const std::string& lower_market, const std::string& center_market,
                                           const std::string& upper_market, double size);
std::vector<SpreadLeg> synthetic_straddle(const std::string& market_id, double size);
std::vector<SpreadLeg> calendar_spread_legs(const std::string& near_market, const std::string& far_market,
                                            double size);

}  // namespace quorvel::quant

namespace quorvel {
template <>
struct EnumTraits<quant::SpreadStrategy> {
    static constexpr const EnumInfo& info = quant::enum_tables::spread_strategy_info;
};
}  // namespace quorvel
