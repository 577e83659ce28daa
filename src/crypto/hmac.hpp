// SHA-256 and HMAC-SHA256 (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::crypto {

// Digest of every byte of the span; an empty span hashes empty input.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
// Any key length is accepted, including empty.
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::string_view message);

}  // namespace quorvel::crypto
