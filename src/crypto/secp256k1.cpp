/*
 * Turns hex text into an EvmSigningKey, caching the uncompressed public point beside the 32-byte
 * secret. It then derives the 20-byte address from that point and signs 32-byte digests with the
 * secret. All calls share one lazily created libsecp256k1 context. Keys are made only by
 * parse_private_key_hex or copied from one it made, since the default constructor is private. So
 * any key reaching evm_address or sign_digest_recoverable has passed the library's secret-key
 * check.
 */
#include "crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "crypto/encodings.hpp"

namespace quorvel::crypto {

namespace {
// One context for the process: after creation libsecp256k1 only reads it,
// so every thread may sign with it at once.
const secp256k1_context* context() {
    // A function-local static is initialised once, even with concurrent first callers.
    static const secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    return ctx;
}
}  // namespace

EvmSigningKey::~EvmSigningKey() { secure_wipe(secret_.data(), secret_.size()); }

Result<EvmSigningKey> parse_private_key_hex(std::string_view text) {
    // Only lower-case "0x" is stripped; "0X" is passed on to the decoder as it stands.
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
    auto bytes = hex_decode(text, /*quote_character=*/false);
    if (!bytes.ok()) return EngineError::exchange("invalid private key hex: " + bytes.error());
    Bytes& raw = bytes.value();
    // The decoded bytes may still be secret material, so they are wiped before the length error is
    // returned.
    if (raw.size() != 32) {
        secure_wipe(raw.data(), raw.size());
        return EngineError::exchange("invalid private key: wrong length (expected 32 bytes, got " +
                                     std::to_string(raw.size()) + ")");
    }
    EvmSigningKey key;
    std::copy(raw.begin(), raw.end(), key.secret_.begin());
    // raw is wiped right after its copy, so from here on the secret lives only in key.
    secure_wipe(raw.data(), raw.size());
    secp256k1_pubkey pub;
    // seckey_verify rejects 0 and values not below the curve order n.
    if (!secp256k1_ec_seckey_verify(context(), key.secret_.data()) ||
        !secp256k1_ec_pubkey_create(context(), &pub, key.secret_.data()))
        return EngineError::exchange("invalid private key: signature error");
    uint8_t ser[65];
    size_t len = sizeof ser;
    // The uncompressed encoding is 65 bytes starting with a 0x04 tag; skipping that byte leaves x
    // || y.
    secp256k1_ec_pubkey_serialize(context(), ser, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
    std::copy(ser + 1, ser + 65, key.public_xy_.begin());
    return key;
}

Address evm_address(const EvmSigningKey& key) {
    Digest32 h = keccak256(std::span<const uint8_t>(key.public_xy()));
    Address a;
    // The digest is 32 bytes, so bytes 12 to 31 are its last 20.
    std::copy(h.begin() + 12, h.end(), a.begin());
    return a;
}

Result<Signature65> sign_digest_recoverable(const EvmSigningKey& key, const Digest32& digest) {
    secp256k1_ecdsa_recoverable_signature sig;
    // A null nonce function selects RFC 6979 with HMAC-SHA256; the library
    // always produces low-s signatures and adjusts the recovery id with them.
    if (!secp256k1_ecdsa_sign_recoverable(context(), &sig, digest.data(), key.secret_.data(), nullptr, nullptr))
        return EngineError::exchange("ECDSA sign failed: signature error");
    Signature65 out;
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), out.data(), &recid, &sig);
    // recid is 0 to 3, giving v of 27 to 30.
    out[64] = static_cast<uint8_t>(27 + recid);
    return out;
}

std::string address_hex(const Address& a) { return "0x" + hex_encode(a); }

}  // namespace quorvel::crypto
