// The ES256 key reader on arbitrary key texts: the PEM layer on raw text,
// and the PKCS#8 and SEC1 layers on a valid key's DER with the input's bytes
// mixed into it (wrapped in a well-formed PEM document, so the DER reader is
// reached). Reading never crashes; a refusal has one of the four
// description forms (fixed texts, which never quote the document); a key
// that is read signs, and its signature verifies under its own public key.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "crypto/encodings.hpp"
#include "crypto/es256.hpp"
#include "fuzz_target.hpp"

namespace crypto = quorvel::crypto;

namespace {

// The PKCS#8 document of the RFC 6979 P-256 test key, with its public key.
const std::string kDerHex =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420c9afa9d845ba75166b5c215767b1d6934e50c3db"
    "36e89b127b8a622b120f6721a1440342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc"
    "99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

std::string pem_of(const std::vector<uint8_t>& der) {
    const std::string b64 = crypto::base64_encode(der, crypto::Base64::Standard);
    std::string out = "-----BEGIN PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END PRIVATE KEY-----\n";
}

// Independent check of an r || s signature with OpenSSL's own verifier.
bool verifies(const std::array<uint8_t, 65>& pub, const std::array<uint8_t, 64>& sig, std::string_view msg) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* p = EC_POINT_new(g);
    bool ok = EC_POINT_oct2point(g, p, pub.data(), pub.size(), nullptr) == 1;
    BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, r, s);
    unsigned char h[32];
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), h);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EC_KEY* key = EC_KEY_new();
    ok = ok && EC_KEY_set_group(key, g) == 1 && EC_KEY_set_public_key(key, p) == 1 &&
         ECDSA_do_verify(h, 32, es, key) == 1;
    EC_KEY_free(key);
#pragma GCC diagnostic pop
    ECDSA_SIG_free(es);
    EC_POINT_free(p);
    EC_GROUP_free(g);
    return ok;
}

void check(const std::string& pem, std::string_view input) {
    auto key = crypto::P256Key::from_pkcs8_pem(pem);
    if (!key.ok()) {
        const std::string& e = key.error();
        const bool form = e.rfind("PKCS#8 ASN.1 error: ", 0) == 0 || e == "PKCS#8 cryptographic key data malformed" ||
                          e == "PKCS#8 algorithm parameters malformed" || e.rfind("public key error: ", 0) == 0;
        fuzz_check(form, fuzz_hex(input) + " -> " + e);
        return;
    }
    auto sig = key.value().sign_sha256(input);
    fuzz_check(sig.ok(), fuzz_hex(input));
    fuzz_check(verifies(key.value().public_key(), sig.value(), input), fuzz_hex(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size == 0) return 0;
    if (data[0] & 1) {
        check(std::string(text.substr(1)), text);
        return 0;
    }
    // Mixes the input into the valid document: each pair of bytes is an
    // offset and a value to XOR there; an odd last byte cuts the document.
    std::vector<uint8_t> der = crypto::hex_decode(kDerHex).value();
    for (std::size_t i = 1; i + 1 < size; i += 2) der[data[i] % der.size()] ^= data[i + 1];
    if (size % 2 == 0) der.resize(data[size - 1] % (der.size() + 1));
    check(pem_of(der), text);
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    return {"-----BEGIN PRIVATE KEY-----\n", "-----END PRIVATE KEY-----\n", "-----BEGIN EC PRIVATE KEY-----\n",
            "\r\n", "\n", "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg", "=", "==", "\\n", " "};
}
