// Quoted name lists of name_list.hpp. Names are UTF-8; the C1 controls
// U+0080..U+009F are the two-byte sequences C2 80 .. C2 9F.
#include "quant/numerics/name_list.hpp"

#include <cstdio>

namespace quorvel::quant {

namespace {
void append_code_point(std::string& out, unsigned cp) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out.append(buf, static_cast<size_t>(n));
}
}  // namespace

void append_quoted_name(std::string& out, const std::string& name) {
    out += '"';
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        switch (c) {
            // Each escape ends the byte's handling with `continue`, so these bytes never reach the
            // control check below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_code_point(out, c);
        } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            append_code_point(out, static_cast<unsigned char>(name[i + 1]));
            ++i;
        } else {
            // Every other byte, including other multi-byte UTF-8 sequences, is copied unchanged.
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string quoted_name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator goes before every name except the first.
        if (i) out += ", ";
        append_quoted_name(out, names[i]);
    }
    out += ']';
    return out;
}

}  // namespace quorvel::quant
