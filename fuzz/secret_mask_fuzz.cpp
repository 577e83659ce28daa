// The credential mask on arbitrary text: masking never reads out of bounds;
// a value quoted in any mix of its forms (raw, percent-encoded, JSON
// escapes, \uXXXX and surrogate pairs beyond ASCII), set between blanks in
// the text, never survives; and the start (8 bytes or more) of a value of 16
// bytes or more, quoted the same way and cut short before a quotation mark
// (one that does not go on with the value), never survives either. A venue
// reply that holds the value's start in its data (an id going on with a
// sign) and a quote of it reads the same while the value is held as a
// credential: the venues' reader takes the same document from it, only the
// texts quoted from it are masked, they show no quote of the value, a quote
// cut short shows a start of the whole one, and they are well-formed UTF-8.
// A quote that comes after quotes that shrank is masked whole wherever it
// stands in a long reply: what is shown is a start of the reply masked.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/secret_mask.hpp"
#include "core/text.hpp"
#include "exchanges/venue_http.hpp"
#include "exchanges/venue_json.hpp"
#include "fuzz_target.hpp"

namespace {

using quorvel::kMaskedStartMinRun;
using quorvel::kMaskedStartMinValue;

// A small generator driven by the input, so a failure replays from it.
struct Bits {
    uint64_t s;
    unsigned next(unsigned n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((s >> 33) % n);
    }
};

std::string hex(unsigned v, int width, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 15];
    return out;
}

std::string u_escape(unsigned unit, Bits& b) { return "\\u" + hex(unit, 4, b.next(2) == 1); }

// One written form of the byte `c`.
std::string byte_form(unsigned char c, Bits& b) {
    switch (b.next(4)) {
    case 1:
        return "%" + hex(c, 2, b.next(2) == 1);
    case 2:
        if (c < 0x80) return u_escape(c, b);
        break;
    case 3:
        if (c == '/' || c == '\\' || c == '"') return std::string("\\") + static_cast<char>(c);
        if (c == '\n') return "\\n";
        if (c == ' ') return "+";
        break;
    default:
        break;
    }
    return std::string(1, static_cast<char>(c));
}

// The value written character by character, each piece with the number of
// value bytes it stands for.
std::vector<std::pair<std::string, std::size_t>> quote_pieces(std::string_view value, Bits& b) {
    std::vector<std::pair<std::string, std::size_t>> pieces;
    for (std::size_t k = 0; k < value.size();) {
        const quorvel::Utf8Char ch = quorvel::utf8_char_at(value, k);
        const std::size_t n = ch.length > 1 ? ch.length : 1;
        std::string piece;
        if (n > 1 && b.next(2) == 1) {
            if (ch.code_point < 0x10000) {
                piece = u_escape(ch.code_point, b);
            } else {
                const unsigned v = ch.code_point - 0x10000;
                piece = u_escape(0xD800 + (v >> 10), b) + u_escape(0xDC00 + (v & 0x3FF), b);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) piece += byte_form(static_cast<unsigned char>(value[k + i]), b);
        }
        pieces.emplace_back(std::move(piece), n);
        k += n;
    }
    return pieces;
}

// A reply read while `value` is held (as a client's credential and as an
// authentication value of the request it answers) reads as without it:
// the venues' reader takes the same document from a 2xx reply (or fails
// the same way), whatever the texts quoted from it mask. The text quoted
// from the reply, and the error a refusal makes of it, are well-formed
// UTF-8 and show no `quote`; a quote cut at `cap` shows a start of what the
// whole text shows (the cap never brings out what the whole mask hides).
void check_reply(const std::string& reply, const std::string& value, const std::string& quote, std::size_t cap) {
    namespace venue = quorvel::venue;
    auto read = [&](unsigned status, std::shared_ptr<const void> keep) {
        quorvel::net::HttpResponse resp;
        resp.status = status;
        resp.body = reply;
        resp.keep = std::move(keep);
        return venue::read_reply(venue::Sent(std::move(resp)), {"fuzz: reply", "read"});
    };
    const auto plain = read(200, nullptr);
    std::string shown, whole, quoted, refusal;
    {
        venue::CredentialMask mask;
        mask.hold(value);
        auto held = venue::CredentialMask::hold_while({value});
        const auto with = read(200, held);
        fuzz_check(with.ok() == plain.ok(), fuzz_hex(value) + " in " + fuzz_hex(reply));
        if (with.ok()) fuzz_check(with.value() == plain.value(), fuzz_hex(value) + " in " + fuzz_hex(reply));
        else fuzz_check(with.error().text == plain.error().text, fuzz_hex(value) + " in " + fuzz_hex(reply));
        const auto refused = read(400, held);
        fuzz_check(!refused.ok(), fuzz_hex(reply));
        refusal = refused.error().text;
        quoted = venue::quote_body(reply);
        shown = venue::quote_body(reply, cap);
        whole = venue::quote_body(reply, reply.size());
    }
    // The refusal quotes the reply as quote_body does, after its own words.
    fuzz_check(refusal.ends_with("): " + quoted), fuzz_hex(value) + " in " + fuzz_hex(reply));
    for (const std::string* t : {&shown, &whole, &quoted}) {
        fuzz_check(quorvel::valid_utf8(*t), fuzz_hex(reply));
        fuzz_check(quote.empty() || t->find(quote) == std::string::npos, fuzz_hex(value) + " in " + fuzz_hex(reply));
    }
    if (!quote.empty()) fuzz_check(whole.starts_with(shown), fuzz_hex(value) + " in " + fuzz_hex(reply));
    // Released with its holders: nothing of it is masked any more.
    fuzz_check(venue::quote_body("x", 10) == "x", fuzz_hex(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t length = 1 + data[0] % 40;
    if (size < 1 + length) return 0;
    std::string value(reinterpret_cast<const char*>(data) + 1, length);
    for (char& c : value)
        if (c == '*') c = 'x';  // the mask itself
    const std::string text(reinterpret_cast<const char*>(data) + 1 + length, size - 1 - length);
    const std::string_view values[] = {value};
    (void)quorvel::masked_secrets(text, values);

    Bits b{0x9E3779B97F4A7C15ULL};
    for (std::size_t i = 0; i < size; ++i) b.s = (b.s ^ data[i]) * 0x100000001B3ULL;
    const auto pieces = quote_pieces(value, b);
    std::string quote;
    for (const auto& p : pieces) quote += p.first;
    const std::size_t at = text.empty() ? 0 : b.next(static_cast<unsigned>(text.size() + 1));
    const std::string whole = text.substr(0, at) + " " + quote + " " + text.substr(at);
    const std::string masked = quorvel::masked_secrets(whole, values);
    fuzz_check(masked.find(quote) == std::string::npos, fuzz_hex(value) + " in " + fuzz_hex(whole));
    // Masking keeps well-formed UTF-8 well-formed (the feeds keep their
    // masked texts as they are).
    if (quorvel::valid_utf8(text) && quorvel::valid_utf8(value))
        fuzz_check(quorvel::valid_utf8(quorvel::masked_secrets(text, values)), fuzz_hex(value) + " in " + fuzz_hex(text));
    // A reply whose id starts like the value and goes on with a sign, beside
    // the fuzz text and the quote. The quote is looked for in the quoted
    // text when nothing in the reply is written differently there (control
    // characters, ill-formed UTF-8): with the value plain and the fuzz text
    // cleaned of those bytes.
    const std::string id = value.substr(0, std::min<std::size_t>(value.size(), kMaskedStartMinRun)) + "-0001";
    auto reply = [&](const std::string& note) {
        return "{\"id\":\"" + id + "\",\"note\":\"" + note + "\",\"echo\":\" " + quote + " \"}";
    };
    auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f; };
    const std::size_t cap = b.next(static_cast<unsigned>(reply(text).size() + 1));
    check_reply(reply(text), value, std::string(), cap);
    std::string clean = text;
    for (char& c : clean)
        if (!plain(static_cast<unsigned char>(c))) c = '.';
    const bool plain_value = std::all_of(value.begin(), value.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); });
    check_reply(reply(clean), value, plain_value ? quote : std::string(), cap);
    // A long reply whose first quotes shrink to "***" leaves room under the
    // default cap for a later quote wherever it stands (here after a filler
    // whose length the input picks): it is masked whole, so what is shown
    // is a start of the whole reply masked, never a piece of the value.
    if (plain_value) {
        std::string escaped;
        for (char c : value) escaped += "\\u" + hex(static_cast<unsigned char>(c), 4, false);
        const std::string head = "{\"echo\":\"" + escaped + " " + escaped + " " + escaped + "\",\"note\":\"";
        const std::string_view held[] = {value};
        const std::string late = head + std::string(b.next(static_cast<unsigned>(600 + 6 * value.size())), '.') +
                                 " " + quote + " \"}";
        std::string shown, whole;
        {
            quorvel::venue::CredentialMask mask;
            mask.hold(value);
            shown = quorvel::venue::quote_body(late);
            whole = quorvel::venue::quote_body(late, std::string::npos);  // uncut (masks may lengthen)
        }
        fuzz_check(whole.starts_with(shown), fuzz_hex(value) + " in " + fuzz_hex(late));
        fuzz_check(whole == quorvel::venue::printable_text(quorvel::masked_secrets(late, held), std::string::npos),
                   fuzz_hex(value) + " in " + fuzz_hex(late));
    }

    if (value.size() < kMaskedStartMinValue) return 0;
    std::string start;
    std::size_t bytes = 0;
    for (const auto& p : pieces) {
        start += p.first;
        bytes += p.second;
        if (bytes >= kMaskedStartMinRun && b.next(3) == 0) break;
    }
    if (bytes >= value.size()) return 0;
    // The quote ends there: the next character is not the value's next one.
    const std::string end(1, value[bytes] == '"' ? '\'' : '"');
    const std::string cut = text.substr(0, at) + " " + start + end + text.substr(at);
    const std::string cut_masked = quorvel::masked_secrets(cut, values);
    fuzz_check(cut_masked.find(" " + start + end) == std::string::npos, fuzz_hex(value) + " in " + fuzz_hex(cut));
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    return {"\\u00e9", "\\u00E9", "\xC3\xA9", "%C3%A9", "%c3%a9", "\xF0\x9F\x98\x80", "\\ud83d\\ude00",
            "\\uD83D\\uDE00", "\\/", "\\\\", "\\\"", "\\n", "%2F", "%2f", "+", " ", "%", "\\u", "Bearer ", "0x",
            "\"", "%22", "%3D"};
}
