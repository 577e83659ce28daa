// The imprint network against an independent NumPy perceptron run in an
// embedded interpreter: from the same seed, NumPy draws the initial weights
// with its own copy of the generator and Box-Muller step, shuffles the
// samples the same way and applies the same per-sample gradient steps; the
// weights after training and the epoch losses must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/lcg.hpp"
#include "hive/imprint.hpp"
#include "py_test_support.hpp"

namespace h = quorvel::hive;

namespace {

// Holds the script's inputs (seed, xs, ys, epochs) and, after it runs, its outputs (init, final,
// losses).
PyObject* g_globals = nullptr;

class ImprintInterp : public ::testing::Environment {
public:
    void SetUp() override {
        Py_InitializeEx(0);  // a no-op when another suite of this binary started it
        g_globals = PyDict_New();
        // Without __builtins__ in the globals, the script's imports and built-ins would not
        // resolve.
        PyDict_SetItemString(g_globals, "__builtins__", PyEval_GetBuiltins());
    }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new ImprintInterp);

// Builds a new list of floats. PyList_SET_ITEM takes over each float's reference.
PyObject* list_of(const std::vector<double>& v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(v[i]));
    return l;
}

// Reads a list of numbers from the globals by name. A missing name yields an empty vector, which
// the size assertions then reject.
std::vector<double> read_list(const char* name) {
    PyObject* l = PyDict_GetItemString(g_globals, name);
    std::vector<double> out;
    if (!l) return out;
    for (Py_ssize_t i = 0; i < PyList_Size(l); ++i) out.push_back(PyFloat_AsDouble(PyList_GetItem(l, i)));
    return out;
}

// The script mirrors the C++ network in Python. It uses a 64-bit LCG, takes its top 53 bits as a
// uniform value, and draws each weight by Box-Muller with u1 kept above 1e-15 so the log stays
// finite. The layers run 16→64→32→9 with zero biases. Each epoch does a Fisher-Yates shuffle from
// the same generator, cross-entropy with p clamped at 1e-15, and per-sample steps of 0.001. init
// holds weights only; final appends the biases.
const char* kNumpyMlp = R"PY(
import math
import numpy as np

MASK = (1 << 64) - 1
state = seed

def step():
    global state
    state = (state * 6364136223846793005 + 1442695040888963407) & MASK
    return state

def uniform():
    return (step() >> 11) * 2.0 ** -53

def layer(n_in, n_out, scale):
    w = np.empty((n_out, n_in))
    for o in range(n_out):
        for i in range(n_in):
            u1 = max(uniform(), 1e-15)
            u2 = uniform()
            w[o, i] = math.sqrt(-2.0 * math.log(u1)) * math.cos(2 * math.pi * u2) * scale
    return w, np.zeros(n_out)

W1, b1 = layer(16, 64, math.sqrt(2 / 16))
W2, b2 = layer(64, 32, math.sqrt(2 / 64))
W3, b3 = layer(32, 9, math.sqrt(2 / 41))
init = np.concatenate([W1.ravel(), W2.ravel(), W3.ravel()]).tolist()

X = np.array(xs).reshape(-1, 16)
Y = list(ys)
order = list(range(len(Y)))
losses = []
for epoch in range(epochs):
    for i in range(len(order), 1, -1):
        j = step() % i
        order[i - 1], order[j] = order[j], order[i - 1]
    total = 0.0
    for s in order:
        x, y = X[s], Y[s]
        a1 = W1 @ x + b1
        h1 = np.maximum(a1, 0)
        a2 = W2 @ h1 + b2
        h2 = np.maximum(a2, 0)
        z = W3 @ h2 + b3
        e = np.exp(z - z.max())
        p = e / e.sum()
        total += -math.log(max(p[y], 1e-15))
        d3 = p.copy()
        d3[y] -= 1
        d2 = np.where(a2 > 0, W3.T @ d3, 0.0)
        d1 = np.where(a1 > 0, W2.T @ d2, 0.0)
        W3 -= 0.001 * np.outer(d3, h2); b3 -= 0.001 * d3
        W2 -= 0.001 * np.outer(d2, h1); b2 -= 0.001 * d2
        W1 -= 0.001 * np.outer(d1, x); b1 -= 0.001 * d1
    losses.append(total / len(order))
final = np.concatenate([W1.ravel(), W2.ravel(), W3.ravel(), b1, b2, b3]).tolist()
)PY";

// Concatenates l1, l2 and l3 weights, then optionally their biases in the same layer order,
// matching the script's concatenate calls.
std::vector<double> flat(const h::ImprintNet& n, bool with_biases) {
    std::vector<double> v;
    for (const auto* l : {&n.l1, &n.l2, &n.l3}) v.insert(v.end(), l->weights.begin(), l->weights.end());
    if (with_biases)
        for (const auto* l : {&n.l1, &n.l2, &n.l3}) v.insert(v.end(), l->biases.begin(), l->biases.end());
    return v;
}

}  // namespace

TEST(HiveImprintNet, MatchesNumpyPerceptron) {
    const uint64_t seed = 0x9e3779b97f4a7c15ULL;
    // One generator feeds both init and train. The script's state likewise runs from the weight
    // draws straight into the shuffles, so the sample orders line up.
    quorvel::LcgRng rng{seed};
    h::ImprintNet net = h::ImprintNet::init(rng);
    std::vector<double> init = flat(net, false);

    // 37 samples of mixed inputs: one-hot blocks, small and larger numbers.
    std::vector<h::Sample> samples;
    std::vector<double> xs, ys;
    // Labels are (s*5) % 9 and cover 0..8; for example, s = 2 gives 1. x[14] repeats x[4], and
    // x[13] and x[15] alternate 0 and 1.
    for (int s = 0; s < 37; ++s) {
        h::Features x{};
        x[s % 3] = 1.0;
        x[3] = 0.01 * (s % 7);
        x[4] = std::sin(s * 0.9) * 3.0;
        x[5] = (s % 11) / 11.0;
        x[6 + s % 7] = 1.0;
        x[13] = x[15] = s % 2;
        x[14] = x[4];
        uint8_t y = static_cast<uint8_t>((s * 5) % 9);
        samples.push_back({x, y});
        xs.insert(xs.end(), x.begin(), x.end());
        ys.push_back(y);
    }
    // Four epochs, returning each epoch's mean loss.
    std::vector<double> losses = net.train(samples, rng, 4);

    PyDict_SetItemString(g_globals, "seed", PyLong_FromUnsignedLongLong(seed));
    PyDict_SetItemString(g_globals, "xs", list_of(xs));
    PyObject* yl = PyList_New(static_cast<Py_ssize_t>(ys.size()));
    for (std::size_t i = 0; i < ys.size(); ++i) PyList_SET_ITEM(yl, static_cast<Py_ssize_t>(i), PyLong_FromLong(static_cast<long>(ys[i])));
    PyDict_SetItemString(g_globals, "ys", yl);
    PyDict_SetItemString(g_globals, "epochs", PyLong_FromLong(4));
    // Returns None on success; on failure, the traceback is printed before the assertion stops the
    // test.
    PyObject* r = PyRun_String(kNumpyMlp, Py_file_input, g_globals, g_globals);
    if (!r) PyErr_Print();
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);

    std::vector<double> py_init = read_list("init"), py_final = read_list("final"), py_losses = read_list("losses");
    ASSERT_EQ(py_init.size(), init.size());
    // Initial weights must agree to about 1e-15 relative. The trained values below allow 1e-11, as
    // rounding builds up over four epochs of updates.
    for (std::size_t i = 0; i < init.size(); ++i) ASSERT_NEAR(init[i], py_init[i], 1e-15 * (1 + std::fabs(init[i]))) << i;
    std::vector<double> fin = flat(net, true);
    ASSERT_EQ(py_final.size(), fin.size());
    for (std::size_t i = 0; i < fin.size(); ++i) EXPECT_NEAR(fin[i], py_final[i], 1e-11 * (1 + std::fabs(fin[i]))) << i;
    ASSERT_EQ(py_losses.size(), losses.size());
    for (std::size_t e = 0; e < losses.size(); ++e) EXPECT_NEAR(losses[e], py_losses[e], 1e-11 * losses[e]);
    // Training must lower the mean loss from the first epoch to the last.
    EXPECT_LT(losses.back(), losses.front());
}

// Every sample has a NaN or infinite input, so no gradient step is ever taken. Each epoch's loss
// is NaN, and the weights stay bit-for-bit unchanged.
TEST(HiveImprintNet, NonFiniteStepsAreSkipped) {
    quorvel::LcgRng rng{7};
    h::ImprintNet net = h::ImprintNet::init(rng);
    std::vector<double> before = flat(net, true);
    h::Features bad{};
    bad[2] = 1.0;
    bad[4] = NAN;
    h::Features inf{};
    inf[2] = 1.0;
    inf[3] = INFINITY;
    std::vector<h::Sample> samples{{bad, 1}, {inf, 2}};
    // An epoch that took no step has no loss (it read 0.0, a perfect fit).
    for (double l : net.train(samples, rng, 3)) EXPECT_TRUE(std::isnan(l));
    EXPECT_EQ(flat(net, true), before);
    // Inputs so large that the activations overflow after a first step: the
    // weights stay finite, but the network cannot predict for these inputs,
    // and the check says so.
    h::Features huge{};
    // An input of 1e300 lets a first step go through with a finite loss, after which the
    // activations overflow.
    huge[2] = 1.0;
    huge[3] = 1e300;
    std::vector<h::Sample> big{{huge, 2}, {huge, 5}};
    std::vector<double> losses = net.train(big, rng, 5);
    EXPECT_TRUE(std::isfinite(losses.front()));
    for (double w : flat(net, true)) ASSERT_TRUE(std::isfinite(w));
    // The trained network gives no finite prediction on these inputs. A fresh network on a mix of
    // plain and huge samples is expected to report finite predictions.
    EXPECT_FALSE(net.predicts_finite(big));
    h::Features plain{};
    plain[2] = 1.0;
    EXPECT_TRUE(h::ImprintNet::init(rng).predicts_finite({{plain, 0}, {huge, 1}}));
}
