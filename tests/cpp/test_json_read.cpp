// The shared JSON reader: every number becomes the double nearest to its
// text, through the document reader, the feeds' tape and the polled-reply
// reader alike, and everything else reads as the library's own parse reads it.
#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "core/json_read.hpp"
#include "feeds/json_tape.hpp"
#include "feeds/poll_parsers.hpp"

namespace json = boost::json;
using quorvel::read_json;

namespace {

struct Case {
    std::string text;
    double want;
};

// The text of a literal and the compiler's own (correctly rounded) reading of it.
#define NEAREST(x) Case{#x, x}

std::vector<Case> cases() {
    const double inf = HUGE_VAL;
    const double one_up = std::nextafter(1.0, 2.0);
    // 1 + 2^-53, exactly halfway between 1 and the next double.
    const std::string half = "1.00000000000000011102230246251565404236316680908203125";
    std::vector<Case> out = {
        // shortest round-trip texts of 16 and 17 digits
        NEAREST(0.012386705251076461), NEAREST(150.67054329790867), NEAREST(2.5831937655371546),
        NEAREST(1765650000.5856833), NEAREST(0.30000000000000004), NEAREST(0.44845407672342164),
        NEAREST(-6.360375184993316e+38), NEAREST(1.6260771785726701e-74), NEAREST(4.2301541954837196e-79),
        NEAREST(1.52608762973031e+249), NEAREST(101.65012053774933), NEAREST(0.1234567890123456),
        // short texts with an exponent
        NEAREST(3e+44), NEAREST(7e-103), NEAREST(7.2e-70), NEAREST(3.3e+244), NEAREST(1.751e+78),
        NEAREST(2.05923e+266), NEAREST(9.242857923e-22), NEAREST(1.673805165e+298),
        // exponents, the largest double, subnormals
        NEAREST(1E+22), NEAREST(1e23), NEAREST(8.98846567431158e307), NEAREST(1.7976931348623157e308),
        NEAREST(2.2250738585072011e-308), NEAREST(2.2250738585072012e-308), NEAREST(4.9406564584124654e-324),
        NEAREST(5e-324), NEAREST(123456789012345678901234567890e-40), NEAREST(0.1e-5), NEAREST(-0.0),
        // past the range: infinity, zero
        {"1.7976931348623159e308", inf}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0}, {"-2e-324", -0.0},
        {"0e999", 0.0}, {"1e2147483647", inf},
        {"-1e-2147483647", -0.0},
        // a halfway case ties to even; any digit after it, however far, rounds up
        {"9007199254740993.0", 9007199254740992.0}, {"9007199254740995.0", 9007199254740996.0},
        {half, 1.0}, {half + std::string(800, '0'), 1.0}, {half + std::string(800, '0') + "1", one_up},
        {"0." + std::string(800, '0') + "1e800", 0.1},
        // integers past the unsigned range
        {"18446744073709551616", 18446744073709551616.0}, {"-9223372036854775809", -9223372036854775808.0},
    };
    return out;
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

}  // namespace

TEST(JsonRead, NumbersAreTheNearestDoubles) {
    quorvel::feeds::JsonTape tape;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.text);
        boost::system::error_code ec;
        const json::value top = read_json(c.text, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(top.is_double());
        EXPECT_TRUE(same_bits(top.get_double(), c.want)) << top.get_double();

        const std::string doc = "{\"bids\": [[" + c.text + ", 1]]}";
        const json::value v = read_json(doc, ec);
        ASSERT_FALSE(ec);
        EXPECT_TRUE(same_bits(v.at("bids").at(0).at(0).get_double(), c.want));

        ASSERT_TRUE(tape.read(doc));
        EXPECT_TRUE(same_bits(*tape.root().member("bids").at(0).at(0).number(), c.want));

        auto polled = quorvel::feeds::parse_json_doc(c.text);
        ASSERT_TRUE(std::holds_alternative<json::value>(polled));
        EXPECT_TRUE(same_bits(std::get<json::value>(polled).get_double(), c.want));

        // The same number sent as text.
        const auto text = quorvel::read_number_text(c.text);
        ASSERT_TRUE(text);
        EXPECT_TRUE(same_bits(*text, c.want)) << *text;
    }
}

TEST(JsonRead, NumberTextsFollowTheJsonGrammar) {
    const double inf = HUGE_VAL;
    const std::string big = "1" + std::string(500, '0'), small = "0." + std::string(330, '0') + "1";
    const std::pair<std::string, double> read[] = {
        {"0", 0.0}, {"-0", -0.0}, {"100.5", 100.5}, {"-0.25", -0.25}, {"1e3", 1000.0}, {"1E+3", 1000.0},
        {"2.5e-1", 0.25},
        // Out of range, the magnitude decides, not the sign of the exponent.
        {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0.0}, {big + "e-100", inf}, {"-" + big + "e-5", -inf},
        {small, 0.0}, {"-" + small + "e5", -0.0},
        // Exponents near the parser's limit, as the JSON number reads.
        {"1e2147483647", inf}, {"-0.1e+002147483647", -inf}, {"1e-2147483647", 0.0}};
    for (const auto& [text, want] : read) {
        SCOPED_TRACE(text);
        const auto got = quorvel::read_number_text(text);
        ASSERT_TRUE(got);
        EXPECT_TRUE(same_bits(*got, want)) << *got;
    }
    // What the JSON grammar refuses is no number, whatever a looser reader made of it.
    for (const char* text : {"", "-", "+5", "+-5", "-+5", "--5", ".5", "-.5", "5.", "7.e3", "05", "-01", "1e", "1e+",
                             "1e5.5", " 1", "1 ", "1,5", "0x10", "inf", "-Infinity", "NaN", "nan(1)", "abc", "1_0",
                             // an exponent the parser refuses (out of its range) is no number either
                             "1e2147483648", "-1e-2147483648", "0e9999999999", "1.5e0002147483648"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(quorvel::read_number_text(text));
        // Nor is it a JSON number, but for the blanks around one.
        boost::system::error_code ec;
        const json::value v = read_json(text, ec);
        const std::string_view t(text);
        if (t.empty() || (t.front() != ' ' && t.back() != ' ')) {
            EXPECT_TRUE(ec || !v.is_number());
        }
    }
}

TEST(JsonRead, ShortNumberTextsAreCorrectlyRounded) {
    // Texts of up to 15 digits take the short path (digits over a power of
    // ten); each must equal the correctly rounded conversion of its
    // characters.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200000; ++i) {
        const int int_digits = static_cast<int>(rng() % 10), frac_digits = static_cast<int>(rng() % 16);
        std::string t = rng() % 3 == 0 ? "-" : "";
        t += int_digits == 0 ? std::string("0") : std::to_string(1 + rng() % 9);
        for (int k = 1; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
        if (frac_digits > 0) t += '.';
        for (int k = 0; k < frac_digits; ++k) t += static_cast<char>('0' + rng() % 10);
        const auto got = quorvel::read_number_text(t);
        ASSERT_TRUE(got) << t;
        ASSERT_TRUE(same_bits(*got, quorvel::detail::json_double_of_text(t))) << t;
    }
}

TEST(JsonRead, EverythingElseReadsAsTheLibraryReadsIt) {
    const std::string deep = std::string(32, '[') + std::string(32, ']');
    const std::string too_deep = std::string(33, '[') + std::string(33, ']');
    const std::string texts[] = {
        R"({"a":1,"b":[true,false,null],"a":"x"})",  // the last of duplicated keys
        R"({"s":"\u00e9\ud83d\ude00","k\"":-0})", deep, too_deep, "9223372036854775807", "9223372036854775808",
        "18446744073709551615", "-9223372036854775808", "[1.5, -2.25e3, 0.1]", "{} \n\t", "{} x", "[1,]",
        "[1] // c", "\"\xff\"", "1e2147483648", "", " ", "[1,", "1e", "-", "1.", "-1.5e+", "[0.5", "01", "NaN",
        "[.5]", "{\"a\" 1}"};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        boost::system::error_code ours, theirs;
        const json::value a = read_json(t, ours);
        const json::value b = json::parse(t, theirs);
        EXPECT_EQ(ours, theirs) << ours.message() << " / " << theirs.message();
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.kind(), b.kind());
        if (!ours) {
            EXPECT_EQ(json::serialize(a), json::serialize(b));
        }
    }
}
