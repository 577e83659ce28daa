// Out-of-line parts of the conversions: the checks with error texts, the
// bool rule (True/False only, numpy bools through their truth slot) and the
// dict walker that notices a dict changed during conversion.
#include "python/convert.hpp"

#include <cstring>

namespace quorvel::py {

namespace {
bool is_numpy_bool(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    const char* name = t->tp_name;  // "numpy.bool_" or "numpy.bool"
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}
}  // namespace

bool Conv<bool>::load(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(o)) {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (!nb || !nb->nb_bool) {
            std::string msg = "object of type '" + type_qualname(o) + "' does not define a '__bool__' conversion";
            raise_type_error(msg);
        }
        int r = nb->nb_bool(o);
        if (r < 0) throw ErrorAlreadySet{};
        return r != 0;
    }
    raise_cannot_convert(o, kBoolKind);
}

void raise_out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

void check_list_source(PyObject* o) {
    if (PyUnicode_Check(o)) raise_type_error("a str is not accepted where a list is expected");
    if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
}

std::vector<bool> Conv<std::vector<bool>>::load(PyObject* o) {
    check_list_source(o);
    std::vector<bool> out;
    Ref it = check_ref(PyObject_GetIter(o));
    while (PyObject* item = PyIter_Next(it.get())) {
        Ref hold = Ref::steal(item);
        out.push_back(Conv<bool>::load(item));
    }
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
    return out;
}

PyObject* Conv<std::vector<bool>>::cast(const std::vector<bool>& v) {
    Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(v[i] ? Py_True : Py_False));
    return list.release();
}

void check_tuple_source(PyObject* o, Py_ssize_t k) {
    if (!PyTuple_Check(o)) raise_cannot_convert(o, kTupleKind);
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    if (n != k) {
        raise_value_error("expected tuple of length " + std::to_string(k) + ", but got tuple of length " +
                          std::to_string(n));
    }
}

void check_seq_pair_source(PyObject* o) {
    if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw ErrorAlreadySet{};
    if (n != 2) raise_value_error("expected a sequence of length 2 (got " + std::to_string(n) + ")");
}

Ref seq_pair_item(PyObject* o, Py_ssize_t i) { return check_ref(PySequence_GetItem(o, i)); }

DictWalker::DictWalker(PyObject* d) : d_(d), used_(PyDict_GET_SIZE(d)), remaining_(PyDict_GET_SIZE(d)) {}

bool DictWalker::next(PyObject** key, PyObject** value) {
    if (PyDict_GET_SIZE(d_) != used_) {
        used_ = -1;
        panic("dictionary changed size during iteration");
    }
    if (!PyDict_Next(d_, &pos_, key, value)) return false;
    if (remaining_ == 0) panic("dictionary keys changed during iteration");
    --remaining_;
    return true;
}

}  // namespace quorvel::py
