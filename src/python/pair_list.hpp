// `F64PairList`: an argument given as a sequence (not a str) of 2-tuples of
// numbers, such as [(value, weight), ...]. Each element must be a tuple of
// exactly two items (anything else is a TypeError); the items convert as
// floats do.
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
        Ref it = check_ref(PyObject_GetIter(o));
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref hold = Ref::steal(item);
            if (!PyTuple_Check(item)) raise_cannot_convert(item, kTupleKind);
            const Py_ssize_t n = PyTuple_GET_SIZE(item);
            if (n != 2)
                raise_type_error("expected a tuple of 2 numbers, got a tuple of " + std::to_string(n) + " items");
            const double a = Conv<double>::load(PyTuple_GET_ITEM(item, 0));
            const double b = Conv<double>::load(PyTuple_GET_ITEM(item, 1));
            out.items.emplace_back(a, b);
        }
        if (PyErr_Occurred()) throw ErrorAlreadySet{};
        return out;
    }
};

}  // namespace quorvel::py
