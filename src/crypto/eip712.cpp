/*
 * Hashes EIP-712 domains and messages with keccak256 and converts decimal token ids to and from
 * 32-byte big-endian words. The domain separator hashes five packed words that the put_word
 * helpers fill, and eip712_digest combines that separator with a struct hash. The decimal
 * conversions work byte by byte, multiplying or dividing the whole word by ten.
 */
#include "crypto/eip712.hpp"

#include <cstring>

namespace quorvel::crypto {

namespace {
constexpr std::string_view kDomainType =
    "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)";
}

// Writes v big-endian into bytes 24 to 31 after zeroing bytes 0 to 23; v = 0x0102 gives word[30] =
// 1 and word[31] = 2.
void put_word_u64(uint8_t* word, uint64_t v) {
    std::memset(word, 0, 24);
    for (int i = 0; i < 8; ++i) word[31 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// Left-pads the 20-byte address with 12 zero bytes.
void put_word_address(uint8_t* word, const Address& a) {
    std::memset(word, 0, 12);
    std::memcpy(word + 12, a.data(), 20);
}

Digest32 eip712_domain_separator(std::string_view name, uint64_t chain_id, const Address& verifying_contract) {
    static const Digest32 type_hash = keccak256(kDomainType);
    static const Digest32 version_hash = keccak256(std::string_view("1"));
    // The type hash, then the four fields in the order the type string lists them, 32 bytes each.
    uint8_t buf[160];
    std::memcpy(buf, type_hash.data(), 32);
    const Digest32 name_hash = keccak256(name);
    std::memcpy(buf + 32, name_hash.data(), 32);
    std::memcpy(buf + 64, version_hash.data(), 32);
    put_word_u64(buf + 96, chain_id);
    put_word_address(buf + 128, verifying_contract);
    return keccak256(std::span<const uint8_t>(buf, sizeof buf));
}

Digest32 eip712_digest(const Digest32& domain_separator, const Digest32& struct_hash) {
    uint8_t buf[66];
    buf[0] = 0x19;
    buf[1] = 0x01;
    std::memcpy(buf + 2, domain_separator.data(), 32);
    std::memcpy(buf + 34, struct_hash.data(), 32);
    return keccak256(std::span<const uint8_t>(buf, sizeof buf));
}

Result<Word32> parse_uint256_decimal(std::string_view text) {
    Word32 w{};
    const bool plus = !text.empty() && text[0] == '+';
    std::string_view digits = plus ? text.substr(1) : text;
    if (plus && digits.empty())
        return EngineError::validation("Token ID contains non-digit character: +");
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            // With a sign, the parse that allows no sign stops at the sign.
            return EngineError::validation(std::string("Token ID contains non-digit character: ") +
                                           (plus ? '+' : c));
        }
        unsigned carry = static_cast<unsigned>(c - '0');
        // Multiplies the word by ten and adds the digit, from the last byte up; for "256" the word
        // ends with the bytes 1, 0.
        for (int i = 31; i >= 0; --i) {
            unsigned v = unsigned(w[i]) * 10 + carry;
            w[i] = static_cast<uint8_t>(v & 0xff);
            carry = v >> 8;
        }
        // A carry left past byte 0 means the value exceeds 2^256 - 1; the loop continues, so a
        // later non-digit is reported instead.
        if (carry) overflow = true;
    }
    if (overflow) {
        if (plus) return EngineError::validation("Token ID contains non-digit character: +");
        return EngineError::validation("Token ID out of range: exceeds 2^256 - 1");
    }
    // With a sign, a non-zero byte among the top 16, so a value of 2^128 or more, is reported as
    // the '+' character.
    if (plus) {
        for (int i = 0; i < 16; ++i)
            if (w[i]) return EngineError::validation("Token ID contains non-digit character: +");
    }
    return w;
}

std::string word_decimal(const Word32& w) {
    Word32 v = w;
    std::string out;
    for (;;) {
        bool zero = true;
        unsigned rem = 0;
        // Long division of the big-endian word by ten; remainders give digits from the least
        // significant, reversed at return, and zero still yields "0".
        for (int i = 0; i < 32; ++i) {
            unsigned cur = rem << 8 | v[i];
            v[i] = static_cast<uint8_t>(cur / 10);
            rem = cur % 10;
            if (v[i]) zero = false;
        }
        out.push_back(static_cast<char>('0' + rem));
        if (zero) break;
    }
    return std::string(out.rbegin(), out.rend());
}

}  // namespace quorvel::crypto
