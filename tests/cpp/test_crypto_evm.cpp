// EVM signing primitives, base64 and HMAC against reference values computed
// with independent implementations (pycryptodome Keccak, eth-keys' pure
// Python RFC 6979 signer) and published vectors (RFC 4231).
#include <gtest/gtest.h>

#include <string>

#include "crypto/eip712.hpp"
#include "crypto/encodings.hpp"
#include "crypto/hmac.hpp"
#include "crypto/keccak.hpp"
#include "crypto/secp256k1.hpp"

using namespace quorvel;
using namespace quorvel::crypto;

namespace {
// Expected values in this file are lowercase hex, so hex_encode must emit lowercase for these
// comparisons to hold.
std::string hx(std::span<const uint8_t> b) { return hex_encode(b); }
// Builds n bytes cycling 0..250, so every length gets distinct, known content with a period of
// 251.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
    return b;
}
// The hex must decode to exactly as many bytes as an Address holds; value() assumes the text is
// valid hex.
Address addr(std::string_view h) {
    Address a;
    auto b = hex_decode(h).value();
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}
constexpr const char* kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// A key equal to this value is refused, while kNm1, one less, is accepted; the two together pin
// the upper edge of the accepted key range.
constexpr const char* kN = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr const char* kNm1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
}  // namespace

// Keccak-256 absorbs 136-byte blocks, so 135, 136 and 137 bytes put the padding just inside,
// exactly at and just past a block boundary; 0 covers the all-padding case.
TEST(Keccak, MatchesReferenceAcrossBlockBoundaries) {
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {135, "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
        {136, "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
        {137, "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
    };
    for (auto [n, want] : cases) EXPECT_EQ(hx(keccak256(std::span<const uint8_t>(pattern(n)))), want) << n;
}

TEST(Eip712, DomainSeparatorsOfTheExchangeContracts) {
    EXPECT_EQ(hx(eip712_domain_separator("Polymarket CTF Exchange", 137,
                                         addr("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E"))),
              "1a573e3617c78403b5b4b892827992f027b03d4eaf570048b8ee8cdd84d151be");
    EXPECT_EQ(hx(eip712_domain_separator("Polymarket CTF Exchange", 137,
                                         addr("C5d563A36AE78145C45a50134d48A1215220f80a"))),
              "82cb6aa85babb812f4b521a12b10f0cbc68d2b44be7bc02c047004f544adb49f");
    // The same name and contract with chain 137 versus 1 must hash differently, which shows the
    // chain id enters the separator.
    const Address a = addr("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E");
    EXPECT_NE(eip712_domain_separator("Polymarket CTF Exchange", 1, a),
              eip712_domain_separator("Polymarket CTF Exchange", 137, a));
}

TEST(EvmKey, AddressAndDeterministicLowSSignature) {
    auto key = parse_private_key_hex(kKey);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(address_hex(evm_address(key.value())), "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
    // Checks that a 0x prefix and uppercase digits are accepted and yield the same key, compared
    // through its public point.
    auto same = parse_private_key_hex(std::string("0x") + "4C02D431C0FB727E780DF676EE8F96F81A1AFE18674837C5A4A8B544CFAE31D0");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value().public_xy(), key.value().public_xy());

    // The second digest equals the CTF order digest expected in DigestMatchesIndependentEncoding,
    // so that case signs a real order digest.
    const std::pair<const char*, const char*> cases[] = {
        {"4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45",
         "9b2b986d1267c9302412998c832ce751eb1ac159841830b84334e49c6993f4ee2aa312c1ada98dd37af52d5112c33ecc9d67f78c5ddf9"
         "22fdacc3c44d29b5b6d1b"},
        {"c8977fab5c1b4c372b639668cbd4bcf2ea9886f838262cce3b980fd0219a8c69",
         "4955c5dd045231ef1df5035010aa927ca95bcaa4726f3ef07d593aa024a51f5c727cedf35bbbf9942ada10cceea6f37a80bda550e870d"
         "9bed5da21ad283ce90f1b"},
    };
    for (auto [digest_hex, want] : cases) {
        Digest32 d;
        auto b = hex_decode(digest_hex).value();
        std::copy(b.begin(), b.end(), d.begin());
        auto s1 = sign_digest_recoverable(key.value(), d);
        auto s2 = sign_digest_recoverable(key.value(), d);
        ASSERT_TRUE(s1.ok());
        EXPECT_EQ(hx(s1.value()), want);
        // Signing the same digest twice must give identical bytes, so the nonce depends only on
        // key and digest.
        EXPECT_EQ(s1.value(), s2.value());
    }
}

// Each message reports a count, a position or a generic reason, never the key text itself; for 0X
// the bad X is named only as position 1.
TEST(EvmKey, RefusedKeysNeverQuoteTheirCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"0x" + std::string(63, 'a'), "exchange error: invalid private key hex: Odd number of digits"},
        {"0X" + std::string(64, 'a'), "exchange error: invalid private key hex: Invalid character at position 1"},
        {std::string(62, 'a'), "exchange error: invalid private key: wrong length (expected 32 bytes, got 31)"},
        {"", "exchange error: invalid private key: wrong length (expected 32 bytes, got 0)"},
        {std::string(64, '0'), "exchange error: invalid private key: signature error"},
        {kN, "exchange error: invalid private key: signature error"},
    };
    // to_string prefixes the kind, so these strings cover both the category and the detail.
    for (const auto& [text, want] : cases) {
        auto k = parse_private_key_hex(text);
        ASSERT_FALSE(k.ok()) << text;
        EXPECT_EQ(k.error().to_string(), want);
    }
    EXPECT_TRUE(parse_private_key_hex(kNm1).ok());
}

// Parses decimal token ids into 256-bit words and prints them back; leading zeros collapse to 0
// and max256 round-trips unchanged.
TEST(Uint256, DecimalTokenIds) {
    const std::string two128 = "340282366920938463463374607431768211456";
    const std::string two256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
    const std::string max256 = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
    const std::pair<std::string, std::string> ok_cases[] = {
        {"", "0"}, {"0", "0"}, {"000", "0"}, {"+123", "123"}, {two128, two128}, {max256, max256}};
    for (const auto& [text, want] : ok_cases) {
        auto w = parse_uint256_decimal(text);
        ASSERT_TRUE(w.ok()) << text;
        EXPECT_EQ(word_decimal(w.value()), want);
    }
    // Each refusal names the first offending character, so a trailing space shows up as a space
    // after the colon; two256 is max256 plus one and hits the range check instead.
    const std::pair<std::string, std::string> bad[] = {
        {"123 ", "Token ID contains non-digit character:  "},
        {"-5", "Token ID contains non-digit character: -"},
        {"12a", "Token ID contains non-digit character: a"},
        {"+" + two128, "Token ID contains non-digit character: +"},
        {two256, "Token ID out of range: exceeds 2^256 - 1"},
    };
    for (const auto& [text, want] : bad) {
        auto w = parse_uint256_decimal(text);
        ASSERT_FALSE(w.ok()) << text;
        EXPECT_EQ(w.error().kind(), EngineError::Kind::Validation);
        EXPECT_EQ(w.error().detail(), want);
    }
}

// The bytes 0xfb, 0xff and 0xbf encode to the two alphabet-specific characters, so one input tells
// the standard, URL-safe and unpadded forms apart.
TEST(Base64, StrictFormsRoundTripAndRefuseNonCanonical) {
    const Bytes data = {0xfb, 0xff, 0xbf, 0x00, 0x3e};
    EXPECT_EQ(base64_encode(data, Base64::Standard), "+/+/AD4=");
    EXPECT_EQ(base64_encode(data, Base64::UrlSafe), "-_-_AD4=");
    EXPECT_EQ(base64_encode(data, Base64::UrlSafeNoPad), "-_-_AD4");
    // Prefix lengths 0 to 5 give every remainder modulo 3, so each padding length is round-tripped
    // in each form.
    for (auto form : {Base64::Standard, Base64::UrlSafe, Base64::UrlSafeNoPad})
        for (std::size_t n = 0; n <= 5; ++n) {
            Bytes part(data.begin(), data.begin() + n);
            EXPECT_EQ(base64_decode(base64_encode(part, form), form), part);
        }
    // Refused cases: the other form's alphabet, padding missing or present against the form,
    // nonzero unused bits (AD5= beside the canonical AD4=), excess or misplaced padding, a foreign
    // character and a single leftover character.
    const std::pair<const char*, Base64> bad[] = {
        {"-_-_AD4=", Base64::Standard}, {"+/+/AD4=", Base64::UrlSafe}, {"AD4", Base64::UrlSafe},
        {"AD5=", Base64::Standard},     {"AD4=", Base64::UrlSafeNoPad}, {"A===", Base64::Standard},
        {"AB=C", Base64::Standard},     {"a!bc", Base64::UrlSafeNoPad}, {"A", Base64::UrlSafeNoPad},
    };
    for (auto [text, form] : bad) EXPECT_FALSE(base64_decode(text, form).has_value()) << text;
    EXPECT_EQ(base64_decode("", Base64::Standard), Bytes{});
}

// The key is passed as the raw bytes of the string, shorter than a SHA-256 block, and the message
// goes through the text overload.
TEST(Hmac, Rfc4231Case2) {
    const std::string key = "Jefe";
    auto mac = hmac_sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                           "what do ya want for nothing?");
    EXPECT_EQ(hx(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

#include "exchanges/polymarket.hpp"

// The digest expected here is the one signed in AddressAndDeterministicLowSSignature, tying the
// order encoding to that signature vector.
TEST(CtfOrder, DigestMatchesIndependentEncoding) {
    auto key = parse_private_key_hex(kKey).value();
    CtfOrder o;
    o.salt = 479249096354;
    o.maker = o.signer = evm_address(key);
    o.token_id = parse_uint256_decimal("71321045679252212594626385532706912750332728571942532289631379312455583992563").value();
    o.maker_amount = parse_uint256_decimal("5500000").value();
    o.taker_amount = parse_uint256_decimal("10000000").value();
    const Digest32 ctf = eip712_domain_separator("Polymarket CTF Exchange", 137,
                                                 addr("4bFb41d5B3570DeFd03C39a9A4D8dE6Bd8B8982E"));
    EXPECT_EQ(hx(o.signing_digest(ctf)), "c8977fab5c1b4c372b639668cbd4bcf2ea9886f838262cce3b980fd0219a8c69");
    CtfOrder sell = o;
    // Setting side to 1 must change the digest, so side is part of the hashed order.
    sell.side = 1;
    EXPECT_NE(sell.signing_digest(ctf), o.signing_digest(ctf));
    // Each call draws a new salt; the top bit must be clear and bits 12 to 15 must read 4 for any
    // value drawn.
    EXPECT_EQ(new_order_salt() >> 63, 0u);
    EXPECT_EQ((new_order_salt() >> 12) & 0xf, 4u);  // the UUID version nibble
}

TEST(VenueText, BodiesAreCutAtCharacterBoundariesAndEscaped) {
    // Bodies longer than 500 bytes are cut to exactly 500.
    EXPECT_EQ(venue::quote_body(std::string(600, 'a')), std::string(500, 'a'));
    // The three-byte character starts at byte 499 and would end past 500, so it is dropped whole
    // and 499 bytes remain.
    EXPECT_EQ(venue::quote_body(std::string(499, 'a') + "\xe2\x82\xac" + "tail"), std::string(499, 'a'));
    EXPECT_EQ(venue::quote_body("a\nb\x1b" "c"), "a\\nb\\u001bc");
    // Path ids refuse empty text, dot segments, slashes, query and percent signs and spaces, but
    // allow a dot inside a longer id.
    const std::pair<const char*, bool> ids[] = {{"abc-123", true}, {"", false}, {".", false}, {"..", false},
                                                {"a/b", false},    {"a?b", false}, {"a%2e", false}, {"a b", false},
                                                {"0x1f.2", true}};
    for (auto [id, ok] : ids) EXPECT_EQ(venue::valid_path_id(id), ok) << id;
    // Only https base URLs without embedded credentials pass the check.
    const std::pair<const char*, bool> urls[] = {{"https://clob.example", true}, {"http://clob.example", false},
                                                 {"https://u:p@clob.example", false}, {"", false}};
    for (auto [u, ok] : urls) EXPECT_EQ(venue::check_base_url("v", "url", u).ok(), ok) << u;
}
