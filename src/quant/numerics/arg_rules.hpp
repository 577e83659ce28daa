// Argument rules shared by the quant models, with their fixed message
// families: "<name> must be a positive finite number" (negative zero
// refused), "<name> must be a non-negative finite number" (negative zero
// accepted), "<name> must be finite" and "<name> must be at least 1".
//
// A model converts all of its arguments first, then runs the rules in
// parameter order; only the first violation is reported:
//
//   ArgRules r;
//   r.positive("volatility", sigma).non_negative("permanent_impact", gamma);
//   if (r.failed()) return r.error();
//
// Also here, from core/alloc_guard.hpp: the size guard used before
// allocating a buffer whose length comes from an argument.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/alloc_guard.hpp"
#include "core/error.hpp"

namespace quorvel::quant {

inline bool is_positive_finite(double x) { return std::isfinite(x) && x > 0.0; }
inline bool is_non_negative_finite(double x) { return std::isfinite(x) && x >= 0.0; }

class ArgRules {
public:
    ArgRules& positive(const char* name, double x) {
        if (!err_ && !is_positive_finite(x)) fail(name, " must be a positive finite number");
        return *this;
    }
    ArgRules& non_negative(const char* name, double x) {
        if (!err_ && !is_non_negative_finite(x)) fail(name, " must be a non-negative finite number");
        return *this;
    }
    ArgRules& finite(const char* name, double x) {
        if (!err_ && !std::isfinite(x)) fail(name, " must be finite");
        return *this;
    }
    ArgRules& at_least_one(const char* name, uint64_t n) {
        if (!err_ && n < 1) fail(name, " must be at least 1");
        return *this;
    }
    bool failed() const { return err_.has_value(); }
    PlainError error() const { return *err_; }

private:
    void fail(const char* name, const char* rule) { err_ = PlainError::value(std::string(name) + rule); }
    std::optional<PlainError> err_;
};

// The size guard, shared with the binding layer (core/alloc_guard.hpp).
using quorvel::allocation_fits;
using quorvel::checked_mul;

}  // namespace quorvel::quant
