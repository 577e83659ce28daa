// Numbers for the ids an engine makes itself (the simulated venues' order
// ids, contingent order ids), unique across every engine that writes one
// journal, in one process or several.
//
// Without a source the numbers simply count up from 1 (an engine without a
// journal shares them with nobody). With one, they are taken in blocks the
// journal reserves for this engine alone (`Source`), so two engines on one
// journal never hand out the same number; the unused rest of a block goes
// back to the journal at the engine's release (`give_back`), so runs one
// after the other keep numbering without gaps. A block is refilled outside
// the caller's own locks (`try_take` never waits; `refill` may wait for the
// journal): the refill's mutex is a WaitMutex, taken with no other lock
// held but WaitMutexes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/blocking.hpp"

namespace quorvel {

class NumberBlocks {
public:
    // Reserves `count` numbers, all above `floor`, and returns the first;
    // nullopt when the journal could not reserve them.
    using Source = std::function<std::optional<uint64_t>(uint64_t floor, uint64_t count)>;
    static constexpr uint64_t kBlock = 64;

    // The next number of the block in hand, if any is left. Never waits.
    std::optional<uint64_t> try_take();
    // The next number, refilling the block when it is used up.
    uint64_t take();
    // A new block, when the one in hand is used up (another thread may
    // have refilled it meanwhile).
    void refill();
    // For a caller that reserves the block itself (where its wait for the
    // journal must answer Ctrl-C): the floor to reserve above when fewer
    // than `count` numbers are left in hand, else nullopt; then
    // accept_block with the first number the journal reserved (kBlock of
    // them), or with nullopt when it could not (numbering goes on here).
    std::optional<uint64_t> needs_block(uint64_t count);
    void accept_block(uint64_t floor, std::optional<uint64_t> first);
    // No number at or below `highest` is handed out from now on.
    void continue_after(uint64_t highest);
    // Numbers come from `source` in blocks from now on.
    void set_source(Source source);
    // The unused rest of the block in hand, [first, end), which this counter
    // no longer holds (a later take reserves a new block); nullopt without a
    // source or with nothing left.
    std::optional<std::pair<uint64_t, uint64_t>> give_back();

private:
    WaitMutex refill_mutex_;  // one refill at a time
    std::mutex mutex_;        // the fields below; held only briefly
    uint64_t next_ = 1;
    uint64_t end_ = UINT64_MAX;  // no source: unbounded
    uint64_t floor_ = 0;
    Source source_;
};

}  // namespace quorvel
