// ES256 (ECDSA on P-256 with SHA-256) keys and compact JSON Web Tokens.
//
// A key is read only from a strict PKCS#8 "PRIVATE KEY" PEM document
// (RFC 7468 lines, LF or CRLF) holding an id-ecPublicKey key on the named
// curve prime256v1; the private scalar must be 24 to 32 bytes, non-zero and
// below the group order, and an embedded public key must match it. Other
// labels (the SEC1 "EC PRIVATE KEY" one included), curves and algorithms
// are refused. Error texts describe what was wrong, never the key's
// characters.
//
// Signatures use RFC 6979 deterministic nonces (HMAC-SHA-256, no extra
// input), so the same key and message always give the same signature; they
// are written as r || s, 32 big-endian bytes each (the JWS form). Secret
// values (decoded key bytes, the scalar, nonces) are wiped before release.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::crypto {

class P256Key {
public:
    // The key of `pem`, or one of the descriptions "PKCS#8 ASN.1 error: ...",
    // "PKCS#8 cryptographic key data malformed", "PKCS#8 algorithm
    // parameters malformed" or "public key error: ...".
    static Result<P256Key, std::string> from_pkcs8_pem(std::string_view pem);
    // The key of a raw 32-byte big-endian scalar (for tests and vectors).
    static Result<P256Key, std::string> from_scalar(const std::array<uint8_t, 32>& d);

    P256Key(P256Key&&) noexcept;
    P256Key& operator=(P256Key&&) noexcept;
    ~P256Key();

    // The uncompressed public point (0x04 || X || Y).
    std::array<uint8_t, 65> public_key() const;
    // The RFC 6979 signature of SHA-256(message) as r || s.
    Result<std::array<uint8_t, 64>, std::string> sign_sha256(std::string_view message) const;

    struct Impl;  // opaque: the curve, the scalar and its public point

private:
    explicit P256Key(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A compact JWS: base64url(header) "." base64url(claims) "." base64url(r||s),
// all without padding, the two JSON texts taken as given. Fails (an
// Exchange error) only when the platform's signing primitives fail.
Result<std::string> es256_jwt(std::string_view header_json, std::string_view claims_json, const P256Key& key);

// `n` bytes from the calling thread's secure random generator, as lower-case
// hex (nonce texts); nullopt when the generator fails.
std::optional<std::string> random_hex(std::size_t n);

}  // namespace quorvel::crypto
