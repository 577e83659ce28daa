// The conversion of matrix arguments (`RowBlock`) from Python: a 2-D
// float64 array in one copy, any other sequence of rows item by item.
#pragma once

#include "python/convert.hpp"
#include "quant/dense.hpp"

namespace quorvel::py {

template <>
struct Conv<quant::RowBlock> {
    static quant::RowBlock load(PyObject* o) {
        quant::RowBlock b;
        load_float_block(o, b.rows, b.cols, b.ragged, b.data);
        return b;
    }
};

}  // namespace quorvel::py
