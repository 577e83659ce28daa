// Binding machinery against an embedded interpreter: functions declared
// through the layer are called from Python code and the exact binding and
// conversion errors are checked, along with the panic exception, the
// EngineError mapping and releasing the interpreter lock.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "python/function.hpp"
#include "py_test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;
namespace py = quorvel::py;

namespace {

// Five required parameters, so the arity messages name the missing ones. Three missing give "'c',
// 'd', and 'e'" and two give "'d' and 'e'". A bool counts as a real number here: five(True, 1, 2,
// 3, 4) is 1+1+2+3+4 = 11.0.
double five(double a, double b, double c, double d, double e) { return a + b + c + d + e; }
// The binding gives exchange a default of None, which makes the message read "from 1 to 2". An
// explicit None and an omitted argument both arrive as an empty optional, so ('r', None) yields
// "r@primary".
std::string submit(std::string request, std::optional<std::string> exchange) {
    return request + "@" + exchange.value_or("primary");
}
uint64_t count(uint64_t n) { return n; }
// The bool parameter takes only real bools: 1 is refused, and False returns True.
bool flag(bool b) { return !b; }
// A vector parameter takes any sequence except str, so the tuple (1, 2.5) sums to 3.5. Each
// element goes through the double conversion, so 'a' fails inside the list.
double total(std::vector<double> xs) {
    double s = 0;
    for (double x : xs) s += x;
    return s;
}
// Each element must be a tuple of exactly two items; a list element or a 3-tuple fails. [(1, 2)]
// would give 1*2 = 2.0.
double pairs(std::vector<std::pair<double, double>> ps) {
    double s = 0;
    for (auto& [a, b] : ps) s += a * b;
    return s;
}
// Unlike the tuple pairs above, SeqPair takes any sequence of length 2: [3, 1] gives 3 - 1 = 2.0,
// and a length of 3 raises ValueError.
double pt_sl(py::SeqPair<double> p) { return p.first - p.second; }
// The map parameter takes only a dict and returns its entry count.
size_t dict_len(std::map<std::string, double> d) { return d.size(); }
// Each EngineError kind maps to its own Python exception: risk to ValueError, market to KeyError,
// exchange to RuntimeError. Any other kind returns 1.0.
Result<double> engine_error(std::string kind) {
    if (kind == "risk") return EngineError::risk(RiskViolation::rate_limit_exceeded());
    if (kind == "market") return EngineError::market_not_found("abc");
    if (kind == "exchange") return EngineError::exchange("down");
    return 1.0;
}
// A C++ exception escaping a bound function reaches Python as PanicException with the exception's
// text.
void boom() { throw std::runtime_error("boom"); }
// This reads the entry counter from inside a lock-releasing section. The "released" case expects 0
// there.
int64_t entry_count_inside_release() {
    return py::without_gil([] { return static_cast<int64_t>(py::t_entry_count); });
}

// Starts the interpreter once for the whole binary and registers every function in module
// binding_test. The test expressions reach that module as m through globals.
class Interp : public ::testing::Environment {
public:
    void SetUp() override {
        // The argument 0 skips installing Python's signal handlers.
        Py_InitializeEx(0);
        PyObject* mod = PyModule_New("binding_test");
        py::Module m(mod);
        // The registrations run inside guard, and the assertion after it checks that none of them
        // left a Python error set.
        py::guard<int>(0, [&] {
            m.def<&five>("five", {"a", "b", "c", "d", "e"});
            m.def<&submit>("submit_order", {"request", py::arg("exchange") = py::none});
            m.def<&count>("count", {"n"});
            m.def<&flag>("flag", {"b"});
            m.def<&total>("total", {"xs"});
            m.def<&pairs>("pairs", {"ps"});
            m.def<&pt_sl>("pt_sl", {"pt_sl"});
            m.def<&dict_len>("dict_len", {"d"});
            m.def<&engine_error>("engine_error", {"kind"});
            m.def<&boom>("boom", {});
            m.def<&entry_count_inside_release>("released", {});
            return 0;
        });
        ASSERT_FALSE(PyErr_Occurred());
        globals = globals_with_module(mod);
    }
    // Filled once in SetUp and shared by every test in this file, including the dict entries the
    // tests write into it.
    static inline PyObject* globals = nullptr;
};

// Runs `expr` in this file's globals (see eval_in).
std::string eval(const std::string& expr) { return eval_in(Interp::globals, expr); }

const auto* env = ::testing::AddGlobalTestEnvironment(new Interp);

// A Python expression and its expected text: "ok:" plus the repr on success, otherwise the
// exception type and message.
struct Case {
    const char* expr;
    const char* expected;
};

class Binding : public ::testing::TestWithParam<Case> {};

TEST_P(Binding, Outcome) { EXPECT_EQ(eval(GetParam().expr), GetParam().expected) << GetParam().expr; }

INSTANTIATE_TEST_SUITE_P(
    Texts, Binding,
    ::testing::Values(
        Case{"m.submit_order()", "TypeError: submit_order() missing 1 required positional argument: 'request'"},
        Case{"m.submit_order(1, 2, 3)",
             "TypeError: submit_order() takes from 1 to 2 positional arguments but 3 were given"},
        Case{"m.five(1, 2)", "TypeError: five() missing 3 required positional arguments: 'c', 'd', and 'e'"},
        Case{"m.five(1, 2, 3)", "TypeError: five() missing 2 required positional arguments: 'd' and 'e'"},
        Case{"m.five(1, 2, 3, 4, 5, 6)", "TypeError: five() takes 5 positional arguments but 6 were given"},
        Case{"m.count(1, 2)", "TypeError: count() takes 1 positional arguments but 2 were given"},
        Case{"m.count(1, n=2)", "TypeError: count() got multiple values for argument 'n'"},
        Case{"m.count(foo=2)", "TypeError: count() got an unexpected keyword argument 'foo'"},
        Case{"m.five(1, 2, 3, e=4)", "TypeError: five() missing 1 required positional argument: 'd'"},
        Case{"m.submit_order('r', exchange='x')", "ok:'r@x'"},
        Case{"m.submit_order(request='r')", "ok:'r@primary'"},
        Case{"m.submit_order('r', None)", "ok:'r@primary'"},
        Case{"m.submit_order(5)", "TypeError: argument 'request': 'int' object cannot be converted to 'str'"},
        Case{"m.five('x', 1, 2, 3, 4)", "TypeError: argument 'a': must be real number, not str"},
        Case{"m.five(True, 1, 2, 3, 4)", "ok:11.0"},
        Case{"m.count(-1)", "OverflowError: can't convert negative int to unsigned"},
        Case{"m.count(2**64)", "OverflowError: int too big to convert"},
        Case{"m.count(1.5)", "TypeError: argument 'n': 'float' object cannot be interpreted as an integer"},
        Case{"m.flag(1)", "TypeError: argument 'b': 'int' object cannot be converted to 'bool'"},
        Case{"m.flag(False)", "ok:True"},
        Case{"m.total('abc')", "TypeError: argument 'xs': a str is not accepted where a list is expected"},
        Case{"m.total((1, 2.5))", "ok:3.5"},
        Case{"m.total(5)", "TypeError: argument 'xs': 'int' object cannot be converted to 'Sequence'"},
        Case{"m.total([1, 'a'])", "TypeError: argument 'xs': must be real number, not str"},
        Case{"m.pairs([(1, 2), (3, 4, 5)])", "ValueError: expected tuple of length 2, but got tuple of length 3"},
        Case{"m.pairs([[1, 2]])", "TypeError: argument 'ps': 'list' object cannot be converted to 'tuple'"},
        Case{"m.pt_sl([3, 1])", "ok:2.0"},
        Case{"m.pt_sl([3, 1, 2])", "ValueError: expected a sequence of length 2 (got 3)"},
        Case{"m.dict_len({'a': 1, 'b': 2})", "ok:2"},
        Case{"m.dict_len([1])", "TypeError: argument 'd': 'list' object cannot be converted to 'dict'"},
        Case{"m.engine_error('risk')", "ValueError: risk violation: rate limit exceeded"},
        Case{"m.engine_error('market')", "KeyError: 'market not found: abc'"},
        Case{"m.engine_error('exchange')", "RuntimeError: exchange error: down"},
        Case{"m.boom()", "PanicException: boom"},
        Case{"m.released()", "ok:0"}));

// The handler that matches records its branch in __c. 'base' means PanicException slipped past
// except Exception.
TEST(Binding, PanicIsBaseExceptionNotException) {
    PyRun_String(
        "try:\n    m.boom()\nexcept Exception:\n    __c = 'exception'\nexcept BaseException:\n    __c = 'base'\n",
        Py_file_input, Interp::globals, Interp::globals);
    EXPECT_STREQ(PyUnicode_AsUTF8(PyDict_GetItemString(Interp::globals, "__c")), "base");
}

// Converting the dict calls Evil.__float__, which inserts 'zz' into the same dict mid-iteration.
// The test expects a PanicException rather than an ordinary Python error.
TEST(Binding, DictChangedDuringConversionPanics) {
    // A key whose __float__ mutates the dict being converted.
    std::string code =
        "class Evil:\n"
        "    def __init__(self, d): self.d = d\n"
        "    def __float__(self):\n"
        "        self.d['zz'] = 1.0\n"
        "        return 1.0\n"
        "__d = {}\n"
        "__d['a'] = Evil(__d)\n"
        "__d['b'] = 2.0\n";
    PyRun_String(code.c_str(), Py_file_input, Interp::globals, Interp::globals);
    ASSERT_FALSE(PyErr_Occurred());
    EXPECT_EQ(eval("m.dict_len(__d)"), "PanicException: dictionary changed size during iteration");
}

// After the call returns, the thread's entry count must be back to zero, not left at the level of
// the released section.
TEST(Binding, EntryCountRestoredAfterRelease) {
    EXPECT_EQ(eval("m.released()"), "ok:0");
    EXPECT_EQ(py::t_entry_count, 0);
}

// release_reference is called on a thread that never holds the interpreter lock. The decrement
// must wait in a pool until the next call enters the binding layer.
TEST(Binding, DeferredReleaseAppliedOnNextEntry) {
    PyObject* o = PyUnicode_FromString("deferred");
    // The extra reference keeps the string alive after the deferred decrement; the Py_DECREF at
    // the end drops it.
    Py_INCREF(o);
    Py_ssize_t before = Py_REFCNT(o);
    std::thread t([o] { py::release_reference(o); });  // no interpreter lock on that thread
    // The join runs with the lock released. The count is checked only after the lock is taken
    // back, and it must be unchanged.
    Py_BEGIN_ALLOW_THREADS t.join();
    Py_END_ALLOW_THREADS EXPECT_EQ(Py_REFCNT(o), before);
    // Any bound call will do; m.count(1) is the entry that applies the pool.
    EXPECT_EQ(eval("m.count(1)"), "ok:1");  // the next entry applies the pool
    EXPECT_EQ(Py_REFCNT(o), before - 1);
    Py_DECREF(o);
}

}  // namespace
