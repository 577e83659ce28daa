// Building heap types from the collected class descriptions, class
// attributes, the no-constructor slot and the borrow-conflict errors.
//
// Everything handed to PyType_FromSpec (name, doc, method and property
// tables) must outlive the type, so it is copied to storage that lives for
// the process.
#include "python/classes.hpp"

#include <cstring>

namespace quorvel::py {

// Any pending Python error is printed, which also clears it, before the panic, so the panic text
// itself carries only the class name.
void type_object_failed(const char* name) {
    PyErr_Print();
    panic(std::string("failed to create type object for ") + name);
}

void object_creation_failed(const char* class_name) {
    ensure_error_set();
    // Memory running out is reported as itself, as everywhere.
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw ErrorAlreadySet{};
    // Otherwise a panic, with the debug form of the pending error: its
    // type, value and traceback.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // With no traceback the text ends ", None", e.g. "...creating a Quote object: <class
    // 'KeyError'>, KeyError('x'), None".
    std::string text = std::string("unexpected error result while creating a ") + class_name + " object: ";
    // The type is always first and gets no leading separator; a missing part is skipped here and
    // stood in for at the end.
    for (PyObject* part : {type, value, tb}) {
        if (part && part != type) text += ", ";
        if (!part) continue;
        if (PyObject* r = PyObject_Repr(part)) {
            if (const char* c = PyUnicode_AsUTF8(r)) text += c;
            Py_DECREF(r);
        }
        // A repr that fails leaves its own error pending, which is cleared so the next part can
        // still be rendered.
        PyErr_Clear();
    }
    if (!tb) text += ", None";
    // PyErr_Fetch handed over these references, so they are released before the panic.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    panic(std::move(text));
}

void report_dealloc_panic() {
    PyObject *t, *v, *tb;
    // The exception already propagating is set aside, the dealloc failure is set in its place and
    // printed as unraisable (which consumes it), then the first exception is put back.
    PyErr_Fetch(&t, &v, &tb);
    set_panic_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(t, v, tb);
}

void raise_already_mutably_borrowed() { raise(PyExc_RuntimeError, "Already mutably borrowed"); }
void raise_already_borrowed() { raise(PyExc_RuntimeError, "Already borrowed"); }
void raise_inherited(const char* class_name) {
    const std::string name(class_name);
    raise(PyExc_RuntimeError,
          name + " was created in another process (before a fork): build a new " + name + " in the child");
}

void raise_no_constructor(PyTypeObject* type) {
    // Only the part after the last dot is named, e.g. "builtins.Quote" gives "Quote"; a name with
    // no dot is used whole.
    const char* dot = std::strrchr(type->tp_name, '.');
    raise_type_error(std::string("No constructor defined for ") + (dot ? dot + 1 : type->tp_name));
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* { raise_no_constructor(type); });
}

namespace {

// Raises RuntimeError(outer) with the pending error as its cause.
[[noreturn]] void chain_runtime_error(const std::string& outer) {
    ensure_error_set();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    // The traceback is stored on the exception value, so it survives as part of the cause after
    // the tb reference is dropped.
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    PyObject* msg = PyUnicode_FromStringAndSize(outer.data(), static_cast<Py_ssize_t>(outer.size()));
    PyObject* exc = msg ? PyObject_CallOneArg(PyExc_RuntimeError, msg) : nullptr;
    Py_XDECREF(msg);
    // If the message or the RuntimeError cannot be built, that failure stays pending in place of
    // the chained error.
    if (!exc) {
        Py_XDECREF(v);
        throw ErrorAlreadySet{};
    }
    PyException_SetCause(exc, v);  // steals v
    PyErr_SetObject(PyExc_RuntimeError, exc);
    Py_DECREF(exc);
    throw ErrorAlreadySet{};
}

}  // namespace

PyTypeObject* build_type(TypeSpecData& spec, const char* name, Py_ssize_t basic_size, destructor dealloc,
                         ClassCell* cell) {
    // Process-lifetime copies of everything the type points into.
    auto* keep = new TypeSpecData(spec);
    keep->full_name = std::string("builtins.") + name;
    std::vector<PyType_Slot>& slots = keep->slots;
    slots.insert(slots.begin(), {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    if (!keep->doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(keep->doc.c_str())});
    if (!keep->methods.empty()) {
        // Method and property tables end with a zeroed sentinel entry, and the slot list with {0,
        // nullptr}.
        keep->methods.push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, keep->methods.data()});
    }
    if (!keep->getset.empty()) {
        keep->getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, keep->getset.data()});
    }
    slots.push_back({0, nullptr});

    // Only records declared with .gc() are collected, and those also brought traverse and clear
    // slots.
    const unsigned flags = Py_TPFLAGS_DEFAULT | (keep->collected ? Py_TPFLAGS_HAVE_GC : 0u);
    auto* type_spec = new PyType_Spec{keep->full_name.c_str(), static_cast<int>(basic_size), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(type_spec);
    if (!type) chain_runtime_error(std::string("An error occurred while initializing class ") + name);
    // The cell is set before any attribute is made, because the makers look the type up through
    // it.
    cell->type = reinterpret_cast<PyTypeObject*>(type);

    // Class attributes (enum members) are computed, then set on the type.
    std::vector<std::pair<std::string, Ref>> attrs;
    // Every attribute is made before any is set, so one failing maker leaves the type without any
    // of them.
    for (const auto& a : keep->class_attrs) {
        try {
            attrs.emplace_back(a.name, Ref::steal(a.make(a.index)));
        } catch (const ErrorAlreadySet&) {
            // Two levels of chaining: the attribute's error becomes the cause of a RuntimeError
            // naming it, which in turn becomes the cause of the class-level RuntimeError.
            try {
                chain_runtime_error(std::string("An error occurred while initializing `") + name + "." + a.name +
                                    "`");
            } catch (const ErrorAlreadySet&) {
                // The half-built type is dropped and the cell emptied, so type_of panics rather
                // than handing it out.
                cell->type = nullptr;
                Py_DECREF(type);
                chain_runtime_error(std::string("An error occurred while initializing class ") + name);
            }
        }
    }
    for (auto& [n, v] : attrs) {
        if (PyObject_SetAttrString(type, n.c_str(), v.get()) < 0) {
            try {
                chain_runtime_error(std::string("An error occurred while initializing `") + name + ".__dict__`");
            } catch (const ErrorAlreadySet&) {
                cell->type = nullptr;
                Py_DECREF(type);
                chain_runtime_error(std::string("An error occurred while initializing class ") + name);
            }
        }
    }
    // Tells the interpreter that the type's attributes changed after creation.
    if (!attrs.empty()) PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return reinterpret_cast<PyTypeObject*>(type);
}

void add_type(Module& m, const char* name, PyTypeObject* type) { m.add(name, reinterpret_cast<PyObject*>(type)); }

}  // namespace quorvel::py
