// The engine side's one error type and the pre-trade risk violations.
//
// Operations inside the system return `Result<T>`: a value or an
// `EngineError`. Errors become Python exceptions once, at the boundary
// (src/python/guard.cpp). Every character of the texts below reaches users
// verbatim, numbers included, so they are built here and nowhere else. For
// the same reason the choice of Python exception class per error kind is
// made here once (`python_exception`): the boundary raises from it, and the
// engine's log lines name an error the way Python would show it
// (`raised_text`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {

struct RiskViolation {
    enum class Kind : uint8_t {
        KillSwitchActive,
        PositionLimitExceeded,
        PortfolioNotionalExceeded,
        DailyDrawdownExceeded,
        RateLimitExceeded,
        InvalidPrice,
        InvalidSize,
        DuplicateOrder,
        EventPositionLimitExceeded,
    };
    Kind kind = Kind::RateLimitExceeded;
    std::string text_field;  // reason (kill switch) or market id (position limit)
    double a = 0, b = 0, c = 0;

    static RiskViolation kill_switch_active(std::string reason) {
        return {Kind::KillSwitchActive, std::move(reason)};
    }
    static RiskViolation position_limit_exceeded(std::string market_id, double projected, double limit) {
        return {Kind::PositionLimitExceeded, std::move(market_id), projected, limit};
    }
    static RiskViolation portfolio_notional_exceeded(double projected, double limit) {
        return {Kind::PortfolioNotionalExceeded, {}, projected, limit};
    }
    static RiskViolation daily_drawdown_exceeded(double drawdown_pct, double limit) {
        return {Kind::DailyDrawdownExceeded, {}, drawdown_pct, limit};
    }
    static RiskViolation rate_limit_exceeded() { return {Kind::RateLimitExceeded}; }
    static RiskViolation invalid_price(double price, double price_min, double price_max) {
        return {Kind::InvalidPrice, {}, price, price_min, price_max};
    }
    static RiskViolation invalid_size(double size, double max_order_size) {
        return {Kind::InvalidSize, {}, size, max_order_size};
    }
    static RiskViolation duplicate_order() { return {Kind::DuplicateOrder}; }
    static RiskViolation event_position_limit_exceeded(double projected, double limit) {
        return {Kind::EventPositionLimitExceeded, {}, projected, limit};
    }

    void append_to(std::string& out) const;
    std::string to_string() const;
};

class EngineError {
public:
    enum class Kind : uint8_t { Risk, Exchange, Order, MarketNotFound, Internal, Validation };

    static EngineError risk(RiskViolation v) { return EngineError(Kind::Risk, {}, std::move(v)); }
    static EngineError exchange(std::string d) { return EngineError(Kind::Exchange, std::move(d)); }
    // A venue request that may have reached the venue without a readable
    // answer (an exchange error): an order placed so may be live there.
    static EngineError exchange_outcome_unknown(std::string d) {
        EngineError e(Kind::Exchange, std::move(d));
        e.outcome_unknown_ = true;
        return e;
    }
    // A venue's answer that proves an order does not exist at the venue (a
    // look-up that covers every order of the account, whatever its state,
    // found none): an order of unknown outcome answered so never reached it.
    static EngineError exchange_order_absent(std::string d) {
        EngineError e(Kind::Exchange, std::move(d));
        e.order_absent_ = true;
        return e;
    }
    // A venue's answer to a look-up by client id that lists no such order,
    // without proving it absent (the venue may still be taking it, or keep
    // no record of it): the look-up went through and found nothing, unlike
    // one that failed.
    static EngineError exchange_not_found(std::string d) {
        EngineError e(Kind::Exchange, std::move(d));
        e.not_found_ = true;
        return e;
    }
    // A venue's answer that proves an order is no longer working there: it
    // was filled (`filled`) or canceled, expired or refused. The engine
    // closes its copy in that state instead of keeping it open.
    static EngineError exchange_order_closed(std::string d, bool filled) {
        EngineError e(Kind::Exchange, std::move(d));
        e.closed_ = filled ? Closed::Filled : Closed::Canceled;
        return e;
    }
    // The same failure marked as one that may pass when the request is sent
    // again: the venue answered 429 or a 5xx, or no answer came (a transport
    // failure, a time-out).
    static EngineError transient(EngineError e) {
        e.transient_ = true;
        return e;
    }
    static EngineError order(std::string d) { return EngineError(Kind::Order, std::move(d)); }
    static EngineError market_not_found(std::string d) { return EngineError(Kind::MarketNotFound, std::move(d)); }
    static EngineError internal(std::string d) { return EngineError(Kind::Internal, std::move(d)); }
    static EngineError validation(std::string d) { return EngineError(Kind::Validation, std::move(d)); }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const RiskViolation& violation() const { return violation_; }
    bool outcome_unknown() const { return outcome_unknown_; }
    bool order_absent() const { return order_absent_; }
    bool not_found() const { return not_found_; }
    // The text with `context` put before it, or `more` after it; the
    // error's marks stay.
    EngineError with_context(std::string_view context) && {
        detail_.insert(0, context);
        return std::move(*this);
    }
    EngineError with_note(std::string_view more) && {
        detail_ += more;
        return std::move(*this);
    }
    bool is_transient() const { return transient_; }
    // Whether trying again may succeed: a passing refusal (429, 5xx, no
    // answer) or a request whose outcome is unknown.
    bool may_pass() const { return transient_ || outcome_unknown_; }
    enum class Closed : uint8_t { No, Filled, Canceled };
    Closed order_closed() const { return closed_; }

    // The prefix of the variant, e.g. "risk violation: ".
    static const char* prefix(Kind k);
    void append_to(std::string& out) const;
    std::string to_string() const;

private:
    EngineError(Kind k, std::string d, RiskViolation v = {})
        : kind_(k), detail_(std::move(d)), violation_(std::move(v)) {}
    Kind kind_;
    std::string detail_;
    RiskViolation violation_;
    bool outcome_unknown_ = false;
    bool order_absent_ = false;
    bool not_found_ = false;
    bool transient_ = false;
    Closed closed_ = Closed::No;
};

// An error that reaches Python with a text of its own, without an
// EngineError prefix ("unknown exchange: x", constructor argument checks).
struct PlainError {
    enum class Kind : uint8_t { Value, Runtime, NotImplemented };
    Kind kind = Kind::Value;
    std::string text;

    static PlainError value(std::string t) { return {Kind::Value, std::move(t)}; }
    static PlainError runtime(std::string t) { return {Kind::Runtime, std::move(t)}; }
    static PlainError not_implemented(std::string t) { return {Kind::NotImplemented, std::move(t)}; }
};

// What an operation called from Python can fail with: an EngineError
// (converted by the one table) or a plain error.
class CallError {
public:
    CallError(EngineError e) : v_(std::move(e)) {}
    CallError(PlainError e) : v_(std::move(e)) {}
    bool is_engine() const { return v_.index() == 0; }
    const EngineError& engine() const { return std::get<0>(v_); }
    const PlainError& plain() const { return std::get<1>(v_); }

private:
    std::variant<EngineError, PlainError> v_;
};

// The Python exception class an error becomes. Risk and validation errors
// are ValueError, a missing market is KeyError, other engine errors are
// RuntimeError; a PlainError names its class itself.
enum class PyException : uint8_t { ValueError, KeyError, RuntimeError, NotImplementedError };

PyException python_exception(const EngineError& e);
PyException python_exception(const PlainError& e);
PyException python_exception(const CallError& e);

// The class's name as Python prints it, e.g. "ValueError".
const char* python_exception_name(PyException k);
inline const char* python_exception_name(const EngineError& e) { return python_exception_name(python_exception(e)); }
inline const char* python_exception_name(const PlainError& e) { return python_exception_name(python_exception(e)); }
inline const char* python_exception_name(const CallError& e) { return python_exception_name(python_exception(e)); }

// The exception's message: the EngineError's full text (prefix included) or
// the PlainError's own text.
std::string python_message(const CallError& e);

// The error as Python shows it raised: "ExcName: message", the message of a
// KeyError in single quotes as str() of a KeyError shows it.
std::string raised_text(const CallError& e);

// A value or an error (EngineError by default). Small on purpose: the
// engine returns these on its hot paths and only the boundary turns them
// into exceptions.
template <class T, class E = EngineError>
class [[nodiscard]] Result {
public:
    using error_type = E;
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
    template <class E2>
        requires(!std::is_same_v<E2, E> && std::is_constructible_v<E, E2>)
    Result(E2 e) : v_(std::in_place_index<1>, E(std::move(e))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    T* operator->() { return &value(); }
    T& operator*() { return value(); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using error_type = E;
    Result() = default;
    Result(E e) : err_(std::move(e)) {}
    template <class E2>
        requires(!std::is_same_v<E2, E> && std::is_constructible_v<E, E2>)
    Result(E2 e) : err_(E(std::move(e))) {}
    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    E& error() & { return *err_; }
    const E& error() const& { return *err_; }
    E&& error() && { return std::move(*err_); }

private:
    std::optional<E> err_;
};

template <class T>
using CallResult = Result<T, CallError>;

inline Result<void> ok() { return {}; }

}  // namespace quorvel
