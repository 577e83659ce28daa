// Keccak-256 as the Ethereum chain uses it (the pre-FIPS padding 0x01, not
// SHA3-256's 0x06).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::crypto {

using Digest32 = std::array<uint8_t, 32>;

Digest32 keccak256(std::span<const uint8_t> data);
inline Digest32 keccak256(std::string_view text) {
    return keccak256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace quorvel::crypto
