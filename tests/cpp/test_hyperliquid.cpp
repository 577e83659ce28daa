// Hyperliquid adapter parts without a Python face: the wire decimals, the
// order id forms a cancel accepts, the MessagePack layout of an order
// action, and the digest an action is signed under. The digests were
// computed with the `msgpack` package and a plain-Python Keccak-256
// (tests/servers/hyperliquid.py), not with this code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crypto/encodings.hpp"
#include "exchanges/hyperliquid.hpp"

using namespace quorvel;

// Values are rounded to eight decimal places, and trailing zeros and a bare trailing point are
// dropped. For example, 123.456789123 becomes 123.45678912, and 1e15 is written in full with no
// exponent. A value that rounds to zero loses its sign.
TEST(Hyperliquid, WireDecimals) {
    const std::pair<double, const char*> cases[] = {
        {1.5, "1.5"},
        {100.0, "100"},
        {0.000000004, "0"},
        {123.456789123, "123.45678912"},
        {0.1, "0.1"},
        {2.0, "2"},
        {-0.000000001, "0"},   // "-0" is written "0"
        {0.000000005, "0.00000001"},  // the binary value lies just above the tie
        {0.125, "0.125"},
        {1e15, "1000000000000000"},
        {-2.5, "-2.5"},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(format_wire_decimal(x), want) << x;
}

// A cloid is a lowercase "0x" followed by exactly 32 hex digits of either case. An oid is an
// unsigned 64-bit decimal with at most one leading plus. 18446744073709551615 fits, and one more
// overflows to Invalid. A minus sign, a space, an empty string or a lone plus are all refused.
TEST(Hyperliquid, OrderIdForms) {
    const std::string cloid = "0x" + std::string(32, 'a');
    const std::string mixed = "0x0123456789ABCDEFabcdef0123456789";
    struct Case {
        std::string id;
        HyperliquidOrderIdForm form;
        uint64_t oid;
    } cases[] = {
        {cloid, HyperliquidOrderIdForm::Cloid, 0},
        {mixed, HyperliquidOrderIdForm::Cloid, 0},
        {"0X" + std::string(32, 'a'), HyperliquidOrderIdForm::Invalid, 0},
        {"0x" + std::string(31, 'a'), HyperliquidOrderIdForm::Invalid, 0},
        {"0x" + std::string(31, 'a') + "g", HyperliquidOrderIdForm::Invalid, 0},
        {"123456", HyperliquidOrderIdForm::Oid, 123456},
        {"+17", HyperliquidOrderIdForm::Oid, 17},
        {"18446744073709551615", HyperliquidOrderIdForm::Oid, 18446744073709551615ull},
        {"18446744073709551616", HyperliquidOrderIdForm::Invalid, 0},
        {"-17", HyperliquidOrderIdForm::Invalid, 0},
        {"12a", HyperliquidOrderIdForm::Invalid, 0},
        {"", HyperliquidOrderIdForm::Invalid, 0},
        {"+", HyperliquidOrderIdForm::Invalid, 0},
        {"++1", HyperliquidOrderIdForm::Invalid, 0},
        {" 1", HyperliquidOrderIdForm::Invalid, 0},
        // 34 decimal digits are no cloid ("0x" is required) and overflow u64.
        {std::string(34, '1'), HyperliquidOrderIdForm::Invalid, 0},
    };
    for (const auto& c : cases) {
        uint64_t oid = 0;
        EXPECT_EQ(hyperliquid_order_id_form(c.id, &oid), c.form) << c.id;
        // The oid out-parameter is checked only when the form is Oid. Other forms leave it
        // unexamined.
        if (c.form == HyperliquidOrderIdForm::Oid) {
            EXPECT_EQ(oid, c.oid) << c.id;
        }
    }
}

TEST(Hyperliquid, OrderActionLayout) {
    const std::string cloid = "0x0123456789abcdef0123456789abcdef";
    const std::string json = R"({"type":"order","orders":[{"a":10005,"b":true,"p":"1.5","s":"2","r":false,)"
                             R"("t":{"limit":{"tif":"Ioc"}},"c":")" +
                             cloid + R"("}],"grouping":"na"})";
    std::string out, error;
    // The expected bytes embed the cloid's own characters, hex-encoded from the string rather than
    // written out.
    ASSERT_TRUE(hyperliquid_msgpack_of_json(json, out, error)) << error;
    std::string want = "83a474797065a56f72646572a66f72646572739187a161cd2715a162c3a170a3312e35a173a132a172c2"
                       "a17481a56c696d697481a3746966a3496f63a163d922" +
                       crypto::hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cloid.data()),
                                                                   cloid.size())) +
                       "a867726f7570696e67a26e61";
    EXPECT_EQ(crypto::hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size())),
              want);
    // Cut-off JSON makes the conversion return false and leaves a non-empty message in error.
    EXPECT_FALSE(hyperliquid_msgpack_of_json("{\"a\":", out, error));
    EXPECT_FALSE(error.empty());
}

TEST(Hyperliquid, ActionDigests) {
    std::string packed, error;
    // The packed cancel action is checked byte for byte first, so a digest mismatch below points
    // at the digest rather than the packing.
    ASSERT_TRUE(hyperliquid_msgpack_of_json(R"({"type":"cancel","cancels":[{"a":4,"o":123456}]})", packed, error));
    EXPECT_EQ(crypto::hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packed.data()),
                                                          packed.size())),
              "82a474797065a663616e63656ca763616e63656c739182a16104a16fce0001e240");
    // The digest takes the packed action, a nonce, an optional vault address and a boolean.
    // Changing any of them changes the result, as the nonce one larger below shows.
    const auto mainnet = hyperliquid_action_digest(packed, 1700000000000ull, std::nullopt, true);
    EXPECT_EQ(crypto::hex_encode(mainnet), "cdd571409d5eccc918dca440f9fc482ed3766f1755d9d206a32de76f4115f3c0");
    crypto::Address vault;
    // Every byte of the vault address is 0x5a.
    vault.fill(0x5a);
    const auto testnet_vault = hyperliquid_action_digest(packed, 1700000000000ull, vault, false);
    EXPECT_EQ(crypto::hex_encode(testnet_vault), "4fcc24036547cd19215f7df30628d9522022438ea49ac726885dbe3529030922");
    EXPECT_NE(hyperliquid_action_digest(packed, 1700000000001ull, std::nullopt, true), mainnet);
}
