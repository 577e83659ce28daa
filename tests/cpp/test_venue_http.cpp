// Tests of the credential mask every network venue applies to its replies:
// which request headers count as credentials, masking longest value first,
// the shorter values left alone in success replies, values that repeat,
// signatures a request carries in its body, and the forms a quote may write
// a value in (raw, JSON-escaped, percent-encoded).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/secret_mask.hpp"
#include "exchanges/venue_http.hpp"

using namespace quorvel;
using quorvel::venue::CredentialMask;

namespace {

using Values = std::vector<std::string>;

TEST(CredentialMask, AuthenticationHeadersAndBearerTokens) {
    net::HttpRequest req;
    req.headers = {{"Content-Type", "application/json"}, {"POLY-API-KEY", "key-123456"},
                   {"POLY-TIMESTAMP", "1765678900"},      {"POLY-ADDRESS", "0xabc"},
                   {"KALSHI-ACCESS-SIGNATURE", "c2ln=="}, {"Authorization", "Bearer tok.en.jwt"},
                   {"User-Agent", "quorvel-sdk/0.8.8"},  {"APCA-API-SECRET-KEY", "s3cr3t"},
                   {"X-Passphrase", ""}};
    EXPECT_EQ(CredentialMask::sent_credentials(req),
              (Values{"key-123456", "c2ln==", "Bearer tok.en.jwt", "tok.en.jwt", "s3cr3t"}));
}

TEST(CredentialMask, MasksHeldAndSentValuesLongestFirst) {
    CredentialMask m;
    m.hold("api-key-42");
    m.hold("");  // nothing to mask
    std::string text = R"({"echo":"Bearer tok.en.jwt api-key-42 tok.en.jwt api-key-42api-key-42","ok":1})";
    m.apply(text, {"tok.en.jwt", "Bearer tok.en.jwt"}, false);
    EXPECT_EQ(text, R"({"echo":"*** *** *** ******","ok":1})");
}

TEST(CredentialMask, ShortValuesOnlyInErrorTexts) {
    CredentialMask m;
    m.hold("size");  // a silly passphrase that is also a member name
    std::string data = R"({"size":"5","x":"key-1"})";
    m.apply(data, {"key-1"}, true);
    EXPECT_EQ(data, R"({"size":"5","x":"key-1"})");  // success replies stay readable
    std::string error = R"(bad key-1 for size)";
    m.apply(error, {"key-1"}, false);
    EXPECT_EQ(error, "bad *** for ***");
}

// Every form masks the whole quote, and nothing else.
TEST(SecretMask, QuoteForms) {
    const std::string_view secret[] = {"Bearer ab/c+Z="};
    struct Case {
        std::string_view quoted, masked;
    };
    const Case cases[] = {
        {"x Bearer ab/c+Z= y", "x *** y"},
        // JSON: '/' as \/, any character as \uXXXX in either case, mixed
        {R"(x Bearer ab\/c+Z= y)", "x *** y"},
        {R"(x \u0042earer a\u0062\/c\u002b\u005A\u003d y)", "x *** y"},
        {R"(x \u0042\u0065\u0061\u0072\u0065\u0072\u0020\u0061\u0062\u002F\u0063\u002B\u005a\u003D y)",
         "x *** y"},
        // percent-encoding in either case, '+' or %20 for the space, mixed
        {"x Bearer+ab%2Fc%2BZ%3D y", "x *** y"},
        {"x %42earer%20ab%2fc%2b%5a%3d y", "x *** y"},
        {"x Bearer ab%2fc+Z= y", "x *** y"},
        // a quote of only part of it, or another value, stays
        {"x Bearer ab/c y", "x Bearer ab/c y"},
        {R"(x Bearer ab\/c+Y= y)", "x Bearer ab\\/c+Y= y"},
        {"x Bearer ab%2Gc+Z= y", "x Bearer ab%2Gc+Z= y"},
        {R"(x \u0042earer ab/c+Z)", "x \\u0042earer ab/c+Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(masked_secrets(c.quoted, secret), c.masked) << c.quoted;
}

TEST(SecretMask, EscapedBackslashQuoteAndRepeats) {
    const std::string_view secrets[] = {R"(a\"b)", "k"};
    EXPECT_EQ(masked_secrets(R"(1 a\\\"b 2 a\u005c\u0022b 3 a%5C%22b 4 kk\u006b)", secrets), "1 *** 2 *** 3 *** 4 *********");
    EXPECT_EQ(masked_secrets("", secrets), "");
    const std::string_view none[] = {""};
    EXPECT_EQ(masked_secrets("abc", none), "abc");
}

TEST(CredentialMask, EscapedAndEncodedQuotesInASuccessReply) {
    CredentialMask m;
    m.hold("tok/en-123");
    std::string data = R"({"echo":"tok\/en-123 \u0074ok%2Fen-123","id":"1"})";
    m.apply(data, {}, true);
    EXPECT_EQ(data, R"({"echo":"*** ***","id":"1"})");
}

// A signature in a request's body is masked as sent and as its hex digits
// alone, each whole.
TEST(CredentialMask, BodySignaturesWithAndWithoutPrefix) {
    Values sent;
    venue::add_hex_credential(sent, "0xab12cd34ef");
    venue::add_hex_credential(sent, "");
    EXPECT_EQ(sent, (Values{"0xab12cd34ef", "ab12cd34ef"}));
    CredentialMask m;
    std::string text = R"({"r":"0xab12cd34ef","bare":"ab12\u0063d34ef","other":"0xab12"})";
    m.apply(text, sent, true);
    EXPECT_EQ(text, R"({"r":"***","bare":"***","other":"0xab12"})");
}

}  // namespace
