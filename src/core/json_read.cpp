// The shared JSON reader (see json_read.hpp): Boost.JSON's parser with a
// handler that builds the document as the library's own parser does (through
// a value_stack, with the same size limits), except that a number with a
// fraction or an exponent is converted from its text where the parser's value
// may be inexact.
#include "core/json_read.hpp"

#include "core/interrupt.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <new>

namespace quorvel {

namespace json = boost::json;

namespace detail {

namespace {
// Whether the number `text` (JSON grammar: -?int(.frac)?([eE][+-]?digits)?)
// is at least 1 in magnitude, for a value from_chars found out of range:
// such a value overflows, any other underflows.
bool at_least_one(std::string_view text) {
    size_t i = text.empty() || text[0] != '-' ? 0 : 1;
    // The power of ten of the first digit that is not 0; none for a zero.
    long long lead = 0;
    bool found = false;
    const size_t int_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    for (size_t k = int_start; k < i && !found; ++k)
        if (text[k] != '0') {
            found = true;
            lead = static_cast<long long>(i - k) - 1;
        }
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (long long k = 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++k)
            if (!found && text[i] != '0') {
                found = true;
                lead = -k;
            }
    }
    if (!found) return false;
    long long exp = 0;
    if (i < text.size() && (text[i] | 0x20) == 'e') {
        ++i;
        const bool neg = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        // Saturated: an exponent past a billion settles the question anyway.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            exp = std::min(exp * 10 + (text[i] - '0'), 1'000'000'000LL);
        if (neg) exp = -exp;
    }
    return lead + exp >= 0;
}
}  // namespace

double json_double_of_text(std::string_view text) {
    double v = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Too large rounds to infinity, too small to zero, with the text's sign.
        v = at_least_one(text) ? std::numeric_limits<double>::infinity() : 0.0;
        if (!text.empty() && text[0] == '-') v = -v;
    }
    return v;
}

std::optional<double> number_text_by_parser(std::string_view text) {
    boost::system::error_code ec;
    const json::value v = read_json(text, ec);
    if (ec || !v.is_double()) return std::nullopt;
    return v.get_double();
}

}  // namespace detail

namespace {

// The memory of one element of a listing: a fixed buffer taken from the
// front, reused from its start for the next element (`reset`); what does
// not fit comes from the heap and goes back to it when freed.
class ElementMemory final : public json::memory_resource {
public:
    ElementMemory(unsigned char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    void reset() { used_ = 0; }

private:
    bool inside(const void* p) const {
        const auto* b = static_cast<const unsigned char*>(p);
        return !std::less<const unsigned char*>{}(b, buffer_) && std::less<const unsigned char*>{}(b, buffer_ + size_);
    }
    void* do_allocate(std::size_t n, std::size_t align) override {
        // Aligned as an address: the buffer's own start may be aligned less.
        const auto base = reinterpret_cast<std::uintptr_t>(buffer_);
        const std::size_t at = ((base + used_ + align - 1) & ~static_cast<std::uintptr_t>(align - 1)) - base;
        if (at <= size_ && n <= size_ - at) {
            used_ = at + n;
            return buffer_ + at;
        }
        return ::operator new(n, heap_align(align));
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        if (!inside(p)) ::operator delete(p, n, heap_align(align));
    }
    // The library may free a block with another alignment than it asked for
    // it with (a string's, 1 then 16): the heap's blocks all take the
    // fundamental alignment at least, so the two calls always agree.
    static std::align_val_t heap_align(std::size_t align) {
        return std::align_val_t(std::max(align, alignof(std::max_align_t)));
    }
    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    unsigned char* const buffer_;
    const std::size_t size_;
    std::size_t used_ = 0;
};

// The library's document builder, with the numbers read as json_double
// says. With `each` set (read_json_each), the elements of a top-level array
// are handed on as each is complete and freed from `rows`.
struct ValueBuilder {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack st;
    // With a poller, a poll once every so many values read; a stop ends the
    // parse (`stopped`).
    QuietInterruptPoller* poll = nullptr;
    bool stopped = false;
    const std::function<void(const json::value&)>* each = nullptr;
    ElementMemory* rows = nullptr;
    std::size_t depth = 0;  // containers open
    bool listing = false;   // `each` is set and the document is an array

    bool go(json::error_code& ec) {
        if (!poll || !poll->tick()) return true;
        stopped = true;
        ec = boost::system::errc::make_error_code(boost::system::errc::interrupted);
        return false;
    }

    // A value is complete: at depth 1 of a listing, an element, which is
    // handed on and freed.
    bool done(json::error_code& ec) {
        if (listing && depth == 1) {
            {
                const json::value element = st.release();
                (*each)(element);
            }
            rows->reset();
            st.reset(json::storage_ptr(rows));
        }
        return go(ec);
    }

    ValueBuilder(json::storage_ptr sp, unsigned char* buffer, std::size_t size) : st(std::move(sp), buffer, size) {}

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code& ec) {
        --depth;
        st.push_object(n);
        return done(ec);
    }
    bool on_array_begin(json::error_code&) {
        if (depth++ == 0 && each) listing = true;
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        if (--depth == 0 && listing) {
            st.push_array(0);  // the listing itself, its elements handed on
            return go(ec);
        }
        st.push_array(n);
        return done(ec);
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        st.push_key(s);
        return go(ec);
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        st.push_string(s);
        return done(ec);
    }
    // The text is written whole: a number comes in pieces only where the
    // text ends inside it, which fails as incomplete, so on_double always
    // has the number's whole text.
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
        st.push_int64(i);
        return done(ec);
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
        st.push_uint64(u);
        return done(ec);
    }
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        st.push_double(json_double(d, s));
        return done(ec);
    }
    bool on_bool(bool b, json::error_code& ec) {
        st.push_bool(b);
        return done(ec);
    }
    bool on_null(json::error_code& ec) {
        st.push_null();
        return done(ec);
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};


}  // namespace

namespace {
json::value read_json_with(std::string_view text, boost::system::error_code& ec, std::size_t* used,
                           QuietInterruptPoller* poll, bool* stopped) {
    // As json::parse: a first stack buffer for the builder, then the heap.
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    json::basic_parser<ValueBuilder> p(json::parse_options{}, json::storage_ptr(), temp, sizeof temp);
    p.reset();
    p.handler().st.reset(json::storage_ptr());
    p.handler().poll = poll;
    ec = {};
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (stopped) *stopped = p.handler().stopped;
    if (used) *used = n;
    if (!ec && n < text.size()) ec = json::error::extra_data;
    if (ec) return nullptr;
    return p.handler().st.release();
}
}  // namespace

json::value read_json(std::string_view text, boost::system::error_code& ec, std::size_t* used) {
    return read_json_with(text, ec, used, nullptr, nullptr);
}

json::value read_json_each(std::string_view text, boost::system::error_code& ec,
                           const std::function<void(const json::value&)>& each) {
    unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
    // One element's values; an element past it takes heap memory, given
    // back with the element.
    alignas(std::max_align_t) unsigned char element[16384];
    ElementMemory rows(element, sizeof element);
    json::basic_parser<ValueBuilder> p(json::parse_options{}, json::storage_ptr(), temp, sizeof temp);
    p.reset();
    p.handler().each = &each;
    p.handler().rows = &rows;
    p.handler().st.reset(json::storage_ptr(&rows));
    ec = {};
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = json::error::extra_data;
    if (ec) return nullptr;
    // A document that is no listing was built in `rows`: copied out before
    // the buffer goes.
    return json::value(p.handler().st.release(), json::storage_ptr());
}

json::value read_json_polled(std::string_view text, boost::system::error_code& ec, bool& stopped) {
    // A poll every 16,384 values: a few a millisecond at the parser's pace.
    QuietInterruptPoller poll(1 << 14);
    stopped = false;
    return read_json_with(text, ec, nullptr, &poll, &stopped);
}

}  // namespace quorvel
