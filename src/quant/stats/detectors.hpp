// The streaming detectors of the `quant` module: order-flow imbalance
// (`OfiTracker`), VPIN over fixed-volume buckets (`VpinDetector`), a
// two-sided CUSUM change-point detector with Welford standardisation
// (`CusumDetector`) and an exponential-kernel Hawkes process
// (`HawkesProcess`).
//
// Each object keeps its state in a `Guarded` record; every method, the
// changing ones included, is const and runs with the mutex held, so one
// object can be shared by threads without borrow errors. Constructor
// arguments are clamped, never refused. A non-finite observation (quantity,
// volume, value or event time) is refused with ValueError before the state
// is touched: one NaN would otherwise stay in the running sums and silence
// the detector until `reset`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

// A first-in first-out ring buffer. Storage grows by doubling as items
// arrive (nothing is reserved up front, so a huge capacity argument costs
// nothing until it is used); once it has grown to the most items a model
// holds at a time, pushes no longer allocate.
template <class T>
class Ring {
public:
    void push_back(T v) {
        if (size_ == buf_.size()) grow();
        buf_[(head_ + size_) % buf_.size()] = std::move(v);
        ++size_;
    }
    void pop_front() {
        head_ = (head_ + 1) % buf_.size();
        --size_;
    }
    T& front() { return buf_[head_]; }
    void clear() {
        head_ = 0;
        size_ = 0;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Calls f(item) for every item, oldest first.
    template <class F>
    void for_each(F&& f) const {
        const size_t first = std::min(size_, buf_.size() - head_);
        for (size_t i = 0; i < first; ++i) f(buf_[head_ + i]);
        for (size_t i = 0; i < size_ - first; ++i) f(buf_[i]);
    }

private:
    void grow() {
        std::vector<T> next(buf_.empty() ? 8 : buf_.size() * 2);
        for (size_t i = 0; i < size_; ++i) next[i] = std::move(buf_[(head_ + i) % buf_.size()]);
        buf_ = std::move(next);
        head_ = 0;
    }
    std::vector<T> buf_;
    size_t head_ = 0, size_ = 0;
};

struct OfiState {
    double prev_bid = 0.0, prev_ask = 0.0, cumulative = 0.0;
    bool has_prev = false;
};

class OfiTracker {
public:
    static OfiTracker create() { return OfiTracker(); }
    CallResult<double> update(double best_bid_qty, double best_ask_qty) const;
    double cumulative() const;
    void reset() const;
    std::string repr() const;

private:
    OfiTracker() : s_(OfiState{}) {}
    Guarded<OfiState> s_;
};

// A run of `count` consecutive closed buckets with the same volumes; a trade
// that fills many buckets on one side adds one run, not one entry each.
struct VpinBucketRun {
    double buy = 0.0, sell = 0.0;
    uint64_t count = 0;
};

struct VpinState {
    Ring<VpinBucketRun> runs;  // oldest first
    uint64_t held = 0;         // closed buckets held: the sum of the runs' counts
    double bucket_volume;
    uint64_t n_buckets;
    double open_buy = 0.0, open_sell = 0.0, open_volume = 0.0;
    double vpin = 0.0;
};

class VpinDetector {
public:
    static VpinDetector create(double bucket_volume, uint64_t n_buckets);
    // `price` takes no part in the computation.
    CallResult<double> update(double price, double volume, bool is_buy) const;
    double current_vpin() const;
    void reset() const;
    std::string repr() const;

private:
    explicit VpinDetector(VpinState s) : s_(std::move(s)) {}
    Guarded<VpinState> s_;
};

struct CusumState {
    double threshold, drift;
    uint64_t count = 0;
    double mean = 0.0, m2 = 0.0, upper = 0.0, lower = 0.0;
};

class CusumDetector {
public:
    static CusumDetector create(double threshold, double drift);
    CallResult<bool> update(double value) const;
    double upper() const;
    double lower() const;
    void reset() const;
    std::string repr() const;

private:
    explicit CusumDetector(CusumState s) : s_(std::move(s)) {}
    Guarded<CusumState> s_;
};

struct HawkesState {
    Ring<double> events;    // event times, in the order recorded
    double mu, alpha, beta;
    uint64_t max_events;
};

class HawkesProcess {
public:
    static HawkesProcess create(double mu, double alpha, double beta, uint64_t max_events);
    CallResult<void> add_event(double timestamp) const;
    double intensity(double t) const;
    double intensity_now() const;
    double expected_events(double t, double horizon) const;
    double branching_ratio() const;
    uint64_t event_count() const;
    void reset() const;
    std::string repr() const;

private:
    explicit HawkesProcess(HawkesState s) : s_(std::move(s)) {}
    Guarded<HawkesState> s_;
};

}  // namespace quorvel::quant
