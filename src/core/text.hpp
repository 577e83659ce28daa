// Small text helpers shared across modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// One UTF-8 character: its code point and its length in bytes, 0 when the
// bytes at that place are not a well-formed character.
struct Utf8Char {
    uint32_t code_point = 0;
    std::size_t length = 0;
};
// The character that starts at byte `i` of `s` (no overlong forms, no
// surrogates, nothing above U+10FFFF).
Utf8Char utf8_char_at(std::string_view s, std::size_t i);

// At byte `i` of `s`, where no well-formed character starts: the length of
// the maximal part of an ill-formed sequence there (its lead byte and the
// continuation bytes that could still have begun a character; at least 1),
// which one U+FFFD replaces, as Python's "replace" decoding does.
std::size_t ill_formed_utf8_length(std::string_view s, std::size_t i);

// `s` as text that cannot end a line, start another or drive a terminal:
// control characters written as \n, \r, \t or \uXXXX (four lower-case hex
// digits: the C0 controls and DEL, the C1 controls U+0080 to U+009F, and
// the line and paragraph separators U+2028 and U+2029, which some readers
// take as line ends), each ill-formed UTF-8 sequence as U+FFFD (as
// ill_formed_utf8_length), everything else as it is (a backslash too, so a
// text written so once is written the same again). Appended to `out`.
void append_printable(std::string& out, std::string_view s);

// As append_printable, but with the ASCII control characters (C0 and DEL)
// alone escaped: the form keys made from a reply's text were journalled in
// before, kept so the same datum read again makes the same key. Never for
// a text a log line or an error shows.
void append_ascii_controls_escaped(std::string& out, std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool valid_utf8(std::string_view s);

// The value of one hex digit (either case), or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ASCII character classes and case, the same under every locale the
// process may set (the C library's <cctype> functions follow it: under the
// Turkish locale tolower('I') is 'I'; under a Latin-1 one isalpha(0xE9) is
// true). Protocol words, header and query names, enum texts and log levels
// are compared through these.
constexpr bool ascii_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool ascii_letter(char c) { return ascii_upper_letter(c) || ascii_lower_letter(c); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_alnum(char c) { return ascii_letter(c) || ascii_digit(c); }
constexpr char ascii_lower(char c) { return ascii_upper_letter(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return ascii_lower_letter(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with its ASCII letters in lower (upper) case; other bytes unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Whether `a` and `b` are equal once their ASCII letters are folded.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quorvel
