// What Python sees of the graph_analysis module: the GraphNode, GraphEdge,
// Community and MarketGraph records and four functions, in their
// registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/portfolio/graph_analysis.hpp"

// Each of the four records bound in register_graph_analysis is named here, at namespace scope and
// outside quorvel::py, by its fully qualified type.
QUORVEL_PY_CLASS(quorvel::quant::GraphNode);
QUORVEL_PY_CLASS(quorvel::quant::GraphEdge);
QUORVEL_PY_CLASS(quorvel::quant::Community);
QUORVEL_PY_CLASS(quorvel::quant::MarketGraph);

namespace quorvel::py {

using namespace quant;

// Adds the four record classes to m first and the four functions after them; every field goes
// through .ro with its member pointer and a docstring, and each class takes its repr from the
// record's own repr().
void register_graph_analysis(Module& m) {
    // degree, betweenness and closeness all come from the threshold graph; the two centralities
    // are the normalised values of node_centrality on the unweighted graph, so closeness counts
    // hops, not the size of the correlations.
    Class<GraphNode>("GraphNode", "A node in the market graph with centrality metrics.")
        .ro<&GraphNode::name>("name", "Name of the asset/market.")
        .ro<&GraphNode::degree>("degree", "Number of edges connected to this node.")
        .ro<&GraphNode::betweenness>("betweenness",
                                     "Betweenness centrality (fraction of shortest paths through this node).")
        .ro<&GraphNode::closeness>("closeness", "Closeness centrality (inverse mean distance to all other nodes).")
        .repr<&GraphNode::repr>()
        .add_to(m);
    // One record type carries the threshold edges, the spanning-tree edges and the result of
    // minimum_spanning_tree, so what weight measures depends on which list the edge came from.
    Class<GraphEdge>("GraphEdge", "An edge in the market graph.")
        .ro<&GraphEdge::source>("source", "Source node name.")
        .ro<&GraphEdge::target>("target", "Target node name.")
        .ro<&GraphEdge::weight>("weight", "Edge weight (correlation or distance).")
        .repr<&GraphEdge::repr>()
        .add_to(m);
    // louvain_partition numbers labels 0 to K-1 in order of first appearance, and modularity is
    // the value community_modularity gives for one label c, not the modularity of the whole
    // partition.
    Class<Community>("Community", "A community detected in the market graph.")
        .ro<&Community::id>("id", "Community identifier.")
        .ro<&Community::members>("members", "Names of assets in this community.")
        .ro<&Community::modularity>("modularity", "Modularity contribution of this community.")
        .repr<&Community::repr>()
        .add_to(m);
    Class<MarketGraph>("MarketGraph", "Full market graph with nodes, edges, communities, and MST.")
        .ro<&MarketGraph::nodes>("nodes", "All nodes with centrality metrics.")
        .ro<&MarketGraph::edges>("edges", "All edges above the correlation threshold.")
        .ro<&MarketGraph::communities>("communities", "Detected communities.")
        .ro<&MarketGraph::mst_edges>("mst_edges", "Minimum spanning tree edges.")
        .ro<&MarketGraph::density>("density", "Graph density (fraction of possible edges present).")
        .repr<&MarketGraph::repr>()
        .add_to(m);

    // threshold is compared with the absolute correlation, so with 0.5 a pair at -0.6 gets an edge
    // and a pair at 0.4 does not; Louvain then runs on the absolute correlations.
    m.def<&build_correlation_graph>("build_correlation_graph", {"corr_matrix", "names", "threshold"},
                                    "Build a correlation graph from a correlation matrix.\n\n"
                                    "Creates a graph where nodes are assets/markets and edges represent\n"
                                    "correlations above the given threshold. Computes centrality metrics\n"
                                    "(degree, betweenness, closeness), detects communities via Louvain,\n"
                                    "and finds the minimum spanning tree.\n\n"
                                    "Args:\n"
                                    "    corr_matrix: NxN correlation matrix (values in [-1, 1]).\n"
                                    "    names: List of N asset/market names.\n"
                                    "    threshold: Minimum absolute correlation to create an edge (0 to 1).\n\n"
                                    "Returns:\n"
                                    "    MarketGraph with full analysis results.");
    // The distance sqrt(2 (1 - rho)) runs from 0 at rho = 1 through about 1.414 at rho = 0 to 2 at
    // rho = -1, twice the sqrt((1 - rho) / 2) that hrp_weights clusters on, so the tree prefers
    // the most positively correlated pairs.
    m.def<&minimum_spanning_tree>("minimum_spanning_tree", {"corr_matrix", "names"},
                                  "Compute minimum spanning tree from a correlation matrix using Kruskal's "
                                  "algorithm.\n\n"
                                  "Transforms correlations to distances: d(i,j) = sqrt(2 * (1 - corr(i,j)))\n"
                                  "and finds the MST using union-find.\n\n"
                                  "Args:\n"
                                  "    corr_matrix: NxN correlation matrix.\n"
                                  "    names: List of N asset/market names.\n\n"
                                  "Returns:\n"
                                  "    List of GraphEdge forming the minimum spanning tree.");
    // Unlike build_correlation_graph, which partitions absolute correlations, this partitions the
    // given weights as they stand and returns only the communities, with no centrality or tree.
    m.def<&detect_communities>("detect_communities", {"adj_matrix", "names"},
                               "Detect communities in an adjacency matrix using Louvain modularity optimization.\n\n"
                               "Args:\n"
                               "    adj_matrix: NxN weighted adjacency matrix (non-negative weights).\n"
                               "    names: List of N node names.\n\n"
                               "Returns:\n"
                               "    List of Community objects with member assignments and modularity.");
    // By the per-hop rule in the docstring, a node two hops out over weights 0.8 and 0.6 with
    // decay 0.5 receives 0.8 x 0.5 x 0.6 x 0.5 = 0.12 of the initial shock; pairs come back
    // largest impact first.
    m.def<&contagion_risk>("contagion_risk", {"adj_matrix", "names", "shock_node", "decay"},
                           "Simulate contagion/shock propagation through a network.\n\n"
                           "Starting from a shocked node, propagates the impact through the network\n"
                           "where each step multiplies the shock by the edge weight times a decay factor.\n"
                           "Uses BFS to model waves of contagion.\n\n"
                           "Args:\n"
                           "    adj_matrix: NxN weighted adjacency matrix.\n"
                           "    names: List of N node names.\n"
                           "    shock_node: Name of the initially shocked node.\n"
                           "    decay: Decay factor per hop (0 to 1). Lower = faster attenuation.\n\n"
                           "Returns:\n"
                           "    List of (node_name, impact) tuples sorted by impact descending.");
}

}  // namespace quorvel::py
