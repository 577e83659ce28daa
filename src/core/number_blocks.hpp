// Numbers for the ids an engine makes itself (the simulated venues' order
// ids, contingent order ids), unique across every engine that writes one
// journal, in one process or several.
//
// Without a source the numbers simply count up from 1 (an engine without a
// journal shares them with nobody). With one, they are taken only from
// blocks the journal reserved for this engine alone (`Source`), so two
// engines on one journal never hand out the same number: a block the
// journal could not reserve hands out nothing (the caller refuses what
// needed the number with the journal's reason) and leaves the counter as
// it was. The unused rest of a block goes back to the journal at the
// engine's release (`give_back`), so runs one after the other keep
// numbering without gaps.
//
// Refills are serialised: one thread at a time reserves, under the refill
// lock, and the numbers it reserved are never handed out again whatever
// was refused before or meanwhile. A block is refilled outside the
// caller's own locks (`try_take` never waits; the others may wait for the
// journal): the refill lock lets the interpreter lock go while it waits,
// and is taken with no other lock held but such locks. A reservation may
// run signal handlers while it waits for the journal (`ensure`,
// `take_ensured`); a refill asked for from one of them, on the thread that
// holds the refill lock, would wait for its own thread: `ensure` and
// `take_ensured` then throw BusyOnThisThread (core/blocking.hpp), and
// `take` and `refill` fail, nothing handed out.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/blocking.hpp"
#include "core/sqlite.hpp"

namespace quorvel {

class NumberBlocks {
public:
    // Reserves `count` numbers, all above `floor`, and returns the first;
    // the journal's error when it could not reserve them.
    using Source = std::function<DbResult<uint64_t>(uint64_t floor, uint64_t count)>;
    static constexpr uint64_t kBlock = 64;

    // The next number of the block in hand, if any is left. Never waits.
    std::optional<uint64_t> try_take();
    // The next number, refilling the block from the source when it is used
    // up; the source's error, nothing handed out, when it could not.
    DbResult<uint64_t> take();
    // A new block from the source when the one in hand is used up (another
    // thread may have refilled it meanwhile); the source's error, the
    // counter unchanged, when it could not.
    DbResult<void> refill();
    // For a caller that reserves through a wait of its own (one that must
    // answer Ctrl-C): at least `count` numbers in hand, a block reserved
    // through `reserve` (in place of the source) when fewer are left.
    DbResult<void> ensure(uint64_t count, const Source& reserve);
    // The same, and the `count` numbers taken at once, so that no other
    // thread takes them in between.
    DbResult<std::vector<uint64_t>> take_ensured(uint64_t count, const Source& reserve);
    // No number at or below `highest` is handed out from now on.
    void continue_after(uint64_t highest);
    // Numbers come from `source` in blocks from now on.
    void set_source(Source source);
    // The unused rest of the block in hand, [first, end), which this counter
    // no longer holds (a later take reserves a new block); nullopt without a
    // source or with nothing left.
    std::optional<std::pair<uint64_t, uint64_t>> give_back();

private:
    // Under refill_mutex_: blocks from `reserve` (the source when null)
    // until at least `count` numbers are in hand.
    DbResult<void> fill_locked(uint64_t count, const Source* reserve);

    WaitSharedMutex refill_mutex_{"the reservation of a block of ids in the journal"};  // one refill at a time
    std::mutex mutex_;        // the fields below; held only briefly
    uint64_t next_ = 1;
    uint64_t end_ = UINT64_MAX;  // no source: unbounded
    uint64_t floor_ = 0;
    Source source_;
};

}  // namespace quorvel
