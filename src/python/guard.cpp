// The call guard's out-of-line pieces: the pending-release pool, the panic
// exception, and the raising of engine errors as the Python exception class
// that core/error.hpp's python_exception chooses for them.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "core/fork.hpp"
#include "python/py.hpp"

namespace quorvel::py {

thread_local long t_entry_count = 0;
thread_local InterruptibleWait* t_interruptible_wait = nullptr;
std::atomic<bool> g_pending_releases{false};

namespace {
// Taken by threads without the interpreter lock (runtime threads letting go
// of a reference): held through a fork, so a child never finds it taken.
std::mutex g_pool_mutex;
[[maybe_unused]] const bool g_pool_held_through_fork = (hold_through_fork(g_pool_mutex), true);
std::vector<PyObject*>* g_pool = nullptr;  // created on first deferred release
PyObject* g_panic_type = nullptr;
}  // namespace

void apply_pending_releases() {
    std::vector<PyObject*> todo;
    {
        std::lock_guard<std::mutex> lk(g_pool_mutex);
        if (!g_pool) return;
        todo.swap(*g_pool);
        g_pending_releases.store(false, std::memory_order_relaxed);
    }
    for (PyObject* o : todo) Py_DECREF(o);
}

namespace {
// Blocks the calling thread until the process ends.
[[noreturn]] void park_thread() {
    for (;;) pause();
}
}  // namespace

void reacquire_gil(PyThreadState* ts, long saved_entry_count) {
    // The interpreter is going away; this thread must not touch it again.
    if (_Py_IsFinalizing()) park_thread();
    try {
        PyEval_RestoreThread(ts);
    } catch (...) {
        // The only thing that leaves this C function by unwinding is the
        // interpreter ending the thread with pthread_exit: it began
        // finalizing while this thread waited for the lock. Unwinding would
        // run the destructors of everything the interrupted call holds
        // (borrow flags, counted references) without the lock, racing the
        // finalizing thread; the thread stays here instead. The handler
        // never returns, so the unwind is neither resumed nor swallowed.
        // (Caught as `...`: the forced unwind has no exception object, and
        // binding a reference to it is undefined.)
        park_thread();
    }
    t_entry_count = saved_entry_count;
    if (g_pending_releases.load(std::memory_order_relaxed)) apply_pending_releases();
}

void release_reference(PyObject* o) {
    if (!o) return;
    if (t_entry_count > 0) {
        Py_DECREF(o);
        return;
    }
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    if (!g_pool) g_pool = new std::vector<PyObject*>();
    g_pool->push_back(o);
    g_pending_releases.store(true, std::memory_order_relaxed);
}

void raise(PyObject* type, std::string_view message) {
    PyObject* msg = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (msg) {
        PyErr_SetObject(type, msg);
        Py_DECREF(msg);
    }
    throw ErrorAlreadySet{};
}

void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }
void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }

void ensure_error_set() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

PyObject* panic_exception_type() {
    if (!g_panic_type) {
        g_panic_type = PyErr_NewExceptionWithDoc(
            "_quorvel.PanicException",
            "Raised when native code called from Python panics.\n\n"
            "Like SystemExit, it derives from BaseException, so that it typically\n"
            "propagates up the stack and ends the interpreter.",
            PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

void panic(std::string message, std::source_location where) {
    std::fprintf(stderr, "quorvel: native code panicked at %s:%u: %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), message.c_str());
    std::fflush(stderr);
    throw Panic{std::move(message)};
}

void resume_panic(PyObject* type, PyObject* value, PyObject* traceback) {
    std::fprintf(stderr, "quorvel: a panic passed through Python code; resuming it\n");
    std::string message = "native code panicked";
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            Py_ssize_t n = 0;
            if (const char* c = PyUnicode_AsUTF8AndSize(s, &n)) message.assign(c, static_cast<size_t>(n));
            Py_DECREF(s);
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    PyErr_Print();  // the traceback, on standard error
    std::fflush(stderr);
    throw Panic{std::move(message)};
}

void set_panic_from_current_exception() {
    std::string msg;
    try {
        throw;
    } catch (const Panic& p) {
        msg = p.message;  // already reported when it was raised
    } catch (const std::exception& e) {
        msg = e.what();
        std::fprintf(stderr, "quorvel: native code panicked: %s\n", msg.c_str());
    } catch (...) {
        msg = "native code panicked";
        std::fprintf(stderr, "quorvel: %s\n", msg.c_str());
    }
    PyObject* type = panic_exception_type();
    if (!type) return;  // the failure to create the class is the pending error
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

namespace {
// The class object of each exception kind; which kind an error becomes is
// decided once, by python_exception (core/error.hpp).
PyObject* exception_class(PyException k) {
    switch (k) {
        case PyException::ValueError: return PyExc_ValueError;
        case PyException::KeyError: return PyExc_KeyError;
        case PyException::RuntimeError: return PyExc_RuntimeError;
        case PyException::NotImplementedError: return PyExc_NotImplementedError;
    }
    return PyExc_RuntimeError;
}

void set_error_text(PyException k, const std::string& text) {
    PyObject* type = exception_class(k);
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!msg) return;
    if (k == PyException::KeyError) {
        // PyErr_SetObject would unpack a tuple; KeyError gets its message
        // as the single argument of an instance made here.
        PyObject* exc = PyObject_CallOneArg(type, msg);
        Py_DECREF(msg);
        if (!exc) return;
        PyErr_SetObject(type, exc);
        Py_DECREF(exc);
        return;
    }
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}
}  // namespace

void set_engine_error(const EngineError& e) { set_error_text(python_exception(e), e.to_string()); }

void raise_engine_error(const EngineError& e) {
    set_engine_error(e);
    throw ErrorAlreadySet{};
}

void set_call_error(const CallError& e) { set_error_text(python_exception(e), python_message(e)); }

void raise_error(const CallError& e) {
    set_call_error(e);
    throw ErrorAlreadySet{};
}

std::string type_qualname(PyObject* o) {
    PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__");
    if (q && PyUnicode_Check(q)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(q, &n);
        if (s) {
            std::string out(s, static_cast<size_t>(n));
            Py_DECREF(q);
            return out;
        }
    }
    Py_XDECREF(q);
    PyErr_Clear();
    return "<failed to extract type name>";
}

void raise_cannot_convert(PyObject* o, std::string_view target) {
    std::string msg = "'";
    msg += type_qualname(o);
    msg += "' object cannot be converted to '";
    msg += target;
    msg += "'";
    raise_type_error(msg);
}

}  // namespace quorvel::py
