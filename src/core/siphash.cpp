// SipHash-1-3; see siphash.hpp. Written from the published algorithm: the
// state starts as the key xor the four "somepseudorandomlygeneratedbytes"
// constants, each 8-byte block m is absorbed as v3 ^= m, one round, v0 ^= m,
// and the last block carries the remaining bytes plus the message length in
// its top byte before v2 ^= 0xff and three rounds.
#include "core/siphash.hpp"

namespace quorvel {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t m) {
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void SipHasher13::write(const void* data, std::size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += len;
    // Top up a partial block first.
    while (len > 0 && ntail_ != 0) {
        tail_ |= uint64_t{*p++} << (8 * ntail_);
        --len;
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    // Whole blocks straight from the input.
    while (len >= 8) {
        uint64_t m = 0;
        for (int i = 0; i < 8; ++i) m |= uint64_t{p[i]} << (8 * i);
        compress(m);
        p += 8;
        len -= 8;
    }
    // Keep the rest for later.
    while (len > 0) {
        tail_ |= uint64_t{*p++} << (8 * ntail_);
        ++ntail_;
        --len;
    }
}

void SipHasher13::write_u64(uint64_t w) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(w >> (8 * i));
    write(b, 8);
}

uint64_t SipHasher13::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const uint64_t b = ((length_ & 0xff) << 56) | tail_;
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
    SipHasher13 h(k0, k1);
    h.write(bytes);
    return h.finish();
}

}  // namespace quorvel
