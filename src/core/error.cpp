// Texts of EngineError and RiskViolation; see error.hpp.
#include "core/error.hpp"

#include "core/format.hpp"

namespace quorvel {

void RiskViolation::append_to(std::string& out) const {
    switch (kind) {
        case Kind::KillSwitchActive:
            out += "kill switch active: ";
            out += text_field;
            break;
        case Kind::PositionLimitExceeded:
            out += "position limit exceeded: market ";
            out += text_field;
            out += " projected ";
            append_fixed(out, a, 1);
            out += " (max ";
            append_fixed(out, b, 1);
            out += ')';
            break;
        case Kind::PortfolioNotionalExceeded:
            out += "portfolio notional exceeded: projected ";
            append_fixed(out, a, 2);
            out += " (max ";
            append_fixed(out, b, 2);
            out += ')';
            break;
        case Kind::DailyDrawdownExceeded:
            out += "daily drawdown exceeded: ";
            append_fixed(out, a, 1);
            out += "% (max ";
            append_fixed(out, b, 1);
            out += "%)";
            break;
        case Kind::RateLimitExceeded:
            out += "rate limit exceeded";
            break;
        case Kind::InvalidPrice:
            out += "invalid price: ";
            append_plain(out, a);
            out += " (must be ";
            append_plain(out, b);
            out += '-';
            append_plain(out, c);
            out += ')';
            break;
        case Kind::InvalidSize:
            out += "invalid size: ";
            append_plain(out, a);
            out += " (must be > 0 and <= ";
            append_plain(out, b);
            out += ')';
            break;
        case Kind::DuplicateOrder:
            out += "duplicate order detected within dedup window";
            break;
        case Kind::EventPositionLimitExceeded:
            out += "event position limit exceeded: projected ";
            append_fixed(out, a, 1);
            out += " (max ";
            append_fixed(out, b, 1);
            out += ')';
            break;
    }
}

std::string RiskViolation::to_string() const {
    std::string s;
    append_to(s);
    return s;
}

const char* EngineError::prefix(Kind k) {
    switch (k) {
        case Kind::Risk: return "risk violation: ";
        case Kind::Exchange: return "exchange error: ";
        case Kind::Order: return "order error: ";
        case Kind::MarketNotFound: return "market not found: ";
        case Kind::Internal: return "internal error: ";
        case Kind::Validation: return "validation error: ";
    }
    return "internal error: ";
}

void EngineError::append_to(std::string& out) const {
    out += prefix(kind_);
    if (kind_ == Kind::Risk)
        violation_.append_to(out);
    else
        out += detail_;
}

std::string EngineError::to_string() const {
    std::string s;
    append_to(s);
    return s;
}

}  // namespace quorvel
