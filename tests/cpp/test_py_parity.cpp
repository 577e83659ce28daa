// The parity and arbitrage result records as Python sees them, against an
// embedded interpreter. Only the engine builds these records, so the test
// builds them in C++ (check_parity and aggregate initialisers), hands them
// to Python and reads them back there: every property must read its own
// field with the right Python type, nothing can be assigned or deleted, and
// repr() prints the exact texts, including the non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/parity_py.hpp"
#include "python/steps.hpp"
#include "py_test_support.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;
namespace py = quorvel::py;

namespace {

PyObject* g_globals = nullptr;

template <class T>
void put(const char* name, T value) {
    PyObject* o = py::guard<PyObject*>(nullptr, [&] { return py::into_py_object<T>(std::move(value)); });
    ASSERT_NE(o, nullptr);
    PyDict_SetItemString(g_globals, name, o);
    Py_DECREF(o);
}

class ParityInterp : public ::testing::Environment {
public:
    void SetUp() override {
        Py_InitializeEx(0);  // a no-op when another suite of this binary started it
        PyObject* mod = PyModule_New("parity_test");
        py::Module m(mod);
        py::guard<int>(-1, [&] {
            py::register_result_records(m);
            return 0;
        });
        ASSERT_FALSE(PyErr_Occurred());
        g_globals = globals_with_module(mod);

        put("pr", check_parity("m1", 0.6, 0.45, 0.02, "polymarket"));
        put("arb", ArbitrageOpportunity{"m2", "kalshi", "polymarket", 0.41, 0.46, 0.05, 0.035, 12.25, true});
        put("ev", EventArbitrageOpportunity{"e1", "paper", 0.96, -0.04, "buy_all", 0.03, false});
        put("par", ParityArbitrageOpportunity{"m3", "limitless", 0.45, 0.5, 0.95, 0.05, 0.04, 7.0, true});
        put("lat", LatencyArbOpportunity{"sell", 0.55, 0.5, 0.04, 249.5, -0.012});
        put("nan_pr", check_parity("m4", kNaN, 0.5, 0.02, "x"));
        put("nan_arb", ArbitrageOpportunity{"m5", "a", "b", kNaN, kInf, -kInf, kNaN, kNaN, false});
        put("nan_lat", LatencyArbOpportunity{"buy", kNaN, kInf, -kInf, kNaN, 0.0});
    }
};

const auto* env = ::testing::AddGlobalTestEnvironment(new ParityInterp);

// Runs `expr` in this file's globals (see eval_in).
std::string eval(const std::string& expr) { return eval_in(g_globals, expr); }

struct Case {
    const char* expr;
    const char* expected;
};

class ParityRecords : public ::testing::TestWithParam<Case> {};

TEST_P(ParityRecords, Outcome) { EXPECT_EQ(eval(GetParam().expr), GetParam().expected) << GetParam().expr; }

// Every property, read back as a (name, value) table with the value's type
// name, so a property wired to the wrong field or converted to the wrong
// type shows up in one line.
#define READ_ALL(obj) \
    "[(k, type(getattr(" obj ", k)).__name__, getattr(" obj ", k)) for k in type(" obj ").__dict__ " \
    "if not k.startswith('__')]"

INSTANTIATE_TEST_SUITE_P(
    Reprs, ParityRecords,
    ::testing::Values(
        Case{"repr(pr)", "ok:'ParityResult(m1 yes=0.6000 no=0.4500 dev=0.0500 violation=true)'"},
        Case{"repr(arb)",
             "ok:'ArbitrageOpportunity(m2 buy@kalshi=0.4100 sell@polymarket=0.4600 edge=0.0500 net=0.0350 "
             "size=12.2)'"},
        Case{"repr(ev)",
             "ok:\"EventArbitrageOpportunity(event='e1' sum=0.9600 overround=-0.0400 dir=buy_all edge=0.0300)\""},
        Case{"repr(par)",
             "ok:'ParityArbitrageOpportunity(m3 yes_ask=0.4500 no_ask=0.5000 cost=0.9500 edge=0.0400)'"},
        Case{"repr(lat)",
             "ok:'LatencyArbOpportunity(dir=sell expected=0.5500 market=0.5000 edge=0.0400 stale=250ms)'"},
        Case{"repr(nan_pr)", "ok:'ParityResult(m4 yes=NaN no=0.5000 dev=NaN violation=false)'"},
        Case{"repr(nan_arb)",
             "ok:'ArbitrageOpportunity(m5 buy@a=NaN sell@b=inf edge=-inf net=NaN size=NaN)'"},
        Case{"repr(nan_lat)", "ok:'LatencyArbOpportunity(dir=buy expected=NaN market=inf edge=-inf stale=NaNms)'"}));

INSTANTIATE_TEST_SUITE_P(
    Properties, ParityRecords,
    ::testing::Values(
        Case{READ_ALL("pr"),
             "ok:[('market_id', 'str', 'm1'), ('yes_price', 'float', 0.6), ('no_price', 'float', 0.45), "
             "('deviation', 'float', 0.050000000000000044), ('is_violation', 'bool', True), "
             "('exchange', 'str', 'polymarket')]"},
        Case{READ_ALL("arb"),
             "ok:[('market_id', 'str', 'm2'), ('buy_exchange', 'str', 'kalshi'), "
             "('sell_exchange', 'str', 'polymarket'), ('buy_price', 'float', 0.41), ('sell_price', 'float', 0.46), "
             "('raw_edge', 'float', 0.05), ('net_edge', 'float', 0.035), ('max_size', 'float', 12.25), "
             "('is_executable', 'bool', True)]"},
        Case{READ_ALL("ev"),
             "ok:[('event_id', 'str', 'e1'), ('exchange', 'str', 'paper'), ('price_sum', 'float', 0.96), "
             "('overround', 'float', -0.04), ('direction', 'str', 'buy_all'), ('net_edge', 'float', 0.03), "
             "('is_executable', 'bool', False)]"},
        Case{READ_ALL("par"),
             "ok:[('market_id', 'str', 'm3'), ('exchange', 'str', 'limitless'), ('yes_ask', 'float', 0.45), "
             "('no_ask', 'float', 0.5), ('total_cost', 'float', 0.95), ('raw_edge', 'float', 0.05), "
             "('net_edge', 'float', 0.04), ('max_size', 'float', 7.0), ('is_executable', 'bool', True)]"},
        Case{READ_ALL("lat"),
             "ok:[('direction', 'str', 'sell'), ('expected_price', 'float', 0.55), ('market_price', 'float', 0.5), "
             "('edge', 'float', 0.04), ('staleness_ms', 'float', 249.5), ('ref_price_change', 'float', -0.012)]"},
        // Read-only: neither assignment nor deletion reaches the record.
        Case{"setattr(arb, 'net_edge', 1.0)",
             "AttributeError: attribute 'net_edge' of 'builtins.ArbitrageOpportunity' objects is not writable"},
        Case{"delattr(pr, 'is_violation')",
             "AttributeError: attribute 'is_violation' of 'builtins.ParityResult' objects is not writable"},
        Case{"setattr(lat, 'direction', 'buy')",
             "AttributeError: attribute 'direction' of 'builtins.LatencyArbOpportunity' objects is not writable"},
        Case{"(arb.net_edge, pr.is_violation, lat.direction)", "ok:(0.035, True, 'sell')"},
        Case{"type(pr)()", "TypeError: No constructor defined for ParityResult"}));

// check_parity through the record Python reads: the strict threshold, the
// non-finite prices (kept as given) and the NaN threshold.
struct ParityCase {
    double yes, no, threshold;
    const char* expected;  // (yes_price, no_price, deviation, is_violation)
};

class CheckParity : public ::testing::TestWithParam<ParityCase> {};

TEST_P(CheckParity, Result) {
    const ParityCase& c = GetParam();
    put("r", check_parity("mk", c.yes, c.no, c.threshold, "venue"));
    EXPECT_EQ(eval("(r.yes_price, r.no_price, r.deviation, r.is_violation)"), c.expected)
        << c.yes << " " << c.no << " " << c.threshold;
    EXPECT_EQ(eval("(r.market_id, r.exchange)"), "ok:('mk', 'venue')");
}

INSTANTIATE_TEST_SUITE_P(
    Rule, CheckParity,
    ::testing::Values(ParityCase{0.6, 0.45, 0.02, "ok:(0.6, 0.45, 0.050000000000000044, True)"},
                      // deviation 0.0625 exactly, equal to the threshold: not above it
                      ParityCase{0.5, 0.5625, 0.0625, "ok:(0.5, 0.5625, 0.0625, False)"},
                      ParityCase{0.5, 0.5625, 0.0624, "ok:(0.5, 0.5625, 0.0625, True)"},
                      ParityCase{0.3, 0.7, -0.1, "ok:(0.3, 0.7, 0.0, True)"},
                      ParityCase{0.6, 0.45, kNaN, "ok:(0.6, 0.45, 0.050000000000000044, False)"},
                      ParityCase{kNaN, 0.5, -1.0, "ok:(nan, 0.5, nan, False)"},
                      ParityCase{0.5, kInf, -1.0, "ok:(0.5, inf, nan, False)"},
                      ParityCase{-kInf, kInf, -1.0, "ok:(-inf, inf, nan, False)"}));

TEST(ParityRecordsBorrow, ReadWhileExclusivelyBorrowedFails) {
    PyObject* o = PyDict_GetItemString(g_globals, "par");
    py::guard<int>(-1, [&] {
        py::MutRef<ParityArbitrageOpportunity> hold(o);
        EXPECT_EQ(eval("par.yes_ask"), "RuntimeError: Already mutably borrowed");
        return 0;
    });
    EXPECT_EQ(eval("par.yes_ask"), "ok:0.45");
}

}  // namespace
