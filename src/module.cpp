// The import entry of _quorvel and the fixed order in which the module
// namespace is filled. Nothing else lives here.
//
// Single-phase initialisation with m_size 0: a re-import after the module was
// removed from sys.modules calls PyInit__quorvel again, which hands back the
// module object built the first time. The module binds itself to the first
// interpreter that imports it; subinterpreters get an ImportError.
#include <atomic>

#include "core/fork.hpp"
#include "core/log.hpp"
#include "python/convert.hpp"
#include "python/steps.hpp"

namespace quorvel::py {
namespace {

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_quorvel",
    "Quorvel \xe2\x80\x94 Prediction Market Trading SDK\n\n"
    "(This is the toolkit's native core, written in C++; the Python package builds on it.)",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // one strong reference once initialised

void init_module(PyObject* module) {
    log::init_logging_once();
    hold_sqlite_through_fork();
    init_conversions();
    Module m(module);
    register_trading_enums(m);
    register_trading_records(m);
    register_result_records(m);
    register_parity_functions(m);
    register_engine(m);
#define QUORVEL_CALL_STEP(name) register_##name(m);
    QUORVEL_STEPS(QUORVEL_CALL_STEP)
#undef QUORVEL_CALL_STEP
}

PyObject* make_module() {
    PyObject* module = PyModule_Create2(&g_def, 1013);
    if (!module) throw ErrorAlreadySet{};
    try {
        init_module(module);
    } catch (...) {
        Py_DECREF(module);
        throw;
    }
    if (g_module) {
        Py_DECREF(module);
    } else {
        g_module = module;
    }
    return Py_NewRef(g_module);
}

PyObject* entry() {
    return guard<PyObject*>(nullptr, []() -> PyObject* {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) throw ErrorAlreadySet{};
        int64_t expected = -1;
        if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
            PyErr_SetString(PyExc_ImportError,
                            "_quorvel does not yet support subinterpreters: it can only be imported in the "
                            "first interpreter that loaded it (see the README, section Limitations)");
            throw ErrorAlreadySet{};
        }
        if (g_module) return Py_NewRef(g_module);
        return make_module();
    });
}

}  // namespace
}  // namespace quorvel::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quorvel(void) {
    return quorvel::py::entry();
}
