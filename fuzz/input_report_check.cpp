// The check `make fuzz` runs before the drivers: a target that reads past
// its input when the input starts with "overflow", so that under
// AddressSanitizer the standalone driver dies on that input and must print
// it in hexadecimal (fuzz/standalone_main.cpp), whichever compiler built it.
// Not a fuzz target: the drivers are the fuzz/*_fuzz.cpp files.
#include <cstring>
#include <memory>

#include "fuzz_target.hpp"

std::vector<std::string> quorvel_fuzz_dictionary() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::unique_ptr<char[]> copy(new char[size]);
    std::memcpy(copy.get(), data, size);
    static constexpr char kPrefix[] = "overflow";
    if (size >= sizeof kPrefix - 1 && std::memcmp(copy.get(), kPrefix, sizeof kPrefix - 1) == 0) {
        volatile char past = copy[size];  // one byte past the copy: a heap-buffer-overflow
        (void)past;
    }
    return 0;
}
