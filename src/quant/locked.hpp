// `Locked<S>`: a model's state behind a mutex owned with it.
//
// The quant classes whose objects change state keep that state in one
// record guarded by a mutex of their own. Python methods take only a shared
// borrow of the object and hold the mutex for the whole computation, so
// calls on one object from several threads run one after another instead
// of failing with a borrow error. A call that fails while holding the mutex
// releases it on unwinding and leaves the state as it was at that point.
//
// The record must be movable into its Python object once, before it is
// shared; moving takes the state and gives the new holder a fresh mutex.
#pragma once

#include <mutex>
#include <utility>

namespace quorvel::quant {

template <class S>
class Locked {
public:
    explicit Locked(S state) : state_(std::move(state)) {}
    Locked(Locked&& o) noexcept : state_(std::move(o.state_)) {}
    Locked& operator=(Locked&&) = delete;
    Locked(const Locked&) = delete;

    // Runs `f(state)` with the mutex held and returns its result.
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard<std::mutex> g(mu_);
        return std::forward<F>(f)(state_);
    }

private:
    mutable std::mutex mu_;
    mutable S state_;
};

}  // namespace quorvel::quant
