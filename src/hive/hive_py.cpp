// The hive's registration step: every hive class, in the fixed order of the
// table in hive_py.hpp.
#include "hive/hive_py.hpp"

#include "python/steps.hpp"

namespace quorvel::py {

namespace hivepy {
PyObject* unset_sentinel() {
    static PyObject* sentinel = check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return sentinel;
}
}  // namespace hivepy

void register_hive(Module& m) {
#define QUORVEL_HIVE_CALL_ADDER(name) \
    if (hivepy::add_##name) hivepy::add_##name(m);
    QUORVEL_HIVE_CLASSES(QUORVEL_HIVE_CALL_ADDER)
#undef QUORVEL_HIVE_CALL_ADDER
}

}  // namespace quorvel::py
