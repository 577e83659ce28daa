// Allocation failures inside a model's computation become MemoryError.
//
// Models that size their work tables from their input (T x N tables for a
// series of T observations) can meet an allocation failure the input size
// did not predict. `OrMemoryError<&T::method>::call` publishes a const
// method so that std::bad_alloc from its body raises MemoryError instead of
// the panic exception; the object was not changed (the models build their
// results before storing them).
#pragma once

#include <new>
#include <utility>

#include "python/py.hpp"

namespace quorvel::py {

template <class F>
decltype(auto) memory_error_on_bad_alloc(F&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        throw ErrorAlreadySet{};
    }
}

template <auto M>
struct OrMemoryError;
template <class R, class T, class... A, R (T::*M)(A...) const>
struct OrMemoryError<M> {
    static R call(const T& self, A... a) {
        return memory_error_on_bad_alloc([&]() -> R { return (self.*M)(std::forward<A>(a)...); });
    }
};
template <class R, class... A, R (*F)(A...)>
struct OrMemoryError<F> {
    static R call(A... a) {
        return memory_error_on_bad_alloc([&]() -> R { return F(std::forward<A>(a)...); });
    }
};

}  // namespace quorvel::py
