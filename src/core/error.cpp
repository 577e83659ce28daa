// Texts of EngineError and RiskViolation, and the Python exception each
// error becomes; see error.hpp.
#include "core/error.hpp"

#include "core/format.hpp"

namespace quorvel {

// Each kind reads only the fields its factory filled: `text_field` for the kill switch reason or
// the market id, `a` for the projected or offending value, `b` for the limit or lower bound, `c`
// only for the price's upper bound. Position, event and drawdown figures go through append_fixed
// with 1, the notional with 2.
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
        // Price, bounds and size go through append_plain instead. The allowed range is printed as
        // "min-max" from `b` and `c`, e.g. "(must be " then b, '-', c, ")".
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

// Built through append_to, so this text matches byte for byte what append_to adds to a longer
// message, such as an EngineError's.
std::string RiskViolation::to_string() const {
    std::string s;
    append_to(s);
    return s;
}

// The return after the switch is reached only for a byte outside the declared kinds; it then reads
// like an internal error.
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

// A Risk error's text comes only from its violation, so `detail_` (and any with_context or
// with_note added to it) is not printed for that kind. Every other kind prints `detail_` after its
// prefix.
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

// Risk and Validation fall through to ValueError, and Exchange, Order and Internal to
// RuntimeError; the closing return covers an undeclared kind.
PyException python_exception(const EngineError& e) {
    switch (e.kind()) {
        case EngineError::Kind::Risk:
        case EngineError::Kind::Validation: return PyException::ValueError;
        case EngineError::Kind::MarketNotFound: return PyException::KeyError;
        case EngineError::Kind::Exchange:
        case EngineError::Kind::Order:
        case EngineError::Kind::Internal: return PyException::RuntimeError;
    }
    return PyException::RuntimeError;
}

PyException python_exception(const PlainError& e) {
    switch (e.kind) {
        case PlainError::Kind::Value: return PyException::ValueError;
        case PlainError::Kind::Runtime: return PyException::RuntimeError;
        case PlainError::Kind::NotImplemented: return PyException::NotImplementedError;
    }
    return PyException::RuntimeError;
}

// Dispatches on which alternative the CallError holds, so both overloads above stay the one table.
PyException python_exception(const CallError& e) {
    return e.is_engine() ? python_exception(e.engine()) : python_exception(e.plain());
}

const char* python_exception_name(PyException k) {
    switch (k) {
        case PyException::ValueError: return "ValueError";
        case PyException::KeyError: return "KeyError";
        case PyException::RuntimeError: return "RuntimeError";
        case PyException::NotImplementedError: return "NotImplementedError";
    }
    return "RuntimeError";
}

// An engine error's message includes its prefix, while a plain error's text is passed through
// unchanged.
std::string python_message(const CallError& e) { return e.is_engine() ? e.engine().to_string() : e.plain().text; }

// Example: a CallError holding market_not_found("x") maps to KeyError, giving "KeyError: 'market
// not found: x'". A ValueError gets no quotes.
std::string raised_text(const CallError& e) {
    const PyException k = python_exception(e);
    std::string out = python_exception_name(k);
    out += ": ";
    if (k == PyException::KeyError) {
        out += '\'';
        out += python_message(e);
        out += '\'';
    } else {
        out += python_message(e);
    }
    return out;
}

}  // namespace quorvel
