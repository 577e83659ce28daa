// See number_blocks.hpp.
#include "core/number_blocks.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace quorvel {

std::optional<uint64_t> NumberBlocks::try_take() {
    std::lock_guard g(mutex_);
    if (next_ >= end_) return std::nullopt;
    return next_++;
}

namespace {
DbError busy_here(const WaitSharedMutex& m) {
    return DbError(SQLITE_BUSY, BusyOnThisThread::text({}, m.holder()));
}
}  // namespace

DbResult<uint64_t> NumberBlocks::take() {
    if (auto n = try_take()) return *n;
    if (refill_mutex_.busy_here(false)) return busy_here(refill_mutex_);
    std::lock_guard refilling(refill_mutex_);
    for (;;) {
        if (auto r = fill_locked(1, nullptr); !r) return std::move(r).error();
        // Taken under the refill mutex: the thread that refilled is served.
        if (auto n = try_take()) return *n;
    }
}

DbResult<void> NumberBlocks::refill() {
    if (refill_mutex_.busy_here(false)) return busy_here(refill_mutex_);
    std::lock_guard refilling(refill_mutex_);
    return fill_locked(1, nullptr);
}

DbResult<void> NumberBlocks::ensure(uint64_t count, const Source& reserve) {
    std::lock_guard refilling(refill_mutex_);
    return fill_locked(count, &reserve);
}

DbResult<std::vector<uint64_t>> NumberBlocks::take_ensured(uint64_t count, const Source& reserve) {
    std::lock_guard refilling(refill_mutex_);
    for (;;) {
        if (auto r = fill_locked(count, &reserve); !r) return std::move(r).error();
        std::lock_guard g(mutex_);
        // A floor raised since (continue_after) may have used the block up.
        if (next_ >= end_ || end_ - next_ < count) continue;
        std::vector<uint64_t> taken;
        for (uint64_t i = 0; i < count; ++i) taken.push_back(next_++);
        return taken;
    }
}

DbResult<void> NumberBlocks::fill_locked(uint64_t count, const Source* reserve) {
    for (;;) {
        uint64_t floor = 0;
        Source source;
        {
            std::lock_guard g(mutex_);
            if (next_ < end_ && end_ - next_ >= count) return {};
            if (!reserve) source = source_;
            floor = std::max(floor_, next_ - 1);
        }
        const Source& from = reserve ? *reserve : source;
        if (!from) return DbError(SQLITE_MISUSE, "no source of id numbers");
        DbResult<uint64_t> first = from(floor, kBlock);
        if (!first) return std::move(first).error();
        std::lock_guard g(mutex_);
        // The block replaces what is left in hand (fewer than asked for: a
        // gap, never a duplicate); a floor raised meanwhile is kept.
        end_ = *first + kBlock;
        next_ = std::min(std::max(*first, floor_ + 1), end_);
    }
}

void NumberBlocks::continue_after(uint64_t highest) {
    std::lock_guard g(mutex_);
    floor_ = std::max(floor_, highest);
    // A floor past the block in hand leaves it used up: the next take
    // reserves numbers above the floor.
    if (next_ <= highest) next_ = highest < end_ - 1 ? highest + 1 : end_;
}

void NumberBlocks::set_source(Source source) {
    std::lock_guard g(mutex_);
    source_ = std::move(source);
    floor_ = std::max(floor_, next_ - 1);
    end_ = next_;  // the next take reserves a block
}

std::optional<std::pair<uint64_t, uint64_t>> NumberBlocks::give_back() {
    std::lock_guard g(mutex_);
    if (!source_ || next_ >= end_) return std::nullopt;
    std::pair<uint64_t, uint64_t> rest{next_, end_};
    end_ = next_;
    return rest;
}

}  // namespace quorvel
