// Identifiers made by the system: random version-4 UUID texts (order ids,
// journal run ids), drawn from the operating system's secure random source.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvel {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hexadecimal.
std::string new_uuid_v4();
// The same text written into `out` (36 characters, no terminator).
void write_uuid_v4(char (&out)[36]);

}  // namespace quorvel

namespace quorvel {

// A set of recently seen ids that forgets the oldest first: the engine's and
// the network venues' record of fill ids already processed.
//
// Each id is stored once, in a ring of texts kept in arrival order, with its
// hash; an open-addressing index (linear probing, at most half full) maps a
// hash to the id's ring position. The ring reuses its texts' storage as it
// turns, so once the set has reached its working size an insertion
// allocates nothing. Not thread-safe: the owner keeps it behind its lock.
//
// Room made ahead costs address space only: the index comes zeroed from
// the allocator (large blocks are fresh zero pages, touched only as slots are
// used) and ring entries are constructed when first reached, so a set sized
// for its working size is as cheap to build as a small one.
class RecentIdSet {
public:
    RecentIdSet() { reset(16); }
    // Room for `expected` ids made ahead, so a set that never holds more
    // never re-indexes (and never moves its texts) while in use.
    explicit RecentIdSet(std::size_t expected) { reset(std::max<std::size_t>(16, std::bit_ceil(expected + 1))); }
    ~RecentIdSet() { release(); }
    RecentIdSet(const RecentIdSet&) = delete;
    RecentIdSet& operator=(const RecentIdSet&) = delete;

    // True when `id` is new (it is now recorded), false when it is held.
    bool insert(std::string_view id);
    bool contains(std::string_view id) const;
    // Forgets the `n` oldest ids (all when fewer are held).
    void evict_oldest(std::size_t n);
    std::size_t size() const { return count_; }

private:
    // One id: up to kLocal bytes kept in the entry itself (no allocation),
    // longer ones in a buffer of the entry's own that later ids reuse.
    static constexpr std::size_t kLocal = 24;
    struct Item {
        uint64_t hash = 0;
        uint32_t len = 0;
        uint32_t heap_cap = 0;  // bytes owned at `heap` (0: none)
        char* heap = nullptr;
        char local[kLocal];

        Item(uint64_t h, std::string_view id) : hash(h) { assign(id); }
        Item(Item&& o) noexcept : hash(o.hash), len(o.len), heap_cap(o.heap_cap), heap(o.heap) {
            std::memcpy(local, o.local, kLocal);
            o.heap = nullptr;
            o.heap_cap = 0;
            o.len = 0;
        }
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;
        ~Item() { std::free(heap); }

        std::string_view text() const { return {len <= kLocal ? local : heap, len}; }
        void assign(std::string_view id);
    };
    struct Slot {
        uint32_t pos;  // ring position + 1; 0 marks a free slot
        uint32_t tag;  // low 32 bits of the hash
    };

    static uint64_t hash_of(std::string_view id);
    std::size_t find_slot(uint64_t hash, std::string_view id) const;  // free slot when absent
    void place(uint64_t hash, uint32_t pos);
    void release_slot(std::size_t i);
    // Fresh, empty storage for `ring_capacity` ids (a power of two).
    void reset(std::size_t ring_capacity);
    // Destroys the constructed ring entries and frees both arrays.
    void release();
    void grow();

    Item* ring_ = nullptr;     // ring_capacity_ entries, the first built_ constructed
    std::size_t ring_capacity_ = 0;  // a power of two
    std::size_t built_ = 0;
    std::size_t head_ = 0;     // ring position of the oldest id
    std::size_t count_ = 0;
    Slot* slots_ = nullptr;    // twice the ring's capacity, zeroed by the allocator
    std::size_t slot_mask_ = 0;
};

}  // namespace quorvel
