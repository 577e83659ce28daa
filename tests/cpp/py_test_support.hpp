// Helpers of the binding tests, which run Python code in an embedded
// interpreter against a test module: the globals that code runs in and the
// one evaluation harness every case goes through, so that each test file
// checks the same "ok:<repr>" / "<ExceptionType>: <message>" texts.
//
// Kept apart from test_support.hpp because it needs Python.h, which only the
// binding test binary is built with.
#pragma once

#include "python/py.hpp"

#include <string>

namespace quorvel::test {

// A new globals dict holding the builtins and `mod` under the name "m";
// takes over the caller's reference to `mod`.
inline PyObject* globals_with_module(PyObject* mod) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals, "m", mod);
    Py_DECREF(mod);
    return globals;
}

// Runs `expr` in `globals`; returns "ok:<repr>" or "<ExceptionType>: <message>".
inline std::string eval_in(PyObject* globals, const std::string& expr) {
    std::string code = "try:\n    __r = 'ok:' + repr(" + expr +
                       ")\nexcept BaseException as e:\n    __r = type(e).__name__ + ': ' + str(e)\n";
    PyObject* r = PyRun_String(code.c_str(), Py_file_input, globals, globals);
    if (!r) {
        PyErr_Print();
        return "<harness failure>";
    }
    Py_DECREF(r);
    return PyUnicode_AsUTF8(PyDict_GetItemString(globals, "__r"));
}

}  // namespace quorvel::test
