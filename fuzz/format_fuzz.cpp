// Number formatting: the plain form of any double is its shortest
// round-trip decimal written without an exponent, and the fixed form with N
// decimals equals what the C library prints for "%.*f" (round-half-even on
// the exact binary value).
//
// Input: 8 bytes of a double's bits, then one byte of decimals (0..40).
#include <cmath>
#include <cstring>
#include <string>

#include "core/format.hpp"
#include "fuzz_target.hpp"

namespace {

double from_bits(const uint8_t* p) {
    double x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

std::string bytes_of(double x, uint8_t decimals) {
    std::string s(sizeof x + 1, '\0');
    std::memcpy(s.data(), &x, sizeof x);
    s[sizeof x] = static_cast<char>(decimals);
    return s;
}

// All digits of a decimal text, in order.
std::string all_digits(const std::string& text) {
    std::string d;
    for (char c : text)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

// The significant digits of a decimal text (sign, point, leading and
// trailing zeros dropped).
std::string significant_digits(const std::string& text) {
    std::string d;
    for (char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') d += c;
    }
    size_t a = d.find_first_not_of('0');
    if (a == std::string::npos) return "0";
    size_t b = d.find_last_not_of('0');
    return d.substr(a, b - a + 1);
}

// The fewest significant digits of a decimal that reads back as x: at each
// length, the correctly rounded decimal and its two neighbours in the last
// digit are tried (near a power of two the neighbour can read back when the
// rounded one does not).
size_t shortest_round_trip_length(double x) {
    char buf[64];
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, std::fabs(x));
        const std::string text = buf;
        const size_t e = text.find('e');
        const long long mant = std::stoll(all_digits(text.substr(0, e)));
        const int exp10 = std::stoi(text.substr(e + 1)) - (p - 1);
        for (long long m : {mant - 1, mant, mant + 1}) {
            std::snprintf(buf, sizeof buf, "%llde%d", m, exp10);
            if (m > 0 && std::strtod(buf, nullptr) == std::fabs(x)) return static_cast<size_t>(p);
        }
    }
    return 0;
}

void check_plain(double x) {
    const std::string s = quorvel::fmt_plain(x);
    if (std::isnan(x)) {
        fuzz_check(s == "NaN", s);
        return;
    }
    if (std::isinf(x)) {
        fuzz_check(s == (x < 0 ? "-inf" : "inf"), s);
        return;
    }
    fuzz_check(s.find_first_not_of("-0123456789.") == std::string::npos, s);
    char* end = nullptr;
    const double back = std::strtod(s.c_str(), &end);
    fuzz_check(end == s.c_str() + s.size(), s);
    fuzz_check(std::memcmp(&back, &x, sizeof x) == 0, s);  // the sign of zero too
    if (x != 0.0) fuzz_check(significant_digits(s).size() == shortest_round_trip_length(x), s);
}

void check_fixed(double x, int decimals) {
    const std::string s = quorvel::fmt_fixed(x, decimals);
    if (!std::isfinite(x)) {
        fuzz_check(s == quorvel::fmt_plain(x), s);
        return;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    fuzz_check(s == buf, s + " vs " + buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const double x = from_bits(data);
    check_plain(x);
    check_fixed(x, size > 8 ? data[8] % 41 : 2);
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    std::vector<std::string> d;
    const double xs[] = {0.0, -0.0, 0.1, 0.125, 2.5, 1e15, 1e16, 123456789012345678.0, 5e-324, 2.2250738585072014e-308,
                         1.7976931348623157e308, 0.3, 1.0 / 3.0, 9007199254740993.0, 1e-7, 0.5, 1.5, -2.675};
    for (double x : xs)
        for (uint8_t dec : {0, 1, 2, 3, 17, 40}) d.push_back(bytes_of(x, dec));
    return d;
}
