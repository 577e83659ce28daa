// Functions and methods published to Python.
//
// A function is declared once: its name, parameter names and defaults, and a
// docstring. Binding of positional and keyword arguments (with the exact
// TypeError texts), conversion of each parameter in declaration order with
// the "argument '...': ..." wrapping, the call, and the conversion of the
// result are generated from the C++ signature:
//
//   m.def<&kelly_fraction>("kelly_fraction", {"win_prob", "odds", arg("fraction") = 1.0}, "doc");
//
// Binding fills a fixed array of borrowed slots on the stack; nothing is
// allocated and no message is built unless an error is raised.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "python/convert.hpp"

namespace quorvel::py {

// ---- declarations ------------------------------------------------------------

// One parameter: a name and, optionally, a default value (a Python object
// made once at declaration) with the text shown for it in the signature.
struct ArgSpec {
    const char* name;
    PyObject* def = nullptr;
    std::string sig;
    bool secret = false;  // see secret_arg

    ArgSpec(const char* n) : name(n) {}  // NOLINT: implicit from a bare name

    // Overrides the text shown for the default in the text signature.
    ArgSpec shown_as(std::string text) const {
        ArgSpec a = *this;
        a.sig = std::move(text);
        return a;
    }

    // The Python repr of simple literals, "..." for anything else.
    static std::string default_text(PyObject* def);
};

// `arg("x") = value` declares a parameter with a default.
struct ArgName {
    const char* name;
    bool secret = false;

    template <class T>
    ArgSpec operator=(const T& v) const {
        ArgSpec a(name);
        a.secret = secret;
        if constexpr (std::is_same_v<T, None>) {
            a.def = Py_NewRef(Py_None);
            a.sig = "None";
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            std::string s{std::string_view(v)};
            a.def = Conv<std::string>::cast(s);
            a.sig = "\"" + s + "\"";
        } else {
            a.def = Conv<T>::cast(v);
            a.sig = ArgSpec::default_text(a.def);
        }
        return a;
    }
};

inline ArgName arg(const char* name) { return ArgName{name}; }
// `secret_arg("x") = value` declares a credential (a key, a secret, a
// password, a token, or a URL or a configuration that may carry one): a
// failed conversion never shows its value (see secret_argument_error).
inline ArgName secret_arg(const char* name) { return ArgName{name, true}; }

struct FunctionDesc {
    std::string name;  // "submit_order", "__new__"
    std::string cls;   // owning class, empty for a module-level function
    std::vector<const char*> params;
    std::vector<PyObject*> defaults;  // per parameter, null when required
    std::vector<bool> secret;         // per parameter, see secret_arg
    size_t n_required = 0;
    std::string signature;  // "(a, b=1.0)" as shown by __text_signature__
    std::string doc;  // full docstring with the text-signature header

    std::string full_name() const;  // "Engine.submit_order()", "kelly()"
};

// Builds a description; the required parameters must come first.
FunctionDesc* make_desc(std::string name, std::string cls, std::initializer_list<ArgSpec> args, bool is_method,
                        std::string_view doc);

// ---- binding -----------------------------------------------------------------

void bind_fastcall(const FunctionDesc& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots);
void bind_tuple_dict(const FunctionDesc& d, PyObject* args, PyObject* kwargs, PyObject** slots);

// Rewraps the pending conversion error of parameter `name` and throws:
// exactly-TypeError becomes TypeError("argument 'name': ..."), others pass.
[[noreturn]] void argument_error(const char* name);

// The same for a credential parameter, except that a text the interpreter
// cannot encode as UTF-8 (a lone surrogate, as os.environ gives for bytes
// that are not UTF-8) fails with a UnicodeError that names the parameter
// and says why: the interpreter's UnicodeEncodeError would carry the whole
// value in its message and its arguments.
[[noreturn]] void secret_argument_error(const char* name);

// ---- argument holders ----------------------------------------------------------

// How a parameter of C++ type T is converted and handed to the function.
// The default holds a converted value; class layers specialise it to hold a
// borrow of an instance for the length of the call.
template <class T, class Enable = void>
struct ArgTraits {
    using Holder = std::decay_t<T>;
    static Holder load(PyObject* o) { return Conv<Holder>::load(o); }
    // Each holder is handed over once: a by-value or rvalue parameter takes
    // it by move, a reference parameter binds to it.
    static decltype(auto) get(Holder& h) {
        if constexpr (std::is_lvalue_reference_v<T>)
            return static_cast<Holder&>(h);
        else
            return std::move(h);
    }
};

// A text parameter the function only reads.
template <>
struct ArgTraits<std::string_view> {
    using Holder = std::string;
    static Holder load(PyObject* o) { return Conv<std::string>::load(o); }
    static std::string_view get(Holder& h) { return h; }
};

// A float vector the function only reads: a C-contiguous, aligned float64
// array is read in place, its buffer held until the call returns (a
// function that also releases the interpreter lock then reads memory that
// other threads may write, as numpy's own functions do); anything else is
// converted into an owned vector as std::vector<double> is. The array is
// copied instead when converting a later argument may run Python code
// (`later_may_run_python`), which could write to it: each argument's value
// is the one it had when it was converted.
struct FloatSpanHolder {
    FloatBuffer buffer;
    std::vector<double> owned;
    std::span<const double> view() const {
        if (buffer.is_open()) return {buffer.in_place(), buffer.rows()};
        return owned;
    }
};

template <>
struct ArgTraits<std::span<const double>> {
    using Holder = FloatSpanHolder;
    static Holder load(PyObject* o, bool later_may_run_python = true) {
        Holder h;
        if (h.buffer.open(o, 1)) {
            if (!later_may_run_python && h.buffer.in_place()) return h;
            append_float_buffer(h.buffer, h.owned);
            h.buffer.close();
            return h;
        }
        h.owned = Conv<std::vector<double>>::load(o);
        return h;
    }
    static std::span<const double> get(Holder& h) { return h.view(); }
};

// Parameters whose holder may read the argument in place take whether the
// conversion of a later argument may run Python code.
template <class T>
concept ReadsInPlace = requires(PyObject* o) { ArgTraits<T>::load(o, true); };

template <class T>
typename ArgTraits<T>::Holder load_arg(PyObject* o, const char* name, bool later_may_run_python = true,
                                       bool secret = false) {
    try {
        if constexpr (ReadsInPlace<T>)
            return ArgTraits<T>::load(o, later_may_run_python);
        else
            return ArgTraits<T>::load(o);
    } catch (const ErrorAlreadySet&) {
        if (secret) secret_argument_error(name);
        argument_error(name);
    }
}

// ---- results -----------------------------------------------------------------

template <class R>
PyObject* convert_result(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, Ref>) {
        return Ref(std::forward<R>(r)).release();
    } else {
        return Conv<D>::cast(std::forward<R>(r));  // results are moved, not copied
    }
}

template <class R>
struct ResultTraits {
    template <class F>
    static PyObject* run(F&& f) {
        return convert_result(f());
    }
};
template <>
struct ResultTraits<void> {
    template <class F>
    static PyObject* run(F&& f) {
        f();
        Py_RETURN_NONE;
    }
};
template <class T, class E>
struct ResultTraits<Result<T, E>> {
    template <class F>
    static PyObject* run(F&& f) {
        Result<T, E> r = f();
        if (!r.ok()) {
            // Set and return directly: no C++ exception on this common path.
            set_error(r.error());
            return nullptr;
        }
        if constexpr (std::is_void_v<T>) {
            Py_RETURN_NONE;
        } else {
            return convert_result(std::move(r).value());
        }
    }
};

// ---- signature introspection --------------------------------------------------------

template <class F>
struct FnSig;
template <class R, class... A>
struct FnSig<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FnSig<R (*)(A...) noexcept> : FnSig<R (*)(A...)> {};

// Converts slots[0..N) to the holders of parameter types Args, in order.
// When a parameter may be read in place, it is told whether converting one
// of the arguments after it may run Python code.
template <class... A, size_t... I>
std::tuple<typename ArgTraits<A>::Holder...> load_all(const FunctionDesc& d, PyObject** slots,
                                                      std::index_sequence<I...>) {
    constexpr size_t n = sizeof...(A);
    std::array<PyObject*, n> objs{(slots[I] ? slots[I] : d.defaults[I])...};
    std::array<bool, n + 1> later_python{};
    if constexpr ((ReadsInPlace<A> || ...)) {
        // Only an array can be read in place: the arguments after the first
        // one that may be are looked at, and none when there is none.
        constexpr bool reads[] = {ReadsInPlace<A>...};
        size_t first = n;
        for (size_t i = 0; i < n && first == n; ++i)
            if (reads[i] && objs[i] && is_array_source(objs[i], false)) first = i;
        for (size_t i = n; i-- > first + 1;)
            later_python[i - 1] = later_python[i] || !converts_without_python(objs[i]);
    }
    return std::tuple<typename ArgTraits<A>::Holder...>{
        load_arg<A>(objs[I], d.params[I], later_python[I], d.secret[I])...};
}

template <class Tuple>
struct LoadTuple;
template <class... A>
struct LoadTuple<std::tuple<A...>> {
    static auto load(const FunctionDesc& d, PyObject** slots) {
        return load_all<A...>(d, slots, std::index_sequence_for<A...>{});
    }
    template <class F, class H, size_t... I>
    static decltype(auto) call(F&& f, H& holders, std::index_sequence<I...>) {
        return f(ArgTraits<A>::get(std::get<I>(holders))...);
    }
    template <class F, class H>
    static decltype(auto) call(F&& f, H& holders) {
        return call(std::forward<F>(f), holders, std::index_sequence_for<A...>{});
    }
};

// Binding policy: whether the interpreter lock is released around the call.
enum class Gil : uint8_t { Hold, Release };

template <Gil G, class F>
decltype(auto) run_body(F&& f) {
    if constexpr (G == Gil::Release)
        return without_gil(std::forward<F>(f));
    else
        return f();
}

// ---- module-level functions ------------------------------------------------------

template <auto F, Gil G = Gil::Hold>
struct FunctionEntry {
    using Sig = FnSig<decltype(F)>;
    static inline FunctionDesc* desc = nullptr;

    static PyObject* call(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard<PyObject*>(nullptr, [&]() -> PyObject* {
            std::array<PyObject*, Sig::arity == 0 ? 1 : Sig::arity> slots{};
            bind_fastcall(*desc, args, nargs, kwnames, slots.data());
            auto holders = LoadTuple<typename Sig::Args>::load(*desc, slots.data());
            return ResultTraits<typename Sig::Ret>::run([&]() -> decltype(auto) {
                return run_body<G>(
                    [&]() -> decltype(auto) { return LoadTuple<typename Sig::Args>::call(F, holders); });
            });
        });
    }
    static PyObject* call_noargs(PyObject* /*self*/, PyObject* /*unused*/) {
        return guard<PyObject*>(nullptr, [&]() -> PyObject* {
            return ResultTraits<typename Sig::Ret>::run([&]() -> decltype(auto) { return run_body<G>(F); });
        });
    }
};

// A PyMethodDef that lives for the process.
PyMethodDef* make_method_def(const FunctionDesc* d, PyCFunction fn, int flags);

// ---- the module ---------------------------------------------------------------------

class Module {
public:
    explicit Module(PyObject* m) : m_(m) {}
    PyObject* ptr() const { return m_; }

    // Appends `name` to __all__ (created on first use) and sets the attribute.
    void add(const char* name, PyObject* value);

    template <auto F, Gil G = Gil::Hold>
    Module& def(const char* name, std::initializer_list<ArgSpec> args, std::string_view doc = {}) {
        using E = FunctionEntry<F, G>;
        if (E::desc && E::desc->name != name)
            panic(std::string("one C++ function published twice: ") + E::desc->name + " and " + name);
        E::desc = make_desc(name, {}, args, false, doc);
        if (E::desc->params.size() != FnSig<decltype(F)>::arity)
            panic(std::string("parameter list of ") + name + " does not match its C++ signature");
        PyMethodDef* md;
        if constexpr (FnSig<decltype(F)>::arity == 0)
            md = make_method_def(E::desc, reinterpret_cast<PyCFunction>(&E::call_noargs), METH_NOARGS);
        else
            md = make_method_def(E::desc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::call)),
                                 METH_FASTCALL | METH_KEYWORDS);
        add_function(md);
        return *this;
    }

    void add_function(PyMethodDef* md);

private:
    PyObject* m_;
};

}  // namespace quorvel::py
