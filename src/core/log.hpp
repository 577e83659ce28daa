// The system's one logging facility.
//
// An event has a level, a target naming the emitting module
// ("_quorvel::engine"), a message and named fields. Which events are shown is
// decided by a filter built once from QUORVEL_LOG; shown events are printed as
// one line each on standard output:
//
//   2024-05-23T09:41:07.250318Z  WARN _quorvel::engine: message key=value
//
// Call sites use the QV_* macros, which test the level (a single relaxed
// atomic load for disabled levels) before anything is formatted, so a
// disabled event costs no allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A value of a named field. Strings print as they are but for control
// characters and ill-formed UTF-8, escaped as quote_body escapes a reply
// (append_printable, core/text.hpp), so no text from outside (a reply, a
// user's id, a path) can end a line, start another or drive the terminal;
// numbers in the plain number format, booleans as true/false. `quoted()`
// prints a string in double quotes, with `"` and `\` escaped too, for
// values that may contain blanks.
class FieldValue {
public:
    enum class Kind : uint8_t { Str, Quoted, F64, I64, U64, Bool };
    FieldValue(std::string_view s) : kind_(Kind::Str), s_(s) {}
    FieldValue(const std::string& s) : kind_(Kind::Str), s_(s) {}
    FieldValue(const char* s) : kind_(Kind::Str), s_(s) {}
    FieldValue(double d) : kind_(Kind::F64), d_(d) {}
    FieldValue(float d) : kind_(Kind::F64), d_(d) {}
    FieldValue(bool b) : kind_(Kind::Bool), b_(b) {}
    FieldValue(int v) : kind_(Kind::I64), i_(v) {}
    FieldValue(long v) : kind_(Kind::I64), i_(v) {}
    FieldValue(long long v) : kind_(Kind::I64), i_(v) {}
    FieldValue(unsigned v) : kind_(Kind::U64), u_(v) {}
    FieldValue(unsigned long v) : kind_(Kind::U64), u_(v) {}
    FieldValue(unsigned long long v) : kind_(Kind::U64), u_(v) {}

    static FieldValue quoted(std::string_view s) {
        FieldValue f(s);
        f.kind_ = Kind::Quoted;
        return f;
    }
    void append_to(std::string& out) const;

private:
    Kind kind_;
    std::string_view s_;
    union {
        double d_;
        int64_t i_;
        uint64_t u_;
        bool b_;
    };
};

struct Field {
    std::string_view name;
    FieldValue value;
};

// One filter directive: an optional target prefix, an optional span part
// (kept for completeness: the system opens no spans, so such directives
// never match an event) and the most verbose level shown.
struct Directive {
    std::string target;
    std::optional<std::string> span;
    Level level = Level::Trace;
};

// Parses comma-separated directives. Returns nullopt when any piece fails to
// parse; an empty or all-comma text gives an empty list.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

// The filter used when QUORVEL_LOG is unset, unusable or invalid.
std::vector<Directive> default_directives();

// Decides, for a target, the most verbose level shown: the directive with
// the longest matching target prefix wins; no match means nothing is shown.
Level level_for_target(const std::vector<Directive>& ds, std::string_view target);

// Most verbose level that any installed directive can show (Off before
// installation, so nothing prints until the module is imported).
extern std::atomic<uint8_t> g_max_level;

bool enabled_slow(Level level, std::string_view target);
inline bool enabled(Level level, std::string_view target) {
    return static_cast<uint8_t>(level) <= g_max_level.load(std::memory_order_acquire) &&
           enabled_slow(level, target);
}

// Formats and writes one line (no filtering: callers test `enabled` first).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Builds the line without the trailing newline (used by emit and tests).
void format_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, bool colours);

// Reads QUORVEL_LOG and NO_COLOR and installs the filter, once per process;
// later calls do nothing. Never fails.
void init_logging_once();

// Replaces the installed filter (tests of the native pieces only).
void install_for_tests(std::vector<Directive> ds, bool colours);

}  // namespace quorvel::log

#define QV_LOG(lvl, target, msg, ...)                                                     \
    do {                                                                                  \
        if (::quorvel::log::enabled(lvl, target))                                         \
            ::quorvel::log::emit(lvl, target, msg, {__VA_ARGS__});                        \
    } while (0)
#define QV_ERROR(target, msg, ...) QV_LOG(::quorvel::log::Level::Error, target, msg, __VA_ARGS__)
#define QV_WARN(target, msg, ...) QV_LOG(::quorvel::log::Level::Warn, target, msg, __VA_ARGS__)
#define QV_INFO(target, msg, ...) QV_LOG(::quorvel::log::Level::Info, target, msg, __VA_ARGS__)
#define QV_DEBUG(target, msg, ...) QV_LOG(::quorvel::log::Level::Debug, target, msg, __VA_ARGS__)
#define QV_TRACE(target, msg, ...) QV_LOG(::quorvel::log::Level::Trace, target, msg, __VA_ARGS__)
