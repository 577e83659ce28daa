// Masking secrets in foreign text: a reply, a refusal or an error message
// written by a venue, a node or a stream server that may quote our request
// back. A quote may write a secret raw, JSON-escaped (any character as
// \uXXXX in either case, one escape for a character of the Basic
// Multilingual Plane, a surrogate pair for one beyond it, '/' as \/, '\\'
// and '"' escaped) or percent-encoded (%XX in either case, '+' for a
// space), in any mix; every such span becomes "***". A server that caps the
// length of what it quotes may cut a secret short: for a secret of
// kMaskedStartMinValue bytes or more, a quote of its first
// kMaskedStartMinRun bytes or more, in the same forms, is masked too when
// it stands as a word of its own (no ASCII letter or digit, in any form,
// right before it, nor right after it where the text stops matching the
// secret), so that a run inside a longer id or hash, or another key that
// shares the secret's first characters, is never taken for one.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kSecretMask = "***";

// The shortest start of a secret masked on its own, and the shortest secret
// whose starts are: eight bytes of a long credential say too much (a token
// of 16 characters with half of it shown is much weaker), while a start of
// a short value would mask ordinary words.
inline constexpr std::size_t kMaskedStartMinRun = 8;
inline constexpr std::size_t kMaskedStartMinValue = 16;

// The end of the longest quote of `value` that starts at `at` in `text`, or
// of a start of `value` of kMaskedStartMinRun bytes or more standing as a
// word of its own (see above) when `value` holds kMaskedStartMinValue bytes
// or more; `at` when there is none (an empty value never matches).
std::size_t secret_quote_end(std::string_view text, std::size_t at, std::string_view value);

// Replaces every quote (whole or, see above, its start) of each value in
// `text` by "***", longest value first (so a value that holds another,
// "Bearer <token>", is masked whole). Empty values are skipped.
void mask_secrets(std::string& text, std::span<const std::string_view> values);
std::string masked_secrets(std::string_view text, std::span<const std::string_view> values);

}  // namespace quorvel
