// ES256 keys and tokens over OpenSSL 3's big numbers and curve arithmetic
// (see es256.hpp).
//
// OpenSSL 3.0 has no deterministic ECDSA, so the RFC 6979 nonce and the
// signature equation are computed here from the curve primitives; the PEM
// and SEC1 layers are read by hand so that their rules are the strict ones
// the key format asks for (OpenSSL's PEM reader skips text around the
// document and accepts any line length).
#include "crypto/es256.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/err.h>

#include <cstring>
#include <vector>

#include "crypto/encodings.hpp"
#include "crypto/hmac.hpp"

namespace quorvel::crypto {

namespace {

// A byte buffer wiped when it goes.
struct SecretBytes {
    // Decoded key material; copying is deleted so exactly one owner wipes it.
    std::vector<uint8_t> b;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // Cleanses the bytes before the vector frees its storage.
    ~SecretBytes() {
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

// BN_clear_free zeroes the number's storage before freeing, which matters for the scalar and nonce
// values.
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Point = std::unique_ptr<EC_POINT, PointFree>;
struct GroupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

constexpr const char* kAsn1 = "PKCS#8 ASN.1 error: ";
constexpr const char* kKeyData = "PKCS#8 cryptographic key data malformed";
constexpr const char* kAlgParams = "PKCS#8 algorithm parameters malformed";
constexpr const char* kPublic = "public key error: ";

// The DER body of a strict RFC 7468 "PRIVATE KEY" document: the begin
// line, base64 lines of 64 characters (the last 1 to 64), the end line;
// LF or CRLF line ends; only line ends may follow the end line.
Result<void, std::string> pem_body(std::string_view pem, SecretBytes& out) {
    static constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    // Splits at each LF and strips one trailing CR, so LF and CRLF files give the same lines; text
    // after the last LF becomes a final line.
    while (at < pem.size()) {
        std::size_t nl = pem.find('\n', at);
        std::string_view line = pem.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        at = nl == std::string_view::npos ? pem.size() : nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // A begin line, at least one base64 line and an end line are required; trailing empty lines
    // were already dropped, so only line ends may follow the end line.
    if (lines.size() < 3 || lines.front().substr(0, kBegin.size()) != kBegin)
        return std::string(kAsn1) + "no PEM document (a begin line, base64 lines and an end line on lines of their own)";
    std::string_view label = lines.front().substr(kBegin.size());
    if (label.size() < kDashes.size() || label.substr(label.size() - kDashes.size()) != kDashes)
        return std::string(kAsn1) + "malformed PEM begin line";
    label.remove_suffix(kDashes.size());
    if (label != "PRIVATE KEY")
        return std::string(kAsn1) + "PEM label is not PRIVATE KEY (a PKCS#8 key is required)";
    if (lines.back() != std::string(kEnd) + "PRIVATE KEY" + std::string(kDashes))
        return std::string(kAsn1) + "malformed PEM end line";
    std::string b64;
    // Body lines are indices 1 to size - 2; all but the last must hold exactly 64 characters, so
    // 100 characters as 64 + 36 pass while 50 + 50 or a blank line fail.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const bool last = i + 2 == lines.size();
        if (lines[i].empty() || lines[i].size() > 64 || (!last && lines[i].size() != 64)) {
            // The partial base64 is key text, so it is wiped before returning.
            OPENSSL_cleanse(b64.data(), b64.size());
            return std::string(kAsn1) + "PEM base64 lines must hold 64 characters (the last 1 to 64)";
        }
        b64 += lines[i];
    }
    // The standard form requires "=" padding, so a body whose total length is not a multiple of
    // four fails.
    auto der = base64_decode(b64, Base64::Standard);
    OPENSSL_cleanse(b64.data(), b64.size());
    if (!der) return std::string(kAsn1) + "invalid base64 in PEM body";
    out.b = std::move(*der);
    return {};
}

// A minimal DER reader over the SEC1 structure.
struct Der {
    const uint8_t* p;
    const uint8_t* end;
    // Reads one element; false on malformed input.
    bool next(uint8_t& tag, const uint8_t*& body, std::size_t& len) {
        if (end - p < 2) return false;
        tag = *p++;
        std::size_t n = *p++;
        // Long form: the low seven bits count the length bytes; only one or two are accepted, so
        // bodies stay below 65536 bytes.
        if (n & 0x80) {
            const std::size_t k = n & 0x7f;
            if (k == 0 || k > 2 || static_cast<std::size_t>(end - p) < k) return false;
            n = 0;
            for (std::size_t i = 0; i < k; ++i) n = (n << 8) | *p++;
            // A long form for a length under 0x80 is refused, since the short form would do.
            if (n < 0x80) return false;  // not the shortest form
        }
        // The body must lie inside the remaining input; p then moves past it so the next call
        // reads the following sibling.
        if (static_cast<std::size_t>(end - p) < n) return false;
        body = p;
        len = n;
        p += n;
        return true;
    }
};

// The object identifier contents that the [0] parameters element must equal byte for byte.
constexpr uint8_t kP256Oid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// pub points into the buffer given to read_sec1 and is valid only while that buffer lives; a null
// pub means no public key was embedded.
struct Sec1 {
    SecretBytes scalar;  // 32 bytes, big-endian
    const uint8_t* pub = nullptr;
    std::size_t pub_len = 0;
};

// ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
// [0] parameters OPTIONAL, [1] publicKey BIT STRING OPTIONAL } (RFC 5915).
bool read_sec1(const uint8_t* data, std::size_t size, Sec1& out) {
    Der outer{data, data + size};
    uint8_t tag;
    const uint8_t* body;
    std::size_t len;
    // One SEQUENCE spanning the whole input; trailing bytes fail.
    if (!outer.next(tag, body, len) || tag != 0x30 || outer.p != outer.end) return false;
    Der seq{body, body + len};
    // version must be INTEGER 1, encoded in one byte.
    if (!seq.next(tag, body, len) || tag != 0x02 || len != 1 || body[0] != 1) return false;
    if (!seq.next(tag, body, len) || tag != 0x04 || len < 24 || len > 32) return false;
    // Shorter scalars are left-padded to 32 bytes, so a 30-byte value gets two leading zero bytes
    // and keeps its numeric value.
    out.scalar.b.assign(32 - len, 0);
    out.scalar.b.insert(out.scalar.b.end(), body, body + len);
    // Each remaining element must be the [0] parameters or the [1] public key; any other tag
    // fails.
    while (seq.p != seq.end) {
        if (!seq.next(tag, body, len)) return false;
        if (tag == 0xa0) {
            Der params{body, body + len};
            uint8_t t;
            const uint8_t* b;
            std::size_t n;
            if (!params.next(t, b, n) || t != 0x06 || n != sizeof kP256Oid || std::memcmp(b, kP256Oid, n) != 0 ||
                params.p != params.end)
                return false;
        } else if (tag == 0xa1) {
            Der bits{body, body + len};
            uint8_t t;
            const uint8_t* b;
            std::size_t n;
            // A BIT STRING whose first byte, the count of unused bits, is zero; pub skips that
            // byte and points at the encoded point.
            if (!bits.next(t, b, n) || t != 0x03 || n < 2 || b[0] != 0 || bits.p != bits.end) return false;
            out.pub = b + 1;
            out.pub_len = n - 1;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Owns the curve group, the secret scalar d in the secure heap and the public point d·G.
struct P256Key::Impl {
    std::unique_ptr<EC_GROUP, GroupFree> group;
    Bn d;
    Point pub;
};

// Defined here, where Impl is complete, because unique_ptr<Impl> must see the full type to destroy
// it.
P256Key::P256Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
P256Key::P256Key(P256Key&&) noexcept = default;
P256Key& P256Key::operator=(P256Key&&) noexcept = default;
P256Key::~P256Key() = default;

namespace {

// The key of a 32-byte scalar, with the public point it derives; checks
// 0 < d < n.
Result<std::unique_ptr<P256Key::Impl>, std::string> key_of(const uint8_t* scalar, const uint8_t* pub,
                                                           std::size_t pub_len) {
    auto impl = std::make_unique<P256Key::Impl>();
    impl->group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
    if (!impl->group || !ctx) return std::string("P-256 group unavailable");
    impl->d.reset(BN_secure_new());
    if (!impl->d || !BN_bin2bn(scalar, 32, impl->d.get())) return std::string(kKeyData);
    BN_set_flags(impl->d.get(), BN_FLG_CONSTTIME);
    const BIGNUM* n = EC_GROUP_get0_order(impl->group.get());
    // 0 < d < n: zero or a value at or above the group order is refused.
    if (BN_is_zero(impl->d.get()) || BN_cmp(impl->d.get(), n) >= 0) return std::string(kKeyData);
    impl->pub.reset(EC_POINT_new(impl->group.get()));
    // The public point is always derived from d; an embedded one is only checked against it.
    if (!impl->pub || !EC_POINT_mul(impl->group.get(), impl->pub.get(), impl->d.get(), nullptr, nullptr, ctx.get()))
        return std::string(kKeyData);
    if (pub) {
        Point given(EC_POINT_new(impl->group.get()));
        if (!given || !EC_POINT_oct2point(impl->group.get(), given.get(), pub, pub_len, ctx.get())) {
            // Clears OpenSSL's thread error queue so the failure does not surface in a later call.
            ERR_clear_error();
            return std::string(kPublic) + "the embedded public key is not a point of P-256";
        }
        if (EC_POINT_cmp(impl->group.get(), given.get(), impl->pub.get(), ctx.get()) != 0)
            return std::string(kPublic) + "the embedded public key does not match the private key";
    }
    return impl;
}

}  // namespace

Result<P256Key, std::string> P256Key::from_pkcs8_pem(std::string_view pem) {
    if (pem.size() > (1u << 16)) return std::string(kAsn1) + "PEM text is too long";
    SecretBytes der;
    if (auto r = pem_body(pem, der); !r.ok()) return std::move(r).error();
    const unsigned char* p = der.b.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.b.size())));
    // d2i advances p over what it read; p short of the end means trailing bytes after the
    // structure.
    if (!info || p != der.b.data() + der.b.size()) {
        ERR_clear_error();
        return std::string(kAsn1) + "the PEM body is not a DER PrivateKeyInfo structure";
    }
    const ASN1_OBJECT* alg = nullptr;
    const unsigned char* pk = nullptr;
    int pklen = 0;
    const X509_ALGOR* algor = nullptr;
    if (!PKCS8_pkey_get0(&alg, &pk, &pklen, &algor, info.get())) return std::string(kAlgParams);
    const ASN1_OBJECT* aobj = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&aobj, &ptype, &pval, algor);
    // The algorithm must be id-ecPublicKey and its parameter an OBJECT naming prime256v1; other
    // algorithms and any other parameter type are refused.
    if (OBJ_obj2nid(aobj) != NID_X9_62_id_ecPublicKey || ptype != V_ASN1_OBJECT ||
        OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)) != NID_X9_62_prime256v1)
        return std::string(kAlgParams);
    Sec1 sec1;
    // pk is the SEC1 ECPrivateKey inside info; sec1.pub points into it, so info must outlive the
    // key_of call below.
    if (!pk || pklen <= 0 || !read_sec1(pk, static_cast<std::size_t>(pklen), sec1)) return std::string(kKeyData);
    auto impl = key_of(sec1.scalar.b.data(), sec1.pub, sec1.pub_len);
    if (!impl.ok()) return std::move(impl).error();
    return P256Key(std::move(impl).value());
}

Result<P256Key, std::string> P256Key::from_scalar(const std::array<uint8_t, 32>& d) {
    auto impl = key_of(d.data(), nullptr, 0);
    if (!impl.ok()) return std::move(impl).error();
    return P256Key(std::move(impl).value());
}

// 65 bytes is the exact uncompressed size for P-256: the 0x04 prefix and two 32-byte coordinates.
std::array<uint8_t, 65> P256Key::public_key() const {
    std::array<uint8_t, 65> out{};
    EC_POINT_point2oct(impl_->group.get(), impl_->pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                       nullptr);
    return out;
}

Result<std::array<uint8_t, 64>, std::string> P256Key::sign_sha256(std::string_view message) const {
    const EC_GROUP* group = impl_->group.get();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_secure_new());
    // Secret values (k, its inverse, s and the temporary t that holds r·d) use the secure heap; z
    // and r use the ordinary heap.
    Bn z(BN_new()), k(BN_secure_new()), kinv(BN_secure_new()), r(BN_new()), s(BN_secure_new()),
        t(BN_secure_new());
    Point R(EC_POINT_new(group));
    if (!ctx || !z || !k || !kinv || !r || !s || !t || !R) return std::string("out of memory");
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);

    // z holds the full 256-bit hash as an integer; the modular additions below reduce it.
    const auto h = sha256({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
    // bits2int(H) (qlen = hlen = 256: no shift) and bits2octets(H) = H mod n.
    std::array<uint8_t, 32> h1{};
    if (!BN_bin2bn(h.data(), 32, z.get()) || !BN_nnmod(t.get(), z.get(), n, ctx.get()) ||
        BN_bn2binpad(t.get(), h1.data(), 32) != 32)
        return std::string("hashing failed");

    // RFC 6979, section 3.2, with HMAC-SHA-256.
    SecretBytes x;
    // The private key as 32 fixed-length bytes, the x input of the nonce derivation.
    x.b.resize(32);
    if (BN_bn2binpad(impl_->d.get(), x.b.data(), 32) != 32) return std::string("key export failed");
    SecretBytes K, V, buf;
    K.b.assign(32, 0x00);
    V.b.assign(32, 0x01);
    // Sized for the longest input, V || separator || x || h1, 97 bytes.
    buf.b.assign(32 + 1 + 32 + 32, 0);
    // Packs the parts into buf, MACs them under the current K, and wipes the fixed-size result
    // after copying it to the vector returned.
    auto mac = [&](std::initializer_list<std::pair<const uint8_t*, std::size_t>> parts) {
        std::size_t used = 0;
        for (auto [p, len] : parts) {
            std::memcpy(buf.b.data() + used, p, len);
            used += len;
        }
        auto out = hmac_sha256(K.b, {reinterpret_cast<const char*>(buf.b.data()), used});
        std::vector<uint8_t> v(out.begin(), out.end());
        OPENSSL_cleanse(out.data(), out.size());
        return v;
    };
    // K = HMAC_K(V || sep [|| x || h1]), then V = HMAC_K(V) under the new K; the old K and V are
    // wiped before replacement.
    auto step = [&](uint8_t sep, bool with_key) {
        const uint8_t sepb = sep;
        std::vector<uint8_t> nk = with_key ? mac({{V.b.data(), 32}, {&sepb, 1}, {x.b.data(), 32}, {h1.data(), 32}})
                                           : mac({{V.b.data(), 32}, {&sepb, 1}});
        OPENSSL_cleanse(K.b.data(), K.b.size());
        K.b = std::move(nk);
        std::vector<uint8_t> nv = mac({{V.b.data(), 32}});
        OPENSSL_cleanse(V.b.data(), V.b.size());
        V.b = std::move(nv);
    };
    // Seeding with separator 0x00 and then 0x01, both with the key and hash.
    step(0x00, true);
    step(0x01, true);

    std::array<uint8_t, 64> sig{};
    // At most 64 candidates; each rejected one reseeds K and V, so the sequence stays
    // deterministic.
    for (int guard = 0; guard < 64; ++guard) {
        {
            // V = HMAC_K(V) gives 32 bytes, exactly the 256 bits a candidate needs, so no further
            // blocks are concatenated.
            std::vector<uint8_t> nv = mac({{V.b.data(), 32}});
            OPENSSL_cleanse(V.b.data(), V.b.size());
            V.b = std::move(nv);
        }
        if (!BN_bin2bn(V.b.data(), 32, k.get())) return std::string("nonce derivation failed");
        // A candidate is usable only in 1 to n - 1.
        bool usable = !BN_is_zero(k.get()) && BN_cmp(k.get(), n) < 0;
        if (usable) {
            // r = (kG).x mod n; s = k^-1 (z + r d) mod n.
            if (!EC_POINT_mul(group, R.get(), k.get(), nullptr, nullptr, ctx.get()) ||
                !EC_POINT_get_affine_coordinates(group, R.get(), t.get(), nullptr, ctx.get()) ||
                !BN_nnmod(r.get(), t.get(), n, ctx.get()) || !BN_mod_inverse(kinv.get(), k.get(), n, ctx.get()) ||
                !BN_mod_mul(t.get(), r.get(), impl_->d.get(), n, ctx.get()) ||
                !BN_mod_add(t.get(), t.get(), z.get(), n, ctx.get()) ||
                !BN_mod_mul(s.get(), kinv.get(), t.get(), n, ctx.get())) {
                ERR_clear_error();
                return std::string("signing failed");
            }
            usable = !BN_is_zero(r.get()) && !BN_is_zero(s.get());
        }
        if (usable) {
            // Each half is padded to 32 bytes, so a small r or s keeps the fixed 64-byte layout.
            if (BN_bn2binpad(r.get(), sig.data(), 32) != 32 || BN_bn2binpad(s.get(), sig.data() + 32, 32) != 32)
                return std::string("signature export failed");
            return sig;
        }
        // K = HMAC_K(V || 0x00), V = HMAC_K(V) before the next candidate.
        step(0x00, false);
    }
    return std::string("no usable nonce");
}

Result<std::string> es256_jwt(std::string_view header_json, std::string_view claims_json, const P256Key& key) {
    auto b64 = [](std::string_view s) {
        return base64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, Base64::UrlSafeNoPad);
    };
    // The signing input is the two base64url texts joined by '.', and the signature covers that
    // ASCII text, not the raw JSON.
    std::string input = b64(header_json);
    input += '.';
    input += b64(claims_json);
    auto sig = key.sign_sha256(input);
    if (!sig.ok()) return EngineError::exchange("ES256 signing failed: " + sig.error());
    input += '.';
    input += base64_encode(sig.value(), Base64::UrlSafeNoPad);
    return input;
}

// n random bytes give 2n hex characters; 16 bytes give a 32-character text.
std::optional<std::string> random_hex(std::size_t n) {
    std::vector<uint8_t> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return hex_encode(bytes);
}

}  // namespace quorvel::crypto
