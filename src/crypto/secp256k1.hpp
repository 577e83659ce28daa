// Wallet keys of Ethereum-compatible chains: parsing, address derivation
// and recoverable secp256k1 signatures (RFC 6979 nonces, low-s), through
// libsecp256k1.
//
// An `EvmSigningKey` keeps its secret in memory it wipes when dropped and
// never prints it: it has no text form, and no error made here quotes a
// character of a key.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "crypto/keccak.hpp"

namespace quorvel::crypto {

using Address = std::array<uint8_t, 20>;
using Signature65 = std::array<uint8_t, 65>;

class EvmSigningKey {
public:
    EvmSigningKey(const EvmSigningKey&) = default;
    EvmSigningKey& operator=(const EvmSigningKey&) = default;
    ~EvmSigningKey();

    // The uncompressed public point x || y (64 bytes).
    const std::array<uint8_t, 64>& public_xy() const { return public_xy_; }

private:
    friend Result<EvmSigningKey> parse_private_key_hex(std::string_view text);
    friend Result<Signature65> sign_digest_recoverable(const EvmSigningKey& key, const Digest32& digest);
    EvmSigningKey() = default;
    std::array<uint8_t, 32> secret_{};
    std::array<uint8_t, 64> public_xy_{};
};

// 64 hex digits, optional lower-case "0x". Exchange errors:
// "invalid private key hex: " + the decoder's message (without the
// offending character), "invalid private key: wrong length" for other than
// 32 bytes, "invalid private key: signature error" for 0 or >= n.
Result<EvmSigningKey> parse_private_key_hex(std::string_view text);

// Last 20 bytes of keccak256(x || y).
Address evm_address(const EvmSigningKey& key);

// r || s || v over the digest as given (no prefix, no re-hashing), v = 27 +
// recovery id, s <= (n-1)/2. Exchange error "ECDSA sign failed: signature
// error" when no signature can be made.
Result<Signature65> sign_digest_recoverable(const EvmSigningKey& key, const Digest32& digest);

// "0x" + 40 lower-case hex digits.
std::string address_hex(const Address& a);

}  // namespace quorvel::crypto
