// The causal engine; see causal.hpp.
#include "hive/causal.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/interrupt.hpp"
#include "hive/causal_stats.hpp"
#include "hive/ids.hpp"

namespace quorvel::hive {

// Non-finite or non-positive prices are dropped without a trace. A log return is added only once a
// market has a previous price, so the first price of a market only seeds its buffer.
void CausalEngine::update_price(std::string_view market_id, double price) const {
    if (!std::isfinite(price) || !(price > 0.0)) return;
    state_.with([&](State& s) {
        std::string id(market_id);
        auto pb = s.price_buffers.find(id);
        if (pb != s.price_buffers.end() && !pb->second.empty()) {
            double last = pb->second.back();
            // Only positive prices are ever stored, so this guard holds for every stored price.
            if (last > 0.0) {
                double r = std::log(price / last);
                if (std::isfinite(r)) {
                    // The pop happens once the size reaches kPriceCap, so the return buffer holds
                    // at most 499 values (kReturnCap), while the price buffer below holds up to
                    // 500.
                    auto& rb = s.return_buffers[id];
                    rb.push_back(r);
                    if (rb.size() >= kPriceCap) rb.pop_front();
                }
            }
        }
        // Reuses the iterator found above when the market exists; operator[] creates the buffer
        // for a new market. Inserting into return_buffers does not touch this map's iterator.
        auto& buf = pb != s.price_buffers.end() ? pb->second : s.price_buffers[id];
        buf.push_back(price);
        if (buf.size() > kPriceCap) buf.pop_front();
    });
}

namespace {

// One market's series as the pair loop reads it.
struct Series {
    // A copy of the market's return buffer, taken under the lock.
    std::vector<double> values;
    std::vector<uint8_t> bins;  // tertile bins of the whole series
    // The restricted Granger fit depends only on the target series and the aligned length, so one
    // result per length serves every source paired with this target.
    std::map<std::size_t, double> restricted_rss;  // by aligned length
    // False when the market has no return buffer or has fewer than min_observations returns; the
    // pair loop skips such markets.
    bool usable = false;
};

}  // namespace

CausalGraph CausalEngine::build_causal_graph(std::optional<std::vector<std::string>> markets,
                                             double granger_pvalue_threshold, double te_threshold,
                                             uint64_t min_observations) const {
    std::vector<std::string> list;
    // Distinct markets of the list and their copied series.
    std::unordered_map<std::string, Series> series;
    state_.with([&](State& s) {
        // An explicit list is moved in as given. The default takes every market that has a return
        // buffer, in the map's unspecified order.
        if (markets) {
            list = std::move(*markets);
        } else {
            list.reserve(s.return_buffers.size());
            for (const auto& [id, buf] : s.return_buffers) list.push_back(id);
        }
        for (const auto& id : list) {
            // A market named more than once in the list is copied only once.
            if (series.count(id)) continue;
            Series& sr = series[id];
            auto it = s.return_buffers.find(id);
            // A missing or short market still gets an entry, marked unusable, and it stays in the
            // graph's market list with no edges.
            if (it == s.return_buffers.end() || it->second.size() < min_observations) continue;
            sr.values.assign(it->second.begin(), it->second.end());
            sr.usable = true;
        }
    });
    // Binning sorts each whole series, which is done after the lock is released.
    for (auto& [id, sr] : series)
        if (sr.usable) sr.bins = tertile_bins(sr.values);

    std::vector<Series*> at;
    at.reserve(list.size());
    // The series map gets no more insertions from here on, since every id is already present, so
    // these pointers stay valid for the whole pair loop.
    for (const auto& id : list) at.push_back(&series[id]);

    std::vector<CausalEdge> edges;
    InterruptPoller poller(1024);
    for (std::size_t i = 0; i < list.size(); ++i) {
        for (std::size_t j = 0; j < list.size(); ++j) {
            if (i == j) continue;
            Series& sx = *at[i];
            Series& sy = *at[j];
            if (!sx.usable || !sy.usable) {
                poller.tick();
                continue;
            }
            poller.tick(1024);  // a tested pair is work enough for a poll
            // Both series are cut to the shorter length, and the statistics read the first n
            // values of each.
            std::size_t n = std::min(sx.values.size(), sy.values.size());
            GrangerResult g;
            // The Granger test needs at least 13 aligned values; below that g keeps its default
            // result. The restricted fit is computed once per target and length and then reused.
            if (n >= 13) {
                auto cached = sy.restricted_rss.find(n);
                if (cached == sy.restricted_rss.end())
                    cached = sy.restricted_rss.emplace(n, granger_restricted_rss(sy.values, n)).first;
                g = granger_f_test_with(sx.values, sy.values, n, cached->second);
            }
            double te = causal_transfer_entropy_binned(sx.bins, sy.bins, n);
            int32_t lag = best_lead_lag(sx.values, sy.values, n);
            double weight;
            // A Granger result takes precedence: weight is F/100 capped at 1, so F = 37 gives 0.37
            // and F = 250 gives 1. Otherwise transfer entropy above its threshold gives a weight
            // of min(te, 1). Both comparisons are strict, and a NaN p fails the first one.
            if (granger_pvalue_threshold > g.p) {
                weight = std::min(g.f, 100.0) / 100.0;
            } else if (te > te_threshold) {
                weight = std::min(te, 1.0);
            } else {
                continue;
            }
            // Each edge stores the p-value, the transfer entropy and the lag, whichever test added
            // it.
            edges.push_back({list[i], list[j], g.p, te, lag, weight});
        }
    }
    CausalGraph graph{std::move(edges), std::move(list), wall_clock()};
    // The last check before the graph is kept: a Ctrl-C that landed in the
    // last pair's tests stops the build.
    poll_interrupt();
    state_.with([&](State& s) {
        // The previous current graph becomes previous_graph, so detect_causal_break always
        // compares the last two builds, even when they covered different market lists.
        s.previous_graph = std::move(s.current_graph);
        s.current_graph = graph;
    });
    return graph;
}

std::vector<std::string> CausalEngine::causal_parents(std::string_view market_id) const {
    return state_.with([&](State& s) {
        std::vector<std::string> out;
        // Lists the source of every current edge into the market, whichever test added the edge;
        // the list is empty when no graph has been built yet.
        if (s.current_graph)
            for (const auto& e : s.current_graph->edges)
                if (e.target == market_id) out.push_back(e.source);
        return out;
    });
}

// Jaccard similarity of the two directed edge sets. For example, current {A→B, B→C} and previous
// {A→B, C→A} share 1 edge in a union of 3, giving 0.333, which is below 0.5 and so counts as a
// break. Fewer than two graphs, or two empty graphs, report no break.
bool CausalEngine::detect_causal_break(double jaccard_threshold) const {
    return state_.with([&](State& s) {
        if (!s.current_graph || !s.previous_graph) return false;
        using Pairs = std::set<std::pair<std::string, std::string>>;
        Pairs a, b;
        for (const auto& e : s.current_graph->edges) a.emplace(e.source, e.target);
        for (const auto& e : s.previous_graph->edges) b.emplace(e.source, e.target);
        std::size_t common = 0;
        for (const auto& p : a) common += b.count(p);
        std::size_t uni = a.size() + b.size() - common;
        if (uni == 0) return false;
        double j = static_cast<double>(common) / static_cast<double>(uni);
        return jaccard_threshold > j;
    });
}

// Groups edges by source in order of first appearance; `where` maps each source to its slot in
// `out`, so each source appears once.
FlowMap CausalEngine::information_flow_map() const {
    return state_.with([](State& s) {
        FlowMap out;
        if (!s.current_graph) return out;
        std::unordered_map<std::string, std::size_t> where;
        for (const auto& e : s.current_graph->edges) {
            auto [it, fresh] = where.emplace(e.source, out.size());
            if (fresh) out.emplace_back(e.source, std::vector<std::pair<std::string, double>>{});
            out[it->second].second.emplace_back(e.target, e.weight);
        }
        return out;
    });
}

// Observation counts cover return buffers only: a market with a single price has no return buffer
// and is not counted. Min and max stay 0 when no market is tracked.
CausalStatus CausalEngine::status() const {
    return state_.with([](State& s) {
        CausalStatus st{s.return_buffers.size(), 0, 0, s.current_graph.has_value(),
                        s.current_graph ? s.current_graph->edges.size() : 0, s.previous_graph.has_value()};
        bool first = true;
        for (const auto& [id, buf] : s.return_buffers) {
            uint64_t n = buf.size();
            st.min_observations = first ? n : std::min(st.min_observations, n);
            st.max_observations = first ? n : std::max(st.max_observations, n);
            first = false;
        }
        return st;
    });
}

}  // namespace quorvel::hive
