// RSA-PSS signing over OpenSSL 3 (see rsa_pss.hpp).
#include "crypto/rsa_pss.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace quorvel::crypto {

namespace {

// Reads the first PEM document of `pem`; when its label is the wanted one
// and it carries no encryption header, decodes its DER body: a PKCS#8
// PrivateKeyInfo, or a PKCS#1 RSAPrivateKey. Null on any failure. No
// passphrase is ever asked for: an encrypted document just fails.
EVP_PKEY* read_pem(std::string_view pem, bool pkcs8) {
    // The BIO reads the caller's buffer in place; from_pem's 1 MiB cap keeps this int cast in
    // range.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    EVP_PKEY* key = nullptr;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Only the first PEM block is read. name, header and data are allocated by this call only when
    // it succeeds, which is why they are freed inside this branch.
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        const char* want = pkcs8 ? "PRIVATE KEY" : "RSA PRIVATE KEY";
        // A PEM header (Proc-Type / DEK-Info lines) is what marks an encrypted document, so any
        // non-empty header is refused.
        if (std::strcmp(name, want) == 0 && header[0] == '\0') {
            const unsigned char* p = data;
            if (pkcs8) {
                PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
                // The DER must end exactly at data + len: trailing bytes after the structure
                // reject the key.
                if (info && p == data + len) key = EVP_PKCS82PKEY(info);
                PKCS8_PRIV_KEY_INFO_free(info);
            } else {
                key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
                // The same exact-length rule applies to the PKCS#1 body.
                if (key && p != data + len) {
                    EVP_PKEY_free(key);
                    key = nullptr;
                }
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        // The DER body is private key material, so it is zeroed before being freed.
        OPENSSL_clear_free(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    // Failed parse attempts leave entries on OpenSSL's per-thread error queue; clearing it keeps
    // them from surfacing in later calls.
    ERR_clear_error();
    return key;
}

}  // namespace

void RsaPrivateKey::Free::operator()(void* p) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }

RsaPrivateKey::~RsaPrivateKey() = default;

Result<RsaPrivateKey, std::string> RsaPrivateKey::from_pem(std::string_view pem) {
    // 1u << 20 is 1,048,576 bytes.
    if (pem.size() > (1u << 20)) return std::string("PEM text is too long");
    EVP_PKEY* key = read_pem(pem, true);
    // A PKCS#8 document holding another algorithm, such as an EC key, is dropped. The PKCS#1
    // attempt that follows then fails on its label, so the result is the error below.
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    if (!key) key = read_pem(pem, false);
    if (!key) return std::string("no PKCS#8 or PKCS#1 RSA private key could be read (malformed, encrypted or not RSA)");
    return RsaPrivateKey(key);
}

int RsaPrivateKey::bits() const { return EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(pkey_.get())); }

Result<std::string> RsaPrivateKey::sign_pss_sha256(std::string_view message) const {
    EVP_PKEY* key = static_cast<EVP_PKEY*>(pkey_.get());
    // emLen >= hLen + sLen + 2 = 66 bytes.
    if ((EVP_PKEY_get_bits(key) - 1 + 7) / 8 < 66) return EngineError::exchange("RSA key is too short for a PSS signature");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return EngineError::exchange("RSA-PSS signing failed: out of memory");
    EVP_PKEY_CTX* pctx = nullptr;
    std::string sig;
    // The four steps run in order and stop at the first failure. pctx is owned by ctx, so it is
    // never freed separately.
    bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1;
    size_t len = 0;
    // A null buffer asks only for the maximum signature size, which is used to size sig.
    if (ok)
        ok = EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        // The second call may write fewer bytes than the size query promised, so sig is trimmed to
        // the count written.
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    // Errors are cleared on success too, so no OpenSSL error state outlives this call.
    ERR_clear_error();
    if (!ok) return EngineError::exchange("RSA-PSS signing failed");
    // Left-pad to the modulus length (OpenSSL already does; kept explicit).
    const size_t k = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    if (sig.size() < k) sig.insert(0, k - sig.size(), '\0');
    return sig;
}

std::string base64_standard(std::string_view bytes) {
    // Four characters per started 3-byte group: 5 bytes give 4 * ((5 + 2) / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns the number of characters written, not counting the terminating NUL,
    // so the string is trimmed to that.
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace quorvel::crypto
