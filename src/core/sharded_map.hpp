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
// never has to build a key.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
    using Map = std::unordered_map<K, V, Hash, Eq>;

    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        Map map;
    };

public:
    // `shards` is rounded up to a power of two; 0 picks the default count.
    explicit ShardedMap(std::size_t shards = 0) {
        std::size_t n = std::bit_ceil(shards == 0 ? detail::default_shard_count() : shards);
        shift_ = 64 - std::countr_zero(n);
        count_ = n;
        shards_ = std::make_unique<Shard[]>(n);
    }

    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    std::size_t shard_count() const { return count_; }

    // Stores `value` under `key`; returns the value it replaced, if any.
    std::optional<V> insert(K key, V value) {
        Shard& s = shard_for(key);
        std::unique_lock g(s.lock);
        auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
        if (inserted) return std::nullopt;
        // try_emplace left `value` untouched when the key was present.
        std::optional<V> old(std::move(it->second));
        it->second = std::move(value);
        return old;
    }

    // A copy of the value under `key`.
    template <class Q>
    std::optional<V> get(const Q& key) const {
        const Shard& s = shard_for(key);
        std::shared_lock g(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    template <class Q>
    bool contains(const Q& key) const {
        const Shard& s = shard_for(key);
        std::shared_lock g(s.lock);
        return s.map.find(key) != s.map.end();
    }

    // Calls `f(const V&)` under the shard's read lock when the key is present.
    // Returns whether it was present (void callback) or the callback's result.
    template <class Q, class F>
    auto with_read(const Q& key, F&& f) const {
        using R = std::invoke_result_t<F&, const V&>;
        const Shard& s = shard_for(key);
        std::shared_lock g(s.lock);
        auto it = s.map.find(key);
        if constexpr (std::is_void_v<R>) {
            if (it == s.map.end()) return false;
            f(std::as_const(it->second));
            return true;
        } else {
            if (it == s.map.end()) return std::optional<R>{};
            return std::optional<R>(f(std::as_const(it->second)));
        }
    }

    // Calls `f(V&)` under the shard's write lock when the key is present.
    // The callback must not change the value's key fields.
    template <class Q, class F>
    auto with_write(const Q& key, F&& f) {
        using R = std::invoke_result_t<F&, V&>;
        Shard& s = shard_for(key);
        std::unique_lock g(s.lock);
        auto it = s.map.find(key);
        if constexpr (std::is_void_v<R>) {
            if (it == s.map.end()) return false;
            f(it->second);
            return true;
        } else {
            if (it == s.map.end()) return std::optional<R>{};
            return std::optional<R>(f(it->second));
        }
    }

    // Calls `f(V&, bool created)` under the shard's write lock on the entry
    // for `key`, first inserting a default-constructed value when absent
    // (then `created` is true and the callback fills it in). Returns the
    // callback's result.
    template <class F>
    decltype(auto) upsert(const K& key, F&& f) {
        Shard& s = shard_for(key);
        std::unique_lock g(s.lock);
        auto [it, created] = s.map.try_emplace(key);
        return f(it->second, created);
    }

    // Removes the entry for `key` and returns its value.
    template <class Q>
    std::optional<V> remove(const Q& key) {
        Shard& s = shard_for(key);
        std::unique_lock g(s.lock);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        s.map.erase(it);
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
            removed += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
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
            for (const auto& [k, v] : s.map) f(k, v);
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
    template <class Q>
    std::size_t index_for(const Q& key) const {
        uint64_t h = detail::mix_hash(static_cast<uint64_t>(Hash{}(key)));
        return shift_ == 64 ? 0 : static_cast<std::size_t>(h >> shift_);
    }
    template <class Q>
    Shard& shard_for(const Q& key) {
        return shards_[index_for(key)];
    }
    template <class Q>
    const Shard& shard_for(const Q& key) const {
        return shards_[index_for(key)];
    }

    std::unique_ptr<Shard[]> shards_;
    std::size_t count_ = 1;
    unsigned shift_ = 64;
};

}  // namespace quorvel
