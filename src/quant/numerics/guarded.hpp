// `Guarded<S>`: the state of a stateful model object behind a mutex owned by
// the object.
//
// The Python classes of the filters and detectors are borrowed shared by
// every method (two threads calling one object never meet a borrow error);
// the methods serialise on this mutex instead, holding it for their whole
// computation. A method that throws while holding it (an interrupt, an
// allocation failure) releases it on the way out, and later calls use the
// state as it was left. The wrapper is movable so that a freshly built
// state can be moved into its Python object; a move gives the target a new,
// unlocked mutex and must not happen while the source is in use. While the
// mutex is held no Python code runs, not even a signal handler from an
// interrupt poll (core/interrupt.hpp).
#pragma once

#include <mutex>
#include <utility>

#include "core/interrupt.hpp"

namespace quorvel::quant {

template <class S>
class Guarded {
public:
    explicit Guarded(S state) : state_(std::move(state)) {}
    Guarded(Guarded&& o) noexcept : state_(std::move(o.state_)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    Guarded& operator=(Guarded&&) = delete;

    // Runs fn(state) with the mutex held and answers its result.
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard<std::mutex> g(mutex_);
        NoPythonScope no_python;
        return fn(state_);
    }

private:
    mutable std::mutex mutex_;
    mutable S state_;
};

}  // namespace quorvel::quant
