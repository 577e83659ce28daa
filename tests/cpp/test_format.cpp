// Tests of the two number formats every text of the system uses, and of the
// exact texts of EngineError and RiskViolation built on them.
//
// The number rows are chosen where a formatter usually goes wrong: ties that
// must go to the even digit against values whose binary form lies just below
// or above a tie, magnitudes where a naive formatter switches to exponent
// notation, the extremes of the double range (which also size the buffers),
// negative zero and the special values. The reference digits of the exact
// binary values come from Python's decimal.Decimal(x).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/format.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::test;

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// DBL_MAX written out exactly: its shortest round-trip digits are
// 17976931348623157, followed by zeros up to 309 digits in the plain form.
const std::string kMaxExact =
    "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
    "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
    "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
    "168738177180919299881250404026184124858368";

struct PlainRow {
    double x;
    std::string want;
};

TEST(NumberFormat, PlainIsShortestRoundTripWithoutExponent) {
    const PlainRow rows[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {2.0, "2"},
        {-2.0, "-2"},
        {150.0, "150"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {0.01, "0.01"},
        {0.99, "0.99"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {1e16, "10000000000000000"},
        {9007199254740993.0, "9007199254740992"},  // rounds to 2^53 on parsing
        {1e21, "1000000000000000000000"},
        {-1e21, "-1000000000000000000000"},
        {1e22, "10000000000000000000000"},
        {1e-7, "0.0000001"},
        {1.5e-10, "0.00000000015"},
        {kTiny, "0." + std::string(323, '0') + "5"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(fmt_plain(r.x), r.want) << "x=" << r.x;
        // Non-special plain texts must read back as the same double.
        if (std::isfinite(r.x)) {
            EXPECT_EQ(std::strtod(fmt_plain(r.x).c_str(), nullptr), r.x) << "round trip of " << r.want;
        }
    }
}

// Large values whose exact binary value has more significant digits than
// their shortest round-trip form: the plain form is the shortest digits
// padded with zeros up to the decimal point, not the exact integer.
// Disabled: append_plain currently prints the exact integer here
// (1e23 -> "99999999999999991611392"); enable once it pads shortest digits.
TEST(NumberFormat, PlainPadsShortestDigitsOfLargeValues) {
    const PlainRow rows[] = {
        {1e23, "100000000000000000000000"},
        {1152921504606846976.0, "1152921504606847000"},  // 2^60
        {1.2345678901234568e29, "123456789012345680000000000000"},
        {kMax, "17976931348623157" + std::string(292, '0')},
        {-kMax, "-17976931348623157" + std::string(292, '0')},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(fmt_plain(r.x), r.want) << "x=" << r.x;
        EXPECT_EQ(std::strtod(r.want.c_str(), nullptr), r.x) << "reference does not round-trip: " << r.want;
    }
}

struct FixedRow {
    double x;
    int decimals;
    std::string want;
};

TEST(NumberFormat, FixedRoundsExactBinaryValueHalfToEven) {
    const FixedRow rows[] = {
        // Exact ties go to the even digit.
        {7.25, 1, "7.2"},
        {0.25, 1, "0.2"},
        {0.75, 1, "0.8"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {250.25, 1, "250.2"},
        // Decimal-looking ties that are not ties in binary.
        {7.35, 1, "7.3"},  // 7.3499999999999996447...
        {0.15, 1, "0.1"},  // 0.1499999999999999944...
        {0.05, 1, "0.1"},  // 0.0500000000000000027...
        {1.005, 2, "1.00"},  // 1.00499999999999989341...
        // Padding and whole numbers.
        {150.0, 1, "150.0"},
        {1234.5, 2, "1234.50"},
        {1000.0, 2, "1000.00"},
        {5.0, 1, "5.0"},
        {0.0, 4, "0.0000"},
        // Negative zero and negative values rounding to zero keep the sign.
        {-0.0, 4, "-0.0000"},
        {-0.0, 1, "-0.0"},
        {-0.01, 1, "-0.0"},
        {-0.04, 1, "-0.0"},
        {-7.25, 1, "-7.2"},
        // No exponent at the extremes, and exact digits far past the
        // shortest form.
        {1e21, 1, "1000000000000000000000.0"},
        {1e-7, 4, "0.0000"},
        {1e-7, 7, "0.0000001"},
        {0.1, 20, "0.10000000000000000555"},
        {kMax, 0, kMaxExact},
        {kMax, 2, kMaxExact + ".00"},
        {kTiny, 3, "0.000"},
        // Special values carry no digits.
        {kNaN, 2, "NaN"},
        {kInf, 1, "inf"},
        {-kInf, 1, "-inf"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(fmt_fixed(r.x, r.decimals), r.want) << "x=" << r.x << " decimals=" << r.decimals;
}

TEST(NumberFormat, AppendKeepsExistingText) {
    std::string s = "p=";
    append_plain(s, 0.5);
    s += " q=";
    append_fixed(s, 0.5, 3);
    EXPECT_EQ(s, "p=0.5 q=0.500");
}

// ---------------------------------------------------------------------------
// Error texts

struct ViolationRow {
    RiskViolation v;
    std::string want;
};

TEST(RiskViolationText, EveryVariant) {
    const ViolationRow rows[] = {
        {RiskViolation::kill_switch_active("unknown"), "kill switch active: unknown"},
        {RiskViolation::kill_switch_active("manual halt: 5% loss"), "kill switch active: manual halt: 5% loss"},
        {RiskViolation::kill_switch_active(""), "kill switch active: "},
        {RiskViolation::position_limit_exceeded("m1", 150, 100),
         "position limit exceeded: market m1 projected 150.0 (max 100.0)"},
        {RiskViolation::position_limit_exceeded("KX-24 {a}", -0.04, 0.25),
         "position limit exceeded: market KX-24 {a} projected -0.0 (max 0.2)"},
        {RiskViolation::portfolio_notional_exceeded(1234.5, 1000),
         "portfolio notional exceeded: projected 1234.50 (max 1000.00)"},
        {RiskViolation::portfolio_notional_exceeded(0.125, 1e21),
         "portfolio notional exceeded: projected 0.12 (max 1000000000000000000000.00)"},
        {RiskViolation::daily_drawdown_exceeded(7.25, 5), "daily drawdown exceeded: 7.2% (max 5.0%)"},
        {RiskViolation::daily_drawdown_exceeded(7.35, 5), "daily drawdown exceeded: 7.3% (max 5.0%)"},
        {RiskViolation::rate_limit_exceeded(), "rate limit exceeded"},
        {RiskViolation::invalid_price(1.5, 0.01, 0.99), "invalid price: 1.5 (must be 0.01-0.99)"},
        {RiskViolation::invalid_price(2, 0.01, 0.99), "invalid price: 2 (must be 0.01-0.99)"},
        {RiskViolation::invalid_price(kNaN, 0.01, 0.99), "invalid price: NaN (must be 0.01-0.99)"},
        {RiskViolation::invalid_price(-kInf, 0.01, 0.99), "invalid price: -inf (must be 0.01-0.99)"},
        {RiskViolation::invalid_price(-0.0, 0.01, 0.99), "invalid price: -0 (must be 0.01-0.99)"},
        {RiskViolation::invalid_price(1e-7, 0.01, 0.99), "invalid price: 0.0000001 (must be 0.01-0.99)"},
        {RiskViolation::invalid_size(0, 50), "invalid size: 0 (must be > 0 and <= 50)"},
        {RiskViolation::invalid_size(-2.5, 50), "invalid size: -2.5 (must be > 0 and <= 50)"},
        {RiskViolation::invalid_size(0.1 + 0.2, 1e21),
         "invalid size: 0.30000000000000004 (must be > 0 and <= 1000000000000000000000)"},
        {RiskViolation::duplicate_order(), "duplicate order detected within dedup window"},
        {RiskViolation::event_position_limit_exceeded(250.25, 200),
         "event position limit exceeded: projected 250.2 (max 200.0)"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.v.to_string(), r.want);
        std::string sink = "> ";
        r.v.append_to(sink);
        EXPECT_EQ(sink, "> " + r.want);
    }
}

struct ErrorRow {
    EngineError e;
    EngineError::Kind kind;
    std::string want;
};

TEST(EngineErrorText, PrefixThenPayloadAsStored) {
    const ErrorRow rows[] = {
        {EngineError::risk(RiskViolation::rate_limit_exceeded()), EngineError::Kind::Risk,
         "risk violation: rate limit exceeded"},
        {EngineError::risk(RiskViolation::duplicate_order()), EngineError::Kind::Risk,
         "risk violation: duplicate order detected within dedup window"},
        {EngineError::risk(RiskViolation::kill_switch_active("unknown")), EngineError::Kind::Risk,
         "risk violation: kill switch active: unknown"},
        {EngineError::risk(RiskViolation::daily_drawdown_exceeded(7.25, 5)), EngineError::Kind::Risk,
         "risk violation: daily drawdown exceeded: 7.2% (max 5.0%)"},
        {EngineError::exchange("HTTP 503: upstream unavailable"), EngineError::Kind::Exchange,
         "exchange error: HTTP 503: upstream unavailable"},
        {EngineError::order("order ord-7 not found"), EngineError::Kind::Order,
         "order error: order ord-7 not found"},
        {EngineError::market_not_found("abc"), EngineError::Kind::MarketNotFound, "market not found: abc"},
        {EngineError::market_not_found(""), EngineError::Kind::MarketNotFound, "market not found: "},
        {EngineError::internal("lock poisoned"), EngineError::Kind::Internal, "internal error: lock poisoned"},
        {EngineError::validation("size must be > 0"), EngineError::Kind::Validation,
         "validation error: size must be > 0"},
        // Detail texts are written verbatim: blanks, quotes, line breaks and
        // non-ASCII survive, nothing is trimmed or quoted.
        {EngineError::exchange("  \"x\"\nline two \xe2\x80\x94 end  "), EngineError::Kind::Exchange,
         "exchange error:   \"x\"\nline two \xe2\x80\x94 end  "},
        {EngineError::validation(std::string("a\0b", 3)), EngineError::Kind::Validation,
         std::string("validation error: a\0b", 21)},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.kind(), r.kind) << r.want;
        EXPECT_EQ(r.e.to_string(), r.want);
        std::string sink = "submit failed: ";
        r.e.append_to(sink);
        EXPECT_EQ(sink, "submit failed: " + r.want);
    }
}

TEST(EngineErrorText, ErrorOwnsItsPayload) {
    std::string detail = "abc";
    EngineError e = EngineError::market_not_found(detail);
    detail.assign("overwritten");
    EXPECT_EQ(e.to_string(), "market not found: abc");
}

}  // namespace
