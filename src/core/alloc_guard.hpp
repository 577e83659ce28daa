// The size guard used before allocating a buffer whose length comes from
// outside (an argument, a sequence's reported length, an array's shape):
// by the quant models and by the binding layer's conversions.
#pragma once

#include <cstdint>

namespace quorvel {

// True when `count` elements of `elem_bytes` each can be asked for: the
// byte count does not overflow and stays within half the machine's physical
// memory (room is left for the rest of the process and the machine).
// Callers refuse larger requests before allocating, so a size taken from
// outside can never end the process through the allocator.
bool allocation_fits(uint64_t count, uint64_t elem_bytes);

// Multiplies two counts, false on overflow.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace quorvel
