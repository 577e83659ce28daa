// Publishing long-running model methods: allocation failures and Ctrl-C.
//
// Models that size their work tables from their input (T x N tables for a
// series of T observations) can meet an allocation failure the input size
// did not predict, and their long loops poll for interrupts
// (core/interrupt.hpp) while holding the model's own mutex. No Python code
// may run under that mutex (a signal handler touching the same object would
// deadlock), so the poll installed here only notices a pending Ctrl-C,
// re-arms it and throws `InterruptedComputation`; the computation unwinds,
// releasing the mutex, and `ModelCall<&T::method>::call` then lets the
// interpreter run the handler (KeyboardInterrupt). std::bad_alloc becomes
// MemoryError. The models build their results before storing them, so the
// object is unchanged in both cases.
#pragma once

#include <new>
#include <utility>

#include "python/py.hpp"

namespace quorvel::py {

struct InterruptedComputation {};

template <class F>
decltype(auto) run_model_call(F&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        throw ErrorAlreadySet{};
    } catch (const InterruptedComputation&) {
        // The handler raises (KeyboardInterrupt by default); a handler that
        // does not still ends the aborted call.
        if (PyErr_CheckSignals() == 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw ErrorAlreadySet{};
    }
}

template <auto M>
struct ModelCall;
template <class R, class T, class... A, R (T::*M)(A...) const>
struct ModelCall<M> {
    static R call(const T& self, A... a) {
        return run_model_call([&]() -> R { return (self.*M)(std::forward<A>(a)...); });
    }
};

}  // namespace quorvel::py
