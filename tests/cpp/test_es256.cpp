// ES256 signer internals: the deterministic nonces against the published
// P-256/SHA-256 vectors of RFC 6979 (A.2.5), and the strict key reader on
// malformed documents. Tokens and keys as a whole are checked from Python
// against `cryptography` (tests/python/test_coinbase.py).
#include <gtest/gtest.h>

#include "crypto/encodings.hpp"
#include "crypto/es256.hpp"

using namespace quorvel;

namespace {
std::array<uint8_t, 32> scalar(std::string_view hex) {
    auto b = crypto::hex_decode(hex).value();
    std::array<uint8_t, 32> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}
}  // namespace

TEST(Es256, Rfc6979Vectors) {
    auto key = crypto::P256Key::from_scalar(
                   scalar("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"))
                   .value();
    EXPECT_EQ(crypto::hex_encode(key.public_key()),
              "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
              "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    const struct {
        const char* msg;
        const char* rs;
    } rows[] = {
        {"sample",
         "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test",
         "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const auto& row : rows) {
        auto sig = key.sign_sha256(row.msg);
        ASSERT_TRUE(sig.ok()) << row.msg;
        EXPECT_EQ(crypto::hex_encode(sig.value()), row.rs) << row.msg;
    }
}

TEST(Es256, ScalarsOutsideTheGroupAreRefused) {
    for (auto hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                     "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
                     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})
        EXPECT_EQ(crypto::P256Key::from_scalar(scalar(hex)).error(), "PKCS#8 cryptographic key data malformed") << hex;
}

TEST(Es256, MalformedDocumentsAreRefusedWithoutQuotingThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "PKCS#8 ASN.1 error: no PEM document"},
        {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
         "PKCS#8 ASN.1 error: PEM label is not PRIVATE KEY"},
        {"-----BEGIN PRIVATE KEY-----\\nQUJD\\n-----END PRIVATE KEY-----", "PKCS#8 ASN.1 error: no PEM document"},
        {"-----BEGIN PRIVATE KEY-----\nQUJD!\n-----END PRIVATE KEY-----\n", "PKCS#8 ASN.1 error: invalid base64"},
        {"-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n",
         "PKCS#8 ASN.1 error: the PEM body is not a DER PrivateKeyInfo"},
        {"junk\n-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n", "PKCS#8 ASN.1 error: no PEM"},
    };
    for (const auto& [pem, text] : cases) {
        auto r = crypto::P256Key::from_pkcs8_pem(pem);
        ASSERT_FALSE(r.ok()) << pem;
        EXPECT_EQ(r.error().substr(0, text.size()), text) << pem;
        EXPECT_EQ(r.error().find("QUJD"), std::string::npos);
    }
}
