// Foundations of the binding layer: owned references, the call guard every
// entry from the interpreter runs in, panics, and the one helper that
// releases the interpreter lock.
//
// Inside the layer a Python error that is already set is signalled with the
// C++ exception `ErrorAlreadySet`; any other C++ exception is a panic. Both
// stop at the call guard, which is the only place that hands errors to the
// interpreter, so no C++ exception ever unwinds through a C API frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <new>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/blocking.hpp"
#include "core/error.hpp"
#include "core/sqlite.hpp"

namespace quorvel::py {

// ---- owned references ------------------------------------------------------

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) : p_(o) {}
    PyObject* p_ = nullptr;
};

// ---- errors ----------------------------------------------------------------

// Thrown when the interpreter's error indicator is set and the call must end.
struct ErrorAlreadySet {};

// A panic: a failure not reported as an error value. Reaches Python as the
// panic exception (derived from BaseException).
struct Panic {
    std::string message;
};

[[noreturn]] inline void throw_error_already_set() { throw ErrorAlreadySet{}; }

// Checks a new reference returned by the C API; throws when it is null.
inline PyObject* check(PyObject* o) {
    if (!o) throw ErrorAlreadySet{};
    return o;
}
inline Ref check_ref(PyObject* o) { return Ref::steal(check(o)); }

// Sets an exception of type `type` with `message` and throws.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);

// Prints the panic report (message and place) on standard error and throws
// Panic.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// A PanicException came back through Python code that native code called:
// prints a notice and the Python traceback, then resumes the panic. Takes
// the fetched error triple.
[[noreturn]] void resume_panic(PyObject* type, PyObject* value, PyObject* traceback);

// The panic exception class (created once, on first use).
PyObject* panic_exception_type();

// Sets the Python exception for an EngineError (ValueError, KeyError or
// RuntimeError with the error's full text).
void set_engine_error(const EngineError& e);
[[noreturn]] void raise_engine_error(const EngineError& e);
void set_call_error(const CallError& e);
inline void set_error(const EngineError& e) { set_engine_error(e); }
inline void set_error(const CallError& e) { set_call_error(e); }
[[noreturn]] inline void raise_error(const EngineError& e) { raise_engine_error(e); }
[[noreturn]] void raise_error(const CallError& e);

// Builds the exception the interpreter sees for a C++ exception escaping a
// body; the panic branch of the call guard.
void set_panic_from_current_exception();

// "attempted to fetch exception but none was set"
void ensure_error_set();

// The __qualname__ of an object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* o);

// "'{}' object cannot be converted to '{}'" as a TypeError, thrown.
[[noreturn]] void raise_cannot_convert(PyObject* o, std::string_view target);

// ---- the call guard --------------------------------------------------------

// Per-thread count of entries into the system that hold the interpreter lock.
extern thread_local long t_entry_count;
extern std::atomic<bool> g_pending_releases;
void apply_pending_releases();

// Releases one reference: at once when this thread holds the interpreter
// lock (inside an entry), else through the pending-release pool.
void release_reference(PyObject* o);

// Also one call for the lock waits' shared limit (sqlite::CallLockWaits).
struct EntryScope {
    EntryScope() {
        ++t_entry_count;
        if (g_pending_releases.load(std::memory_order_relaxed)) apply_pending_releases();
    }
    ~EntryScope() { --t_entry_count; }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

private:
    sqlite::CallLockWaits lock_waits_;
};

// Runs `body` inside the call guard. On an error or panic the interpreter's
// exception is set and `error_result` is returned. An allocation that
// failed (std::bad_alloc, or a container asked for more than it can ever
// hold) raises MemoryError, wherever it happened: in a conversion, a
// function's body or the conversion of its result.
// Not noexcept: a thread that the interpreter ends during finalization
// (pthread_exit while taking the lock back) unwinds through here, and that
// forced unwind must pass on. `call` names the method called, for a
// refusal (BusyOnThisThread) that does not name it.
template <class R, class F>
R guard(R error_result, F&& body, const char* call = nullptr) {
    EntryScope scope;
    try {
        return body();
    } catch (const ErrorAlreadySet&) {
        ensure_error_set();
    } catch (const BusyOnThisThread& e) {
        // A nested call refused, as a concurrent one is ("Already borrowed").
        if (e.names_call() || !call) PyErr_SetString(PyExc_RuntimeError, e.what());
        else PyErr_SetString(PyExc_RuntimeError, BusyOnThisThread::text(call, e.holder()).c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_panic_from_current_exception();
    }
    return error_result;
}

// ---- releasing the interpreter lock ----------------------------------------

// Takes the interpreter lock back after `without_gil`. Not from a
// destructor: during finalization the interpreter may end this thread
// inside PyEval_RestoreThread, and that unwinding must not start in a
// noexcept frame. A thread that returns while the interpreter is finalizing,
// or that the interpreter ends while it waits for the lock, waits there for
// the process to end instead: nothing it holds is released without the lock.
void reacquire_gil(PyThreadState* ts, long saved_entry_count);

// A call run by `wait_without_gil`: what the waits' interrupt checker
// (python/interrupt.cpp) needs to take the lock back for a moment, and the
// exception a signal handler raised meanwhile.
struct InterruptibleWait {
    PyThreadState* ts = nullptr;
    long entry_count = 0;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    InterruptibleWait* outer = nullptr;
};
extern thread_local InterruptibleWait* t_interruptible_wait;

namespace detail {
template <bool AnswersInterrupts, class F>
auto release_gil(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    InterruptibleWait w;
    w.entry_count = t_entry_count;
    t_entry_count = 0;
    w.ts = PyEval_SaveThread();
    if constexpr (AnswersInterrupts) {
        w.outer = t_interruptible_wait;
        t_interruptible_wait = &w;
    }
    auto take_back = [&] {
        if constexpr (AnswersInterrupts) t_interruptible_wait = w.outer;
        reacquire_gil(w.ts, w.entry_count);
    };
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> r;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            r.emplace(true);
        } else {
            r.emplace(fn());
        }
    } catch (...) {
        take_back();
        Py_XDECREF(w.type);
        Py_XDECREF(w.value);
        Py_XDECREF(w.traceback);
        throw;
    }
    take_back();
    if (w.type) {
        PyErr_Restore(w.type, w.value, w.traceback);
        throw ErrorAlreadySet{};
    }
    if constexpr (!std::is_void_v<R>) return std::move(*r);
}
}  // namespace detail

// Runs `fn` with the interpreter lock released: the entry count is saved and
// zeroed, the lock released, `fn` run (it must touch no Python object), the
// lock taken back, the count restored and pending releases applied. A C++
// exception from `fn` is carried across and rethrown with the lock held.
template <class F>
auto without_gil(F&& fn) -> decltype(fn()) {
    return detail::release_gil<false>(std::forward<F>(fn));
}

// `without_gil` for a call that waits on the network (a venue's answer):
// its waits (net::Runtime::block_on) take the lock back every so often to
// run the pending signal handlers, and end once one raised (Ctrl-C gives
// KeyboardInterrupt), its requests ending as after a time-out at that
// instant (core/interrupt.hpp, `wait_interrupted`). `fn` runs on to its
// end; then that exception is raised and its result dropped.
template <class F>
auto wait_without_gil(F&& fn) -> decltype(fn()) {
    return detail::release_gil<true>(std::forward<F>(fn));
}

}  // namespace quorvel::py
