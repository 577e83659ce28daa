// The conversion of matrix arguments (`RowBlock`) from Python: a 2-D
// float64 array in one copy, or read in place when it is C-contiguous and
// aligned and no later argument's conversion may run Python code (its
// buffer held until the call returns); any other sequence of rows item by
// item.
#pragma once

#include "python/function.hpp"
#include "quant/numerics/dense.hpp"

namespace quorvel::py {

template <>
struct Conv<quant::RowBlock> {
    static quant::RowBlock load(PyObject* o) {
        quant::RowBlock b;
        load_float_block(o, b.rows, b.cols, b.ragged, b.data);
        return b;
    }
};

struct RowBlockHolder {
    FloatBuffer buffer;
    quant::RowBlock block;
};

template <>
struct ArgTraits<const quant::RowBlock&> {
    using Holder = RowBlockHolder;
    // Read in place only when converting no later argument may run Python
    // code (see ArgTraits<std::span<const double>>).
    static Holder load(PyObject* o, bool later_may_run_python = true) {
        Holder h;
        if (h.buffer.open(o, 2)) {
            if (const double* p = later_may_run_python ? nullptr : h.buffer.in_place()) {
                h.block.rows = h.buffer.rows();
                h.block.cols = h.buffer.cols();
                h.block.external = p;
                return h;
            }
            h.buffer.close();
        }
        h.block = Conv<quant::RowBlock>::load(o);
        return h;
    }
    static const quant::RowBlock& get(Holder& h) { return h.block; }
};

}  // namespace quorvel::py
