// What Python sees of the liquidity_agg module: four classes and four
// functions. Venue quotes arrive as (venue, price, size) tuples and venue
// mappings as (venue, market id) tuples; every malformed item is a
// TypeError naming the argument.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/liquidity_agg.hpp"

// Names each of the four records that register_liquidity_agg below builds a Python class for, at
// global scope before the quorvel::py namespace opens.
QUORVEL_PY_CLASS(quorvel::quant::AggregatedLevel);
QUORVEL_PY_CLASS(quorvel::quant::AggregatedBook);
QUORVEL_PY_CLASS(quorvel::quant::SmartRouteDecision);
QUORVEL_PY_CLASS(quorvel::quant::VenueMapping);

namespace quorvel::py {

namespace {
// Returns `o` if it is a tuple of exactly `n` items. Otherwise it reports a type error naming
// `shape` and the type received. For a tuple of the wrong size the text also ends with its length,
// e.g. " of length 2".
PyObject* tuple_item_of(PyObject* o, Py_ssize_t n, const char* shape) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != n)
        raise_type_error(std::string("expected a tuple ") + shape + ", got '" + type_qualname(o) + "'" +
                         (PyTuple_Check(o) ? " of length " + std::to_string(PyTuple_GET_SIZE(o)) : std::string()));
    return o;
}

// The (venue, market id) pairs of a VenueMapping.
struct VenueIds {
    // Wrapping the pairs gives them their own Conv specialization below. That lets each item be
    // checked as a 2-tuple with the (venue, market_id) message.
    std::vector<std::pair<std::string, std::string>> items;
};
}  // namespace

template <>
struct Conv<quant::VenueQuote> {
    // The shape check runs first because PyTuple_GET_ITEM does no type or bounds checking. It must
    // only ever see a tuple known to have 3 items.
    static quant::VenueQuote load(PyObject* o) {
        tuple_item_of(o, 3, "(venue, price, size)");
        quant::VenueQuote q;
        // Item 0 loads as a string, and items 1 and 2 load as doubles. Price and size are not
        // range-checked here; build_aggregated_book drops invalid quotes later.
        q.venue = Conv<std::string>::load(PyTuple_GET_ITEM(o, 0));
        q.price = Conv<double>::load(PyTuple_GET_ITEM(o, 1));
        q.size = Conv<double>::load(PyTuple_GET_ITEM(o, 2));
        return q;
    }
};

template <>
struct Conv<VenueIds> {
    static VenueIds load(PyObject* o) {
        VenueIds out;
        // The first callback handles one element. The second receives a count n that is used only
        // to reserve space in `out.items`.
        for_each_item(
            o,
            [&](PyObject* item) {
                // Each element must be a 2-tuple of strings. Repeated venues are kept as given, in
                // input order.
                tuple_item_of(item, 2, "(venue, market_id)");
                std::string venue = Conv<std::string>::load(PyTuple_GET_ITEM(item, 0));
                std::string id = Conv<std::string>::load(PyTuple_GET_ITEM(item, 1));
                out.items.emplace_back(std::move(venue), std::move(id));
            },
            [&](size_t n) { reserve_items(out.items, n); });
        return out;
    }
};

namespace {
using namespace quorvel::quant;

// Python constructor of VenueMapping: the pairs are moved in and keep their input order.
VenueMapping make_mapping(std::string canonical_id, VenueIds ids) {
    return VenueMapping{std::move(canonical_id), std::move(ids.items)};
}

// Takes the lists by value, so this function owns the converted vectors. It hands them to the
// rvalue overload, which moves venue names instead of copying them.
AggregatedBook aggregate(std::vector<VenueQuote> venue_bids, std::vector<VenueQuote> venue_asks) {
    return build_aggregated_book(std::move(venue_bids), std::move(venue_asks));
}
}  // namespace

void register_liquidity_agg(Module& m) {
    // The constructor arguments come in the order (price, size, venue), matching
    // AggregatedLevel::create. Every field is registered with .ro.
    Class<AggregatedLevel>("AggregatedLevel", "A single price level in the aggregated book.")
        .init<&AggregatedLevel::create>({"price", "size", "venue"})
        .ro<&AggregatedLevel::price>("price")
        .ro<&AggregatedLevel::size>("size")
        .ro<&AggregatedLevel::venue>("venue")
        .repr<&AggregatedLevel::repr>()
        .add_to(m);
    // No .init is registered. Books are produced by aggregate_books below.
    Class<AggregatedBook>("AggregatedBook", "Aggregated orderbook across venues.")
        .ro<&AggregatedBook::bids>("bids")
        .ro<&AggregatedBook::asks>("asks")
        .ro<&AggregatedBook::best_bid>("best_bid")
        .ro<&AggregatedBook::best_ask>("best_ask")
        .ro<&AggregatedBook::mid_price>("mid_price")
        .ro<&AggregatedBook::total_bid_size>("total_bid_size")
        .ro<&AggregatedBook::total_ask_size>("total_ask_size")
        .method<&AggregatedBook::spread>("spread")
        .repr<&AggregatedBook::repr>()
        .add_to(m);
    // Also registered without .init; smart_route produces these. fills_across_venues holds one
    // (venue, price, size taken) entry per level used, best price first.
    Class<SmartRouteDecision>("SmartRouteDecision", "Smart routing decision.")
        .ro<&SmartRouteDecision::venue>("venue")
        .ro<&SmartRouteDecision::price>("price")
        .ro<&SmartRouteDecision::size>("size")
        .ro<&SmartRouteDecision::expected_cost>("expected_cost")
        .ro<&SmartRouteDecision::fills_across_venues>("fills_across_venues")
        .repr<&SmartRouteDecision::repr>()
        .add_to(m);
    // venue_market_ids is converted through Conv<VenueIds>, so each item must be a 2-tuple of
    // strings.
    Class<VenueMapping>("VenueMapping", "Venue mapping for cross-venue equivalence.")
        .init<&make_mapping>({"canonical_id", "venue_market_ids"})
        .ro<&VenueMapping::canonical_id>("canonical_id")
        .ro<&VenueMapping::venue_market_ids>("venue_market_ids")
        .repr<&VenueMapping::repr>()
        .add_to(m);
    // The Python name aggregate_books is bound to the local `aggregate`, not to
    // build_aggregated_book. That sends the lists down the path that moves names out of the
    // quotes.
    m.def<&aggregate>("aggregate_books", {"venue_bids", "venue_asks"},
                      "Aggregate orderbooks from multiple venues into a unified book.\n"
                      "\n"
                      "`venue_bids` and `venue_asks` are lists of (venue_name, price, size) tuples.");
    // An unknown side or a non-finite size comes back as the error branch of smart_route's
    // CallResult.
    m.def<&smart_route>("smart_route", {"book", "side", "size"},
                        "Route an order to the best venue(s) based on aggregated book.\n"
                        "\n"
                        "`side` is \"buy\" (walks the asks, lowest first) or \"sell\" (walks the bids, highest "
                        "first).");
    m.def<&best_venue>("best_venue", {"book", "side"},
                       "Find the single best venue for an order.\n"
                       "\n"
                       "`side` is \"buy\" or \"sell\". Returns (venue, price), or (\"\", 0.0) when that side is "
                       "empty.");
    // Bound directly to merged_mid_price, which takes const references. Venue names are therefore
    // copied into a temporary book that is discarded after its mid is read.
    m.def<&merged_mid_price>("merged_mid_price", {"venue_bids", "venue_asks"},
                             "Compute the merged mid-price from aggregated book.\n"
                             "\n"
                             "`venue_bids` and `venue_asks` are lists of (venue_name, price, size) tuples.");
}

}  // namespace quorvel::py
