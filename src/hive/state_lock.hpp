// The state lock of a hive service object: one mutex around the object's
// whole record, held for the work of each call. A failure while it is held
// poisons it, and every later call on that object fails instead of working
// on a record left half changed.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace quorvel::hive {

template <class T>
class StateLock {
public:
    explicit StateLock(T value = T{}) : p_(std::make_unique<Inner>(std::move(value))) {}

    // Runs fn(record) with the lock held and returns its result.
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard<std::mutex> lk(p_->mutex);
        if (p_->poisoned) throw std::runtime_error("PoisonError: the state lock was poisoned by an earlier failure");
        try {
            return fn(p_->value);
        } catch (...) {
            p_->poisoned = true;
            throw;
        }
    }

private:
    struct Inner {
        explicit Inner(T v) : value(std::move(v)) {}
        std::mutex mutex;
        bool poisoned = false;
        T value;
    };
    std::unique_ptr<Inner> p_;
};

}  // namespace quorvel::hive
