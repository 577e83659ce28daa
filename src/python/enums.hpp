// The enum-class protocol, generated once from an EnumInfo table: members as
// class attributes made once, repr "Class.Member", the class's str form,
// int(), a hash of the value alone (SipHash-1-3, zero key), == and != against
// members of the same class and integers, NotImplemented for everything
// else, an optional read-only `value`, and no constructor.
#pragma once

#include "python/classes.hpp"

namespace quorvel::py {

// Texts of one enum class, computed once when the class is built.
struct EnumTexts {
    std::vector<std::string> repr;  // by member index
    std::vector<std::string> str;
    int16_t index_of[256];          // value -> member index, -1 when none
};

EnumTexts* make_enum_texts(const EnumInfo& info);
int64_t enum_hash(uint8_t value);
// Compares a member value with `other` (already known not to be a member of
// the same class); returns NotImplemented, True or False.
PyObject* enum_compare_foreign(uint8_t value, PyObject* other, int op);
void fill_enum_spec(TypeSpecData& spec, const EnumInfo& info, void* repr, void* str, void* nb_int, void* rich,
                    void* hash, getter value_get);

template <PyEnum E>
struct EnumClass {
    static inline EnumTexts* texts = nullptr;

    static uint8_t value_of(PyObject* self) { return static_cast<uint8_t>(checked<E>(self)->value); }
    static const std::string& text(const std::vector<std::string>& v, uint8_t value) {
        return v[static_cast<size_t>(texts->index_of[value])];
    }

    static PyObject* repr(PyObject* self) {
        return guard<PyObject*>(nullptr, [&] { return to_py(text(texts->repr, value_of(self))); });
    }
    static PyObject* str(PyObject* self) {
        return guard<PyObject*>(nullptr, [&] { return to_py(text(texts->str, value_of(self))); });
    }
    static PyObject* value(PyObject* self, void*) {
        return guard<PyObject*>(nullptr, [&]() -> PyObject* {
            uint8_t v = value_of(self);
            if (EnumTraits<E>::info.value_attr == EnumValueAttr::Int) return check(PyLong_FromLong(v));
            return to_py(text(texts->str, v));
        });
    }
    static PyObject* nb_int(PyObject* self) {
        return guard<PyObject*>(nullptr, [&] { return check(PyLong_FromLong(value_of(self))); });
    }
    static Py_hash_t hash(PyObject* self) {
        return guard<Py_hash_t>(-1, [&] { return static_cast<Py_hash_t>(enum_hash(value_of(self))); });
    }
    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        return guard<PyObject*>(nullptr, [&]() -> PyObject* {
            if (!is_instance<E>(self) || op < Py_LT || op > Py_GE) Py_RETURN_NOTIMPLEMENTED;
            uint8_t v = static_cast<uint8_t>(as_instance<E>(self)->value);
            if (is_instance<E>(other)) {
                bool eq = v == static_cast<uint8_t>(as_instance<E>(other)->value);
                if (op == Py_EQ) return Py_NewRef(eq ? Py_True : Py_False);
                if (op == Py_NE) return Py_NewRef(eq ? Py_False : Py_True);
                Py_RETURN_NOTIMPLEMENTED;
            }
            return enum_compare_foreign(v, other, op);
        });
    }
    static PyObject* make_member(size_t index) {
        return into_py_object<E>(static_cast<E>(EnumTraits<E>::info.members[index].value));
    }

    static void add_to(Module& m) {
        const EnumInfo& info = EnumTraits<E>::info;
        ClassCell& cell = ClassOf<E>::cell;
        cell.name = info.class_name.data();
        if (!cell.type) {
            if (!texts) texts = make_enum_texts(info);
            TypeSpecData spec;
            spec.doc = std::string(info.doc);
            fill_enum_spec(spec, info, reinterpret_cast<void*>(&repr),
                           info.str_form == EnumStr::Repr ? nullptr : reinterpret_cast<void*>(&str),
                           reinterpret_cast<void*>(&nb_int), reinterpret_cast<void*>(&richcompare),
                           reinterpret_cast<void*>(&hash),
                           info.value_attr == EnumValueAttr::None ? nullptr : &value);
            for (size_t i = 0; i < info.members.size(); ++i)
                spec.class_attrs.push_back({std::string(info.members[i].name), &make_member, i});
            build_type(spec, info.class_name.data(), sizeof(Instance<E>), &dealloc_instance<E>, &cell);
        }
        add_type(m, info.class_name.data(), cell.type);
    }

};

template <PyEnum E>
void add_enum(Module& m) {
    EnumClass<E>::add_to(m);
}

}  // namespace quorvel::py
