"""Float vectors and matrices read from numpy arrays. A float64 array (1-D as
a vector, 2-D as a matrix) is read from its buffer in one copy whatever its
strides; every other array (other dtypes, 0-d or 3-d, subclasses) and every
other sequence converts item by item with the same results and errors as
before."""

import array
import os
import struct
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _quorvel as q
from helpers import SLOWDOWN, error_text, run_out_of_memory

VALUES = np.array([0.5, -1.25, np.inf, -0.0, 5e-324, np.nan, 1e300, 3.0])


def bits(values):
    return struct.pack(f"{len(values)}d", *values)


def stored(v):
    """The vector as a record stores it (an exact round trip)."""
    return q.Individual(v).genome


def unaligned(values):
    """A float64 view whose items sit at odd addresses (stride 9)."""
    packed = np.zeros(len(values), dtype=[("pad", "i1"), ("x", "f8")])
    packed["x"] = values
    return packed["x"]


def misaligned(values):
    """A C-contiguous float64 array one byte off an 8-byte boundary."""
    values = np.asarray(values, dtype=np.float64)
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    a = raw[1:].view(np.float64).reshape(values.shape)
    a[...] = values
    return a


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


M = VALUES.reshape(2, 4)
VECTORS = {
    "contiguous": lambda: VALUES.copy(),
    "reversed": lambda: VALUES[::-1],
    "every other": lambda: VALUES[::2],
    "column of a C-order matrix": lambda: M[:, 1],
    "row of a Fortran-order matrix": lambda: np.asfortranarray(M)[1],
    "read-only": lambda: read_only(VALUES),
    "unaligned": lambda: unaligned(VALUES),
    "contiguous but misaligned": lambda: misaligned(VALUES),
    "broadcast (stride 0)": lambda: np.broadcast_to(np.float64(2.5), (4,)),
    "big-endian": lambda: VALUES.astype(">f8"),
    "float32": lambda: np.array([0.1, -2.5, np.inf, np.nan, -0.0], dtype=np.float32),
    "int64": lambda: np.arange(-3, 4),
    "bool": lambda: np.array([True, False, True]),
    "object": lambda: np.array([1.5, 2, np.float32(0.25)], dtype=object),
    "memoryview": lambda: memoryview(VALUES.copy()),
    "array.array": lambda: array.array("d", VALUES.tolist()),
    "list of numpy scalars": lambda: list(VALUES),
    "tuple of numpy scalars": lambda: tuple(VALUES[::-1]),
}


@pytest.mark.parametrize("case", VECTORS)
def test_vectors_read_every_layout_and_dtype_exactly(case):
    a = VECTORS[case]()
    reference = [float(x) for x in a]
    assert bits(stored(a)) == bits(reference)
    assert repr(q.ema(a, 3)) == repr(q.ema(reference, 3))


def matrix_results(m):
    """Results of a function taking a matrix as one block and one taking rows."""
    lw = q.ledoit_wolf_shrinkage(m)
    fit = q.ridge_fit(m, [float(i % 3) for i in range(len(m))], 0.1)
    return lw, (fit.coefficients, fit.intercept, fit.r_squared), q.population_diversity(m)


G = np.array([[1.0, -2.0, 0.5], [3.0, 0.25, -1.0], [2.0, 4.0, 8.0], [-0.5, 1.5, 2.5], [6.0, -3.0, 1.0]])
MATRICES = {
    "C-order": lambda: G.copy(),
    "Fortran-order": lambda: np.asfortranarray(G),
    "rows reversed": lambda: G[::-1],
    "columns reversed": lambda: G[:, ::-1],
    "strided both ways": lambda: np.vstack([G, G])[::2, ::-1],
    "transposed view": lambda: np.ascontiguousarray(G.T).T,
    "read-only": lambda: read_only(G),
    "unaligned": lambda: unaligned(G.ravel()).reshape(5, 3),
    "contiguous but misaligned": lambda: misaligned(G),
    "float32": lambda: G.astype(np.float32),
    "int64": lambda: (G * 4).astype(np.int64),
    "big-endian": lambda: G.astype(">f8"),
    "list of 1-D arrays": lambda: list(G),
    "list of strided 1-D arrays": lambda: [r[::-1] for r in G],
    "tuple of lists": lambda: tuple(r.tolist() for r in G),
}


@pytest.mark.parametrize("case", MATRICES)
def test_matrices_read_every_layout_and_dtype_exactly(case):
    m = MATRICES[case]()
    reference = [[float(x) for x in row] for row in m]
    assert matrix_results(m) == matrix_results(reference)
    kf = q.KalmanFilter(3, 1)
    square = np.asarray(m)[:3]
    kf.set_covariance(square)
    assert kf.covariance() == [[float(x) for x in row] for row in square]


def float_error(x):
    with pytest.raises(TypeError) as info:
        float(x)
    return str(info.value)


# numpy's own text for an array of several items read as one float
NOT_A_SCALAR = float_error(np.ones(2))


class Rows:
    """A sequence that is not an array: iterated like any other."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "call, expected",
    [
        # empty arrays of either rank read as empty
        (lambda: q.ema(np.array([]), 3), 0.0),
        (lambda: q.ema(np.zeros((0,)).reshape(0)[::-1], 3), 0.0),
        (lambda: q.ledoit_wolf_shrinkage(np.zeros((0, 3))), ValueError("Need at least 2 observations")),
        (lambda: q.ledoit_wolf_shrinkage(np.zeros((4, 0))), ValueError("Empty returns")),
        (lambda: q.lasso_fit(np.zeros((3, 0)), [1.0, 2.0, 3.0]), ValueError("x must have at least one feature")),
        (lambda: q.population_diversity(np.zeros((0, 3))), 0.0),
        # a matrix given as a sequence of rows keeps its shape rules
        (lambda: q.ledoit_wolf_shrinkage(Rows([np.ones(2), np.ones(3)])),
         ValueError("All rows must have the same length")),
        (lambda: q.elastic_net_predict([[1.0, 2.0], [1.0]], q.ridge_fit([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]],
                                                                          [1.0, 2.0, 3.0])),
         ValueError("feature dimension mismatch")),
        (lambda: q.elastic_net_predict(np.ones((2, 3)), q.ridge_fit([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]],
                                                                    [1.0, 2.0, 3.0])),
         ValueError("feature dimension mismatch")),
    ],
)
def test_empty_and_misshapen_arrays(call, expected):
    if isinstance(expected, Exception):
        assert error_text(type(expected), call) == str(expected)
    else:
        assert call() == expected


@pytest.mark.parametrize(
    "call, exc, text",
    [
        # a 0-d array is not a sequence of items
        (lambda: q.ema(np.array(1.5), 3), TypeError, "argument 'values': iteration over a 0-d array"),
        (lambda: q.ledoit_wolf_shrinkage(np.array(1.5)), TypeError, "argument 'returns': iteration over a 0-d array"),
        # a matrix where a vector is expected, a vector or a 3-d array where a matrix is
        (lambda: q.ema(np.ones((2, 3)), 3), TypeError,
         "argument 'values': " + NOT_A_SCALAR),
        (lambda: q.ledoit_wolf_shrinkage(np.ones(3)), TypeError,
         "argument 'returns': 'float64' object cannot be converted to 'Sequence'"),
        (lambda: q.ledoit_wolf_shrinkage(np.ones((2, 3, 4))), TypeError,
         "argument 'returns': " + NOT_A_SCALAR),
        (lambda: q.population_diversity(np.ones((2, 3, 4))), TypeError,
         "argument 'population': " + NOT_A_SCALAR),
        # items that are not numbers keep the interpreter's own texts
        (lambda: q.ema(np.array([1.0, "x"], dtype=object), 3), TypeError,
         "argument 'values': must be real number, not str"),
        (lambda: q.ledoit_wolf_shrinkage(np.array([[1.0, None]], dtype=object)), TypeError,
         "argument 'returns': must be real number, not NoneType"),
        (lambda: q.ema(np.array(["1.0", "2.0"]), 3), TypeError, "argument 'values': must be real number, not numpy.str_"),
        # a matrix subclass iterates as 1 x n matrices, not as rows of floats
        (lambda: q.ledoit_wolf_shrinkage(matrix([[1.0, 2.0], [3.0, 4.0]])), TypeError,
         "argument 'returns': " + NOT_A_SCALAR),
    ],
)
def test_arrays_that_are_not_read_as_a_block_keep_their_errors(call, exc, text):
    assert error_text(exc, call) == text


def matrix(rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)


def test_the_buffer_is_released_after_every_call():
    a, m = np.arange(6.0), np.arange(12.0).reshape(6, 2)
    odd = np.arange(4, dtype=np.float32)
    before = [sys.getrefcount(x) for x in (a, m, odd)]
    q.ema(a, 3)
    q.ledoit_wolf_shrinkage(m)
    q.population_diversity(m)
    q.ema(odd, 3)
    with pytest.raises(ValueError):
        q.lasso_fit(m, [1.0])
    assert [sys.getrefcount(x) for x in (a, m, odd)] == before
    # an array.array cannot grow while its buffer is exported
    arr = array.array("d", [1.0, 2.0])
    q.ema(arr, 2)
    arr.append(3.0)


class Zeroes:
    """Converts to `value`, zeroing the array `target` as it does: Python
    code that runs while a later argument is converted."""

    def __init__(self, target, value):
        self.target, self.value = target, value

    def __float__(self):
        self.target[...] = 0.0
        return self.value


RNG_VALUES = np.random.default_rng(7).standard_normal(240)


@pytest.mark.parametrize("layout", ["contiguous", "strided", "list"])
@pytest.mark.parametrize(
    "call, shape",
    [
        # the array is the first argument, the writer the second
        (lambda a, w: q.cornish_fisher_var(a, w(0.95)), (240,)),
        # a matrix; the writer is the last item of the list converted after it
        (lambda a, w: q.lasso_fit(a, [float(i % 7) for i in range(59)] + [w(3.0)], 0.1).coefficients, (60, 4)),
    ],
    ids=["vector", "matrix"],
)
def test_an_argument_keeps_its_value_from_when_it_was_converted(call, shape, layout):
    def make():
        a = RNG_VALUES.copy().reshape(shape)
        if layout == "strided":
            return np.repeat(a, 2, axis=-1)[..., ::2]
        return a.tolist() if layout == "list" else a

    expected = call(make(), lambda v: v)
    a = make()
    # for a list, the writer zeroes an array that is not an argument
    target = np.zeros(1) if layout == "list" else a
    assert call(a, lambda v: Zeroes(target, v)) == expected
    if layout != "list":
        assert not a.any()  # the writer did run


def test_an_array_too_large_to_copy_is_a_memory_error():
    with pytest.raises(MemoryError):
        q.ema(np.broadcast_to(np.float64(1.0), (2**59,)), 3)
    with pytest.raises(MemoryError):
        q.ledoit_wolf_shrinkage(np.broadcast_to(np.float64(1.0), (2**30, 2**29)))


# Arrays of every item type reporting more items than the size guard
# allows, though all of them are one stored item: MemoryError at once,
# before anything is allocated, as a float64 array gives. A vector of over
# half the machine's memory as float64 (where the system overcommits, its
# reservation succeeds and the items convert one by one for minutes), and
# matrices of 2**40 items (converted row by row until memory ran out). Each
# runs in a child process with a time limit and, outside sanitizer runs,
# a cap on its address space, so that a conversion that runs away neither
# holds up the run nor fills the machine.
TOO_LARGE = {
    "vector": "q.ema(big, 3)",
    "memoryview": "q.ema(memoryview(big), 3)",
    "block": "q.ledoit_wolf_shrinkage(square)",  # a matrix in one block
    "rows": "q.population_diversity(square)",  # a matrix as rows
    "bools": "q.init_population([0.0], [1.0], big, 1, 1)",  # a bool vector
    "pairs": "q.VenueMapping('c', big)",  # a vector of (venue, market id) pairs
}
TOO_LARGE_CHILD = """
import os, resource
if not os.environ.get("QUORVEL_SANITIZER"):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import numpy as np, _quorvel as q
items = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") * 6 // 10 // 8
big = np.broadcast_to(np.array(1, dtype={dtype!r}), (items,))
square = np.broadcast_to(np.array(1, dtype={dtype!r}), (2**20, 2**20))
try:
    {call}
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.parametrize(
    "kind, dtype",
    [(k, t) for k in TOO_LARGE for t in ["int64", "float32", "int8", "bool", ">f8", "object"]
     if not (k == "memoryview" and t == "object")],  # a memoryview cannot export objects
)
def test_an_array_of_any_item_type_too_large_to_convert_is_a_memory_error_at_once(kind, dtype):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(q.__file__)), OPENBLAS_NUM_THREADS="1")
    code = TOO_LARGE_CHILD.format(dtype=dtype, call=TOO_LARGE[kind])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=10 * SLOWDOWN)
    assert (out.returncode, out.stdout) == (0, "MemoryError\n"), out.stderr


def impostor(base, name, target):
    """A Python subclass of `base` named `name` (the name of a type whose
    conversion runs no Python code) whose `__len__` zeroes `target`."""

    def length(self):
        target[...] = 0.0
        return base.__len__(self)

    return type(name, (base,), {"__len__": length})


# name: (base, make an instance of float32 items)
IMPOSTORS = {
    "numpy.ndarray": (np.ndarray, lambda cls, values: np.asarray(values, dtype=np.float32).view(cls)),
    "array.array": (array.array, lambda cls, values: cls("f", values)),
}


@pytest.mark.parametrize("name", IMPOSTORS)
@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda a, later: q.amihud_ratio(a, later), (240,)),
        (lambda a, later: q.lasso_fit(a, later, 0.1).coefficients, (60, 4)),
    ],
    ids=["vector", "matrix"],
)
def test_a_later_argument_is_not_trusted_by_its_type_name(call, shape, name):
    # The later argument's conversion asks its length, which writes to the
    # array read before it: that array is copied, not read in place.
    a = np.abs(RNG_VALUES).reshape(shape)
    values = [1.0 + i % 7 for i in range(shape[0])]
    expected = call(a.copy(), values)
    base, make = IMPOSTORS[name]
    later = make(impostor(base, name, a), values)
    assert call(a, later) == expected
    assert not a.any()  # the writer did run


# Function bodies whose tables or results outgrow memory: the inputs are
# made first, then the child may grow by the copies of its array arguments
# (8 bytes an item) and 8 MiB, less than the body needs.
N = 1 << 22
BODIES = {
    "cusum_filter": ("q.cusum_filter(p, 0.5)", 8 * N),
    "noise_variance_estimate": ("q.noise_variance_estimate(p)", 8 * N),
    "tick_bars": ("q.tick_bars(t, p, v, 1)", 24 * N),
    "dollar_bars": ("q.dollar_bars(t, p, v, 1e-9)", 24 * N),
    "tick_imbalance_bars": ("q.tick_imbalance_bars(t, p, v, 1.0)", 24 * N),
}


@pytest.mark.parametrize("name", BODIES)
def test_a_function_body_that_runs_out_of_memory_raises_memory_error(name):
    call, room = BODIES[name]
    setup = f"t = np.arange({N}.0); p = np.tile([1.0, 3.0], {N // 2}); v = np.ones({N})"
    run_out_of_memory(call, setup=setup, headroom=room + (8 << 20))
