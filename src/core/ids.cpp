// Version-4 UUIDs from a cryptographically secure generator: OpenSSL's
// random generator (a DRBG seeded from the kernel, reseeded by OpenSSL after a
// fork), with getrandom(2) itself as the fallback should it fail. A small
// per-thread buffer amortises each draw; on this kind of machine a kernel draw
// of 1 KiB costs about 3 us against under 1 us from OpenSSL, so every 64th
// order no longer pays a system call. A forked child drops what it inherited,
// so it never repeats the parent's ids.
#include "core/ids.hpp"
#include "core/fork.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <functional>
#include <stdexcept>

namespace quorvel {

namespace {
void fill_random(uint8_t* out, size_t n) {
    thread_local uint8_t buf[1024];
    thread_local size_t avail = 0;
    thread_local uint64_t generation = 0;
    if (const uint64_t g = fork_generation(); g != generation) {
        // Bytes drawn before a fork are the parent's too.
        avail = 0;
        generation = g;
    }
    while (n > 0) {
        if (avail == 0 && RAND_bytes(buf, static_cast<int>(sizeof buf)) == 1) avail = sizeof buf;
        if (avail == 0) {
            size_t got = 0;
            while (got < sizeof buf) {
                ssize_t r = getrandom(buf + got, sizeof buf - got, 0);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    throw std::runtime_error("secure random source unavailable");
                }
                got += static_cast<size_t>(r);
            }
            avail = sizeof buf;
        }
        size_t take = n < avail ? n : avail;
        std::memcpy(out, buf + (sizeof buf - avail), take);
        // Never hand the same bytes out twice.
        std::memset(buf + (sizeof buf - avail), 0, take);
        avail -= take;
        out += take;
        n -= take;
    }
}
}  // namespace

void write_uuid_v4(char (&out)[36]) {
    uint8_t b[16];
    fill_random(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    // Where each byte's two digits go; the dashes sit at 8, 13, 18 and 23.
    static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
        out[kAt[i]] = kHex[b[i] >> 4];
        out[kAt[i] + 1] = kHex[b[i] & 0x0F];
    }
    out[8] = out[13] = out[18] = out[23] = '-';
}

std::string new_uuid_v4() {
    char text[36];
    write_uuid_v4(text);
    return std::string(text, sizeof text);
}

}  // namespace quorvel

namespace quorvel {

namespace {
// The last step of splitmix64: spreads the string hash over all 64 bits.
uint64_t spread(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}
}  // namespace

uint64_t RecentIdSet::hash_of(std::string_view id) { return spread(std::hash<std::string_view>{}(id)); }

void RecentIdSet::Item::assign(std::string_view id) {
    if (id.size() > UINT32_MAX) throw std::length_error("id too long");
    if (id.size() > kLocal && id.size() > heap_cap) {
        char* grown = static_cast<char*>(std::malloc(id.size()));
        if (!grown) throw std::bad_alloc();
        std::free(heap);
        heap = grown;
        heap_cap = static_cast<uint32_t>(id.size());
    }
    std::memcpy(id.size() <= kLocal ? local : heap, id.data(), id.size());
    len = static_cast<uint32_t>(id.size());
}

void RecentIdSet::reset(std::size_t ring_capacity) {
    // calloc: a large block comes as untouched zero pages, so the index costs
    // nothing until its slots are used.
    auto* slots = static_cast<Slot*>(std::calloc(ring_capacity * 2, sizeof(Slot)));
    auto* ring = static_cast<Item*>(std::malloc(ring_capacity * sizeof(Item)));
    if (!slots || !ring) {
        std::free(slots);
        std::free(ring);
        throw std::bad_alloc();
    }
    slots_ = slots;
    ring_ = ring;
    ring_capacity_ = ring_capacity;
    built_ = 0;
    slot_mask_ = ring_capacity * 2 - 1;
}

void RecentIdSet::release() {
    for (std::size_t i = 0; i < built_; ++i) ring_[i].~Item();
    std::free(ring_);
    std::free(slots_);
    ring_ = nullptr;
    slots_ = nullptr;
    built_ = 0;
}

std::size_t RecentIdSet::find_slot(uint64_t hash, std::string_view id) const {
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (std::size_t i = tag & slot_mask_;; i = (i + 1) & slot_mask_) {
        const Slot s = slots_[i];
        if (s.pos == 0) return i;
        if (s.tag == tag && ring_[s.pos - 1].text() == id) return i;
    }
}

void RecentIdSet::place(uint64_t hash, uint32_t pos) {
    std::size_t i = static_cast<uint32_t>(hash) & slot_mask_;
    while (slots_[i].pos != 0) i = (i + 1) & slot_mask_;
    slots_[i] = Slot{pos, static_cast<uint32_t>(hash)};
}

void RecentIdSet::release_slot(std::size_t i) {
    // Backward-shift deletion: every following slot of the run whose home
    // does not lie cyclically in (i, j] moves into the hole.
    std::size_t j = i;
    for (;;) {
        j = (j + 1) & slot_mask_;
        if (slots_[j].pos == 0) break;
        const std::size_t k = slots_[j].tag & slot_mask_;
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (!stays) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Slot{0, 0};
}

void RecentIdSet::grow() {
    // Unroll the ring into a twice larger one, oldest first, and re-index.
    Item* old = ring_;
    Slot* old_slots = slots_;
    const std::size_t cap = ring_capacity_, old_built = built_;
    reset(cap * 2);
    for (std::size_t k = 0; k < count_; ++k) {
        Item& from = old[(head_ + k) & (cap - 1)];
        new (&ring_[k]) Item(std::move(from));
        place(ring_[k].hash, static_cast<uint32_t>(k + 1));
    }
    built_ = count_;
    head_ = 0;
    for (std::size_t i = 0; i < old_built; ++i) old[i].~Item();
    std::free(old);
    std::free(old_slots);
}

bool RecentIdSet::insert(std::string_view id) {
    const uint64_t h = hash_of(id);
    std::size_t i = find_slot(h, id);
    if (slots_[i].pos != 0) return false;
    if (count_ == ring_capacity_) {
        grow();
        i = find_slot(h, id);
    }
    const std::size_t pos = (head_ + count_) & (ring_capacity_ - 1);
    // Positions are first reached in order: a new one is the next unbuilt.
    if (pos == built_) {
        new (&ring_[pos]) Item(h, id);
        ++built_;
    } else {
        Item& item = ring_[pos];
        item.hash = h;
        item.assign(id);  // reuses the storage of an id forgotten earlier
    }
    slots_[i] = Slot{static_cast<uint32_t>(pos + 1), static_cast<uint32_t>(h)};
    ++count_;
    return true;
}

bool RecentIdSet::contains(std::string_view id) const { return slots_[find_slot(hash_of(id), id)].pos != 0; }

void RecentIdSet::evict_oldest(std::size_t n) {
    for (; n > 0 && count_ > 0; --n) {
        const Item& item = ring_[head_];
        std::size_t i = static_cast<uint32_t>(item.hash) & slot_mask_;
        while (slots_[i].pos != head_ + 1) i = (i + 1) & slot_mask_;
        release_slot(i);
        head_ = (head_ + 1) & (ring_capacity_ - 1);
        --count_;
    }
}

}  // namespace quorvel
