// Conversion of a list of (float, float) tuples, such as an order-book side
// of (price, size) levels: any sequence but a str, each element a tuple of
// exactly two numbers (each read like a float argument). An element that is
// not a tuple, or a tuple of another length, is a TypeError.
#pragma once

#include <utility>
#include <vector>

#include "python/convert.hpp"

namespace quorvel::py {

struct F64PairList {
    std::vector<std::pair<double, double>> items;
};

template <>
struct Conv<F64PairList> {
    static F64PairList load(PyObject* o) {
        check_list_source(o);
        F64PairList out;
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0)
            PyErr_Clear();
        else
            out.items.reserve(static_cast<size_t>(n));
        Ref it = check_ref(PyObject_GetIter(o));
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref hold = Ref::steal(item);
            if (!PyTuple_Check(item)) raise_cannot_convert(item, kTupleKind);
            if (PyTuple_GET_SIZE(item) != 2)
                raise_type_error("expected tuple of length 2, but got tuple of length " +
                                 std::to_string(PyTuple_GET_SIZE(item)));
            double a = Conv<double>::load(PyTuple_GET_ITEM(item, 0));
            double b = Conv<double>::load(PyTuple_GET_ITEM(item, 1));
            out.items.emplace_back(a, b);
        }
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        return out;
    }
};

}  // namespace quorvel::py
