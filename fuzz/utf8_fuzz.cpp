// UTF-8 validity against an independent reference: the well-formed byte
// sequences of the Unicode standard, written as ranges of each byte (no
// decoding), so the two can only agree by both being right.
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "fuzz_target.hpp"

namespace {

struct Form {
    unsigned char lo[4], hi[4];
    int n;
};

// Each row: the allowed range of the first, second, third and fourth byte.
constexpr Form kForms[] = {
    {{0x00}, {0x7F}, 1},
    {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
    {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
    {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
    {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
    {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
    {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
    {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
};

bool well_formed(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        int matched = 0;
        for (const Form& f : kForms) {
            if (i + static_cast<size_t>(f.n) > s.size()) continue;
            bool ok = true;
            for (int k = 0; k < f.n && ok; ++k) {
                const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
                ok = c >= f.lo[k] && c <= f.hi[k];
            }
            if (ok) {
                matched = f.n;
                break;
            }
        }
        if (matched == 0) return false;
        i += static_cast<size_t>(matched);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s(reinterpret_cast<const char*>(data), size);
    fuzz_check(quorvel::valid_utf8(s) == well_formed(s), fuzz_hex(s));
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    return {"a", "\xC2\x80", "\xC1\xBF", "\xE0\xA0\x80", "\xE0\x9F\xBF", "\xED\x9F\xBF", "\xED\xA0\x80",
            "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
            "\xF5\x80\x80\x80", "\x80", "\xBF", "\xFE", "\xFF", std::string(1, '\0')};
}
