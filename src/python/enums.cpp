// Shared, non-template parts of the enum-class protocol: the member texts,
// the value hash and comparison with foreign operands.
#include "python/enums.hpp"

#include "core/siphash.hpp"
#include "core/text.hpp"

namespace quorvel::py {

namespace {
// Puts an underscore before each uppercase letter that follows a lowercase one and lowercases
// every character. For example, "HalfOpen" becomes "half_open", and "HTTPError" becomes
// "httperror" because no capital in it follows a lowercase letter.
std::string snake_case(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (ascii_upper_letter(c) && i > 0 && ascii_lower_letter(name[i - 1])) out += '_';
        out += ascii_lower(c);
    }
    return out;
}
}  // namespace

EnumTexts* make_enum_texts(const EnumInfo& info) {
    auto* t = new EnumTexts();
    // Values with no member keep -1 in index_of. If two members share a value, the later member's
    // index wins.
    for (auto& x : t->index_of) x = -1;
    for (size_t i = 0; i < info.members.size(); ++i) {
        const EnumMember& m = info.members[i];
        // repr is always "Class.Member". Only str follows str_form.
        std::string repr = std::string(info.class_name) + "." + std::string(m.name);
        std::string str;
        switch (info.str_form) {
            case EnumStr::Repr: str = repr; break;
            case EnumStr::Name: str = std::string(m.name); break;
            case EnumStr::Snake: str = snake_case(m.name); break;
            case EnumStr::Upper: str = ascii_upper(m.name); break;
        }
        t->repr.push_back(std::move(repr));
        t->str.push_back(std::move(str));
        // The repr and str vectors are indexed by member position, and index_of maps a value back
        // to that position.
        t->index_of[m.value] = static_cast<int16_t>(i);
    }
    return t;
}

// The result depends only on the value. A result of -1 is turned into -2 because -1 from a tp_hash
// slot tells the interpreter that an error is set.
int64_t enum_hash(uint8_t value) {
    SipHasher13 h(0, 0);
    h.write_u64(value);
    int64_t r = static_cast<int64_t>(h.finish());
    return r == -1 ? -2 : r;
}

PyObject* enum_compare_foreign(uint8_t value, PyObject* other, int op) {
    // An operand that cannot be read as a long long, whether it is not an integer or overflows,
    // has its error cleared and yields NotImplemented, so Python can try the other operand.
    long long o = PyLong_AsLongLong(other);
    if (o == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool eq = o == static_cast<long long>(value);
    if (op == Py_EQ) return Py_NewRef(eq ? Py_True : Py_False);
    if (op == Py_NE) return Py_NewRef(eq ? Py_False : Py_True);
    // Ordering operators get NotImplemented even against integers.
    Py_RETURN_NOTIMPLEMENTED;
}

void fill_enum_spec(TypeSpecData& spec, const EnumInfo& info, void* repr, void* str, void* nb_int, void* rich,
                    void* hash, getter value_get) {
    spec.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
    spec.slots.push_back({Py_tp_repr, repr});
    spec.slots.push_back({Py_nb_int, nb_int});
    spec.slots.push_back({Py_tp_richcompare, rich});
    spec.slots.push_back({Py_tp_hash, hash});
    // With no tp_str slot, str() of a member falls back to repr. add_to passes null here when
    // str_form is Repr.
    if (str) spec.slots.push_back({Py_tp_str, str});
    // A null setter makes `value` read-only.
    if (value_get) spec.getset.push_back({"value", value_get, nullptr, nullptr, nullptr});
}

}  // namespace quorvel::py
