// Tests of the credential mask every network venue applies to the texts it
// quotes from its replies: which request headers count as credentials,
// masking longest value first, short values, values that repeat, signatures
// a request carries in its body, how long a value is held, the forms a
// quote may write a value in (raw, JSON-escaped, percent-encoded), and the
// quoted text's UTF-8.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/secret_mask.hpp"
#include "exchanges/venue_http.hpp"

using namespace quorvel;
using quorvel::venue::CredentialMask;

namespace {

using Values = std::vector<std::string>;

// A text with quotes of the values under test, and the text masked.
struct Case {
    std::string_view quoted, masked;
};

TEST(CredentialMask, AuthenticationHeadersAndBearerTokens) {
    net::HttpRequest req;
    req.headers = {{"Content-Type", "application/json"}, {"POLY-API-KEY", "key-123456"},
                   {"POLY-TIMESTAMP", "1765678900"},      {"POLY-ADDRESS", "0xabc"},
                   {"KALSHI-ACCESS-SIGNATURE", "c2ln=="}, {"Authorization", "Bearer tok.en.jwt"},
                   {"User-Agent", "quorvel-sdk/0.8.8"},  {"APCA-API-SECRET-KEY", "s3cr3t"},
                   {"X-Passphrase", ""}};
    EXPECT_EQ(venue::sent_credentials(req),
              (Values{"key-123456", "c2ln==", "Bearer tok.en.jwt", "tok.en.jwt", "s3cr3t"}));
}

TEST(CredentialMask, QuotesMaskHeldAndSentValuesLongestFirst) {
    std::string text = R"({"echo":"Bearer tok.en.jwt api-key-42 tok.en.jwt api-key-42api-key-42","ok":1})";
    {
        CredentialMask m;
        m.hold("api-key-42");
        m.hold("");  // nothing to mask
        auto sent = CredentialMask::hold_while({"tok.en.jwt", "Bearer tok.en.jwt", ""});
        EXPECT_EQ(venue::quote_body(text), R"({"echo":"*** *** *** ******","ok":1})");
        sent.reset();
        EXPECT_EQ(venue::quote_body(text), R"({"echo":"Bearer tok.en.jwt *** tok.en.jwt ******","ok":1})");
    }
    // Released with the mask that held it (and wiped).
    EXPECT_EQ(venue::quote_body(text), text);
}

// A short value is masked in every quoted text, whatever the reply's
// status; the reply itself is never changed (its data is read as sent).
TEST(CredentialMask, ShortValuesInEveryQuote) {
    CredentialMask m;
    m.hold("size");  // a silly passphrase that is also a member name
    auto sent = CredentialMask::hold_while({"key-1"});
    EXPECT_EQ(venue::quote_body(R"({"size":"5","x":"key-1"})"), R"({"***":"5","x":"***"})");
    EXPECT_EQ(venue::quote_body("bad key-1 for size"), "bad *** for ***");
}

// A value held twice (two clients with one key) stays masked until both let go.
TEST(CredentialMask, ValuesHeldTwice) {
    auto a = std::make_unique<CredentialMask>();
    auto b = std::make_unique<CredentialMask>();
    a->hold("shared-key-7");
    b->hold("shared-key-7");
    a.reset();
    EXPECT_EQ(venue::quote_body("shared-key-7"), "***");
    b.reset();
    EXPECT_EQ(venue::quote_body("shared-key-7"), "shared-key-7");
}

// The mask looks at the whole text before the cap: a quote across the cap
// shows nothing of the value; ill-formed UTF-8 becomes U+FFFD, one per
// maximal ill-formed part (as Python decodes with "replace").
TEST(CredentialMask, QuoteAcrossTheCapAndIllFormedUtf8) {
    CredentialMask m;
    m.hold("xy-secret");
    EXPECT_EQ(venue::quote_body(std::string(8, 'a') + "x\u0079-secret tail", 10), "aaaaaaaa**");
    EXPECT_EQ(venue::quote_body("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
    EXPECT_EQ(venue::quote_body("\xe2\x82(\xf0\x9f\x98\xed\xa0\x80\xc3\xa9"),
              "\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9");
    std::string rest = "x";
    rest += '\xc3';
    EXPECT_EQ(venue::quote_body(rest), "x\xef\xbf\xbd");
}

// The cut at the cap keeps the text's own characters: a run of stray
// continuation bytes across the cap is shown, one U+FFFD a byte, up to the
// cap; only a well-formed character the cap falls inside is left out whole.
TEST(CredentialMask, CutAtTheCapKeepsTextBeforeStrayBytes) {
    const std::string fffd = "\xef\xbf\xbd";
    auto repeated = [](const std::string& s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    EXPECT_EQ(venue::quote_body("a" + std::string(600, '\x80')), "a" + repeated(fffd, 499));
    EXPECT_EQ(venue::quote_body("temp " + std::string(600, '\xb0')), "temp " + repeated(fffd, 495));
    EXPECT_EQ(venue::printable_text("ab" + std::string(10, '\x80'), 5), "ab" + repeated(fffd, 3));
    // A character across the cap (2, 3 and 4 bytes) is left out whole;
    // one ending at the cap is kept.
    EXPECT_EQ(venue::quote_body("abc\xc3\xa9z", 4), "abc");
    EXPECT_EQ(venue::quote_body("ab\xe2\x82\xacz", 4), "ab");
    EXPECT_EQ(venue::quote_body("a\xf0\x9f\x98\x80z", 4), "a");
    EXPECT_EQ(venue::quote_body("a\xf0\x9f\x98\x80z", 5), "a\xf0\x9f\x98\x80");
    // An ill-formed part cut by the cap shows as U+FFFD; the stray bytes
    // after a character are each U+FFFD.
    EXPECT_EQ(venue::quote_body("ab\xe2\x82z", 3), "ab" + fffd);
    EXPECT_EQ(venue::quote_body("\xc3\xa9\x80\x80\x80z", 4), "\xc3\xa9" + fffd + fffd);
}

// Quotes that shrink to "***" early in a long reply leave room under the
// cap for what comes later: a quote of a short key there, wherever it
// stands, is masked whole, never shown as a piece cut at the end of the
// part that was masked. The text shown is the whole reply masked, then cut.
TEST(CredentialMask, QuoteAfterShrunkQuotesInALongReply) {
    const std::string key = "PKQ3ZJ7T2M4X";
    const std::string secret = "Zq8sWm2Lr5Tx9Vb3Nc7Hd1Kf6Jg4Pa0Ye2Ui8Oo";
    CredentialMask m;
    m.hold(key);
    m.hold(secret);
    std::string escaped;
    for (char c : secret) escaped += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    const std::string head = R"({"message":"bad request","echo":[")" + escaped + R"(",")" + escaped + R"("],"note":")";
    const std::string_view values[] = {key, secret};
    for (std::size_t at = 600; at < 800; ++at) {
        const std::string text = head + std::string(at - head.size(), 'x') + " " + key + R"( and more"})";
        const std::string shown = venue::quote_body(text);
        EXPECT_EQ(shown.find(key.substr(0, 4)), std::string::npos) << at << ": " << shown;
        EXPECT_EQ(shown, venue::printable_text(masked_secrets(text, values))) << at;
    }
}

// Every form masks the whole quote, and nothing else.
TEST(SecretMask, QuoteForms) {
    const std::string_view secret[] = {"Bearer ab/c+Z="};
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

// A character beyond ASCII may be quoted as its UTF-8 bytes (raw or
// percent-encoded) or as one \uXXXX escape of its code point, a surrogate
// pair beyond the Basic Multilingual Plane (json.dumps, json_encode), in
// either hex case, mixed with the other forms.
TEST(SecretMask, CharactersBeyondAsciiInEveryForm) {
    const std::string_view secret[] = {"k\xc3\xa9y/\xf0\x9f\x98\x80z"};  // "ké/😀z"
    const Case cases[] = {
        {"x k\xc3\xa9y/\xf0\x9f\x98\x80z y", "x *** y"},
        {R"(x k\u00e9y\/\ud83d\ude00z y)", "x *** y"},
        {R"(x k\u00E9y/\uD83D\uDE00z y)", "x *** y"},
        {R"(x \u006b\u00e9\u0079\u002f\uD83d\ude00\u007a y)", "x *** y"},
        {"x k%C3%a9y%2F%F0%9F%98%80z y", "x *** y"},
        {"x k%c3\xa9y/\\ud83d\\ude00z y", "x *** y"},
        // another character, half a pair, a pair in the wrong order
        {R"(x k\u00e8y/\ud83d\ude00z y)", R"(x k\u00e8y/\ud83d\ude00z y)"},
        {R"(x k\u00e9y/\ud83dz y)", R"(x k\u00e9y/\ud83dz y)"},
        {R"(x k\u00e9y/\ude00\ud83dz y)", R"(x k\u00e9y/\ude00\ud83dz y)"},
    };
    for (const Case& c : cases) EXPECT_EQ(masked_secrets(c.quoted, secret), c.masked) << c.quoted;
}

// A quote cut short (a server that caps what it quotes) shows the start of
// a long credential: eight bytes or more of it are masked, in every form,
// when no letter or digit (in any form) touches it. A shorter run, a start
// of a short value, a piece from the middle and a run inside a longer word
// (an id or a hash of a reply's data) stay.
TEST(SecretMask, StartsOfLongValues) {
    const std::string_view secrets[] = {"Bearer ibTok7Gh2Kp9xQ4vR8sT", "ibTok7Gh2Kp9xQ4vR8sT", "short-secret-15",
                                        "\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80-long-value",
                                        "6f1c2a9e-0b4d-4c3e-9a51-2d7e8f30b1aa"};
    const Case cases[] = {
        {R"({"m":"...Authorization: Bearer ibTok7Gh2Kp9"})", R"({"m":"...Authorization: ***"})"},
        {R"({"m":"token ibTok7Gh2Kp9"})", R"({"m":"token ***"})"},
        {"ibTok7Gh", "***"},
        {"ibTok7G", "ibTok7G"},
        {R"(i\u0062Tok7G\u0068 + \/)", R"(*** + \/)"},
        {"%69bTok7Gh%32", "***"},
        {"Bearer+ibT", "***"},
        {"Tok7Gh2Kp9xQ4vR8", "Tok7Gh2Kp9xQ4vR8"},
        {"short-secret-1", "short-secret-1"},
        {"short-secret-15!", "***!"},
        // starts of a value beyond ASCII: escapes, and raw bytes cut inside a character
        {R"(\u00e9t\u00e9-\ud83d")", R"(\u00e9t\u00e9-\ud83d")"},
        {R"(\u00e9t\u00e9-\ud83d\ude00-)", "***"},
        {"\xc3\xa9t\xc3\xa9-\xf0\x9f", "***"},
        {"\xc3\xa9t\xc3\xa9-\xf0", "\xc3\xa9t\xc3\xa9-\xf0"},
        {"\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x81-", "***-"},  // another character of the same first bytes
        // the run must be a word of its own, whatever form its neighbours take
        {"0xibTok7Gh2Kp9", "0xibTok7Gh2Kp9"},
        {"ibTok7Gh2Kp9Z", "ibTok7Gh2Kp9Z"},
        {R"(ibTok7Gh2Kp9%5a ibTok7Gh2Kp9\u005A)", R"(ibTok7Gh2Kp9%5a ibTok7Gh2Kp9\u005A)"},
        {R"(%41ibTok7Gh2Kp9 \u0041ibTok7Gh2Kp9)", R"(%41ibTok7Gh2Kp9 \u0041ibTok7Gh2Kp9)"},
        {R"(token%3DibTok7Gh%22 \nibTok7Gh\n \\nibTok7Gh)", R"(token%3D***%22 \n***\n \\nibTok7Gh)"},
        {R"(ibTok7Gh2Kp9\u00e9 ibTok7Gh2Kp9...)", R"(***\u00e9 ***...)"},
        // another key that shares its first characters, signs included
        {R"("6f1c2a9e-0b4d-4c3e-9a51-2d7e8f30b1ab")", R"("6f1c2a9e-0b4d-4c3e-9a51-2d7e8f30b1ab")"},
        {R"("6f1c2a9e-0b4d-4cff" "6f1c2a9e-0b4d-4c")", R"("6f1c2a9e-0b4d-4cff" "***")"},
    };
    for (const Case& c : cases) EXPECT_EQ(masked_secrets(c.quoted, secrets), c.masked) << c.quoted;
}

TEST(CredentialMask, EscapedAndEncodedQuotes) {
    CredentialMask m;
    m.hold("tok/en-123");
    EXPECT_EQ(venue::quote_body(R"({"echo":"tok\/en-123 \u0074ok%2Fen-123","id":"1"})"), R"({"echo":"*** ***","id":"1"})");
}

// A signature in a request's body is masked as sent and as its hex digits
// alone, each whole.
TEST(CredentialMask, BodySignaturesWithAndWithoutPrefix) {
    Values sent;
    venue::add_hex_credential(sent, "0xab12cd34ef");
    venue::add_hex_credential(sent, "");
    EXPECT_EQ(sent, (Values{"0xab12cd34ef", "ab12cd34ef"}));
    auto held = CredentialMask::hold_while(sent);
    EXPECT_EQ(venue::quote_body(R"({"r":"0xab12cd34ef","bare":"ab12\u0063d34ef","other":"0xab12"})"),
              R"({"r":"***","bare":"***","other":"0xab12"})");
}

}  // namespace
