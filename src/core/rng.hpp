// The system's one seeded random generator, `SeededRng`: xoshiro256++ whose
// four state words are the first four outputs of SplitMix64 started from a
// 64-bit seed. A uniform double is the top 53 bits of a draw times 2^-53, so
// it lies in [0, 1) and every value is exactly representable.
//
// Simulations and the quant modules draw from it wherever a run must be
// repeatable: the same seed gives the same sequence on every machine and in
// every process (no OS randomness, no library distribution whose algorithm
// could change). The draw is inline because the book simulator makes one per
// order book level it walks; seeding is out of line.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace quorvel {

// One step of SplitMix64: advances `state` and answers the next output.
uint64_t splitmix64_next(uint64_t& state);

class SeededRng {
public:
    explicit SeededRng(uint64_t seed);

    // The next 64-bit output of xoshiro256++.
    uint64_t next_u64() {
        const uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = std::rotl(s_[3], 45);
        return result;
    }

    // A uniform draw in [0, 1): the top 53 bits times 2^-53.
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    const std::array<uint64_t, 4>& state() const { return s_; }

private:
    std::array<uint64_t, 4> s_;
};

}  // namespace quorvel
