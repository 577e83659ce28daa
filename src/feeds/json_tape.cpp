// The tape reader (see json_tape.hpp): Boost.JSON's parser with a handler
// that appends nodes instead of building a document.
#include "feeds/json_tape.hpp"

#include "core/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace quorvel::feeds {

namespace json = boost::json;

namespace {
// Key names are short: a plain loop beats a call to memcmp.
bool same_bytes(const char* a, const char* b, size_t n) {
    // A zero length counts as equal; every caller compares the lengths first, so a match here
    // means the same length and the same bytes.
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
// Storage kept between texts; a tape that once read something larger gives its surplus back.
constexpr size_t kKeptNodes = 1 << 14, kKeptText = 1 << 18;
}  // namespace

// The parser's events appended to a tape. The limits are the document
// builder's, so the same texts are refused.
struct TapeBuilder {
    // Boost.JSON's basic_parser reads these four limits from its handler and fails a text whose
    // object, array, key or string goes past them.
    static constexpr size_t max_object_size = json::object::max_size();
    static constexpr size_t max_array_size = json::array::max_size();
    static constexpr size_t max_key_size = json::string::max_size();
    static constexpr size_t max_string_size = json::string::max_size();

    JsonTape* tape = nullptr;
    // Points into the caller's initializer list, so it is valid only while that read runs.
    const std::string_view* watched = nullptr;
    size_t n_watched = 0;
    // Indices of the containers begun but not yet ended; its size is the current nesting depth.
    std::vector<uint32_t> open;  // the open containers' nodes
    // Pushed only when keys are watched; bit i is set once watched key i has been met in that
    // object.
    std::vector<uint32_t> seen;  // per open object, the watched keys met so far
    // An offset into `text_`, or npos when no piece of a split key or string is pending.
    size_t part = std::string::npos;  // where the pieces of a split text start

    // Called by `read` after the parser's reset, so nothing from an earlier text remains.
    void begin(JsonTape& t, std::initializer_list<std::string_view> w) {
        tape = &t;
        watched = w.begin();
        n_watched = w.size();
        open.clear();
        seen.clear();
        part = std::string::npos;
    }

    void note_key(std::string_view k) {
        uint32_t bit = 1;
        // Watched key i owns bit 1 << i; only the first watched name equal to the key is marked.
        for (size_t i = 0; i < n_watched; ++i, bit <<= 1) {
            const std::string_view w = watched[i];
            if (w.size() != k.size() || !same_bytes(w.data(), k.data(), k.size())) continue;
            uint32_t& s = seen.back();
            const size_t depth = open.size();
            // Depth counts open containers, so keys of the top-level object are at depth 1.
            // Example: {"a":1,"a":2} with watched {"b","a"} sets bit 2 at the first "a" and then
            // ors 2 into dups_[1] at the second. Depths of 8 and more are tracked in `seen` but
            // not recorded.
            if ((s & bit) && depth < tape->dups_.size()) tape->dups_[depth] |= bit;
            s |= bit;
            return;
        }
    }
    void add_piece(json::string_view s) {
        // Only the first piece fixes where the text starts; later pieces follow it directly in
        // `text_`.
        if (part == std::string::npos) part = tape->text_.size();
        tape->text_.append(s.data(), s.size());
    }
    // The whole text (the pieces so far and the last one), as a string node.
    uint32_t finish_text(json::string_view s, bool key) {
        // Example: pieces "ab" and "cd", then the last piece "ef": the node starts at the offset
        // of "ab" and has length 6.
        const size_t start = part == std::string::npos ? tape->text_.size() : part;
        tape->text_.append(s.data(), s.size());
        part = std::string::npos;
        // The reference is taken after the push, because push_back may move `nodes_`.
        const uint32_t at = tape->push(JsonRef::String);
        JsonTape::Node& n = tape->nodes_[at];
        n.flag = key;
        n.a = static_cast<uint32_t>(start);
        n.b = static_cast<uint32_t>(tape->text_.size() - start);
        return at;
    }
    // The count and end of the container are left for close_container to fill in.
    bool open_container(JsonRef::Kind k) {
        open.push_back(tape->push(k));
        return true;
    }
    bool close_container(size_t n) {
        // `a` takes the parser's count (members for an object, elements for an array), and `end`
        // is one past the last node of the subtree. In an object, each member is a key node
        // followed by its value's subtree.
        JsonTape::Node& c = tape->nodes_[open.back()];
        c.a = static_cast<uint32_t>(n);
        c.end = static_cast<uint32_t>(tape->nodes_.size());
        open.pop_back();
        return true;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        // Every key lies inside an object that pushed an entry here, so note_key always finds
        // `seen.back()`.
        if (n_watched) seen.push_back(0);
        return open_container(JsonRef::Object);
    }
    bool on_object_end(size_t n, json::error_code&) {
        if (n_watched) seen.pop_back();
        return close_container(n);
    }
    bool on_array_begin(json::error_code&) { return open_container(JsonRef::Array); }
    bool on_array_end(size_t n, json::error_code&) { return close_container(n); }
    bool on_key_part(json::string_view s, size_t, json::error_code&) {
        add_piece(s);
        return true;
    }
    bool on_key(json::string_view s, size_t, json::error_code&) {
        const uint32_t at = finish_text(s, true);
        if (n_watched) note_key(JsonRef(tape, at).get_string());
        return true;
    }
    bool on_string_part(json::string_view s, size_t, json::error_code&) {
        add_piece(s);
        return true;
    }
    bool on_string(json::string_view s, size_t, json::error_code&) {
        finish_text(s, false);
        return true;
    }
    // The text is written whole: a number comes in pieces only where the
    // text ends inside it, which fails as incomplete, so on_double always
    // has the number's whole text.
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    // The number's text is not kept; only the parsed value is stored.
    bool on_int64(int64_t i, json::string_view, json::error_code&) {
        tape->nodes_[tape->push(JsonRef::Int64)].i = i;
        return true;
    }
    bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
        tape->nodes_[tape->push(JsonRef::Uint64)].u = u;
        return true;
    }
    // The nearest double to the number's text (the parser's own value is not always).
    bool on_double(double d, json::string_view s, json::error_code&) {
        tape->nodes_[tape->push(JsonRef::Double)].d = json_double(d, s);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        tape->nodes_[tape->push(JsonRef::Bool)].flag = b;
        return true;
    }
    bool on_null(json::error_code&) {
        tape->push(JsonRef::Null);
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

// A buffer grown past its kept size is replaced by an empty one, which gives its memory back; a
// smaller one is only emptied and keeps its capacity for the next text. Example: a node capacity
// of 20000 is above 16384 and is dropped.
void JsonTape::clear() {
    if (nodes_.capacity() > kKeptNodes) nodes_ = {};
    if (text_.capacity() > kKeptText) text_ = {};
    nodes_.clear();
    text_.clear();
    dups_ = {};
    error_.clear();
}

uint32_t JsonTape::push(JsonRef::Kind k) {
    const uint32_t at = static_cast<uint32_t>(nodes_.size());
    Node n;
    n.kind = k;
    n.flag = false;
    // A leaf's subtree is the node itself; containers overwrite `end` when they close.
    n.end = at + 1;
    n.a = n.b = 0;
    n.u = 0;
    nodes_.push_back(n);
    // An index is returned rather than a reference, since a later push can reallocate `nodes_`.
    return at;
}

bool JsonTape::read(std::string_view text, std::initializer_list<std::string_view> watched) {
    // One parser per thread, reset for every text: its buffers are kept too.
    thread_local json::basic_parser<TapeBuilder> parser{json::parse_options{}};
    clear();
    // The unescaped texts are never longer than the text itself.
    text_.reserve(text.size());
    parser.reset();
    parser.handler().begin(*this, watched);
    json::error_code ec;
    // More is false, so the text must hold the whole document. `n` is the count of bytes consumed,
    // and anything left after the document turns into extra_data.
    const size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = json::error::extra_data;
    if (ec) {
        // With the nodes cleared, root() gives none after a failed read.
        nodes_.clear();
        error_ = ec.message();
        return false;
    }
    return true;
}

// Writes the same preorder layout as the parser's handler: each object key becomes a string node
// flagged as a key, followed by the value's subtree. The recursion goes as deep as the document
// nests.
void JsonTape::assign_node(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: push(JsonRef::Null); break;
        case json::kind::bool_: nodes_[push(JsonRef::Bool)].flag = v.get_bool(); break;
        case json::kind::int64: nodes_[push(JsonRef::Int64)].i = v.get_int64(); break;
        case json::kind::uint64: nodes_[push(JsonRef::Uint64)].u = v.get_uint64(); break;
        case json::kind::double_: nodes_[push(JsonRef::Double)].d = v.get_double(); break;
        case json::kind::string: {
            const json::string& s = v.get_string();
            const uint32_t at = push(JsonRef::String);
            nodes_[at].a = static_cast<uint32_t>(text_.size());
            nodes_[at].b = static_cast<uint32_t>(s.size());
            text_.append(s.data(), s.size());
            break;
        }
        case json::kind::array: {
            const uint32_t at = push(JsonRef::Array);
            for (const json::value& e : v.get_array()) assign_node(e);
            nodes_[at].a = static_cast<uint32_t>(v.get_array().size());
            nodes_[at].end = static_cast<uint32_t>(nodes_.size());
            break;
        }
        case json::kind::object: {
            const uint32_t at = push(JsonRef::Object);
            for (const json::key_value_pair& kv : v.get_object()) {
                const uint32_t k = push(JsonRef::String);
                nodes_[k].flag = true;
                nodes_[k].a = static_cast<uint32_t>(text_.size());
                nodes_[k].b = static_cast<uint32_t>(kv.key().size());
                text_.append(kv.key().data(), kv.key().size());
                assign_node(kv.value());
            }
            nodes_[at].a = static_cast<uint32_t>(v.get_object().size());
            nodes_[at].end = static_cast<uint32_t>(nodes_.size());
            break;
        }
    }
}

void JsonTape::assign(const json::value& v) {
    clear();
    assign_node(v);
}

// Replays the nodes into a value_stack. An empty tape, after a failed read or before any read,
// gives a null value.
json::value JsonTape::to_value() const {
    json::value_stack st;
    st.reset();
    if (nodes_.empty()) return nullptr;
    // The builder takes the events in document order, as the parser gave them.
    struct Replay {
        const JsonTape& t;
        json::value_stack& st;
        // Returns the index just past the subtree at `at`. A container first replays its children,
        // then pushes the count it stored; an object's children alternate key and value, the order
        // push_object expects.
        uint32_t run(uint32_t at) {
            const Node& n = t.nodes_[at];
            const std::string_view text(t.text_.data() + n.a, n.b);
            switch (n.kind) {
                case JsonRef::Null: st.push_null(); return at + 1;
                case JsonRef::Bool: st.push_bool(n.flag); return at + 1;
                case JsonRef::Int64: st.push_int64(n.i); return at + 1;
                case JsonRef::Uint64: st.push_uint64(n.u); return at + 1;
                case JsonRef::Double: st.push_double(n.d); return at + 1;
                case JsonRef::String:
                    if (n.flag) st.push_key(text);
                    else st.push_string(text);
                    return at + 1;
                case JsonRef::Array:
                case JsonRef::Object: {
                    uint32_t i = at + 1;
                    while (i < n.end) i = run(i);
                    if (n.kind == JsonRef::Array) st.push_array(n.a);
                    else st.push_object(n.a);
                    return n.end;
                }
            }
            // Reached only for a kind outside the switch; it steps over that one node.
            return at + 1;
        }
    } r{*this, st};
    r.run(0);
    return st.release();
}

JsonRef JsonRef::at(uint32_t i) const {
    if (!is_array() || i >= tape_->nodes_[at_].a) return {};
    uint32_t j = at_ + 1;
    while (i-- > 0) j = tape_->nodes_[j].end;
    return {tape_, j};
}

JsonRef JsonRef::member(std::string_view key) const {
    JsonRef out;
    members_of(&key, 1, &out);
    return out;
}

// All outputs are reset first, so a key that is absent stays none; the result is true for any
// object, even one where no key matched.
bool JsonRef::members_of(const std::string_view* keys, size_t n, JsonRef* out) const {
    for (size_t k = 0; k < n; ++k) out[k] = {};
    if (!is_object()) return false;
    const auto& nodes = tape_->nodes_;
    const char* text = tape_->text_.data();
    const uint32_t end = nodes[at_].end;
    // `i` is always a key node and `i + 1` is its value; that value's `end` is the next key.
    // Example: {"a":1,"a":2} has nodes 0 obj, 1 key, 2 int, 3 key, 4 int, so `out` is set to 2,
    // then to 4.
    for (uint32_t i = at_ + 1; i < end; i = nodes[i + 1].end) {
        const JsonTape::Node& key = nodes[i];
        const char* name = text + key.a;
        // The break means only the first equal entry of `keys` is filled; a repeated entry in
        // `keys` stays none.
        for (size_t k = 0; k < n; ++k) {
            if (keys[k].size() != key.b || !same_bytes(keys[k].data(), name, key.b)) continue;
            out[k] = {tape_, i + 1};  // a later duplicate replaces it, as in a document
            break;
        }
    }
    return true;
}

}  // namespace quorvel::feeds
