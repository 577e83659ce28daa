// Tests of the credential mask every network venue applies to its replies:
// which request headers count as credentials, masking longest value first,
// the shorter values left alone in success replies, and values that repeat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
