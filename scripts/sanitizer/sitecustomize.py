"""Sends UndefinedBehaviorSanitizer's reports to UBSAN_OPTIONS' log_path in
every interpreter of the ASan+UBSan pass built by GCC: the pytest process,
its workers and the child interpreters tests start. scripts/sanitizer/run-pytest
copies this file beside the module in the sanitizer build (BUILD/python),
the one folder every test's child has on its path, and names GCC's UBSan
runtime in QUORVEL_UBSAN_RUNTIME; elsewhere it does nothing.

GCC links UBSan's runtime (libubsan) apart from AddressSanitizer's (libasan,
preloaded). Each carries the sanitizers' common code with a report file of
its own. libubsan reads log_path from UBSAN_OPTIONS but sets its report file
through __sanitizer_set_report_path, which the dynamic linker resolves to
libasan's, preloaded first: libubsan's own reports still go to standard
error, which pytest captures and drops when the process dies. Calling
libubsan's own entry gives them a file: log_path with ".ubsan" added and
the process id, beside AddressSanitizer's. clang's AddressSanitizer runtime
contains UBSan's and writes its reports to log_path itself.
"""

import os


def _ubsan_reports_to_file():
    runtime = os.environ.get("QUORVEL_UBSAN_RUNTIME")
    paths = [o[len("log_path="):] for o in os.environ.get("UBSAN_OPTIONS", "").split(":") if o.startswith("log_path=")]
    if not runtime or not paths:
        return
    import ctypes

    ctypes.CDLL(runtime).__sanitizer_set_report_path(os.fsencode(paths[-1] + ".ubsan"))


_ubsan_reports_to_file()
