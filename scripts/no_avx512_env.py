"""Prints NAME=value words (for `env`) under which numpy and OpenBLAS take
the code paths of an x86-64 CPU without AVX-512, whatever this CPU has.

numpy's vectorised math (exp, log, power, trig, ...) has AVX-512 paths
whose last bits differ from those of its other paths, and OpenBLAS picks
its kernels per CPU. The module does not use numpy; the tests do, for
inputs and reference values, and a test whose exact expectation came from
those paths would pass only on CPUs like the one it was written on. The
Python suite of `make test` runs under these settings, and the sanitizer
pass under numpy's own choice, so such a test fails on a machine with
AVX-512 too.

- NPY_DISABLE_CPU_FEATURES lists the AVX-512 features of numpy's dispatch
  list (numpy warns about names outside that list and refuses its baseline
  ones; a listed feature this CPU lacks is accepted and changes nothing).
- OPENBLAS_CORETYPE=Haswell holds OpenBLAS to its AVX2 kernels, set only
  where the CPU has AVX2 and FMA (forced on another CPU those kernels
  would stop the process on an illegal instruction) and only where the
  environment names no core type of its own: a machine whose OpenBLAS
  computes wrong results or crashes on its own kernels is set up with one,
  and that choice is kept.

Prints nothing when numpy is missing or not built for x86-64.
"""

try:
    try:
        from numpy._core import _multiarray_umath as umath
    except ImportError:  # numpy 1.x
        from numpy.core import _multiarray_umath as umath
except ImportError:
    raise SystemExit(0)

dispatch = getattr(umath, "__cpu_dispatch__", [])
features = getattr(umath, "__cpu_features__", {})
import os

words = []
off = [f for f in dispatch if f.startswith("AVX512") or f == "X86_V4"]
if off:
    words.append("NPY_DISABLE_CPU_FEATURES=" + ",".join(off))
if features.get("AVX2") and features.get("FMA3") and not os.environ.get("OPENBLAS_CORETYPE"):
    words.append("OPENBLAS_CORETYPE=Haswell")
print(" ".join(words))
