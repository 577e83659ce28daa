// Out-of-line parts of the conversions: the checks with error texts, the
// bool rule (True/False only, numpy bools through their truth slot) and the
// dict walker that notices a dict changed during conversion.
#include "python/convert.hpp"
#include "core/alloc_guard.hpp"

#include <bit>
#include <cstring>
#include <cstdint>
#include <type_traits>

namespace quorvel::py {

namespace {
// A static type (made by C code; Python code makes only heap types, and
// cannot rename a static one) named `name`: one of numpy's own types.
bool is_static_type_named(PyTypeObject* t, const char* name) {
    return !PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && std::strcmp(t->tp_name, name) == 0;
}

bool is_numpy_bool(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);  // "numpy.bool_" or "numpy.bool"
    return is_static_type_named(t, "numpy.bool_") || is_static_type_named(t, "numpy.bool");
}

// The array module's array type (a heap type made by C code), or null.
PyTypeObject* g_array_type = nullptr;
}  // namespace

void init_conversions() {
    if (g_array_type) return;
    Ref mod = Ref::steal(PyImport_ImportModule("array"));
    if (!mod) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        return;
    }
    Ref type = check_ref(PyObject_GetAttrString(mod.get(), "array"));
    // Only C code makes immutable types: a stand-in placed in sys.modules
    // by Python code is not taken.
    if (PyType_Check(type.get()) &&
        PyType_HasFeature(reinterpret_cast<PyTypeObject*>(type.get()), Py_TPFLAGS_IMMUTABLETYPE))
        g_array_type = reinterpret_cast<PyTypeObject*>(type.release());  // kept for the process
}

void ignore_ordinary_error() {
    if (!PyErr_Occurred()) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        throw ErrorAlreadySet{};
    PyErr_Clear();
}

FsPath Conv<FsPath>::load(PyObject* o) {
    if (!PyUnicode_Check(o)) raise_cannot_convert(o, kTextKind);
    const Ref native = check_ref(PyUnicode_EncodeFSDefault(o));
    // Shown as UTF-8; a lone surrogate (a byte os.fsdecode could not
    // decode) as its escape.
    const Ref shown = check_ref(PyUnicode_AsEncodedString(o, "utf-8", "backslashreplace"));
    return FsPath(std::string(PyBytes_AS_STRING(native.get()), static_cast<size_t>(PyBytes_GET_SIZE(native.get()))),
                  std::string(PyBytes_AS_STRING(shown.get()), static_cast<size_t>(PyBytes_GET_SIZE(shown.get()))));
}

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

void raise_no_memory() {
    PyErr_NoMemory();
    throw ErrorAlreadySet{};
}

bool is_array_source(PyObject* o, bool numpy_only) {
    PyTypeObject* t = Py_TYPE(o);
    if (!t->tp_as_buffer || !t->tp_as_buffer->bf_getbuffer) return false;
    if (is_static_type_named(t, "numpy.ndarray")) return true;
    if (numpy_only) return false;
    if (t == &PyMemoryView_Type) return PyMemoryView_GET_BUFFER(o)->ndim == 1;
    return t == g_array_type;
}

namespace {
// None, bool, exact int, float and str, and numpy's own scalar types (static
// types named numpy.*, whose conversion slots are C code).
bool is_plain_scalar(PyObject* o) {
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o))
        return true;
    PyTypeObject* t = Py_TYPE(o);
    return !PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && std::strncmp(t->tp_name, "numpy.", 6) == 0 &&
           !is_static_type_named(t, "numpy.ndarray");
}

// An array whose items are not Python objects: iterating it and converting
// its items runs the exporter's own C code only.
bool is_plain_array(PyObject* o) {
    if (!is_array_source(o, false)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) {
        ignore_ordinary_error();
        return false;
    }
    const bool plain = view.format && std::strchr(view.format, 'O') == nullptr;
    PyBuffer_Release(&view);
    return plain;
}

bool converts_without_python(PyObject* o, int depth) {
    if (is_plain_scalar(o)) return true;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        if (depth == 0) return false;
        // Reading the items runs no Python code, so the sequence stays as seen.
        for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i)
            if (!converts_without_python(PySequence_Fast_GET_ITEM(o, i), depth - 1)) return false;
        return true;
    }
    return is_plain_array(o);
}
}  // namespace

bool converts_without_python(PyObject* o) { return !o || converts_without_python(o, 2); }

namespace {
// Native-order float64 in struct-module notation.
bool is_float64_format(const char* f) {
    if (!f) return false;
    if (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little) ||
        (f[0] == '>' && std::endian::native == std::endian::big))
        ++f;
    return f[0] == 'd' && f[1] == '\0';
}
}  // namespace

bool FloatBuffer::open(PyObject* o, int ndim) {
    if (!is_array_source(o, ndim != 1)) return false;
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) {
        ignore_ordinary_error();
        return false;
    }
    if (view_.ndim != ndim || view_.itemsize != sizeof(double) || view_.suboffsets ||
        !is_float64_format(view_.format)) {
        // Released at once: the general path may run Python code that
        // resizes the array, which an open export would forbid.
        PyBuffer_Release(&view_);
        return false;
    }
    open_ = true;
    return true;
}

void FloatBuffer::rebase_from(const Py_buffer& old) noexcept {
    const auto from = reinterpret_cast<uintptr_t>(&old);
    const auto to = reinterpret_cast<uintptr_t>(&view_);
    auto rebase = [&](auto*& p) {
        const auto at = reinterpret_cast<uintptr_t>(p);
        if (p && at >= from && at < from + sizeof(Py_buffer))
            p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(to + (at - from));
    };
    rebase(view_.shape);
    rebase(view_.strides);
    rebase(view_.suboffsets);
    rebase(view_.format);
}

size_t FloatBuffer::checked_size() const {
    const size_t r = rows(), c = cols();
    if (c != 0 && r > std::vector<double>().max_size() / c) raise_no_memory();
    // A broadcast array can report far more items than memory holds: the
    // copy is refused before anything is allocated.
    if (!allocation_fits(r * c, sizeof(double))) raise_no_memory();
    return r * c;
}

const double* FloatBuffer::contiguous() const {
    const Py_ssize_t item = sizeof(double);
    if (view_.ndim == 1) {
        if (view_.shape[0] > 1 && view_.strides[0] != item) return nullptr;
    } else if ((view_.shape[1] > 1 && view_.strides[1] != item) ||
               (view_.shape[0] > 1 && view_.strides[0] != item * view_.shape[1])) {
        return nullptr;
    }
    return static_cast<const double*>(view_.buf);
}

void FloatBuffer::copy_row(size_t i, double* dst) const {
    const char* p = static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * view_.strides[0];
    if (view_.ndim == 1) {
        std::memcpy(dst, p, sizeof(double));
        return;
    }
    const size_t c = cols();
    const Py_ssize_t s = view_.strides[1];
    if (s == sizeof(double)) {
        std::memcpy(dst, p, c * sizeof(double));
        return;
    }
    // Item by item: a strided buffer need not be aligned for doubles.
    for (size_t j = 0; j < c; ++j, p += s) std::memcpy(dst + j, p, sizeof(double));
}

// A buffer of hundreds of millions of items takes a second or more to
// copy: the copies below go in blocks of about kBufferBlock items, polling
// for interrupts between blocks.
constexpr size_t kBufferBlock = size_t{1} << 20;

void append_float_buffer(const FloatBuffer& b, std::vector<double>& out) {
    const size_t n = b.checked_size();
    reserve_items(out, n);
    if (const double* p = b.contiguous()) {
        for (size_t done = 0; done < n; done += kBufferBlock) {
            if (done) poll_interrupt();
            out.insert(out.end(), p + done, p + std::min(n, done + kBufferBlock));
        }
        return;
    }
    const size_t at = out.size(), c = b.cols(), rows = b.rows();
    // Rows per block, at least one.
    const size_t block = c ? std::max<size_t>(1, kBufferBlock / c) : rows;
    for (size_t i = 0; i < rows; i += block) {
        if (i) poll_interrupt();
        const size_t end = std::min(rows, i + block);
        out.resize(at + end * c);  // within the reserved room
        double* dst = out.data() + at;
        for (size_t r = i; r < end; ++r) b.copy_row(r, dst + r * c);
    }
}

std::optional<std::vector<std::vector<double>>> load_float_rows(PyObject* o) {
    FloatBuffer b;
    if (!b.open(o, 2)) return std::nullopt;
    b.checked_size();
    const size_t r = b.rows(), c = b.cols();
    std::vector<std::vector<double>> out;
    try {
        out.reserve(r);
        InterruptPoller poll(kBufferBlock);
        for (size_t i = 0; i < r; ++i) {
            out.emplace_back(c);
            if (c) b.copy_row(i, out.back().data());
            poll.tick(c + 1);
        }
    } catch (const std::bad_alloc&) {
        raise_no_memory();
    }
    return out;
}

void load_float_block(PyObject* o, size_t& rows, size_t& cols, bool& ragged, std::vector<double>& data) {
    rows = cols = 0;
    ragged = false;
    data.clear();
    {
        FloatBuffer b;
        if (b.open(o, 2)) {
            append_float_buffer(b, data);
            rows = b.rows();
            cols = b.cols();
            return;
        }
    }
    // Row by row as a list of lists converts, each row appended to the block.
    size_t expected = 0;
    for_each_item(
        o,
        [&](PyObject* row) {
            const size_t before = data.size();
            Conv<std::vector<double>>::load_into(row, data);
            const size_t len = data.size() - before;
            if (rows == 0) {
                cols = len;
                // Room for the remaining rows at the first one's width. A
                // block beyond the size guard is refused before converting
                // further (an array can report far more rows than it has
                // memory); otherwise the room is only a hint (rows may be
                // shorter), so a failure to get it is no error.
                uint64_t total = 0;
                if (cols != 0 && expected > 1) {
                    if (!checked_mul(cols, expected, total) || !allocation_fits(total, sizeof(double)))
                        raise_no_memory();
                    try {
                        data.reserve(total);
                    } catch (const std::bad_alloc&) {
                    } catch (const std::length_error&) {
                    }
                }
            } else if (len != cols) {
                ragged = true;
            }
            ++rows;
        },
        [&](size_t n) { expected = n; });
}

void check_list_source(PyObject* o) {
    if (PyUnicode_Check(o)) raise_type_error("a str is not accepted where a list is expected");
    if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
}

std::vector<bool> Conv<std::vector<bool>>::load(PyObject* o) {
    std::vector<bool> out;
    for_each_item(
        o, [&](PyObject* item) { out.push_back(Conv<bool>::load(item)); },
        [&](size_t n) { reserve_items(out, n); });
    return out;
}

PyObject* Conv<std::vector<bool>>::cast(const std::vector<bool>& v) {
    Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(v[i] ? Py_True : Py_False));
        poll_interrupt_every(i + 1, kConversionPollMask);
    }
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
