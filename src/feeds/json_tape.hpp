// A JSON text read once into a flat, reusable list of nodes, for the feed
// message readers on the hot path.
//
// Building a whole JSON document per message (a hash table per object, a
// heap string per text, and freeing it all again) cost more than the
// reading itself. A tape keeps the parser's events in document order instead:
// one node per value, key and container, strings copied into one text
// buffer, each container knowing where its subtree ends. Reading the next
// message reuses the storage, so a warmed-up tape allocates nothing.
//
// A tape answers the questions a document would, with the same answers:
// a member lookup finds the last of duplicated keys (as the document keeps
// it), numbers are the parser's int64 or uint64 or the double nearest to
// their text (core/json_read.hpp), and a text that is no JSON (syntax,
// nesting deeper than 32, invalid UTF-8, anything after the document but
// white space) is refused with the parser's error text.
//
// Watched keys: the reader may be given up to 32 key names; it notes, per
// nesting depth, which of them occurred twice in one object (depth 1 is the
// top-level object; bit i stands for watched key i), for the strict record
// readers that refuse such records.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
}

namespace quorvel::feeds {

class JsonTape;
struct TapeBuilder;

// A node of a tape, or none (a missing member or element). Valid until the
// tape reads its next text.
class JsonRef {
public:
    JsonRef() = default;

    explicit operator bool() const { return tape_ != nullptr; }
    bool is_null() const { return kind_is(Null); }
    bool is_bool() const { return kind_is(Bool); }
    bool is_string() const { return kind_is(String); }
    bool is_array() const { return kind_is(Array); }
    bool is_object() const { return kind_is(Object); }
    bool is_number() const { return kind_is(Int64) || kind_is(Uint64) || kind_is(Double); }

    bool get_bool() const;                // a bool node's value
    std::string_view get_string() const;  // a string node's text
    // A number as a 64-bit float (integers converted); nullopt for any other node.
    std::optional<double> number() const;

    // Elements of an array (members of an object, duplicates included).
    uint32_t size() const;
    // The element at `i` of an array; none when out of range or no array.
    JsonRef at(uint32_t i) const;
    // The value of the last member named `key`; none when absent or no object.
    JsonRef member(std::string_view key) const;
    // The last value of each of `keys` in one pass (none where absent); false
    // when this is no object.
    template <size_t N>
    bool members(const std::array<std::string_view, N>& keys, std::array<JsonRef, N>& out) const {
        return members_of(keys.data(), N, out.data());
    }

    // The elements of an array (nothing for any other node).
    class Elements {
    public:
        class iterator {
        public:
            JsonRef operator*() const { return {tape_, at_}; }
            iterator& operator++();
            bool operator!=(const iterator& o) const { return at_ != o.at_; }

        private:
            friend class Elements;
            iterator(const JsonTape* t, uint32_t at) : tape_(t), at_(at) {}
            const JsonTape* tape_;
            uint32_t at_;
        };
        iterator begin() const { return {tape_, first_}; }
        iterator end() const { return {tape_, end_}; }

    private:
        friend class JsonRef;
        Elements(const JsonTape* t, uint32_t first, uint32_t end) : tape_(t), first_(first), end_(end) {}
        const JsonTape* tape_;
        uint32_t first_, end_;
    };
    Elements elements() const;

private:
    friend class JsonTape;
    friend struct TapeBuilder;
    enum Kind : uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object };
    JsonRef(const JsonTape* t, uint32_t at) : tape_(t), at_(at) {}
    bool kind_is(Kind k) const;
    bool members_of(const std::string_view* keys, size_t n, JsonRef* out) const;

    const JsonTape* tape_ = nullptr;
    uint32_t at_ = 0;
};

class JsonTape {
public:
    // Reads one JSON document, replacing what the tape held, and notes the
    // duplicated `watched` keys (at most 32). False when the text is no JSON;
    // `error()` then holds the parser's error text.
    bool read(std::string_view text, std::initializer_list<std::string_view> watched = {});
    // The nodes of a document built elsewhere (no duplicated keys to note).
    void assign(const boost::json::value& v);
    // The document the tape holds.
    boost::json::value to_value() const;

    JsonRef root() const { return nodes_.empty() ? JsonRef() : JsonRef(this, 0); }
    const std::string& error() const { return error_; }
    // Whether any watched key of `mask` occurred twice in one object at `depth`.
    bool dup(size_t depth, uint32_t mask) const { return depth < dups_.size() && (dups_[depth] & mask) != 0; }
    const std::array<uint32_t, 8>& dups() const { return dups_; }

private:
    friend class JsonRef;
    friend struct TapeBuilder;
    struct Node {
        JsonRef::Kind kind;
        bool flag;      // a bool's value; for a string, that it is an object key
        uint32_t end;   // the index one past the node's subtree
        uint32_t a, b;  // a string's offset and length in `text_`; a container's element count in `a`
        union {
            int64_t i;
            uint64_t u;
            double d;
        };
    };
    void clear();
    uint32_t push(JsonRef::Kind k);
    void assign_node(const boost::json::value& v);

    std::vector<Node> nodes_;
    std::string text_;
    std::array<uint32_t, 8> dups_{};
    std::string error_;
};

inline bool JsonRef::kind_is(Kind k) const { return tape_ && tape_->nodes_[at_].kind == k; }
inline bool JsonRef::get_bool() const { return tape_->nodes_[at_].flag; }
inline std::string_view JsonRef::get_string() const {
    const JsonTape::Node& n = tape_->nodes_[at_];
    return {tape_->text_.data() + n.a, n.b};
}
inline std::optional<double> JsonRef::number() const {
    if (!tape_) return std::nullopt;
    const JsonTape::Node& n = tape_->nodes_[at_];
    switch (n.kind) {
        case Double: return n.d;
        case Int64: return static_cast<double>(n.i);
        case Uint64: return static_cast<double>(n.u);
        default: return std::nullopt;
    }
}
inline uint32_t JsonRef::size() const {
    return is_array() || is_object() ? tape_->nodes_[at_].a : 0;
}
inline JsonRef::Elements::iterator& JsonRef::Elements::iterator::operator++() {
    at_ = tape_->nodes_[at_].end;
    return *this;
}
inline JsonRef::Elements JsonRef::elements() const {
    if (!is_array()) return {nullptr, 0, 0};
    return {tape_, at_ + 1, tape_->nodes_[at_].end};
}

}  // namespace quorvel::feeds
