// What Python sees of the options_overlay module: the three records, the
// SpreadStrategy enum and the six functions.
#include "python/classes.hpp"
#include "python/enums.hpp"
#include "python/steps.hpp"
#include "quant/pricing/options_overlay.hpp"

QUORVEL_PY_CLASS(quorvel::quant::SyntheticOption);
QUORVEL_PY_CLASS(quorvel::quant::VolSurfacePoint);
QUORVEL_PY_CLASS(quorvel::quant::TermStructurePoint);

namespace quorvel::py {

using namespace quant;

// Adds to m, in this order, the three record classes, the SpreadStrategy enum and the six free
// functions. Each function's Python keyword names are listed in the order of its C++ parameters.
void register_options_overlay(Module& m) {
    // Unlike the two point classes below, this class has no init step. Its nine fields, strike
    // included, are exposed read-only, and its repr comes from the C++ member.
    Class<SyntheticOption>("SyntheticOption", "A synthetic option derived from prediction market prices.")
        .ro<&SyntheticOption::market_id>("market_id")
        .ro<&SyntheticOption::strike>("strike")
        .ro<&SyntheticOption::expiry_days>("expiry_days")
        .ro<&SyntheticOption::implied_vol>("implied_vol")
        .ro<&SyntheticOption::delta>("delta")
        .ro<&SyntheticOption::gamma>("gamma")
        .ro<&SyntheticOption::theta>("theta")
        .ro<&SyntheticOption::vega>("vega")
        .ro<&SyntheticOption::price>("price")
        .repr<&SyntheticOption::repr>()
        .add_to(m);
    // The init arguments bind positionally to VolSurfacePoint::create, so the name list must keep
    // the order strike, expiry days, implied volatility.
    Class<VolSurfacePoint>("VolSurfacePoint", "A point on the volatility surface.")
        .init<&VolSurfacePoint::create>({"strike", "expiry_days", "implied_vol"})
        .ro<&VolSurfacePoint::strike>("strike")
        .ro<&VolSurfacePoint::expiry_days>("expiry_days")
        .ro<&VolSurfacePoint::implied_vol>("implied_vol")
        .repr<&VolSurfacePoint::repr>()
        .add_to(m);
    // Same pattern as VolSurfacePoint: the names follow the parameters of
    // TermStructurePoint::create, which are expiry days, implied volatility and price.
    Class<TermStructurePoint>("TermStructurePoint", "A point on the term structure.")
        .init<&TermStructurePoint::create>({"expiry_days", "implied_vol", "price"})
        .ro<&TermStructurePoint::expiry_days>("expiry_days")
        .ro<&TermStructurePoint::implied_vol>("implied_vol")
        .ro<&TermStructurePoint::price>("price")
        .repr<&TermStructurePoint::repr>()
        .add_to(m);
    // The names and values of SpreadStrategy (Butterfly 0, Straddle 1, CalendarSpread 2) sit in
    // the enum_tables entry that the header's EnumTraits specialisation points to.
    add_enum<SpreadStrategy>(m);

    // No keyword has a default, so all three lists must be passed.
    m.def<&build_options_chain>("build_options_chain", {"market_ids", "prices", "expiry_days"},
                                "Build a synthetic options chain from prediction market prices.\n"
                                "\n"
                                "Treats each market price as a binary option and computes implied Greeks.");
    m.def<&vol_surface>("vol_surface", {"strikes", "expiry_days", "prices"},
                        "Build a volatility surface from prices at different strikes and expiries.");
    m.def<&term_structure>("term_structure", {"expiry_days", "prices"},
                           "Build a term structure from prices at different expiries.");
    // size is passed through as given, and the legs come back as SpreadLeg tuples of market id,
    // side and size.
    m.def<&synthetic_butterfly>("synthetic_butterfly", {"lower_market", "center_market", "upper_market", "size"},
                                "Build synthetic butterfly spread legs.\n"
                                "\n"
                                "Returns (lower_buy, center_sell_2x, upper_buy) as (market_id, side, size) tuples.");
    m.def<&synthetic_straddle>("synthetic_straddle", {"market_id", "size"},
                               "Build synthetic straddle legs.\n"
                               "\n"
                               "Returns (yes_buy, no_buy) legs for the same market.");
    m.def<&calendar_spread_legs>("calendar_spread_legs", {"near_market", "far_market", "size"},
                                 "Build calendar spread legs between near and far expiry.");
}

}  // namespace quorvel::py
