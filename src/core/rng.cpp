// Seeding of `SeededRng`; see rng.hpp.
#include "core/rng.hpp"

namespace quorvel {

// The state advances by a fixed step before mixing, so repeated calls on one state give a
// repeatable sequence.
uint64_t splitmix64_next(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

SeededRng::SeededRng(uint64_t seed) {
    uint64_t sm = seed;
    // The four state words take four successive outputs of one SplitMix64 run from a copy of
    // `seed`.
    for (uint64_t& w : s_) w = splitmix64_next(sm);
}

}  // namespace quorvel
