/*
 * One-shot OpenSSL wrappers: SHA-256 of a byte span and HMAC-SHA256 of a text message, each
 * returning its 32-byte result by value with no state kept between calls.
 */
#include "crypto/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace quorvel::crypto {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::string_view message) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    // An empty span may hold a null data pointer, so an empty key passes this static byte's
    // address with length zero instead.
    static const uint8_t empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
    return out;
}

}  // namespace quorvel::crypto
