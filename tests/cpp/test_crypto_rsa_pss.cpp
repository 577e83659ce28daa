// RSA private keys from PEM and RSA-PSS signatures. The signatures are
// checked here with OpenSSL's verifier under the exact PSS parameters; the
// loopback venue server checks them again with Python's `cryptography`.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypto/rsa_pss.hpp"

using quorvel::crypto::base64_standard;
using quorvel::crypto::RsaPrivateKey;

namespace {

// Tests loading RSA private keys from PEM and RSA-PSS signing against keys that OpenSSL generates
// once at run time. keys() builds one 1024-bit RSA key and writes it as plain PKCS#8, traditional
// PKCS#1 and passphrase-encrypted PKCS#8. It also writes a P-256 EC key as PKCS#8, and every test
// reads these shared texts. verify() accepts a signature only under SHA-256, MGF1-SHA-256 and a
// 32-byte salt, so the signer must use exactly those parameters.
struct PemKeys {
    std::string pkcs8, pkcs1, encrypted, ec;
    EVP_PKEY* rsa = nullptr;
};

// Takes ownership of the BIO: it copies the contents and then frees the BIO, so every BIO_new in
// keys() is paired with one free here.
std::string bio_text(BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

const PemKeys& keys() {
    // The function-local static means key generation runs once, on the first call, and later calls
    // return the same texts and EVP_PKEY.
    static PemKeys k = [] {
        PemKeys out;
        out.rsa = EVP_RSA_gen(1024);
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PKCS8PrivateKey(b, out.rsa, nullptr, nullptr, 0, nullptr, nullptr);
        out.pkcs8 = bio_text(b);
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey_traditional(b, out.rsa, nullptr, nullptr, 0, nullptr, nullptr);
        out.pkcs1 = bio_text(b);
        b = BIO_new(BIO_s_mem());
        // The refusal test checks that no error text repeats this passphrase; 6 is its length.
        char pass[] = "secret";
        PEM_write_bio_PKCS8PrivateKey(b, out.rsa, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
        out.encrypted = bio_text(b);
        EVP_PKEY* ec = EVP_EC_gen("P-256");
        b = BIO_new(BIO_s_mem());
        PEM_write_bio_PKCS8PrivateKey(b, ec, nullptr, nullptr, 0, nullptr, nullptr);
        out.ec = bio_text(b);
        EVP_PKEY_free(ec);
        return out;
    }();
    return k;
}

bool verify(const std::string& msg, const std::string& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The && chain stops at the first step that does not return 1, which yields false, and the
    // context below is still freed.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, keys().rsa) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

}  // namespace

TEST(RsaPss, BothPemFormsSignVerifiablyWithFreshSalt) {
    const std::string msg = "1700000000000POST/trade-api/v2/portfolio/orders";
    // The third text puts a line before the PEM header, so from_pem must find the block inside
    // surrounding text.
    for (const std::string& pem : {keys().pkcs8, keys().pkcs1, "note before\n" + keys().pkcs1}) {
        auto key = RsaPrivateKey::from_pem(pem);
        ASSERT_TRUE(key.ok()) << pem.substr(0, 40);
        EXPECT_EQ(key.value().bits(), 1024);
        auto a = key.value().sign_pss_sha256(msg);
        auto b = key.value().sign_pss_sha256(msg);
        ASSERT_TRUE(a.ok() && b.ok());
        // A 1024-bit modulus gives 128-byte signatures.
        EXPECT_EQ(a.value().size(), 128u);
        // PSS uses a random salt, so two signatures of one message differ and both still verify.
        EXPECT_NE(a.value(), b.value());
        EXPECT_TRUE(verify(msg, a.value()));
        EXPECT_TRUE(verify(msg, b.value()));
        EXPECT_FALSE(verify(msg + "x", a.value()));
    }
}

TEST(RsaPss, RefusedDocumentsNeverQuoteTheText) {
    std::string bad_base64 = keys().pkcs8;
    bad_base64[40] = '!';
    std::string pkcs1_as_pkcs8 = keys().pkcs1;
    for (const char* label : {"RSA PRIVATE KEY"}) {
        size_t p;
        while ((p = pkcs1_as_pkcs8.find(label)) != std::string::npos) pkcs1_as_pkcs8.replace(p, 15, "PRIVATE KEY");
    }
    for (const std::string& pem : {keys().encrypted, keys().ec, bad_base64, pkcs1_as_pkcs8, std::string("hello"),
                                   std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
        auto key = RsaPrivateKey::from_pem(pem);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().find("MII"), std::string::npos);
        EXPECT_EQ(key.error().find("secret"), std::string::npos);
    }
}

TEST(RsaPss, Base64StandardPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_standard(in), out);
}
