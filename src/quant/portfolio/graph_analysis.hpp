// Market graphs: the threshold graph of a correlation matrix with degree,
// betweenness and closeness of every node (Brandes on the unweighted
// graph), its communities (the local-moving phase of Louvain on the
// absolute correlations), the Kruskal minimum spanning tree of the
// correlation distance sqrt(2 (1 - rho)), community detection on any
// weighted adjacency matrix, and breadth-first shock propagation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/dense.hpp"

namespace quorvel::quant {

struct GraphNode {
    std::string name;
    uint64_t degree = 0;
    double betweenness = 0.0;
    double closeness = 0.0;

    std::string repr() const;
};

struct GraphEdge {
    std::string source;
    std::string target;
    double weight = 0.0;

    std::string repr() const;
};

struct Community {
    uint64_t id = 0;
    std::vector<std::string> members;
    double modularity = 0.0;

    std::string repr() const;
};

struct MarketGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    std::vector<Community> communities;
    std::vector<GraphEdge> mst_edges;
    double density = 0.0;

    std::string repr() const;
};

// Normalised betweenness and closeness of every node of an unweighted graph
// given by sorted adjacency lists.
std::pair<std::vector<double>, std::vector<double>> node_centrality(const std::vector<std::vector<uint32_t>>& adj);

// Community label of every node (0 .. K-1, by first appearance).
std::vector<size_t> louvain_partition(const Matrix& a);
double community_modularity(const Matrix& a, const std::vector<size_t>& labels, size_t c);
std::vector<Community> collect_communities(const Matrix& a, const std::vector<std::string>& names,
                                           const std::vector<size_t>& labels);

CallResult<MarketGraph> build_correlation_graph(const Rows& corr_matrix, const std::vector<std::string>& names,
                                                double threshold);
CallResult<std::vector<GraphEdge>> minimum_spanning_tree(const Rows& corr_matrix,
                                                         const std::vector<std::string>& names);
CallResult<std::vector<Community>> detect_communities(const Rows& adj_matrix, const std::vector<std::string>& names);
CallResult<std::vector<std::pair<std::string, double>>> contagion_risk(const Rows& adj_matrix,
                                                                       const std::vector<std::string>& names,
                                                                       const std::string& shock_node, double decay);

}  // namespace quorvel::quant
