// Small text helpers shared across modules.
#pragma once

#include <string_view>

namespace quorvel {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace quorvel
