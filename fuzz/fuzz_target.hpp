// What every C++ fuzz target provides: the libFuzzer entry point, which
// checks one input and aborts (through fuzz_check) when an invariant fails,
// and a dictionary of tokens that make interesting inputs likelier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

std::vector<std::string> quorvel_fuzz_dictionary();

// Reports a broken invariant with the offending text and aborts (so a
// sanitizer or libFuzzer records the input).
#define fuzz_check(cond, what)                                                                      \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            std::fprintf(stderr, "fuzz: invariant failed at %s:%d: %s\n  detail: %s\n", __FILE__, \
                         __LINE__, #cond, std::string(what).c_str());                               \
            std::abort();                                                                           \
        }                                                                                           \
    } while (0)

// The input as printable text for failure details.
inline std::string fuzz_hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
