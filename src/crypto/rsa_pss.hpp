// RSA private keys read from PEM text, and RSASSA-PSS signatures with
// SHA-256, MGF1-SHA-256 and a 32-byte random salt (RFC 8017).
//
// A key is read as a PKCS#8 "PRIVATE KEY" document holding an RSA key, else
// as a PKCS#1 "RSA PRIVATE KEY" document. Encrypted documents are refused
// without ever prompting for a passphrase. Error texts describe what was
// wrong with the document, never its characters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::crypto {

class RsaPrivateKey {
public:
    // The key of `pem`, or a description of why it is not one.
    static Result<RsaPrivateKey, std::string> from_pem(std::string_view pem);

    RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
    RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept = default;
    ~RsaPrivateKey();

    // Modulus size in bits.
    int bits() const;

    // The PSS signature of `message` (big-endian, the modulus' length), fresh
    // salt each call. Fails only when the key is too short for the encoding
    // or the platform's random generator fails (an Exchange error).
    Result<std::string> sign_pss_sha256(std::string_view message) const;

private:
    struct Free {
        void operator()(void* p) const;
    };
    explicit RsaPrivateKey(void* pkey) : pkey_(pkey) {}
    std::unique_ptr<void, Free> pkey_;  // EVP_PKEY*
};

// Standard base64 with "=" padding.
std::string base64_standard(std::string_view bytes);

}  // namespace quorvel::crypto
