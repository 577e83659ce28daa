// A concurrent hash map split into shards, each a plain hash map behind its
// own reader-writer lock.
//
// The engine's order table and position book are read and changed from
// several threads at once (order submission and cancellation run with the
// interpreter lock released, fills arrive on the ticking thread). Sharding
// keeps two threads working on different keys from contending on one lock,
// and a reader-writer lock per shard lets lookups run side by side.
//
// Rules the map keeps so that callers cannot deadlock through it:
// - at most one shard lock is held at any time, and only for the duration of
//   one call;
// - while a lock is held the map calls out to nothing but the callback it was
//   given, so a callback must not call back into the same map (and should not
//   call a venue or take a lock that someone may hold while calling the map);
// - walks over the whole map (`for_each`, `remove_if`) take one shard at a
//   time, so they see each shard consistently but not the map as a whole.
//
// Lookups are heterogeneous when the hash and equality are transparent
// (e.g. a `std::string` key looked up with a `std::string_view`), so a lookup
// never has to build a key. A key is hashed once per call: the shard comes
// from the top bits of the mixed hash, the slot in the shard's table from
// its low bits.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

// Transparent hash and equality for text keys.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

namespace detail {

// Spreads a hash over all 64 bits (the last step of splitmix64) so that the
// shard choice, taken from the top bits, does not follow the bucket choice of
// the shard's own map, taken from the low bits.
inline uint64_t mix_hash(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

// Four shards per hardware thread, rounded up to a power of two.
inline std::size_t default_shard_count() {
    std::size_t n = std::max<std::size_t>(1, std::thread::hardware_concurrency()) * 4;
    return std::bit_ceil(n);
}

}  // namespace detail

// One shard's table: a dense vector of entries (key, value and the key's
// mixed hash) and an open-addressing index over it. The index is a
// power-of-two array of slots, each holding an entry number and 32 bits of
// the hash, probed linearly and kept at most half full, so a lookup reads one
// or two adjacent slots and compares a key only when the stored hash bits
// match. Removal moves the last entry into the hole (one slot rewritten) and
// shifts the following slots of the probe run back, so neither tombstones
// nor holes build up. Growing the index re-uses the stored hashes: a key is
// hashed once, when it enters.
// An entry keeps its key beside its value, or, with a `KeyOf` that reads
// the key out of the value (`KeyOf{}(value)`), only the value: a value that
// carries its own key is then stored once.
template <class K, class V, class KeyOf>
struct FlatEntry {
    uint64_t hash;
    V value;
    template <class VV>
    FlatEntry(uint64_t h, VV&& v) : hash(h), value(std::forward<VV>(v)) {}
    decltype(auto) key() const { return KeyOf{}(value); }
};
template <class K, class V>
struct FlatEntry<K, V, void> {
    uint64_t hash;
    K key_;
    V value;
    template <class KK, class... A>
    FlatEntry(uint64_t h, KK&& k, A&&... v) : hash(h), key_(std::forward<KK>(k)), value(std::forward<A>(v)...) {}
    const K& key() const { return key_; }
};

template <class K, class V, class Eq, class KeyOf = void>
class FlatTable {
public:
    using Entry = FlatEntry<K, V, KeyOf>;

    explicit FlatTable(std::size_t reserve = 0) {
        std::size_t n = 16;
        while (n < reserve * 2) n <<= 1;
        make_slots(n);
        entries_.reserve(reserve);
    }
    FlatTable(FlatTable&& o) noexcept
        : slots_(std::move(o.slots_)), slot_count_(o.slot_count_), entries_(std::move(o.entries_)), mask_(o.mask_) {
        o.make_slots(16);
    }
    FlatTable& operator=(FlatTable&& o) noexcept {
        if (this != &o) {
            slots_ = std::move(o.slots_);
            slot_count_ = o.slot_count_;
            entries_ = std::move(o.entries_);
            mask_ = o.mask_;
            o.make_slots(16);
        }
        return *this;
    }

    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>& entries() { return entries_; }
    const std::vector<Entry>& entries() const { return entries_; }

    // Entry number of `key`, or -1.
    template <class Q>
    std::ptrdiff_t find(uint64_t hash, const Q& key) const {
        const uint32_t tag = static_cast<uint32_t>(hash);
        for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
            const Slot s = slots_[i];
            if (s.index == 0) return -1;
            if (s.tag == tag && Eq{}(entries_[s.index - 1].key(), key)) return static_cast<std::ptrdiff_t>(s.index - 1);
        }
    }

    // Appends an entry for a key known to be absent; answers its number.
    // (With a `KeyOf`, the arguments are the value alone.)
    template <class... A>
    std::size_t emplace_new(uint64_t hash, A&&... args) {
        if ((entries_.size() + 1) * 2 > slot_count_) grow();
        entries_.emplace_back(hash, std::forward<A>(args)...);
        place(hash, static_cast<uint32_t>(entries_.size()));
        return entries_.size() - 1;
    }

    // Removes entry `idx`; the last entry takes its number.
    void erase_at(std::size_t idx) {
        const std::size_t last = entries_.size() - 1;
        release_slot(slot_of(entries_[idx].hash, idx));
        if (idx != last) {
            slots_[slot_of(entries_[last].hash, last)].index = static_cast<uint32_t>(idx + 1);
            entries_[idx] = std::move(entries_[last]);
        }
        entries_.pop_back();
    }

    // Rebuilds the index after entries were removed in bulk.
    void reindex() {
        std::fill_n(slots_.get(), slot_count_, Slot{0, 0});
        for (std::size_t i = 0; i < entries_.size(); ++i) place(entries_[i].hash, static_cast<uint32_t>(i + 1));
    }

private:
    struct Slot {
        uint32_t index;  // entry number + 1; 0 marks a free slot
        uint32_t tag;    // low 32 bits of the entry's hash
    };
    struct FreeSlots {
        void operator()(Slot* p) const noexcept { std::free(p); }
    };

    // A zeroed index of `n` free slots. calloc: a large one comes as untouched
    // zero pages, costing nothing until its slots are used.
    void make_slots(std::size_t n) {
        auto* p = static_cast<Slot*>(std::calloc(n, sizeof(Slot)));
        if (!p) throw std::bad_alloc();
        slots_.reset(p);
        slot_count_ = n;
        mask_ = n - 1;
    }

    void place(uint64_t hash, uint32_t index) {
        std::size_t i = static_cast<uint32_t>(hash) & mask_;
        while (slots_[i].index != 0) i = (i + 1) & mask_;
        slots_[i] = Slot{index, static_cast<uint32_t>(hash)};
    }
    std::size_t slot_of(uint64_t hash, std::size_t idx) const {
        std::size_t i = static_cast<uint32_t>(hash) & mask_;
        while (slots_[i].index != idx + 1) i = (i + 1) & mask_;
        return i;
    }
    // Backward-shift deletion: every following slot of the run whose home
    // does not lie cyclically in (i, j] moves into the hole.
    void release_slot(std::size_t i) {
        std::size_t j = i;
        for (;;) {
            j = (j + 1) & mask_;
            if (slots_[j].index == 0) break;
            const std::size_t k = slots_[j].tag & mask_;
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{0, 0};
    }
    void grow() {
        make_slots(slot_count_ * 2);
        for (std::size_t i = 0; i < entries_.size(); ++i) place(entries_[i].hash, static_cast<uint32_t>(i + 1));
    }

    std::unique_ptr<Slot[], FreeSlots> slots_;
    std::size_t slot_count_ = 0;
    std::vector<Entry> entries_;
    std::size_t mask_ = 0;
};

// With a `KeyOf` (see FlatEntry) each value carries its own key: `insert`
// then takes the value alone and `upsert` is not offered.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>, class KeyOf = void>
class ShardedMap {
    using Table = FlatTable<K, V, Eq, KeyOf>;
    static constexpr bool kKeyInValue = !std::is_void_v<KeyOf>;

    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        Table map;
        explicit Shard(std::size_t reserve = 0) : map(reserve) {}
    };

public:
    // `shards` is rounded up to a power of two; 0 picks the default count.
    // `reserve` entries are made room for ahead (spread over the shards), so
    // a table that reaches that size never re-indexes on the way.
    explicit ShardedMap(std::size_t shards = 0, std::size_t reserve = 0) {
        std::size_t n = std::bit_ceil(shards == 0 ? detail::default_shard_count() : shards);
        shift_ = 64 - std::countr_zero(n);
        count_ = n;
        // Keys do not spread evenly: each shard gets room for its share plus
        // a margin (about six standard deviations of a share of 2,048), so
        // that no shard's entries move while the map fills to `reserve`.
        const std::size_t share = (reserve + n - 1) / n;
        const std::size_t per_shard = share == 0 ? 0 : share + share / 8 + 16;
        shards_ = std::unique_ptr<Shard[]>(new Shard[n]);
        if (per_shard > 0)
            for (std::size_t i = 0; i < n; ++i) shards_[i].map = Table(per_shard);
    }

    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    std::size_t shard_count() const { return count_; }

    // The key's hash as the map uses it (shard and slot both come from it).
    template <class Q>
    static uint64_t hash_of(const Q& key) {
        return detail::mix_hash(static_cast<uint64_t>(Hash{}(key)));
    }

    // Stores `value` under `key`; returns the value it replaced, if any.
    std::optional<V> insert(K key, V value)
        requires(!kKeyInValue)
    {
        const uint64_t h = hash_of(key);
        Shard& s = shard_at(h);
        std::unique_lock g(s.lock);
        const std::ptrdiff_t i = s.map.find(h, key);
        if (i < 0) {
            s.map.emplace_new(h, std::move(key), std::move(value));
            return std::nullopt;
        }
        auto& e = s.map.entries()[static_cast<std::size_t>(i)];
        std::optional<V> old(std::move(e.value));
        e.value = std::move(value);
        return old;
    }
    // Stores `value` under the key it carries; returns the value it
    // replaced, if any.
    std::optional<V> insert(V&& value)
        requires kKeyInValue
    {
        return insert(std::move(value), [](const V*, const V&) {});
    }
    // The same, calling `changed(const V* replaced, const V& entered)` under
    // the shard's write lock once the value is in (`replaced`: the value it
    // took the place of, if any), so that an index kept beside the map
    // changes under the same lock as the entry.
    template <class H>
    std::optional<V> insert(V&& value, H&& changed)
        requires kKeyInValue
    {
        const uint64_t h = hash_of(KeyOf{}(value));
        Shard& s = shard_at(h);
        std::unique_lock g(s.lock);
        const std::ptrdiff_t i = s.map.find(h, KeyOf{}(value));
        if (i < 0) {
            const std::size_t at = s.map.emplace_new(h, std::move(value));
            changed(static_cast<const V*>(nullptr), std::as_const(s.map.entries()[at].value));
            return std::nullopt;
        }
        auto& e = s.map.entries()[static_cast<std::size_t>(i)];
        std::optional<V> old(std::move(e.value));
        e.value = std::move(value);
        changed(&*old, std::as_const(e.value));
        return old;
    }

    // A copy of the value under `key`.
    template <class Q>
    std::optional<V> get(const Q& key) const {
        const uint64_t h = hash_of(key);
        const Shard& s = shard_at(h);
        std::shared_lock g(s.lock);
        const std::ptrdiff_t i = s.map.find(h, key);
        if (i < 0) return std::nullopt;
        return s.map.entries()[static_cast<std::size_t>(i)].value;
    }

    template <class Q>
    bool contains(const Q& key) const {
        const uint64_t h = hash_of(key);
        const Shard& s = shard_at(h);
        std::shared_lock g(s.lock);
        return s.map.find(h, key) >= 0;
    }

    // Calls `f(const V&)` under the shard's read lock when the key is present.
    // Returns whether it was present (void callback) or the callback's result.
    template <class Q, class F>
    auto with_read(const Q& key, F&& f) const {
        using R = std::invoke_result_t<F&, const V&>;
        const uint64_t h = hash_of(key);
        const Shard& s = shard_at(h);
        std::shared_lock g(s.lock);
        const std::ptrdiff_t i = s.map.find(h, key);
        if constexpr (std::is_void_v<R>) {
            if (i < 0) return false;
            f(std::as_const(s.map.entries()[static_cast<std::size_t>(i)].value));
            return true;
        } else {
            if (i < 0) return std::optional<R>{};
            return std::optional<R>(f(std::as_const(s.map.entries()[static_cast<std::size_t>(i)].value)));
        }
    }

    // Calls `f(V&)` under the shard's write lock when the key is present.
    // The callback must not change the value's key fields.
    template <class Q, class F>
    auto with_write(const Q& key, F&& f) {
        using R = std::invoke_result_t<F&, V&>;
        const uint64_t h = hash_of(key);
        Shard& s = shard_at(h);
        std::unique_lock g(s.lock);
        const std::ptrdiff_t i = s.map.find(h, key);
        if constexpr (std::is_void_v<R>) {
            if (i < 0) return false;
            f(s.map.entries()[static_cast<std::size_t>(i)].value);
            return true;
        } else {
            if (i < 0) return std::optional<R>{};
            return std::optional<R>(f(s.map.entries()[static_cast<std::size_t>(i)].value));
        }
    }

    // Calls `f(V&, bool created)` under the shard's write lock on the entry
    // for `key`, first inserting a default-constructed value when absent
    // (then `created` is true and the callback fills it in). Returns the
    // callback's result. `key` may be any type the key can be built from.
    template <class Q, class F>
    decltype(auto) upsert(const Q& key, F&& f)
        requires(!kKeyInValue)
    {
        const uint64_t h = hash_of(key);
        Shard& s = shard_at(h);
        std::unique_lock g(s.lock);
        std::ptrdiff_t i = s.map.find(h, key);
        const bool created = i < 0;
        if (created) i = static_cast<std::ptrdiff_t>(s.map.emplace_new(h, K(key)));
        return f(s.map.entries()[static_cast<std::size_t>(i)].value, created);
    }

    // Removes the entry for `key` and returns its value.
    template <class Q>
    std::optional<V> remove(const Q& key) {
        return remove(key, [](const V&) {});
    }
    // The same, calling `removed(const V&)` with the value taken out under
    // the shard's write lock.
    template <class Q, class H>
    std::optional<V> remove(const Q& key, H&& removed) {
        const uint64_t h = hash_of(key);
        Shard& s = shard_at(h);
        std::unique_lock g(s.lock);
        const std::ptrdiff_t i = s.map.find(h, key);
        if (i < 0) return std::nullopt;
        std::optional<V> out(std::move(s.map.entries()[static_cast<std::size_t>(i)].value));
        s.map.erase_at(static_cast<std::size_t>(i));
        removed(std::as_const(*out));
        return out;
    }

    // Removes every entry for which `pred(const K&, const V&)` is true, shard
    // by shard; returns how many were removed.
    template <class F>
    std::size_t remove_if(F&& pred) {
        std::size_t removed = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            Shard& s = shards_[i];
            std::unique_lock g(s.lock);
            auto& es = s.map.entries();
            const std::size_t n = std::erase_if(es, [&](const auto& e) { return pred(e.key(), std::as_const(e.value)); });
            if (n > 0) s.map.reindex();
            removed += n;
        }
        return removed;
    }

    // Calls `f(const K&, const V&)` for every entry, one shard at a time under
    // that shard's read lock, in the map's own order.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < count_; ++i) {
            const Shard& s = shards_[i];
            std::shared_lock g(s.lock);
            for (const auto& e : s.map.entries()) f(e.key(), e.value);
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            std::shared_lock g(shards_[i].lock);
            n += shards_[i].map.size();
        }
        return n;
    }

private:
    Shard& shard_at(uint64_t h) { return shards_[shift_ == 64 ? 0 : static_cast<std::size_t>(h >> shift_)]; }
    const Shard& shard_at(uint64_t h) const {
        return shards_[shift_ == 64 ? 0 : static_cast<std::size_t>(h >> shift_)];
    }

    std::unique_ptr<Shard[]> shards_;
    std::size_t count_ = 1;
    unsigned shift_ = 64;
};

}  // namespace quorvel
