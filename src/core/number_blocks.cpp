// See number_blocks.hpp.
#include "core/number_blocks.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace quorvel {

std::optional<uint64_t> NumberBlocks::try_take() {
    std::lock_guard g(mutex_);
    if (next_ >= end_) return std::nullopt;
    return next_++;
}

uint64_t NumberBlocks::take() {
    for (;;) {
        if (auto n = try_take()) return *n;
        refill();
    }
}

void NumberBlocks::refill() {
    std::lock_guard refilling(refill_mutex_);
    Source source;
    uint64_t floor = 0;
    {
        std::lock_guard g(mutex_);
        if (next_ < end_) return;
        source = source_;
        floor = std::max(floor_, next_ - 1);
    }
    std::optional<uint64_t> first;
    if (source) first = source(floor, kBlock);
    accept_block(floor, first);
}

std::optional<uint64_t> NumberBlocks::needs_block(uint64_t count) {
    std::lock_guard g(mutex_);
    if (next_ < end_ && end_ - next_ >= count) return std::nullopt;
    return std::max(floor_, next_ - 1);
}

void NumberBlocks::accept_block(uint64_t floor, std::optional<uint64_t> first) {
    std::lock_guard g(mutex_);
    if (!first) {
        // The journal could not reserve a block: numbering goes on here, as
        // it did before blocks were reserved (unique within this engine).
        QV_WARN("_quorvel::engine", "ids not reserved in the journal; another engine on it may reuse them",
                {"after", floor});
        first = floor + 1;
    }
    next_ = std::max(*first, floor_ + 1);
    end_ = *first + kBlock;
    if (next_ > end_) next_ = end_;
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
