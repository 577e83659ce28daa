// Byte encodings used by the venue adapters: lower-case hex, and strict
// base64 in the standard and URL-safe alphabets (padded or not).
//
// The decoders are strict on purpose: a character outside the alphabet, a
// wrong length, misplaced or missing padding, or non-zero leftover bits in
// the last character all fail. Error texts never quote the input (it may be
// a secret); the hex decoder names the offending character and its position
// only where the caller asked for it (`hex_decode`, used on public texts and
// on keys whose messages are fixed by the callers).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quorvel::crypto {

using Bytes = std::vector<uint8_t>;

// Two lower-case hex digits per byte.
std::string hex_encode(std::span<const uint8_t> bytes);
// Two digits per byte, either case, no separators. Errors: "Odd number of
// digits", or "Invalid character 'c' at position i" (the first offender,
// zero-based byte index). For secret texts pass `quote_character` false:
// the message then names only the position.
Result<Bytes, std::string> hex_decode(std::string_view text, bool quote_character = true);

enum class Base64 : uint8_t {
    Standard,       // "+/" with "=" padding
    UrlSafe,        // "-_" with "=" padding
    UrlSafeNoPad,   // "-_" without padding
};

std::string base64_encode(std::span<const uint8_t> bytes, Base64 form);
// Strict decoding in one form; nullopt when the text is not canonical in it.
std::optional<Bytes> base64_decode(std::string_view text, Base64 form);

// Wipes a buffer that held key material.
void secure_wipe(void* p, std::size_t n);

}  // namespace quorvel::crypto
