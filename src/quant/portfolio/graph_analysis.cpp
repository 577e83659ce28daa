// Market graph, communities and contagion.
//
// Louvain's local moves add up a node's links per neighbouring community in
// one pass over its row (each community's sum still receives its terms in
// node order, so the sums are those of one loop per community); Brandes'
// algorithm reuses its buffers across sources. Sorts run on finite keys
// (non-finite values are replaced before sorting), so the comparisons are
// strict weak orders and the stable sorts keep input order among equals.
#include "quant/portfolio/graph_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// Code points written as \u{hex} in a name: the controls (C0, DEL, C1, with
// \t \r \n \0 written as such) and the invisible format and separator
// characters (soft hyphen, zero-width and direction marks, line and
// paragraph separators, word joiners, the byte-order mark).
bool escaped_code_point(uint32_t c) {
    // The ranges are inclusive. 0x7f–0x9f covers DEL and the C1 controls, 0x200b–0x200f the
    // zero-width and direction marks, 0x2028–0x202e the line and paragraph separators and
    // embedding marks, and 0x2060–0x206f the word-joiner block. Tab, CR, LF and NUL also fall
    // under c < 0x20, but append_quoted's switch catches them first.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff;
}

// A name in double quotes, escaped as a debug view of a string shows it:
// backslash and double quote escaped, and the code points above.
void append_quoted(std::string& out, const std::string& s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Length of the UTF-8 sequence (the text came from a Python str, so
        // it is well formed; a stray byte is copied as it is).
        size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        // A sequence cut off by the end of the string is taken one byte at a time, so the loop
        // never reads past s.size().
        if (i + len > s.size()) len = 1;
        uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (escaped_code_point(cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    // An unescaped character copies its original bytes, so multi-byte UTF-8 passes
                    // through as it came in rather than being rebuilt from cp.
                    out.append(s, i, len);
                }
        }
        i += len;
    }
    out += '"';
}

// Shape is always checked: n rows of n entries each. Finiteness is checked only on request,
// because contagion_risk skips non-finite weights itself while detect_communities needs finite
// sums.
CallResult<void> check_adjacency(const Rows& a, size_t n, bool check_finite) {
    if (a.size() != n) return PlainError::value("adjacency matrix rows must match names length");
    for (size_t i = 0; i < n; ++i)
        if (a[i].size() != n)
            return PlainError::value("adjacency matrix row " + std::to_string(i) + " has incorrect length");
    if (check_finite)
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                if (!std::isfinite(a[i][j]))
                    return PlainError::value("adj_matrix[" + std::to_string(i) + "][" + std::to_string(j) +
                                             "] is not finite");
    return {};
}

// Kruskal's algorithm on the distance sqrt(2(1 - rho)), reading only the upper triangle of corr.
// Example: rho = 1 gives 0, rho = 0.5 gives 1, and rho = -1 gives 2. Each returned edge carries
// the correlation, not the distance.
std::vector<GraphEdge> kruskal_mst(const Matrix& corr, const std::vector<std::string>& names) {
    const size_t n = names.size();
    std::vector<GraphEdge> out;
    // Zero or one name has no edges. Returning here also keeps n - 1 from wrapping in the reserve
    // calls below.
    if (n <= 1) return out;
    struct Cand {
        double d;
        uint32_t i, j;
    };
    std::vector<Cand> cands;
    cands.reserve(n * (n - 1) / 2);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            double rho = corr[i][j];
            // Clamping keeps 1 - rho in [0, 2], so an infinite rho acts as ±1. A NaN rho makes arg
            // NaN, which is given distance 0, the same as perfect correlation.
            if (!std::isnan(rho)) rho = std::min(1.0, std::max(-1.0, rho));
            const double arg = 2.0 * (1.0 - rho);
            const double d = finite_or_zero(std::sqrt(std::isnan(arg) ? 0.0 : std::max(arg, 0.0)));
            cands.push_back({d, static_cast<uint32_t>(i), static_cast<uint32_t>(j)});
        }
        poll_interrupt();
    }
    // The stable sort keeps equal distances in (i, j) row-major order, so ties take the lower
    // index pair first and the tree comes out the same on every run.
    polled_stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.d < b.d; });
    std::vector<uint32_t> parent(n), rank(n, 0);
    std::iota(parent.begin(), parent.end(), 0u);
    // Walks up to the root, then points every node on that path straight at it. Together with
    // union by rank below, this keeps the trees shallow.
    auto find = [&](uint32_t x) {
        uint32_t root = x;
        while (parent[root] != root) root = parent[root];
        while (parent[x] != root) {
            uint32_t next = parent[x];
            parent[x] = root;
            x = next;
        }
        return root;
    };
    out.reserve(n - 1);
    InterruptPoller poll(1 << 16);
    for (const Cand& c : cands) {
        poll.tick();
        uint32_t ri = find(c.i), rj = find(c.j);
        if (ri == rj) continue;
        // The lower-ranked root is hung under the higher one, and rank grows only when two equal
        // ranks merge.
        if (rank[ri] < rank[rj]) std::swap(ri, rj);
        parent[rj] = ri;
        if (rank[ri] == rank[rj]) ++rank[ri];
        out.push_back({names[c.i], names[c.j], finite_or_zero(corr[c.i][c.j])});
        // A tree over n nodes has n - 1 edges, so the scan stops once it has them. Every pair is a
        // candidate, so the tree always completes.
        if (out.size() == n - 1) break;
    }
    return out;
}

}  // namespace

std::string GraphNode::repr() const {
    std::string s = "GraphNode('" + name + "', degree=" + std::to_string(degree) + ", betweenness=";
    append_fixed(s, betweenness, 4);
    s += ", closeness=";
    append_fixed(s, closeness, 4);
    return s + ")";
}

std::string GraphEdge::repr() const {
    std::string s = "GraphEdge('" + source + "' -> '" + target + "', weight=";
    append_fixed(s, weight, 4);
    return s + ")";
}

// Members go through append_quoted, so quotes, backslashes and invisible characters in names are
// shown escaped, unlike the single-quoted names in the other reprs.
std::string Community::repr() const {
    std::string s = "Community(id=" + std::to_string(id) + ", members=[";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) s += ", ";
        append_quoted(s, members[i]);
    }
    s += "], modularity=";
    append_fixed(s, modularity, 4);
    return s + ")";
}

std::string MarketGraph::repr() const {
    std::string s = "MarketGraph(nodes=" + std::to_string(nodes.size()) + ", edges=" + std::to_string(edges.size()) +
                    ", communities=" + std::to_string(communities.size()) + ", density=";
    append_fixed(s, density, 4);
    return s + ")";
}

// Brandes' algorithm on an unweighted graph given as adjacency lists. One BFS per source counts
// shortest paths and records predecessors, then a reverse sweep accumulates dependencies. All the
// buffers are sized once and reset for each source.
std::pair<std::vector<double>, std::vector<double>> node_centrality(const std::vector<std::vector<uint32_t>>& adj) {
    const size_t n = adj.size();
    std::vector<double> between(n, 0.0), close(n, 0.0);
    std::vector<int32_t> dist(n);
    std::vector<double> paths(n), dep(n);
    std::vector<std::vector<uint32_t>> pred(n);
    std::vector<uint32_t> queue, visit;
    queue.reserve(n);
    visit.reserve(n);
    InterruptPoller poller(1u << 16);
    for (size_t s = 0; s < n; ++s) {
        std::fill(dist.begin(), dist.end(), -1);
        std::fill(paths.begin(), paths.end(), 0.0);
        for (auto& p : pred) p.clear();
        dist[s] = 0;
        paths[s] = 1.0;
        queue.clear();
        visit.clear();
        queue.push_back(static_cast<uint32_t>(s));
        // work counts the nodes plus every scanned adjacency entry, so the poller advances in step
        // with the BFS cost.
        size_t head = 0, work = n;
        while (head < queue.size()) {
            const uint32_t v = queue[head++];
            visit.push_back(v);
            work += adj[v].size();
            for (uint32_t w : adj[v]) {
                // A dist of -1 marks a node not yet visited. The first discovery fixes its BFS
                // level, and every edge arriving from the previous level adds that parent's path
                // count.
                if (dist[w] < 0) {
                    dist[w] = dist[v] + 1;
                    queue.push_back(w);
                }
                if (dist[w] == dist[v] + 1) {
                    paths[w] += paths[v];
                    pred[w].push_back(v);
                }
            }
        }
        // Closeness covers only the reachable set: r reached nodes divided by their total distance
        // D. Example: two neighbours at distance 1 and one node at 2 give r = 3, D = 4, closeness
        // 0.75. An isolated node keeps 0.
        size_t r = 0;
        int64_t D = 0;
        for (size_t v = 0; v < n; ++v) {
            if (dist[v] > 0) {
                ++r;
                D += dist[v];
            }
        }
        if (D > 0 && r > 0) close[s] = static_cast<double>(r) / static_cast<double>(D);
        std::fill(dep.begin(), dep.end(), 0.0);
        // visit is in non-decreasing distance order. Walking it backwards finishes each node's
        // dependency before that dependency is passed to its predecessors.
        for (size_t k = visit.size(); k-- > 0;) {
            const uint32_t w = visit[k];
            if (w == s) continue;
            if (paths[w] > 0)
                for (uint32_t v : pred[w]) dep[v] += (paths[v] / paths[w]) * (1.0 + dep[w]);
            between[w] += dep[w];
        }
        poller.tick(work);
    }
    // Each unordered pair is counted once from each end, so dividing by (n-1)(n-2) normalises by
    // the (n-1)(n-2)/2 pairs. Example: for the path a-b-c, b has a raw score of 2 (once from a,
    // once from c), and 2 / 2 = 1. With fewer than 3 nodes, no node lies between two others.
    const double scale = n >= 3 ? static_cast<double>(n - 1) * static_cast<double>(n - 2) : 1.0;
    for (size_t v = 0; v < n; ++v) {
        between[v] = finite_or_zero(between[v] / scale);
        close[v] = finite_or_zero(close[v]);
    }
    return {std::move(between), std::move(close)};
}

// One level of Louvain. Nodes move one at a time to the neighbouring community with the largest
// positive modularity gain, until a pass moves nobody or 100 passes have run. Communities are
// never merged into super-nodes, and labels start as node indices.
std::vector<size_t> louvain_partition(const Matrix& a) {
    const size_t n = a.size();
    std::vector<size_t> label(n);
    std::iota(label.begin(), label.end(), size_t{0});
    if (n == 0) return label;
    // m sums every entry, including both triangles and the diagonal, and k[i] is row i's sum. For
    // a symmetric matrix, m is therefore twice the total edge weight.
    double m = 0.0;
    std::vector<double> k(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const auto row = a[i];
        double s = 0.0;
        for (size_t j = 0; j < n; ++j) {
            m += row[j];
            s += row[j];
        }
        k[i] = s;
    }
    // With zero or negative total weight there is nothing to optimise, so every node stays alone.
    if (m < 1e-15) return label;
    const double m2 = m * m;
    std::vector<double> tot = k;
    std::vector<double> bucket(n, 0.0);
    // seen[l] holds a stamp. A value of i means bucket[l] was reset for node i; a value of n + i
    // means l is already in cands for node i.
    std::vector<size_t> seen(n, SIZE_MAX), touched, cands;
    touched.reserve(n);
    cands.reserve(n);
    InterruptPoller poller(1u << 16);
    for (int pass = 0; pass < 100; ++pass) {
        bool moved = false;
        for (size_t i = 0; i < n; ++i) {
            const auto row = a[i];
            const size_t own = label[i];
            touched.clear();
            cands.clear();
            for (size_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const size_t lj = label[j];
                // bucket[l] collects node i's weight to community l, excluding its own self-loop.
                if (seen[lj] != i) {
                    seen[lj] = i;
                    bucket[lj] = 0.0;
                    touched.push_back(lj);
                }
                bucket[lj] += row[j];
            }
            // Candidates in order of first occurrence along the row. The
            // stamp `n + i` keeps them apart from the bucket stamps.
            for (size_t l = 0; l < n; ++l) {
                const size_t ll = label[l];
                // Only communities reached by a positive link are candidates. i's own community is
                // excluded because staying put is the zero-gain default.
                if (row[l] > 0 && ll != own && seen[ll] != n + i) {
                    seen[ll] = n + i;
                    cands.push_back(ll);
                }
            }
            // If no other node shares i's community, that bucket was never stamped for i, and the
            // weight inside is 0.
            const double own_in = seen[own] == i ? bucket[own] : 0.0;
            double best_gain = 0.0;
            size_t best = SIZE_MAX;
            for (size_t c : cands) {
                const double in_c = bucket[c];
                // The gain of moving i from own to c is the change in internal weight over m,
                // minus the change in expected weight over m². tot[own] - k[i] is own's total
                // without i.
                const double gain = (in_c - own_in) / m - (tot[c] - (tot[own] - k[i])) * k[i] / m2;
                // The strict > with best_gain starting at 0 means only a positive gain moves i.
                // Among equal gains, the first candidate along the row wins.
                if (gain > best_gain) {
                    best_gain = gain;
                    best = c;
                }
            }
            // Reset the stamps so the next node starts clean.
            for (size_t c : touched) seen[c] = SIZE_MAX;
            // Stamps repeat every pass. Without this reset, node i in the next pass would find
            // stamp i still present and add onto stale bucket sums.
            for (size_t c : cands) seen[c] = SIZE_MAX;
            if (best != SIZE_MAX) {
                // tot is updated in place, so later nodes in the same pass see this move.
                tot[own] = tot[own] - k[i];
                tot[best] = tot[best] + k[i];
                label[i] = best;
                moved = true;
            }
            poller.tick(2 * n);
        }
        if (!moved) break;
    }
    // Labels are renumbered by first appearance, so [3, 3, 0, 5] becomes [0, 0, 1, 2] and
    // collect_communities gets dense ids.
    std::vector<size_t> number(n, SIZE_MAX);
    size_t next = 0;
    for (size_t i = 0; i < n; ++i) {
        if (number[label[i]] == SIZE_MAX) number[label[i]] = next++;
        label[i] = number[label[i]];
    }
    return label;
}

// Community c's share of modularity: the sum over member pairs (both orders, including i = j) of
// a[i][j] - k[i]k[j]/m, divided by m. m and k are recomputed on every call. Example: two nodes
// joined by weight 1 give m = 2 and k = [1, 1], so community {0} alone scores (0 - 0.5) / 2 =
// -0.25.
double community_modularity(const Matrix& a, const std::vector<size_t>& labels, size_t c) {
    const size_t n = a.size();
    if (n == 0) return 0.0;
    double m = 0.0;
    std::vector<double> k(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < n; ++j) {
            m += a[i][j];
            s += a[i][j];
        }
        k[i] = s;
    }
    if (m < 1e-15) return 0.0;
    std::vector<size_t> members;
    for (size_t i = 0; i < n; ++i)
        if (labels[i] == c) members.push_back(i);
    double sum = 0.0;
    for (size_t i : members)
        for (size_t j : members) sum += a[i][j] - k[i] * k[j] / m;
    return finite_or_zero(sum / m);
}

std::vector<Community> collect_communities(const Matrix& a, const std::vector<std::string>& names,
                                           const std::vector<size_t>& labels) {
    std::vector<Community> out;
    if (labels.empty()) return out;
    // Labels are dense, so top + 1 buckets hold every community, and names land in node order.
    const size_t top = *std::max_element(labels.begin(), labels.end());
    std::vector<std::vector<std::string>> members(top + 1);
    for (size_t i = 0; i < labels.size(); ++i) members[labels[i]].push_back(names[i]);
    for (size_t c = 0; c <= top; ++c) {
        if (members[c].empty()) continue;
        out.push_back({c, std::move(members[c]), finite_or_zero(community_modularity(a, labels, c))});
    }
    return out;
}

CallResult<MarketGraph> build_correlation_graph(const Rows& corr_matrix, const std::vector<std::string>& names,
                                                double threshold) {
    MarketGraph g;
    const size_t n = names.size();
    if (n == 0) return g;
    if (corr_matrix.size() != n)
        return PlainError::value("correlation matrix has " + std::to_string(corr_matrix.size()) + " rows, expected " +
                                 std::to_string(n));
    for (size_t i = 0; i < n; ++i)
        if (corr_matrix[i].size() != n)
            return PlainError::value("correlation matrix row " + std::to_string(i) + " has " +
                                     std::to_string(corr_matrix[i].size()) + " columns, expected " +
                                     std::to_string(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            if (!std::isfinite(corr_matrix[i][j]))
                return PlainError::value("corr_matrix[" + std::to_string(i) + "][" + std::to_string(j) +
                                         "] is not finite");

    const Matrix corr(corr_matrix);
    // The sign of threshold is ignored and it is capped at 1. A NaN threshold is kept as is, and
    // since every comparison with NaN is false, the graph then has no edges.
    const double t = std::isnan(threshold) ? threshold : std::min(std::fabs(threshold), 1.0);
    std::vector<std::vector<uint32_t>> adj(n);
    Matrix w(n, n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            const double rho = corr[i][j];
            // Only the upper triangle is read. Edges keep the signed rho, while w, which feeds the
            // community search, holds |rho|.
            if (std::fabs(rho) >= t) {
                adj[i].push_back(static_cast<uint32_t>(j));
                adj[j].push_back(static_cast<uint32_t>(i));
                g.edges.push_back({names[i], names[j], rho});
                w[i][j] = std::fabs(rho);
                w[j][i] = std::fabs(rho);
            }
        }
        poll_interrupt();
    }
    // Neighbours of j were appended by increasing i < j, then j's own later
    // neighbours by increasing index: each list is already sorted.
    auto [between, close] = node_centrality(adj);
    g.nodes.reserve(n);
    for (size_t i = 0; i < n; ++i) g.nodes.push_back({names[i], adj[i].size(), between[i], close[i]});
    // There are n(n - 1)/2 possible edges. Below two nodes the divisor is 1, so density is 0.
    // Example: 4 names with 3 edges give 3 / 6 = 0.5.
    const uint64_t pairs = n < 2 ? 1 : static_cast<uint64_t>(n) * (n - 1) / 2;
    g.density = finite_or_zero(static_cast<double>(g.edges.size()) / static_cast<double>(pairs));
    // Communities use the thresholded |rho| weights, while the spanning tree is built from the
    // full correlation matrix whatever the threshold.
    g.communities = collect_communities(w, names, louvain_partition(w));
    g.mst_edges = kruskal_mst(corr, names);
    return g;
}

CallResult<std::vector<GraphEdge>> minimum_spanning_tree(const Rows& corr_matrix,
                                                         const std::vector<std::string>& names) {
    const size_t n = names.size();
    if (n == 0) return std::vector<GraphEdge>{};
    if (corr_matrix.size() != n) return PlainError::value("correlation matrix rows must match names length");
    for (size_t i = 0; i < n; ++i)
        if (corr_matrix[i].size() != n)
            return PlainError::value("correlation matrix row " + std::to_string(i) + " has incorrect length");
    // Unlike build_correlation_graph, entries are not checked for finiteness here. kruskal_mst
    // clamps infinite values and gives NaN a distance of 0.
    return kruskal_mst(Matrix(corr_matrix), names);
}

CallResult<std::vector<Community>> detect_communities(const Rows& adj_matrix, const std::vector<std::string>& names) {
    const size_t n = names.size();
    if (n == 0) return std::vector<Community>{};
    // Finiteness is required because a single non-finite weight would make m, k and every gain
    // non-finite.
    if (auto c = check_adjacency(adj_matrix, n, true); !c.ok()) return std::move(c).error();
    const Matrix a(adj_matrix);
    return collect_communities(a, names, louvain_partition(a));
}

CallResult<std::vector<std::pair<std::string, double>>> contagion_risk(const Rows& adj_matrix,
                                                                       const std::vector<std::string>& names,
                                                                       const std::string& shock_node, double decay) {
    using Out = std::vector<std::pair<std::string, double>>;
    const size_t n = names.size();
    if (n == 0) return Out{};
    if (auto c = check_adjacency(adj_matrix, n, false); !c.ok()) return std::move(c).error();
    // If s still equals n after the scan, the name is absent. With duplicate names, the first
    // match becomes the shock node.
    size_t s = n;
    for (size_t i = 0; i < n; ++i) {
        if (names[i] == shock_node) {
            s = i;
            break;
        }
    }
    if (s == n) return PlainError::value("shock_node '" + shock_node + "' not found in names");
    // decay is clamped into [0, 1] and scales every hop.
    const double factor = std::isnan(decay) ? decay : std::min(1.0, std::max(0.0, decay));

    std::vector<double> impact(n, 0.0);
    std::vector<char> reached(n, 0);
    // The shock node starts at 1 and can still gain impact from links that point back to it.
    impact[s] = 1.0;
    reached[s] = 1;
    // The shock spreads breadth-first along rows. Each node is queued once, carrying the increment
    // of its first arrival; later arrivals add to its impact but are not passed on.
    std::vector<std::pair<size_t, double>> queue{{s, 1.0}};
    queue.reserve(n);
    InterruptPoller poller(1u << 16);
    for (size_t head = 0; head < queue.size(); ++head) {
        const auto [z, amount] = queue[head];
        const auto& row = adj_matrix[z];
        for (size_t m = 0; m < n; ++m) {
            if (m == z) continue;
            const double w = row[m];
            // Only positive, finite weights carry the shock. The negated test also rejects NaN.
            if (!(w > 0 && std::isfinite(w))) continue;
            const double inc = w * amount * factor;
            // Increments below 1e-10 are dropped, which also ends propagation along weak paths.
            // Example: s links to a with weight 0.5 and decay is 0.5, so a gets 0.25, and a's link
            // of weight 1 to b passes on 0.125.
            if (inc < 1e-10) continue;
            impact[m] = finite_or_zero(impact[m] + inc);
            if (!reached[m]) {
                reached[m] = 1;
                queue.emplace_back(m, inc);
            }
        }
        poller.tick(n);
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    for (double& v : impact) v = finite_or_zero(v);
    // Impact is sorted in descending order. The stable sort keeps the order of names among equal
    // impacts.
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return impact[x] > impact[y]; });
    Out out;
    out.reserve(n);
    for (size_t v : order) out.emplace_back(names[v], impact[v]);
    return out;
}

}  // namespace quorvel::quant
