// The state lock of a hive service object: one mutex around the object's
// whole record, held for the work of each call. A failure while it is held
// poisons it, and every later call on that object fails instead of working
// on a record left half changed.
//
// Long calls over a large record answer Ctrl-C (core/interrupt.hpp) only
// where the record is unchanged: `read` for calls that only read it, and the
// `prepare` step of `update`, which reads the record and collects the
// change, before `apply` makes it without polling. The last poll comes
// right after `prepare`, so a Ctrl-C that lands before `apply` begins stops
// the call. An interrupt there leaves the record as it was and the lock
// unpoisoned. While they run no
// Python code may run (NoPythonScope): a signal handler calling the same
// object would wait for the lock for ever.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"

namespace quorvel::hive {

template <class T>
class StateLock {
public:
    explicit StateLock(T value = T{}) : p_(std::make_unique<Inner>(std::move(value))) {}

    // Runs fn(record) with the lock held and returns its result.
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard<std::mutex> lk(p_->mutex);
        check_unpoisoned();
        try {
            return fn(p_->value);
        } catch (...) {
            p_->poisoned = true;
            throw;
        }
    }

    // Runs fn(record) with the lock held, for a call that does not change
    // the record: a failure leaves the lock unpoisoned.
    template <class F>
    decltype(auto) read(F&& fn) const {
        std::lock_guard<std::mutex> lk(p_->mutex);
        check_unpoisoned();
        NoPythonScope no_python;
        return fn(std::as_const(p_->value));
    }

    // Runs prepare(record), which must leave the record unchanged (a
    // failure there leaves the lock unpoisoned), polls for interrupts once
    // more, then runs apply(record, prepared) as with() runs its function,
    // under one hold of the lock.
    template <class P, class A>
    decltype(auto) update(P&& prepare, A&& apply) const {
        std::lock_guard<std::mutex> lk(p_->mutex);
        check_unpoisoned();
        auto prepared = [&] {
            NoPythonScope no_python;
            auto out = prepare(p_->value);
            poll_interrupt();
            return out;
        }();
        try {
            return apply(p_->value, std::move(prepared));
        } catch (...) {
            p_->poisoned = true;
            throw;
        }
    }

private:
    void check_unpoisoned() const {
        if (p_->poisoned) throw std::runtime_error("PoisonError: the state lock was poisoned by an earlier failure");
    }

    struct Inner {
        explicit Inner(T v) : value(std::move(v)) {}
        std::mutex mutex;
        bool poisoned = false;
        T value;
    };
    std::unique_ptr<Inner> p_;
};

// Pointers to the values of the map `m`, in its order, collected with an
// interrupt poll every `per_poll` values: the `prepare` step of an update
// that changes every value (the walk over a large map, a cache miss a
// value, is most of its time; the changes through the pointers are
// independent of each other and quick).
template <class Map>
std::vector<typename Map::mapped_type*> value_pointers(Map& m, unsigned long per_poll = 1 << 14) {
    std::vector<typename Map::mapped_type*> out;
    out.reserve(m.size());
    InterruptPoller poll(per_poll);
    for (auto& kv : m) {
        poll.tick();
        out.push_back(&kv.second);
    }
    return out;
}

}  // namespace quorvel::hive
