// Argument binding with the exact TypeError texts, the argument-error rule,
// function descriptions and module additions.
#include "python/function.hpp"

#include <cstring>

namespace quorvel::py {

// Returns "Engine.submit_order()" for a method and "kelly()" for a module-level function.
std::string FunctionDesc::full_name() const {
    std::string s;
    if (!cls.empty()) {
        s += cls;
        s += '.';
    }
    s += name;
    s += "()";
    return s;
}

std::string ArgSpec::default_text(PyObject* def) {
    if (def == Py_None) return "None";
    if (PyBool_Check(def)) return def == Py_True ? "True" : "False";
    // Exact checks send int or float subclasses, whose repr may differ, to "...". bool is already
    // handled above. A failing repr is cleared and also gives "...".
    if (PyFloat_CheckExact(def) || PyLong_CheckExact(def)) {
        Ref r = Ref::steal(PyObject_Repr(def));
        if (r) {
            const char* s = PyUnicode_AsUTF8(r.get());
            if (s) return s;
        }
        PyErr_Clear();
    }
    return "...";
}

// Builds the signature and the per-parameter vectors together. For example, a method with args
// {"a", arg("b") = 1.0} gets "($self, a, b=1.0)" and n_required 1. A required parameter after a
// default panics, so the required ones always form a prefix.
FunctionDesc* make_desc(std::string name, std::string cls, std::initializer_list<ArgSpec> args, bool is_method,
                        std::string_view doc) {
    auto* d = new FunctionDesc();  // lives for the process, like the functions
    d->name = std::move(name);
    d->cls = std::move(cls);
    bool seen_default = false;
    std::string sig = "(";
    if (is_method) sig += "$self";
    for (const ArgSpec& a : args) {
        // A size above 1 means "$self" or an earlier parameter is already written.
        if (sig.size() > 1) sig += ", ";
        sig += a.name;
        d->params.push_back(a.name);
        d->defaults.push_back(a.def);
        d->secret.push_back(a.secret);
        if (a.def) {
            seen_default = true;
            sig += '=';
            sig += a.sig;
        } else {
            if (seen_default) panic("required parameter after a default in " + d->full_name());
            ++d->n_required;
        }
    }
    sig += ')';
    d->signature = sig;
    // "name(sig)\n--\n\n" lets the interpreter split off __text_signature__.
    d->doc = (d->name == "__new__" ? std::string() : d->name) + sig + "\n--\n\n";
    d->doc += doc;
    return d;
}

namespace {

// Gives "'a'", "'a' and 'b'", or "'a', 'b', and 'c'" for one, two or three names.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                s += " and ";
            else if (i + 1 == names.size())
                s += ", and ";
            else
                s += ", ";
        }
        s += '\'';
        s += names[i];
        s += '\'';
    }
    return s;
}

[[noreturn]] void too_many_positional(const FunctionDesc& d, Py_ssize_t given) {
    size_t p = d.params.size();
    std::string msg = d.full_name();
    // With 1 required of 3 parameters and 4 given, this reads "f() takes from 1 to 3 positional
    // arguments but 4 were given".
    if (d.n_required < p)
        msg += " takes from " + std::to_string(d.n_required) + " to " + std::to_string(p);
    else
        msg += " takes " + std::to_string(p);
    msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    raise_type_error(msg);
}

[[noreturn]] void multiple_values(const FunctionDesc& d, const char* name) {
    raise_type_error(d.full_name() + " got multiple values for argument '" + name + "'");
}

[[noreturn]] void unexpected_keyword(const FunctionDesc& d, PyObject* key) {
    // %S is str(key), kept as a Python string (a key need not be UTF-8 encodable).
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", d.full_name().c_str(), key);
    // The TypeError is already set by PyErr_Format, so only the marker exception is thrown.
    throw ErrorAlreadySet{};
}

// Places one keyword argument; throws the binding errors.
inline void place_keyword(const FunctionDesc& d, PyObject* key, PyObject* value, PyObject** slots) {
    Py_ssize_t n = 0;
    // A key that is not a str or cannot be encoded as UTF-8 is reported as an unexpected keyword
    // after its encoding error is cleared.
    const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
    if (!s) {
        PyErr_Clear();
        unexpected_keyword(d, key);
    }
    const size_t np = d.params.size();
    for (size_t i = 0; i < np; ++i) {
        const char* p = d.params[i];
        // Matches by length and bytes because the key's UTF-8 comes with a size, not a terminator.
        if (std::strlen(p) == static_cast<size_t>(n) && std::memcmp(p, s, static_cast<size_t>(n)) == 0) {
            // The slot may already hold a positional argument or an earlier keyword.
            if (slots[i]) multiple_values(d, p);
            slots[i] = value;
            return;
        }
    }
    unexpected_keyword(d, key);
}

void check_required(const FunctionDesc& d, Py_ssize_t nargs, PyObject** slots) {
    // Only the positions from nargs up to n_required can be missing. Lower ones were filled
    // positionally, and later ones have defaults. For required a, b, c called as f(1, c=3), only
    // 'b' is reported.
    if (static_cast<size_t>(nargs) >= d.n_required) return;
    std::vector<const char*> missing;
    for (size_t i = static_cast<size_t>(nargs); i < d.n_required; ++i)
        if (!slots[i]) missing.push_back(d.params[i]);
    if (missing.empty()) return;
    std::string msg = d.full_name() + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing);
    raise_type_error(msg);
}

}  // namespace

// In the vectorcall layout, keyword values follow the positional ones in args, and their names are
// in kwnames. slots must hold params.size() null pointers. They are filled with borrowed
// references.
void bind_fastcall(const FunctionDesc& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** slots) {
    const Py_ssize_t np = static_cast<Py_ssize_t>(d.params.size());
    const Py_ssize_t ncopy = nargs < np ? nargs : np;
    for (Py_ssize_t i = 0; i < ncopy; ++i) slots[i] = args[i];
    if (nargs > np) too_many_positional(d, nargs);
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) place_keyword(d, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots);
    }
    check_required(d, nargs, slots);
}

// Binds the tuple-and-dict calling form, keeping the same rules and messages as bind_fastcall.
void bind_tuple_dict(const FunctionDesc& d, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t np = static_cast<Py_ssize_t>(d.params.size());
    const Py_ssize_t ncopy = nargs < np ? nargs : np;
    for (Py_ssize_t i = 0; i < ncopy; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (nargs > np) too_many_positional(d, nargs);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(d, key, value, slots);
    }
    check_required(d, nargs, slots);
}

void argument_error(const char* name) {
    ensure_error_set();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Panic exceptions are resumed rather than reworded.
    if (PyErr_GivenExceptionMatches(type, panic_exception_type())) resume_panic(type, value, tb);
    // The identity test rewraps only exact TypeError. Subclasses and other errors are restored
    // unchanged.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, tb);
        throw ErrorAlreadySet{};
    }
    // Normalizing makes value an exception instance, so its cause can be read and str() gives its
    // message. For example, "must be real number, not str" becomes "argument 'odds': must be real
    // number, not str".
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    Ref cause = Ref::steal(v ? PyException_GetCause(v.get()) : nullptr);
    // %S is str() of the first error, kept as a Python string.
    Ref newmsg = check_ref(PyUnicode_FromFormat("argument '%s': %S", name, v.get()));
    Ref exc = check_ref(PyObject_CallOneArg(PyExc_TypeError, newmsg.get()));
    // PyException_SetCause steals its reference, hence release().
    if (cause) PyException_SetCause(exc.get(), cause.release());  // steals
    PyErr_SetObject(PyExc_TypeError, exc.get());
    throw ErrorAlreadySet{};
}

void secret_argument_error(const char* name) {
    ensure_error_set();
    // Every other error takes the argument_error path, which never returns.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) argument_error(name);
    // Dropped, not chained: the interpreter's error holds the value.
    PyErr_Clear();
    PyErr_Format(PyExc_UnicodeError,
                 "argument '%s': the text cannot be encoded as UTF-8 (it holds a lone surrogate, as os.environ "
                 "gives for bytes that are not UTF-8); its value is not shown",
                 name);
    throw ErrorAlreadySet{};
}

PyMethodDef* make_method_def(const FunctionDesc* d, PyCFunction fn, int flags) {
    // The entry points into the description's strings, which live for the process like the entry.
    auto* md = new PyMethodDef{d->name.c_str(), fn, flags, d->doc.c_str()};
    return md;
}

void Module::add(const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(m_, "__all__");
    // A missing __all__ is created as an empty list. Any other lookup error propagates.
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(m_, "__all__", all) < 0) {
            Py_DECREF(all);
            throw ErrorAlreadySet{};
        }
    }
    Ref all_ref = Ref::steal(all);
    // Ref now owns the reference, whether it came from the lookup or from PyList_New.
    if (!PyList_Check(all)) raise_type_error("`__all__` must be a list");
    Ref n = check_ref(PyUnicode_FromString(name));
    if (PyList_Append(all, n.get()) < 0) throw ErrorAlreadySet{};
    if (PyObject_SetAttr(m_, n.get(), value) < 0) throw ErrorAlreadySet{};
}

void Module::add_function(PyMethodDef* md) {
    // The module name becomes the function's __module__. Its __name__ is read back and used as the
    // published name.
    Ref modname = check_ref(PyModule_GetNameObject(m_));
    Ref fn = check_ref(PyCFunction_NewEx(md, m_, modname.get()));
    Ref name = check_ref(PyObject_GetAttrString(fn.get(), "__name__"));
    const char* s = PyUnicode_AsUTF8(name.get());
    if (!s) throw ErrorAlreadySet{};
    add(s, fn.get());
}

}  // namespace quorvel::py
