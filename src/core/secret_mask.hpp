// Masking secrets in foreign text: a reply, a refusal or an error message
// written by a venue, a node or a stream server that may quote our request
// back. A quote may write a secret raw, JSON-escaped (any character as
// \uXXXX in either case, '/' as \/, '\\' and '"' escaped) or
// percent-encoded (%XX in either case, '+' for a space), in any mix; every
// such span becomes "***".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kSecretMask = "***";

// The end of the longest quote of `value` that starts at `at` in `text`, or
// `at` when none does (an empty value never matches).
std::size_t secret_quote_end(std::string_view text, std::size_t at, std::string_view value);

// Replaces every quote of each value in `text` by "***", longest value
// first (so a value that holds another, "Bearer <token>", is masked whole).
// Empty values are skipped.
void mask_secrets(std::string& text, std::span<const std::string_view> values);
std::string masked_secrets(std::string_view text, std::span<const std::string_view> values);

}  // namespace quorvel
