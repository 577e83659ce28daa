// Log filters and log lines from arbitrary text. The filter text comes from
// an environment variable, so no text may crash its parsing; a parsed filter
// keeps targets made only of target characters and levels in range; and a
// line never breaks in two, whatever a quoted field holds.
#include <cctype>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "fuzz_target.hpp"

namespace qlog = quorvel::log;

namespace {

bool target_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c >= 0x80; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The first line is the filter, the rest a target and a field value.
    size_t nl = text.find('\n');
    std::string_view filter = text.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    if (auto ds = qlog::parse_directives(filter)) {
        for (const qlog::Directive& d : *ds) {
            for (unsigned char c : d.target) fuzz_check(target_char(c), fuzz_hex(filter));
            fuzz_check(d.level <= qlog::Level::Trace, fuzz_hex(filter));
        }
        const qlog::Level l = qlog::level_for_target(*ds, rest);
        fuzz_check(l <= qlog::Level::Trace, fuzz_hex(text));
    }

    for (bool colours : {false, true}) {
        std::string line;
        qlog::format_line(line, qlog::Level::Warn, "_quorvel::fuzz", "message",
                          {{"value", qlog::FieldValue::quoted(rest)}, {"n", 1.5}}, colours);
        fuzz_check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos, fuzz_hex(rest));
    }
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    return {"warn", "info", "debug", "trace", "error", "off", "OFF", "Warn", "0", "5", "=", ",", "[", "]",
            "{", "}", "_quorvel", "::", "engine", "_quorvel::engine=debug", "[span]", "[x]=info", "\n", "\"",
            "\\", "\t", "\xC3\xA9", "=="};
}
