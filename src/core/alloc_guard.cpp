// The size guard of alloc_guard.hpp: physical memory read once from the
// operating system.
#include "core/alloc_guard.hpp"

#include <unistd.h>

namespace quorvel {

namespace {
uint64_t physical_memory_bytes() {
    static const uint64_t bytes = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long page = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page <= 0) return uint64_t{1} << 34;  // unknown: assume 16 GiB
        uint64_t b;
        if (!checked_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page), b)) return ~uint64_t{0};
        return b;
    }();
    return bytes;
}
}  // namespace

bool allocation_fits(uint64_t count, uint64_t elem_bytes) {
    uint64_t bytes;
    if (!checked_mul(count, elem_bytes, bytes)) return false;
    return bytes <= physical_memory_bytes() / 2;
}

}  // namespace quorvel
