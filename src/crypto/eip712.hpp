// EIP-712 pieces shared by the EVM venues: the domain separator of an
// exchange contract and uint256 words from decimal token ids.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "crypto/keccak.hpp"
#include "crypto/secp256k1.hpp"

namespace quorvel::crypto {

using Word32 = std::array<uint8_t, 32>;

// keccak256 of the EIP712Domain(name, version "1", chainId, verifyingContract) record.
Digest32 eip712_domain_separator(std::string_view name, uint64_t chain_id, const Address& verifying_contract);

// keccak256(0x19 0x01 || domain separator || struct hash).
Digest32 eip712_digest(const Digest32& domain_separator, const Digest32& struct_hash);

// Helpers writing one 32-byte word of a struct encoding.
void put_word_u64(uint8_t* word, uint64_t v);
void put_word_address(uint8_t* word, const Address& a);

// A decimal token id as a big-endian word. The empty text gives zero; an
// optional "+" is allowed when the value is below 2^128. Validation errors:
// "Token ID contains non-digit character: c" (the first byte that stops the
// parse) and "Token ID out of range: exceeds 2^256 - 1" (no silent modulo).
Result<Word32> parse_uint256_decimal(std::string_view text);

// The word's value in decimal, no leading zeros ("0" for zero).
std::string word_decimal(const Word32& w);

}  // namespace quorvel::crypto
