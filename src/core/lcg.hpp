// `LcgRng`: a 64-bit linear congruential generator (Knuth's MMIX constants).
// A draw steps the state, then reads it; a uniform double is the top 53 bits
// of a draw times 2^-53. Small and fast; the hive's agents and the quant
// library's evolutionary operators draw from it.
#pragma once

#include <cstdint>

namespace quorvel {

struct LcgRng {
    uint64_t state;

    uint64_t next_u64() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state;
    }
    double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
};

}  // namespace quorvel
