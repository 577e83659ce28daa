// Python classes wrapping one C++ record each.
//
// An instance is the object header, the record, then a borrow flag (0 free,
// n > 0 shared borrows, -1 one exclusive borrow). Readers take a shared
// borrow, setters and mutating methods an exclusive one; a conflict raises
// RuntimeError at once. Flags are plain words touched under the interpreter
// lock only.
//
// Publishing a class is one table:
//
//   py::Class<Quote>("Quote", "A quote (bid + ask at a size).")
//       .init<&Quote::create>({"bid", "ask", "size"})
//       .ro<&Quote::bid>("bid")
//       .method<&Quote::spread>("spread")
//       .repr<&Quote::repr>()
//       .add_to(m);
//
// getters, setters ("can't delete attribute", convert first, then borrow),
// constructors, methods, reprs and deallocation are generated from it. A
// record that holds Python objects (callbacks, say) declares `.gc()` in its
// table and takes part in the garbage collector, so a cycle through what it
// holds (a bound method of the object that owns it) is freed.
#pragma once

#include <concepts>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/enum_info.hpp"
#include "python/function.hpp"

namespace quorvel::py {

// ---- per-class static state ---------------------------------------------------------

struct ClassCell {
    PyTypeObject* type = nullptr;  // strong reference once created
    const char* name = "?";
};

template <class T>
struct ClassOf {
    static inline ClassCell cell;
};

// Marks a C++ type as published through py::Class (records) so that
// conversions, argument holders and results treat it as a class instance.
template <class T>
struct IsPyClass : std::false_type {};
#define QUORVEL_PY_CLASS(T) \
    template <>             \
    struct quorvel::py::IsPyClass<T> : std::true_type {}

template <class T>
concept PyRecord = IsPyClass<T>::value;
template <class T>
concept PyEnum = DeclaredEnum<T>;
template <class T>
concept Published = PyRecord<T> || PyEnum<T>;

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
    Py_ssize_t borrow;
};

// The type object, for callers that cannot fail on it (the class is created
// at registration; reaching here without it is a panic).
[[noreturn]] void type_object_failed(const char* name);

template <Published T>
PyTypeObject* type_of() {
    PyTypeObject* t = ClassOf<T>::cell.type;
    if (!t) type_object_failed(ClassOf<T>::cell.name);
    return t;
}

template <Published T>
bool is_instance(PyObject* o) {
    PyTypeObject* t = type_of<T>();
    return Py_TYPE(o) == t || PyType_IsSubtype(Py_TYPE(o), t);
}

template <Published T>
Instance<T>* as_instance(PyObject* o) {
    return reinterpret_cast<Instance<T>*>(o);
}

[[noreturn]] void raise_already_mutably_borrowed();
[[noreturn]] void raise_already_borrowed();

// Records that own threads, a runtime, a journal or a lock belong to the
// process that made them (core/fork.hpp) and say so with `inherited()`. In a
// forked child such an instance is refused before any borrow (the
// parent's thread that held a borrow at the fork is not in the child):
// every method, property and conversion raises RuntimeError, and its
// release frees nothing (see dealloc_instance).
template <class T>
concept ProcessBound = requires(const T& t) {
    { t.inherited() } -> std::same_as<bool>;
};
[[noreturn]] void raise_inherited(const char* class_name);
template <Published T>
void refuse_inherited(const Instance<T>* inst) {
    if constexpr (ProcessBound<T>)
        if (inst->value.inherited()) raise_inherited(ClassOf<T>::cell.name);
}

// Type check: the wrong-type TypeError names the class.
template <Published T>
Instance<T>* checked(PyObject* o) {
    if (!is_instance<T>(o)) raise_cannot_convert(o, ClassOf<T>::cell.name);
    return as_instance<T>(o);
}

// A shared borrow with a counted reference, given back on destruction.
template <Published T>
class SharedRef {
public:
    explicit SharedRef(PyObject* o) {
        Instance<T>* inst = checked<T>(o);
        refuse_inherited(inst);
        if (inst->borrow == -1) raise_already_mutably_borrowed();
        ++inst->borrow;
        Py_INCREF(o);
        inst_ = inst;
    }
    SharedRef(SharedRef&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
    SharedRef(const SharedRef&) = delete;
    SharedRef& operator=(const SharedRef&) = delete;
    ~SharedRef() {
        if (!inst_) return;
        --inst_->borrow;
        Py_DECREF(reinterpret_cast<PyObject*>(inst_));
    }
    const T& get() const { return inst_->value; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(inst_); }

private:
    Instance<T>* inst_ = nullptr;
};

// An exclusive borrow with a counted reference, given back on destruction.
template <Published T>
class MutRef {
public:
    explicit MutRef(PyObject* o) {
        Instance<T>* inst = checked<T>(o);
        refuse_inherited(inst);
        if (inst->borrow != 0) raise_already_borrowed();
        inst->borrow = -1;
        Py_INCREF(o);
        inst_ = inst;
    }
    MutRef(MutRef&& o) noexcept : inst_(std::exchange(o.inst_, nullptr)) {}
    MutRef(const MutRef&) = delete;
    MutRef& operator=(const MutRef&) = delete;
    ~MutRef() {
        if (!inst_) return;
        inst_->borrow = 0;
        Py_DECREF(reinterpret_cast<PyObject*>(inst_));
    }
    T& get() const { return inst_->value; }

private:
    Instance<T>* inst_ = nullptr;
};

// Allocates an instance of `type` around `value` (moved in). An instance of
// a collected type is tracked by the collector only once its record is
// built.
template <Published T>
PyObject* create_object_of_type(T&& value, PyTypeObject* type) {
    allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* o = alloc(type, 0);
    if (!o) {
        ensure_error_set();
        throw ErrorAlreadySet{};
    }
    const bool collected = PyType_IS_GC(type);
    if (collected) PyObject_GC_UnTrack(o);
    Instance<T>* inst = as_instance<T>(o);
    new (&inst->value) T(std::move(value));
    inst->borrow = 0;
    if (collected) PyObject_GC_Track(o);
    return o;
}

[[noreturn]] void object_creation_failed(const char* class_name);

// A new Python object of T's class holding `value`. A failure here is not an
// error result a caller could handle: it panics (the record is released),
// except MemoryError, which is raised as it is.
template <Published T>
PyObject* into_py_object(T value) {
    try {
        return create_object_of_type<T>(std::move(value), type_of<T>());
    } catch (const ErrorAlreadySet&) {
        object_creation_failed(ClassOf<T>::cell.name);
    }
}

// Conversions for published classes: a copy in (under a shared borrow), a
// new object out.
template <Published T>
struct Conv<T> {
    static T load(PyObject* o) {
        if constexpr (PyEnum<T>) {
            return checked<T>(o)->value;
        } else {
            SharedRef<T> r(o);
            return r.get();
        }
    }
    static PyObject* cast(const T& v) { return into_py_object<T>(T(v)); }
    static PyObject* cast(T&& v) { return into_py_object<T>(std::move(v)); }
};

// Class-typed parameters taken by reference borrow the instance for the call.
template <class T>
struct ArgTraits<const T&, std::enable_if_t<PyRecord<T>>> {
    using Holder = SharedRef<T>;
    static Holder load(PyObject* o) { return Holder(o); }
    static const T& get(Holder& h) { return h.get(); }
};
template <class T>
struct ArgTraits<T&, std::enable_if_t<PyRecord<T> && !std::is_const_v<T>>> {
    using Holder = MutRef<T>;
    static Holder load(PyObject* o) { return Holder(o); }
    static T& get(Holder& h) { return h.get(); }
};

// ---- type building -------------------------------------------------------------------

struct TypeSpecData {
    std::string full_name;  // "builtins.X"
    std::string doc;        // may carry a text signature header
    std::vector<PyType_Slot> slots;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    struct ClassAttr {
        std::string name;
        PyObject* (*make)(size_t index);
        size_t index;
    };
    std::vector<ClassAttr> class_attrs;
    bool collected = false;  // Py_TPFLAGS_HAVE_GC, with traverse and clear slots
};

// Builds the heap type from the collected description, publishes it in
// `cell` (class attribute makers need it), then sets the class attributes;
// failures leave the cell empty and raise the chained RuntimeError.
PyTypeObject* build_type(TypeSpecData& spec, const char* name, Py_ssize_t basic_size, destructor dealloc,
                         ClassCell* cell);

// Adds a type object to the module under its class name.
void add_type(Module& m, const char* name, PyTypeObject* type);

[[noreturn]] void raise_no_constructor(PyTypeObject* type);
PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*);

// Releases the record and frees the object. A failure while releasing is
// reported as an unraisable panic (with no object: this one is half gone),
// keeping any exception that was already propagating. A record inherited
// through a fork is left as it is (its threads are not in this process, and
// what it owns beyond its memory is the parent's): only the object's own
// memory is freed.
void report_dealloc_panic();

template <Published T>
void dealloc_instance(PyObject* self) {
    EntryScope scope;
    // Out of the collector's sight before anything it holds is let go.
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    T& value = as_instance<T>(self)->value;
    bool inherited = false;
    if constexpr (ProcessBound<T>) inherited = value.inherited();
    if (!inherited) {
        try {
            // Work that may fail (an engine's shutdown) runs here, where a
            // failure can be reported; destructors themselves cannot throw.
            if constexpr (requires { value.release_resources(); }) value.release_resources();
        } catch (...) {
            report_dealloc_panic();
        }
        value.~T();
    }
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ---- garbage collection ----------------------------------------------------------------------

// A record holding Python objects: `py_traverse` visits each one it holds
// (Py_VISIT), `py_clear` lets them all go, taking each out of the record
// before releasing it (releasing may run Python code that reaches the
// record). Both run with the interpreter lock held, which guards what the
// record holds of Python.
template <class T>
concept Collected = requires(const T& c, T& t, visitproc visit, void* arg) {
    { c.py_traverse(visit, arg) } -> std::same_as<int>;
    { t.py_clear() } noexcept;
};

template <Collected T>
int traverse_instance(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // an instance of a heap type holds its type
    return as_instance<T>(self)->value.py_traverse(visit, arg);
}
template <Collected T>
int clear_instance(PyObject* self) {
    as_instance<T>(self)->value.py_clear();
    return 0;
}

// ---- member access helpers ---------------------------------------------------------------

template <class M>
struct MemberPtr;
template <class T, class F>
struct MemberPtr<F T::*> {
    using Owner = T;
    using Field = F;
};

// Method signatures: free functions taking the receiver first, or member
// functions. A const receiver takes a shared borrow, a non-const one an
// exclusive borrow.
template <class F>
struct MethodSig;
template <class R, class T, class... A>
struct MethodSig<R (T::*)(A...) const> {
    using Ret = R;
    using Args = std::tuple<A...>;
    using Recv = T;
    static constexpr bool exclusive = false;
    static constexpr size_t arity = sizeof...(A);
    template <class... H>
    static R call(R (T::*f)(A...) const, const T& self, H&&... a) {
        return (self.*f)(std::forward<H>(a)...);
    }
};
template <class R, class T, class... A>
struct MethodSig<R (T::*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    using Recv = T;
    static constexpr bool exclusive = true;
    static constexpr size_t arity = sizeof...(A);
    template <class... H>
    static R call(R (T::*f)(A...), T& self, H&&... a) {
        return (self.*f)(std::forward<H>(a)...);
    }
};
template <class R, class T, class... A>
struct MethodSig<R (*)(const T&, A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    using Recv = T;
    static constexpr bool exclusive = false;
    static constexpr size_t arity = sizeof...(A);
    template <class... H>
    static R call(R (*f)(const T&, A...), const T& self, H&&... a) {
        return f(self, std::forward<H>(a)...);
    }
};
template <class R, class T, class... A>
struct MethodSig<R (*)(T&, A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    using Recv = T;
    static constexpr bool exclusive = true;
    static constexpr size_t arity = sizeof...(A);
    template <class... H>
    static R call(R (*f)(T&, A...), T& self, H&&... a) {
        return f(self, std::forward<H>(a)...);
    }
};
template <class R, class T, class... A>
struct MethodSig<R (T::*)(A...) const noexcept> : MethodSig<R (T::*)(A...) const> {};
template <class R, class T, class... A>
struct MethodSig<R (T::*)(A...) noexcept> : MethodSig<R (T::*)(A...)> {};

template <class S>
using ReceiverRef = std::conditional_t<S::exclusive, MutRef<typename S::Recv>, SharedRef<typename S::Recv>>;

template <auto F, Gil G, int Tag = 0>
struct MethodEntry {
    using S = MethodSig<decltype(F)>;
    static inline FunctionDesc* desc = nullptr;

    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard<PyObject*>(nullptr, [&]() -> PyObject* {
            std::array<PyObject*, S::arity == 0 ? 1 : S::arity> slots{};
            bind_fastcall(*desc, args, nargs, kwnames, slots.data());
            ReceiverRef<S> recv(self);
            auto holders = LoadTuple<typename S::Args>::load(*desc, slots.data());
            return ResultTraits<typename S::Ret>::run([&]() -> decltype(auto) {
                return run_body<G>([&]() -> decltype(auto) {
                    return LoadTuple<typename S::Args>::call(
                        [&](auto&&... a) -> decltype(auto) {
                            return S::call(F, recv.get(), std::forward<decltype(a)>(a)...);
                        },
                        holders);
                });
            });
        }, desc->name.c_str());
    }
    static PyObject* call_noargs(PyObject* self, PyObject*) {
        return guard<PyObject*>(nullptr, [&]() -> PyObject* {
            ReceiverRef<S> recv(self);
            return ResultTraits<typename S::Ret>::run([&]() -> decltype(auto) {
                return run_body<G>([&]() -> decltype(auto) { return S::call(F, recv.get()); });
            });
        }, desc->name.c_str());
    }
};

enum class CtorErrors : uint8_t { Engine, Detail };

// ---- the builder -----------------------------------------------------------------------------

template <class T>
class Class {
    static_assert(PyRecord<T>, "declare the record with QUORVEL_PY_CLASS first");

public:
    Class(const char* name, std::string_view doc) : name_(name), doc_(doc) {
        ClassOf<T>::cell.name = name;
        spec_.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
    }

    // Constructor from a factory returning T or Result<T>. With
    // `CtorErrors::Detail`, a validation error is raised as ValueError with
    // the detail text alone (records validate their own arguments);
    // otherwise the EngineError conversion applies.
    template <auto Create, CtorErrors Errors = CtorErrors::Engine>
    Class& init(std::initializer_list<ArgSpec> args) {
        using E = InitEntry<Create, Errors>;
        E::desc = make_desc("__new__", name_, args, false, {});
        if (E::desc->params.size() != E::Sig::arity)
            panic(std::string("parameter list of ") + name_ + "() does not match its C++ signature");
        signature_ = E::desc->signature;
        spec_.slots[0] = {Py_tp_new, reinterpret_cast<void*>(&E::call)};
        return *this;
    }

    // Read-only property from a data member or a function of `const T&`.
    template <auto M>
    Class& ro(const char* name, const char* doc = "") {
        spec_.getset.push_back({name, &Getter<M>::get, nullptr, doc, nullptr});
        return *this;
    }

    // Read-write property of a data member.
    template <auto M>
    Class& rw(const char* name, const char* doc = "") {
        spec_.getset.push_back({name, &Getter<M>::get, &Setter<M>::set, doc, const_cast<char*>(name)});
        return *this;
    }
    // The same for a credential: a failed conversion never shows the value
    // (see secret_arg).
    template <auto M>
    Class& rw_secret(const char* name, const char* doc = "") {
        spec_.getset.push_back({name, &Getter<M>::get, &Setter<M, true>::set, doc, const_cast<char*>(name)});
        return *this;
    }

    // `Tag` tells apart two methods published from one C++ function (an alias).
    template <auto F, Gil G = Gil::Hold, int Tag = 0>
    Class& method(const char* name, std::initializer_list<ArgSpec> args = {}, std::string_view doc = {}) {
        using E = MethodEntry<F, G, Tag>;
        if (E::desc && (E::desc->name != name || E::desc->cls != name_))
            panic(std::string("one C++ function published twice without a tag: ") + E::desc->cls + "." +
                  E::desc->name + " and " + name_ + "." + name);
        E::desc = make_desc(name, name_, args, true, doc);
        if (E::desc->params.size() != E::S::arity)
            panic(std::string("parameter list of ") + name_ + "." + name + " does not match its C++ signature");
        if constexpr (E::S::arity == 0)
            spec_.methods.push_back({E::desc->name.c_str(), reinterpret_cast<PyCFunction>(&E::call_noargs),
                                     METH_NOARGS, E::desc->doc.c_str()});
        else
            spec_.methods.push_back({E::desc->name.c_str(),
                                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::call)),
                                     METH_FASTCALL | METH_KEYWORDS, E::desc->doc.c_str()});
        return *this;
    }

    // The record holds Python objects: instances take part in the garbage
    // collector (see Collected).
    Class& gc() {
        static_assert(Collected<T>, "a collected record needs py_traverse and a noexcept py_clear");
        spec_.collected = true;
        spec_.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse_instance<T>)});
        spec_.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear_instance<T>)});
        return *this;
    }

    template <auto F>
    Class& repr() {
        spec_.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&TextSlot<F>::call)});
        return *this;
    }
    template <auto F>
    Class& str() {
        spec_.slots.push_back({Py_tp_str, reinterpret_cast<void*>(&TextSlot<F>::call)});
        return *this;
    }

    // Creates the type object once per process and adds it to the module.
    void add_to(Module& m) {
        PyTypeObject*& t = ClassOf<T>::cell.type;
        if (!t) {
            if (!signature_.empty()) {
                spec_.doc = std::string(name_) + signature_ + "\n--\n\n" + std::string(doc_);
            } else {
                spec_.doc = std::string(doc_);
            }
            build_type(spec_, name_, sizeof(Instance<T>), &dealloc_instance<T>, &ClassOf<T>::cell);
        }
        add_type(m, name_, t);
    }

private:
    template <auto Create, CtorErrors Errors>
    struct InitEntry {
        static inline FunctionDesc* desc = nullptr;
        using Sig = FnSig<decltype(Create)>;
        static PyObject* call(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
            return guard<PyObject*>(nullptr, [&]() -> PyObject* {
                std::array<PyObject*, Sig::arity == 0 ? 1 : Sig::arity> slots{};
                bind_tuple_dict(*desc, args, kwargs, slots.data());
                auto holders = LoadTuple<typename Sig::Args>::load(*desc, slots.data());
                using R = typename Sig::Ret;
                if constexpr (std::is_same_v<R, T>) {
                    return create_object_of_type<T>(LoadTuple<typename Sig::Args>::call(Create, holders), type);
                } else {
                    R r = LoadTuple<typename Sig::Args>::call(Create, holders);
                    if (!r.ok()) {
                        if constexpr (Errors == CtorErrors::Detail) {
                            if (r.error().kind() == EngineError::Kind::Validation)
                                raise_value_error(r.error().detail());
                        }
                        raise_error(r.error());
                    }
                    return create_object_of_type<T>(std::move(r).value(), type);
                }
            });
        }
    };

    template <auto M>
    struct Getter {
        static PyObject* get(PyObject* self, void*) {
            return guard<PyObject*>(nullptr, [&]() -> PyObject* {
                SharedRef<T> r(self);
                return convert_result(std::invoke(M, r.get()));
            });
        }
    };

    template <auto M, bool Secret = false>
    struct Setter {
        using F = typename MemberPtr<decltype(M)>::Field;
        static int set(PyObject* self, PyObject* value, void* closure) {
            return guard<int>(-1, [&]() -> int {
                if (!value) raise(PyExc_AttributeError, "can't delete attribute");
                F v = load_arg<F>(value, static_cast<const char*>(closure), true, Secret);
                MutRef<T> r(self);
                r.get().*M = std::move(v);
                return 0;
            });
        }
    };

    template <auto F>
    struct TextSlot {
        static PyObject* call(PyObject* self) {
            return guard<PyObject*>(nullptr, [&]() -> PyObject* {
                SharedRef<T> r(self);
                return convert_result(std::invoke(F, r.get()));
            });
        }
    };

    const char* name_;
    std::string_view doc_;
    std::string signature_;
    TypeSpecData spec_;
};

}  // namespace quorvel::py
