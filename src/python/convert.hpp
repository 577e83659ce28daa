// Conversions between Python objects and C++ values, one specialisation of
// `Conv<T>` per kind:
//   static T load(PyObject*)          - convert an argument; on failure the
//                                       Python error is set and
//                                       ErrorAlreadySet thrown
//   static PyObject* cast(const T&)   - a new reference (results are always
//                                       new objects, never aliases)
// The interpreter's own conversion errors are kept as they are; the binding
// code wraps plain TypeErrors with the parameter name afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/alloc_guard.hpp"
#include "core/fs_path.hpp"
#include "core/interrupt.hpp"
#include "python/py.hpp"

namespace quorvel::py {

template <class T, class Enable = void>
struct Conv;

// Kind names used in "'x' object cannot be converted to '...'" messages.
inline constexpr std::string_view kBoolKind = "bool";
inline constexpr std::string_view kTextKind = "str";
inline constexpr std::string_view kTupleKind = "tuple";
inline constexpr std::string_view kDictKind = "dict";

// A Python object passed through untouched (borrowed for the call).
struct Object {
    PyObject* ptr = nullptr;
};
// Marker for "no value" results (None).
struct None {};
inline constexpr None none{};

// A pair read from any sequence of exactly two items (by index).
template <class T>
struct SeqPair {
    T first, second;
};

// A dict converted in iteration order.
template <class K, class V>
struct OrderedMap {
    std::vector<std::pair<K, V>> items;
};

template <>
struct Conv<Object> {
    static Object load(PyObject* o) { return Object{o}; }
    static PyObject* cast(const Object& o) {
        Py_INCREF(o.ptr);
        return o.ptr;
    }
};

template <>
struct Conv<None> {
    static PyObject* cast(None) { Py_RETURN_NONE; }
};

template <>
struct Conv<double> {
    static double load(PyObject* o) {
        if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
        return v;
    }
    static PyObject* cast(double v) { return check(PyFloat_FromDouble(v)); }
};

template <>
struct Conv<uint64_t> {
    static uint64_t load(PyObject* o) {
        unsigned long long v;
        if (PyLong_Check(o)) {
            v = PyLong_AsUnsignedLongLong(o);
        } else {
            Ref idx = check_ref(PyNumber_Index(o));
            v = PyLong_AsUnsignedLongLong(idx.get());
        }
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
        return v;
    }
    static PyObject* cast(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
};

template <>
struct Conv<int64_t> {
    static int64_t load(PyObject* o) {
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        return v;
    }
    static PyObject* cast(int64_t v) { return check(PyLong_FromLongLong(v)); }
};

// Narrower integers: read at full width (so the interpreter's own errors for
// negative or huge values stay as they are), then range-checked.
[[noreturn]] void raise_out_of_range();

template <class T>
struct Conv<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && (sizeof(T) < 8)>> {
    static T load(PyObject* o) {
        if constexpr (std::is_unsigned_v<T>) {
            uint64_t v = Conv<uint64_t>::load(o);
            if (v > std::numeric_limits<T>::max()) raise_out_of_range();
            return static_cast<T>(v);
        } else {
            int64_t v = Conv<int64_t>::load(o);
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) raise_out_of_range();
            return static_cast<T>(v);
        }
    }
    static PyObject* cast(T v) { return check(PyLong_FromLong(static_cast<long>(v))); }
};

template <>
struct Conv<bool> {
    static bool load(PyObject* o);
    static PyObject* cast(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
};

template <>
struct Conv<std::string> {
    static std::string load(PyObject* o) {
        if (!PyUnicode_Check(o)) raise_cannot_convert(o, kTextKind);
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) throw ErrorAlreadySet{};
        return std::string(s, static_cast<size_t>(n));
    }
    static PyObject* cast(const std::string& v) {
        return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
    }
};

// A path from a str, encoded as os.fsencode encodes it (the file system
// encoding, lone surrogates back to the bytes they stand for); back to a
// str as os.fsdecode decodes it.
template <>
struct Conv<FsPath> {
    static FsPath load(PyObject* o);
    static PyObject* cast(const FsPath& v) {
        return check(PyUnicode_DecodeFSDefaultAndSize(v.native.data(), static_cast<Py_ssize_t>(v.native.size())));
    }
};

template <>
struct Conv<std::string_view> {
    static PyObject* cast(std::string_view v) {
        return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
    }
};

template <class T>
struct Conv<std::optional<T>> {
    static std::optional<T> load(PyObject* o) {
        if (o == Py_None) return std::nullopt;
        return Conv<T>::load(o);
    }
    static PyObject* cast(const std::optional<T>& v) {
        if (!v) Py_RETURN_NONE;
        return Conv<T>::cast(*v);
    }
    static PyObject* cast(std::optional<T>&& v) {
        if (!v) Py_RETURN_NONE;
        return Conv<T>::cast(std::move(*v));
    }
};

// Checks that `o` can be read as a list: not a str, and a sequence.
void check_list_source(PyObject* o);

// The most items reserved ahead from a sequence's reported length. The
// length comes from `__len__`, which may overstate what iteration yields:
// beyond this the vector grows as items arrive. Arrays (see
// `is_array_source`) report their true length and reserve all of it.
inline constexpr Py_ssize_t kListReserveCap = 4096;

// A numpy array (exactly, not a subclass) or, unless `numpy_only`, a
// memoryview or array.array: objects whose items, read by iteration, are
// the values in their buffer and whose length is exact. Subclasses such as
// masked arrays and matrices iterate differently and are not included, nor
// are multi-dimensional memoryviews (which cannot be iterated). Decided by
// the type object, never by its name alone (a Python class may take any
// name): numpy's ndarray is the static type of that name (only C code makes
// static types), array.array the very type of the array module.
bool is_array_source(PyObject* o, bool numpy_only);

// Keeps the array module's array type for `is_array_source`; called once
// when the module is initialised. Without that module (an ImportError),
// array.array objects convert as any other sequence.
void init_conversions();

// After a failed query whose result is only a hint (a sequence's length):
// clears an ordinary failure (an Exception other than MemoryError) and
// throws anything else, so that Ctrl-C, running out of memory and the
// exits that are not Exceptions (SystemExit, a panic) end the call.
void ignore_ordinary_error();

// True when converting `o` to a parameter can run no Python code that could
// change other arguments: None, bool, exact int, float and str, numpy's own
// scalars, arrays (numpy, memoryview, array.array) of any item type but
// objects, and exact lists and tuples of those, one level of nesting deep
// (the rows of a matrix). False for everything else (conservatively: an
// object's own conversion slots may run Python code). A null `o` (no
// argument) is true.
bool converts_without_python(PyObject* o);

// The buffer of a float64 array, for reading in one copy. `open` acquires
// it when `o` qualifies (`is_array_source`, numpy only for 2-D; native
// float64 items; exactly `ndim` dimensions); otherwise it returns false with
// no error set and the caller converts item by item as for any sequence,
// with the same results and errors. Any strides are read (negative,
// non-unit, Fortran order); the destructor releases the buffer.
class FloatBuffer {
public:
    FloatBuffer() = default;
    // Some exporters point the view's shape or strides into the Py_buffer
    // itself (array.array and PyBuffer_FillInfo use &view->itemsize as the
    // stride): a moved view must point into its new home, not the old one.
    FloatBuffer(FloatBuffer&& o) noexcept : view_(o.view_), open_(std::exchange(o.open_, false)) {
        rebase_from(o.view_);
    }
    FloatBuffer& operator=(FloatBuffer&&) = delete;
    ~FloatBuffer() { close(); }

    bool open(PyObject* o, int ndim);
    bool is_open() const { return open_; }
    // Releases the buffer (if open).
    void close() {
        if (open_) PyBuffer_Release(&view_);
        open_ = false;
    }
    size_t rows() const { return static_cast<size_t>(view_.shape[0]); }
    size_t cols() const { return view_.ndim == 2 ? static_cast<size_t>(view_.shape[1]) : 1; }
    // rows() * cols(), or MemoryError when that many doubles cannot be held
    // (a broadcast array can report far more items than it has memory).
    size_t checked_size() const;
    // The items in row-major order as one run of memory, or null when the
    // buffer is strided otherwise.
    const double* contiguous() const;
    // contiguous(), when it is also aligned for doubles: the items can then
    // be read in place; null otherwise.
    const double* in_place() const {
        const double* p = contiguous();
        return p && reinterpret_cast<uintptr_t>(p) % alignof(double) == 0 ? p : nullptr;
    }
    // Copies row `i` (for a 1-D buffer, item `i`) to `dst`.
    void copy_row(size_t i, double* dst) const;

private:
    void rebase_from(const Py_buffer& old) noexcept;

    Py_buffer view_{};
    bool open_ = false;
};

// Allocation failures while sizing a converted value raise MemoryError.
[[noreturn]] void raise_no_memory();

// Appends a buffer's items in row-major order to `out`.
void append_float_buffer(const FloatBuffer& b, std::vector<double>& out);

// A 2-D float64 array read as rows; nullopt (no error set) when `o` does
// not qualify (see FloatBuffer).
std::optional<std::vector<std::vector<double>>> load_float_rows(PyObject* o);

// A matrix read into one row-major block: `rows` rows, `cols` the length of
// row 0 (0 without rows) and `ragged` set when another row differs in
// length (the block then holds every item in order). A 2-D float64 array
// is read in one copy, any other sequence of sequences item by item with
// the results and errors of converting `std::vector<std::vector<double>>`.
void load_float_block(PyObject* o, size_t& rows, size_t& cols, bool& ragged, std::vector<double>& data);

// Makes room for `more` items after those `v` holds, growing at least
// geometrically; MemoryError when they cannot be allocated, or when they
// would take more memory than the size guard allows (an array can report
// far more items than it has memory, and converting them one by one would
// run for minutes): refused before anything is allocated.
// Items are counted at no less than a float's size, so that a parameter of
// small items (bools) refuses the same array as a float parameter does.
template <class V>
void reserve_items(V& v, size_t more) {
    const size_t want = v.size() + more;
    if (want <= v.capacity()) return;
    constexpr size_t item = std::max(sizeof(typename V::value_type), sizeof(double));
    if (want < more || !allocation_fits(want, item)) raise_no_memory();
    try {
        v.reserve(std::max(want, 2 * v.capacity()));
    } catch (const std::bad_alloc&) {
        raise_no_memory();
    } catch (const std::length_error&) {
        raise_no_memory();
    }
}

// Hands each item of the sequence `o` to `fn` in order, as conversion to a
// list reads it: a str or non-sequence is refused (`check_list_source`);
// lists and tuples are read by index with the length read again at every
// step (an item's conversion may run Python code that changes a list), any
// other sequence by iteration. Each item is held while `fn` runs. `reserve`
// is first told how many items to expect: the exact length of a list,
// tuple or array, at most kListReserveCap for other sequences. `quick`, when
// given, is tried first on the items of a list or tuple and takes those it
// can handle without running Python code (such items need no hold).
// `first` items of a list or tuple are skipped (a caller that has read a
// leading run itself). Every kConversionPollMask + 1 items the conversion polls
// for interrupts, so that converting a long array answers Ctrl-C.
inline bool no_quick_path(PyObject*) { return false; }

inline constexpr size_t kConversionPollMask = (size_t{1} << 16) - 1;

template <class F, class R, class Q = bool (*)(PyObject*)>
void for_each_item(PyObject* o, F&& fn, R&& reserve, Q&& quick = no_quick_path, Py_ssize_t first = 0) {
    check_list_source(o);
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        const bool list = PyList_CheckExact(o);
        reserve(static_cast<size_t>(Py_SIZE(o) - first));
        for (Py_ssize_t i = first; i < Py_SIZE(o); ++i) {
            poll_interrupt_every(static_cast<size_t>(i - first) + 1, kConversionPollMask);
            PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
            if (quick(item)) continue;
            Ref hold = Ref::borrow(item);
            fn(item);
        }
        return;
    }
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0)
        ignore_ordinary_error();
    else
        reserve(static_cast<size_t>(is_array_source(o, false) ? n : std::min(n, kListReserveCap)));
    Ref it = check_ref(PyObject_GetIter(o));
    size_t count = 0;
    while (PyObject* item = PyIter_Next(it.get())) {
        Ref hold = Ref::steal(item);
        fn(item);
        poll_interrupt_every(++count, kConversionPollMask);
    }
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
}

template <class T>
struct IsStdVector : std::false_type {};
template <class U, class A>
struct IsStdVector<std::vector<U, A>> : std::true_type {};

// The work of converting one item of a result list, for the interrupt poll
// of a long result: a row counts its items (its own conversion polls only
// once it is long itself).
template <class T>
size_t result_item_work(const T& v) {
    if constexpr (IsStdVector<T>::value)
        return v.size() + 1;
    else
        return 1;
}

template <class T>
struct Conv<std::vector<T>> {
    static std::vector<T> load(PyObject* o) {
        std::vector<T> out;
        load_into(o, out);
        return out;
    }
    // Appends the converted items of `o` to `out`.
    static void load_into(PyObject* o, std::vector<T>& out) {
        if constexpr (std::is_same_v<T, double>) {
            FloatBuffer b;
            if (b.open(o, 1)) return append_float_buffer(b, out);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
            if (auto rows = load_float_rows(o)) {
                if (out.empty()) {
                    out = std::move(*rows);
                } else {
                    for (auto& r : *rows) out.push_back(std::move(r));
                }
                return;
            }
        }
        auto reserve = [&](size_t n) { reserve_items(out, n); };
        auto convert = [&](PyObject* item) { out.push_back(Conv<T>::load(item)); };
        if constexpr (std::is_same_v<T, double>) {
            // The leading run of exact floats of a list or tuple is read
            // straight into place: reading them runs no Python code, so the
            // sequence cannot change meanwhile.
            Py_ssize_t run = 0;
            if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
                const Py_ssize_t n = Py_SIZE(o);
                PyObject* const* items = PySequence_Fast_ITEMS(o);
                const size_t at = out.size();
                reserve_items(out, static_cast<size_t>(n));
                out.resize(at + static_cast<size_t>(n));
                double* dst = out.data() + at;
                while (run < n && PyFloat_CheckExact(items[run])) {
                    dst[run] = PyFloat_AS_DOUBLE(items[run]);
                    ++run;
                }
                out.resize(at + static_cast<size_t>(run));
                if (run == n) return;
            }
            for_each_item(
                o, convert, reserve,
                [&](PyObject* item) {
                    if (!PyFloat_CheckExact(item)) return false;
                    out.push_back(PyFloat_AS_DOUBLE(item));
                    return true;
                },
                run);
        } else if constexpr (IsStdVector<T>::value) {
            // Rows: the items of all rows together must pass the size guard
            // (each row's own reservation is checked alone). The rows of an
            // array all have the first row's length, so an array's rows are
            // refused at once when they cannot all be held.
            using Item = typename T::value_type;
            const bool uniform = is_array_source(o, false);
            size_t expected = 0, items = 0;
            auto reserve_rows = [&](size_t n) {
                expected = n;
                reserve(n);
            };
            auto convert_row = [&](PyObject* item) {
                convert(item);
                const size_t len = out.back().size();
                uint64_t whole = 0;
                items += len;
                if (items < len || !allocation_fits(items, sizeof(Item)) ||
                    (uniform && (!checked_mul(len, expected, whole) || !allocation_fits(whole, sizeof(Item)))))
                    raise_no_memory();
            };
            for_each_item(o, convert_row, reserve_rows);
        } else {
            for_each_item(o, convert, reserve);
        }
    }
    // A long result answers Ctrl-C while it is converted: the poll
    // throws, and the list, with the items made so far, is released.
    static PyObject* cast(const std::vector<T>& v) {
        Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(v.size())));
        InterruptPoller poll(kConversionPollMask + 1);
        for (size_t i = 0; i < v.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Conv<T>::cast(v[i]));
            poll.tick(result_item_work(v[i]));
        }
        return list.release();
    }
    // A result vector is moved element by element into the new objects.
    static PyObject* cast(std::vector<T>&& v) {
        Ref list = check_ref(PyList_New(static_cast<Py_ssize_t>(v.size())));
        InterruptPoller poll(kConversionPollMask + 1);
        for (size_t i = 0; i < v.size(); ++i) {
            const size_t work = result_item_work(v[i]);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Conv<T>::cast(std::move(v[i])));
            poll.tick(work);
        }
        return list.release();
    }
};

// vector<bool> is special in C++; give it the same behaviour.
template <>
struct Conv<std::vector<bool>> {
    static std::vector<bool> load(PyObject* o);
    static PyObject* cast(const std::vector<bool>& v);
};

void check_tuple_source(PyObject* o, Py_ssize_t k);

template <class... Ts>
struct Conv<std::tuple<Ts...>> {
    static std::tuple<Ts...> load(PyObject* o) {
        check_tuple_source(o, sizeof...(Ts));
        return load_items(o, std::index_sequence_for<Ts...>{});
    }
    static PyObject* cast(const std::tuple<Ts...>& v) {
        Ref t = check_ref(PyTuple_New(sizeof...(Ts)));
        cast_items(t.get(), v, std::index_sequence_for<Ts...>{});
        return t.release();
    }

private:
    template <size_t... I>
    static std::tuple<Ts...> load_items(PyObject* o, std::index_sequence<I...>) {
        // Braced initialisation evaluates the items in order.
        return std::tuple<Ts...>{Conv<Ts>::load(PyTuple_GET_ITEM(o, I))...};
    }
    template <size_t... I>
    static void cast_items(PyObject* t, const std::tuple<Ts...>& v, std::index_sequence<I...>) {
        (PyTuple_SET_ITEM(t, I, Conv<Ts>::cast(std::get<I>(v))), ...);
    }
};

template <class A, class B>
struct Conv<std::pair<A, B>> {
    static std::pair<A, B> load(PyObject* o) {
        check_tuple_source(o, 2);
        A a = Conv<A>::load(PyTuple_GET_ITEM(o, 0));
        B b = Conv<B>::load(PyTuple_GET_ITEM(o, 1));
        return {std::move(a), std::move(b)};
    }
    static PyObject* cast(const std::pair<A, B>& v) {
        Ref t = check_ref(PyTuple_New(2));
        PyTuple_SET_ITEM(t.get(), 0, Conv<A>::cast(v.first));
        PyTuple_SET_ITEM(t.get(), 1, Conv<B>::cast(v.second));
        return t.release();
    }
};

// Reads item `i` of a sequence of exactly two items.
Ref seq_pair_item(PyObject* o, Py_ssize_t i);
void check_seq_pair_source(PyObject* o);

template <class T>
struct Conv<SeqPair<T>> {
    static SeqPair<T> load(PyObject* o) {
        check_seq_pair_source(o);
        Ref a = seq_pair_item(o, 0);
        T first = Conv<T>::load(a.get());
        Ref b = seq_pair_item(o, 1);
        T second = Conv<T>::load(b.get());
        return {std::move(first), std::move(second)};
    }
};

// Iterates a dict in order, panicking as the interpreter's own iterator
// would when the dict changes size or keys while being converted.
class DictWalker {
public:
    explicit DictWalker(PyObject* d);
    bool next(PyObject** key, PyObject** value);

private:
    PyObject* d_;
    Py_ssize_t pos_ = 0;
    Py_ssize_t used_;
    Py_ssize_t remaining_;
};

// Converts the dict `o` item by item, in its order, and hands each converted
// key and value to `put`, polling for interrupts as for_each_item does.
template <class K, class V, class Put>
void load_dict(PyObject* o, Put&& put) {
    if (!PyDict_Check(o)) raise_cannot_convert(o, kDictKind);
    DictWalker w(o);
    PyObject *k, *v;
    size_t count = 0;
    while (w.next(&k, &v)) {
        poll_interrupt_every(++count, kConversionPollMask);
        Ref kh = Ref::borrow(k), vh = Ref::borrow(v);
        K key = Conv<K>::load(k);
        V val = Conv<V>::load(v);
        put(std::move(key), std::move(val));
    }
}

// A new dict of the (key, value) pairs of `items`, in their order.
template <class K, class V, class Items>
PyObject* cast_dict(const Items& items) {
    Ref d = check_ref(PyDict_New());
    InterruptPoller poll(kConversionPollMask + 1);
    for (const auto& [k, v] : items) {
        poll.tick();
        Ref kk = Ref::steal(Conv<K>::cast(k));
        Ref vv = Ref::steal(Conv<V>::cast(v));
        if (PyDict_SetItem(d.get(), kk.get(), vv.get()) < 0) throw ErrorAlreadySet{};
    }
    return d.release();
}

template <class K, class V>
struct Conv<OrderedMap<K, V>> {
    static OrderedMap<K, V> load(PyObject* o) {
        OrderedMap<K, V> out;
        load_dict<K, V>(o, [&](K&& key, V&& val) { out.items.emplace_back(std::move(key), std::move(val)); });
        return out;
    }
    static PyObject* cast(const OrderedMap<K, V>& m) { return cast_dict<K, V>(m.items); }
};

template <class MapT>
struct MapConv {
    using K = typename MapT::key_type;
    using V = typename MapT::mapped_type;
    static MapT load(PyObject* o) {
        MapT out;
        load_dict<K, V>(o, [&](K&& key, V&& val) { out.insert_or_assign(std::move(key), std::move(val)); });
        return out;
    }
    static PyObject* cast(const MapT& m) { return cast_dict<K, V>(m); }
};
template <class K, class V>
struct Conv<std::map<K, V>> : MapConv<std::map<K, V>> {};
template <class K, class V>
struct Conv<std::unordered_map<K, V>> : MapConv<std::unordered_map<K, V>> {};

// ---- helpers over Conv -------------------------------------------------------

template <class T>
PyObject* to_py(const T& v) {
    return Conv<std::decay_t<T>>::cast(v);
}
template <class T>
T from_py(PyObject* o) {
    return Conv<T>::load(o);
}

}  // namespace quorvel::py
