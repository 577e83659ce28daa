"""The graph_analysis module from Python: centralities, density, communities'
modularity and the spanning tree's length against networkx on random
correlation matrices, the worked graphs (path, star, thresholds, upper
triangle), community detection and shock propagation on the worked
networks, validation texts, records, reprs and docstrings."""
import math

import networkx as nx
import numpy as np
import pytest

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")


def random_corr(n, seed):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=(80, 3))
    x = f @ rng.normal(size=(3, n)) + rng.normal(size=(80, n)) * 1.5
    return np.corrcoef(x.T)


def test_registration_and_docs():
    names = q.__all__
    i = names.index("GraphNode")
    assert names[i:i + 8] == ["GraphNode", "GraphEdge", "Community", "MarketGraph", "build_correlation_graph",
                              "minimum_spanning_tree", "detect_communities", "contagion_risk"]
    assert q.build_correlation_graph.__text_signature__ == "(corr_matrix, names, threshold)"
    assert q.contagion_risk.__text_signature__ == "(adj_matrix, names, shock_node, decay)"
    assert "    decay: Decay factor per hop (0 to 1). Lower = faster attenuation." in q.contagion_risk.__doc__
    assert q.GraphNode.betweenness.__doc__ == "Betweenness centrality (fraction of shortest paths through this node)."
    assert q.MarketGraph.__doc__ == "Full market graph with nodes, edges, communities, and MST."
    for cls in (q.GraphNode, q.GraphEdge, q.Community, q.MarketGraph):
        assert error_text(TypeError, cls) == "No constructor defined for " + cls.__name__


@pytest.mark.parametrize("n, seed, threshold", [(8, 1, 0.15), (20, 2, 0.2), (35, 3, 0.25)])
def test_matches_networkx(n, seed, threshold):
    c = random_corr(n, seed)
    names = [f"m{i}" for i in range(n)]
    g = q.build_correlation_graph(c.tolist(), names, threshold)
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from((i, j) for i in range(n) for j in range(i + 1, n) if abs(c[i, j]) >= threshold)
    assert [(e.source, e.target) for e in g.edges] == [(names[i], names[j]) for i, j in sorted(G.edges())]
    bc = nx.betweenness_centrality(G, normalized=True)
    cc = nx.closeness_centrality(G, wf_improved=False)
    for i, node in enumerate(g.nodes):
        assert (node.name, node.degree) == (names[i], G.degree(i))
        assert node.betweenness == pytest.approx(bc[i], abs=1e-12)
        assert node.closeness == pytest.approx(cc[i], abs=1e-12)
    assert g.density == pytest.approx(nx.density(G), abs=1e-15)
    # Communities partition the nodes; their terms add up to networkx's
    # modularity of that partition on the absolute-correlation weights.
    W = nx.Graph()
    W.add_nodes_from(names)
    W.add_weighted_edges_from((e.source, e.target, abs(e.weight)) for e in g.edges)
    parts = [set(cm.members) for cm in g.communities]
    assert sorted(x for p in parts for x in p) == sorted(names)
    assert [cm.id for cm in g.communities] == list(range(len(parts)))
    assert g.communities[0].members[0] == "m0"
    assert sum(cm.modularity for cm in g.communities) == pytest.approx(
        nx.community.modularity(W, parts, weight="weight"), abs=1e-12)
    # Kruskal's tree has the length of networkx's minimum spanning tree.
    D = nx.Graph()
    D.add_weighted_edges_from((i, j, math.sqrt(2 * (1 - c[i, j]))) for i in range(n) for j in range(i + 1, n))
    ref = nx.minimum_spanning_tree(D).size(weight="weight")
    idx = {s: k for k, s in enumerate(names)}
    assert len(g.mst_edges) == n - 1
    length = sum(math.sqrt(2 * (1 - c[idx[e.source], idx[e.target]])) for e in g.mst_edges)
    assert length == pytest.approx(ref, abs=1e-12)
    assert [(e.source, e.target, e.weight) for e in q.minimum_spanning_tree(c.tolist(), names)] == [
        (e.source, e.target, e.weight) for e in g.mst_edges]


def test_spanning_tree_of_a_large_matrix_keeps_the_order_of_equal_distances():
    """Past a million pairs the edge sort runs in pieces, polling for
    Ctrl-C between them: among equal distances (correlations on a coarse
    grid) the earlier pair in row order still comes first, as Kruskal's
    algorithm over a stable sort takes them."""
    n = 1_600
    c = np.round(random_corr(n, 9), 1)
    names = [f"m{i}" for i in range(n)]
    i, j = np.triu_indices(n, 1)
    d = np.sqrt(np.maximum(2.0 * (1.0 - np.clip(c[i, j], -1.0, 1.0)), 0.0))
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    expected = []
    for k in np.argsort(d, kind="stable"):
        a, b = find(int(i[k])), find(int(j[k]))
        if a != b:
            parent[b] = a
            expected.append((names[i[k]], names[j[k]], float(c[i[k], j[k]])))
            if len(expected) == n - 1:
                break
    assert [(e.source, e.target, e.weight) for e in q.minimum_spanning_tree(c, names)] == expected


def test_small_graphs():
    g = q.build_correlation_graph([[1.0]], ["A"], 0.5)
    assert repr(g) == "MarketGraph(nodes=1, edges=0, communities=1, density=0.0000)"
    assert (g.nodes[0].degree, g.nodes[0].betweenness, g.nodes[0].closeness) == (0, 0.0, 0.0)
    assert repr(g.communities[0]) == 'Community(id=0, members=["A"], modularity=0.0000)'
    g = q.build_correlation_graph([[1.0, 0.3], [0.3, 1.0]], ["A", "B"], 0.5)
    assert (len(g.edges), g.density, len(g.communities)) == (0, 0.0, 2)
    assert [repr(e) for e in g.mst_edges] == ["GraphEdge('A' -> 'B', weight=0.3000)"]
    g = q.build_correlation_graph([[1.0, 0.7], [0.7, 1.0]], ["A", "B"], 0.5)
    assert (len(g.edges), g.density) == (1, 1.0)
    assert [(n.degree, n.betweenness, n.closeness) for n in g.nodes] == [(1, 0.0, 1.0)] * 2
    assert [(c.members, c.modularity) for c in g.communities] == [(["A", "B"], 0.0)]
    assert repr(g.nodes[0]) == "GraphNode('A', degree=1, betweenness=0.0000, closeness=1.0000)"
    g = q.build_correlation_graph([], [], 0.5)
    assert (g.nodes, g.edges, g.communities, g.mst_edges, g.density) == ([], [], [], [], 0.0)
    assert q.minimum_spanning_tree([[NAN]], []) == []


def test_path_and_star():
    path = [[1.0, 0.8, 0.1], [0.8, 1.0, 0.9], [0.1, 0.9, 1.0]]
    g = q.build_correlation_graph(path, ["A", "B", "C"], 0.5)
    assert [(n.betweenness, n.closeness) for n in g.nodes] == [(0.0, 2 / 3), (1.0, 1.0), (0.0, 2 / 3)]
    assert g.density == pytest.approx(2 / 3)
    k = 4
    c = np.eye(k + 1)
    c[0, 1:] = c[1:, 0] = 0.6
    g = q.build_correlation_graph(c.tolist(), [str(i) for i in range(k + 1)], 0.5)
    assert (g.nodes[0].betweenness, g.nodes[0].closeness) == (1.0, 1.0)
    assert all(n.betweenness == 0.0 and n.closeness == pytest.approx(k / (2 * k - 1)) for n in g.nodes[1:])


@pytest.mark.parametrize("threshold, edges", [(0.0, 3), (-0.5, 2), (0.5, 2), (1.5, 1), (NAN, 0)])
def test_thresholds(threshold, edges):
    c = [[1.0, -0.8, 1.0], [-0.8, 1.0, 0.4], [1.0, 0.4, 1.0]]
    g = q.build_correlation_graph(c, ["a", "b", "c"], threshold)
    assert len(g.edges) == edges
    if edges:
        assert g.edges[0].weight in (-0.8, 1.0)
    if edges == 0:
        assert len(g.communities) == 3


def test_upper_triangle_decides_and_mst_rules():
    g = q.build_correlation_graph([[1.0, 0.9], [0.1, 1.0]], ["A", "B"], 0.5)
    assert [e.weight for e in g.edges] == [0.9]
    # Correlation above 1 counts as distance 0 but reports its entry; NaN and
    # +inf have distance 0 and report 0.0, -inf distance 2.
    c = [[1.0, 0.5, -INF, 0.2], [0.5, 1.0, 1.2, 0.1], [0, 0, 1.0, NAN], [0, 0, 0, 1.0]]
    mst = q.minimum_spanning_tree(c, ["a", "b", "c", "d"])
    assert [(e.source, e.target, e.weight) for e in mst] == [("b", "c", 1.2), ("c", "d", 0.0), ("a", "b", 0.5)]


@pytest.mark.parametrize("fn, args, message", [
    (q.build_correlation_graph, ([[1.0]], ["a", "b"], 0.5), "correlation matrix has 1 rows, expected 2"),
    (q.build_correlation_graph, ([[1.0, 0.0], [0.0]], ["a", "b"], 0.5),
     "correlation matrix row 1 has 1 columns, expected 2"),
    (q.build_correlation_graph, ([[1.0, NAN], [0.0]], ["a", "b"], 0.5),
     "correlation matrix row 1 has 1 columns, expected 2"),
    (q.build_correlation_graph, ([[1.0, 0.0], [INF, 1.0]], ["a", "b"], 0.5), "corr_matrix[1][0] is not finite"),
    (q.minimum_spanning_tree, ([[1.0]], ["a", "b"]), "correlation matrix rows must match names length"),
    (q.minimum_spanning_tree, ([[1.0, 0.0], [0.0]], ["a", "b"]), "correlation matrix row 1 has incorrect length"),
    (q.detect_communities, ([[1.0]], ["a", "b"]), "adjacency matrix rows must match names length"),
    (q.detect_communities, ([[1.0, 0.0], [0.0]], ["a", "b"]), "adjacency matrix row 1 has incorrect length"),
    (q.detect_communities, ([[0.0, NAN], [0.0, 0.0]], ["a", "b"]), "adj_matrix[0][1] is not finite"),
    (q.contagion_risk, ([[1.0]], ["a", "b"], "a", 1.0), "adjacency matrix rows must match names length"),
    (q.contagion_risk, ([[0.0, 1.0], [0.0]], ["a", "b"], "a", 1.0), "adjacency matrix row 1 has incorrect length"),
    (q.contagion_risk, ([[0.0, 1.0], [0.0, 0.0]], ["a", "b"], "z", 1.0), "shock_node 'z' not found in names"),
])
def test_validation(fn, args, message):
    assert error_text(ValueError, lambda: fn(*args)) == message


def test_argument_errors_name_the_parameter():
    assert "argument 'threshold'" in error_text(TypeError, lambda: q.build_correlation_graph([[1.0]], ["a"], "x"))
    assert "argument 'names'" in error_text(TypeError, lambda: q.detect_communities([[1.0]], [1]))


# ---- communities -------------------------------------------------------------------------------------------

def test_two_pairs_and_triangle():
    a = [[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]
    cs = q.detect_communities(a, ["A", "B", "C", "D"])
    assert [(c.id, c.members, c.modularity) for c in cs] == [(0, ["A", "B"], 0.25), (1, ["C", "D"], 0.25)]
    assert repr(cs[1]) == 'Community(id=1, members=["C", "D"], modularity=0.2500)'
    tri = [[0, 1, 1], [1, 0, 1], [1, 1, 0]]
    (c,) = q.detect_communities(tri, ["x", "y", "z"])
    assert c.members == ["x", "y", "z"] and abs(c.modularity) < 1e-15
    assert repr(c).endswith("modularity=0.0000)")


def test_degenerate_matrices_and_repr_escapes():
    cs = q.detect_communities([[0.0, 0.0], [0.0, 0.0]], ["a", "b"])
    assert [(c.id, c.members, c.modularity) for c in cs] == [(0, ["a"], 0.0), (1, ["b"], 0.0)]
    (c,) = q.detect_communities([[2.0]], ['q"\\\n\x01'])
    assert c.modularity == 0.0
    assert repr(c) == 'Community(id=0, members=["q\\"\\\\\\n\\u{1}"], modularity=0.0000)'
    cs = q.detect_communities([[0.0] * 3] * 3, ["caf\u00e9\t", "\u200bx\x85", "\u00ad\ufeff\0"])
    assert [repr(c).split("members=")[1].split("]")[0] for c in cs] == [
        '["café\\t"', '["\\u{200b}x\\u{85}"', '["\\u{ad}\\u{feff}\\0"']
    assert q.detect_communities([[NAN]], []) == []
    # Negative links never attract but still count in the strengths.
    cs = q.detect_communities([[0, -1], [-1, 0]], ["a", "b"])
    assert len(cs) == 2


def test_communities_match_networkx_modularity_on_a_planted_partition():
    rng = np.random.default_rng(9)
    n = 24
    block = np.repeat(np.arange(3), 8)
    a = np.where(block[:, None] == block[None, :], rng.uniform(0.5, 1.0, (n, n)), rng.uniform(0, 0.1, (n, n)))
    a = np.triu(a, 1)
    a = a + a.T
    names = [str(i) for i in range(n)]
    cs = q.detect_communities(a.tolist(), names)
    parts = [set(c.members) for c in cs]
    assert sorted(map(sorted, parts)) == sorted(sorted(str(i) for i in range(8 * b, 8 * b + 8)) for b in range(3))
    G = nx.from_numpy_array(a)
    G = nx.relabel_nodes(G, {i: names[i] for i in range(n)})
    assert sum(c.modularity for c in cs) == pytest.approx(nx.community.modularity(G, parts), abs=1e-12)


# ---- contagion ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("adj, names, shock, decay, expected", [
    ([[0, 0.5], [0.5, 0]], ["A", "B"], "A", 1.0, [("A", 1.25), ("B", 0.5)]),
    ([[0, 0.5, 0], [0, 0, 0.5], [0, 0, 0]], ["A", "B", "C"], "A", 0.8, [("A", 1.0), ("B", 0.4), ("C", 0.16)]),
    ([[0, 0.5, 0.5, 0], [0, 0, 0, 0.5], [0, 0, 0, 0.5], [0, 0, 0, 0]], ["0", "1", "2", "3"], "0", 1.0,
     [("0", 1.0), ("1", 0.5), ("2", 0.5), ("3", 0.5)]),
    ([[0, 0.5], [0.5, 0]], ["A", "B"], "B", 0.0, [("B", 1.0), ("A", 0.0)]),
    ([[0, 0.5], [0.5, 0]], ["A", "B"], "A", -3.0, [("A", 1.0), ("B", 0.0)]),
    ([[0, 0.5], [0.5, 0]], ["A", "B"], "A", 7.0, [("A", 1.25), ("B", 0.5)]),
    ([[5, -1, NAN], [INF, 0, 0], [0, 0, 0]], ["A", "B", "C"], "A", 1.0, [("A", 1.0), ("B", 0.0), ("C", 0.0)]),
    ([[0, 1e-11], [0, 0]], ["A", "B"], "A", 1.0, [("A", 1.0), ("B", 0.0)]),
    ([[0, 0.5], [0.5, 0]], ["A", "B"], "A", NAN, [("A", 0.0), ("B", 0.0)]),
    ([[0, 0.5], [0.5, 0]], ["A", "A"], "A", 1.0, [("A", 1.25), ("A", 0.5)]),
])
def test_contagion(adj, names, shock, decay, expected):
    got = q.contagion_risk(adj, names, shock, decay)
    assert [n for n, _ in got] == [n for n, _ in expected]
    np.testing.assert_allclose([v for _, v in got], [v for _, v in expected], rtol=1e-15, atol=0)


def test_contagion_empty_names():
    assert q.contagion_risk([[NAN]], [], "missing", NAN) == []
