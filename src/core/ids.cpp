// Version-4 UUIDs from getrandom(2). A small per-thread buffer amortises the
// system call; the bytes are still the kernel's secure random output.
#include "core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace quorvel {

namespace {
void fill_random(uint8_t* out, size_t n) {
    thread_local uint8_t buf[256];
    thread_local size_t avail = 0;
    while (n > 0) {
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

std::string new_uuid_v4() {
    uint8_t b[16];
    fill_random(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0x0F];
    }
    return s;
}

}  // namespace quorvel
