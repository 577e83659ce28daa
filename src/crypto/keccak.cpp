/*
 * Runs one Crypto++ Keccak_256 update over the whole span and returns its 32-byte digest.
 */
#include "crypto/keccak.hpp"

#include <cryptopp/keccak.h>

namespace quorvel::crypto {

Digest32 keccak256(std::span<const uint8_t> data) {
    CryptoPP::Keccak_256 h;
    h.Update(data.data(), data.size());
    Digest32 out;
    h.Final(out.data());
    return out;
}

}  // namespace quorvel::crypto
