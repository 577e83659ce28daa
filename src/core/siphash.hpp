// SipHash-1-3 with a 128-bit key: one compression round per 8-byte block and
// three finalisation rounds, 64-bit output.
//
// The system hashes with it in two places whose values users can observe: the
// hash() of enum members (zero key over the value as 8 little-endian bytes)
// and the order fingerprint that keys the duplicate-order window. The hasher
// is incremental so that a fingerprint can be fed field by field without
// building the concatenated byte string; the result is the same as hashing
// the concatenation in one go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel {

class SipHasher13 {
public:
    explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

    void write(const void* data, std::size_t len);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void write_u8(uint8_t b) { write(&b, 1); }
    // The word as 8 little-endian bytes, whatever the host's byte order.
    void write_u64(uint64_t w);

    // The hash of everything written so far; the hasher may go on being fed.
    uint64_t finish() const;

private:
    void compress(uint64_t m);

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;       // pending bytes, little-endian, low byte first
    unsigned ntail_ = 0;      // number of pending bytes (0..7)
    uint64_t length_ = 0;     // total bytes written; its low byte ends the message
};

uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace quorvel
