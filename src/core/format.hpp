// Number formatting used by every text the system produces (reprs, error
// messages, log lines). Two formats exist and each text picks one:
//   plain  - shortest round-trip decimal, never an exponent, "2" for 2.0,
//            "-0" for negative zero, "NaN", "inf", "-inf";
//   fixed  - exactly N decimals, round-half-even on the exact binary value.
// Both are built on std::to_chars, which gives exactly these guarantees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// Appends the plain form of `x` to `out`.
void append_plain(std::string& out, double x);
// Appends `x` with exactly `decimals` digits after the point.
void append_fixed(std::string& out, double x, int decimals);

std::string fmt_plain(double x);
std::string fmt_fixed(double x, int decimals);
// `fmt_fixed` with its sign always written: "+" before positive values and
// positive zero ("+0.0500", "-0.0500", "-0.0000"); NaN and the infinities
// as in `fmt_fixed` ("NaN", "inf", "-inf").
std::string fmt_fixed_signed(double x, int decimals);

// Booleans inside representations are written "true" / "false".
inline std::string_view fmt_bool(bool b) { return b ? "true" : "false"; }

}  // namespace quorvel
