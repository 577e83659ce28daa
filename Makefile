# Developer entry points. `make build` leaves the module importable from
# build/python; `make test` installs what is missing, builds, then runs the
# GoogleTest binaries through ctest and the Python tests with pytest.
PY ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHONPATH_BUILD := $(CURDIR)/$(BUILD)/python
# The Python suite runs in PYTEST_WORKERS worker processes (pytest-xdist),
# each with its own loopback servers. Workers steal queued tests from each
# other (--dist worksteal): with plain load balancing the tests queued on one
# worker stay there, and the suite's last minutes ran on one worker while
# the others idled (under the sanitizer about a tenth of the pass). No test
# relies on sharing a worker with another. Three workers a core, and one
# more: much of a test's time is spent waiting (loopback replies, the tests'
# scaled waits, child processes), so one worker a core left the CPU idle.
# On two cores, with 3, 5 and 7 workers, the suite kept the CPU busy 130%,
# 177% and 195% of one core and took 325, 261 and 233 s (the sanitizer
# pass 928, 688 and 632 s), the same CPU time. Each worker under the
# sanitizer holds up to about 2 GB at its peak (a child of a Ctrl-C test
# with millions of records), so the count is capped at one worker per 2 GB
# of the machine's memory (7 workers on two cores peaked at 12.7 GB in all).
# PYTEST_WORKERS=0 runs the whole suite serially in one process (for
# debugging); PYTEST_ARGS adds arguments (a file, -k, -x, ...).
MEM_GB := $(shell awk '/^MemTotal:/ {print int($$2 / 1048576)}' /proc/meminfo 2>/dev/null)
PYTEST_WORKERS ?= $(shell w=$$((3 * $(JOBS) + 1)); m=$$(($(or $(MEM_GB),8) / 2)); \
  [ $$m -lt 2 ] && m=2; echo $$((w < m ? w : m)))
PYTEST_ARGS ?=
PYTEST_RUN = -n $(PYTEST_WORKERS) --dist worksteal $(PYTEST_ARGS)
# Under ThreadSanitizer a worker's shadow memory is several times larger
# (two Ctrl-C children side by side with the suite's others once ran the
# machine out of memory), so that pass keeps one worker a core and one more
# unless PYTEST_WORKERS is given.
TSAN_WORKERS = $(if $(filter file,$(origin PYTEST_WORKERS)),$(shell expr $(JOBS) + 1),$(PYTEST_WORKERS))
# test-py runs with numpy and OpenBLAS on the code paths of a CPU without
# AVX-512 (scripts/no_avx512_env.py; the sanitizer passes keep numpy's own
# choice), so that a test whose exact expectation depends on them fails
# here too, not only on other machines. PY_TEST_ENV= keeps numpy's choice.
PY_TEST_ENV ?= $(shell $(PY) scripts/no_avx512_env.py)

.PHONY: deps configure build test test-cpp test-py demo bench clean \
	sanitize sanitize-asan sanitize-tsan sanitize-select clean-sanitize fuzz

deps:
	@PYTHON=$(PY) scripts/deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$$(command -v $(PY))

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# pytest rewrites the assert statements of each test module it imports and
# keeps the result as a bytecode file beside it, unless the environment asks
# for no bytecode files (PYTHONDONTWRITEBYTECODE, set on some machines):
# there every worker of every pass rewrote every module again, about 20 s
# of CPU a worker (40 s under the sanitizer), some 7 minutes of CPU in
# `.ci/run` on two cores. The test runs write them whatever the environment
# says, and one collection in a single process before the workers start
# writes them once for all of them and for the later passes (the sanitizer
# passes' scripts/sanitizer/run-pytest collects first too).
PYTEST_CACHED = env -u PYTHONDONTWRITEBYTECODE
PYTEST_COLLECT = --collect-only -qq -p no:cacheprovider -n 0

test-py: build
	$(PYTEST_CACHED) PYTHONPATH=$(PYTHONPATH_BUILD) $(PY) -m pytest $(PYTEST_COLLECT) tests/python > /dev/null
	$(PYTEST_CACHED) $(PY_TEST_ENV) PYTHONPATH=$(PYTHONPATH_BUILD) $(PY) -m pytest -q $(PYTEST_RUN) tests/python

test: deps
	$(MAKE) test-cpp
	$(MAKE) test-py

# The demo needs the module alone, not the test binaries.
demo: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target _quorvel
	PYTHONPATH=$(PYTHONPATH_BUILD) $(PY) examples/paper_trading.py

# bench/fill_bursts.py runs short here (--quick: about 20 s per venue);
# BENCH_FULL=1 runs it at full scale (16 minutes and more).
BENCH_FULL ?=
FILL_BURSTS_ARGS = $(if $(BENCH_FULL),,--quick)

bench: build
	cmake --build $(BUILD) --target engine_core_bench
	@echo "== bench/engine_core.cpp"; $(BUILD)/engine_core_bench
	@for b in bench/[!_]*.py; do \
	  args=; [ "$$b" = bench/fill_bursts.py ] && args="$(FILL_BURSTS_ARGS)"; \
	  echo "== $$b $$args"; PYTHONPATH=$(PYTHONPATH_BUILD) $(PY) $$b $$args || exit 1; done

clean:
	rm -rf $(BUILD)

# ---- sanitizers ---------------------------------------------------------------
# `make sanitize` builds the module and the GoogleTest binaries twice more,
# each in its own folder, and runs them:
#   $(ASAN_BUILD)  AddressSanitizer + UndefinedBehaviorSanitizer (float-cast
#                  overflow included; every report ends the process): the
#                  GoogleTest binaries and the pytest suite;
#   $(TSAN_BUILD)  ThreadSanitizer: the GoogleTest binaries and the tests in
#                  TSAN_TESTS (by default the whole suite, so the threaded
#                  and crash-recovery tests and whatever later starts
#                  threads); a report makes the process exit with status 66.
# The ASan+UBSan pass leaves out most of the Python tests ASAN_SKIP lists
# (below, with which of them a run takes),
# the ThreadSanitizer pass none; skipped tests are listed with reasons.
# Python runs through scripts/sanitizer/run-pytest: the real interpreter (not
# a launcher script) with the sanitizer runtime and libstdc++ preloaded (the
# runtime must come first; its C++ interceptors need libstdc++ present from
# the start) and PYTHONMALLOC=malloc, so that Python objects come from the
# instrumented allocator; child interpreters that tests start inherit all of
# it. Reports are collected as files, so one from a child process whose
# output a test captures fails the run too; tests that fail (a real-time
# limit missed under the slowdown) get one more run on their own.
#
# Allocations are refused above 8 GiB (a size taken from an argument must
# fail as MemoryError, not exhaust the machine), and an allocation failure
# returns to the code as usual (std::bad_alloc) instead of ending the run.
#
# Leaks: the GoogleTest binaries run with leak detection, and only the
# process-lifetime allocations listed in scripts/sanitizer/lsan.supp are
# suppressed. Interpreter processes run without it: CPython (and numpy,
# scipy, ...) keep their own heap alive until the process ends, and every
# allocation the module makes from a Python call has interpreter frames on
# its stack, so no frame-based suppression could tell their leaks from ours.
# References the module leaks are not heap leaks the detector could see in
# any case. So a C++ leak is caught only on a path the GoogleTest binaries
# (or make fuzz's C++ drivers) run: a leak on a path that only Python
# reaches (the bindings, the conversions of Python values, whatever no C++
# test calls) is caught by no pass, this one, the ThreadSanitizer pass and
# the Python fuzz drivers included.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= tests/python
SAN_SUPP := $(CURDIR)/scripts/sanitizer
SAN_CXXFLAGS := -O1 -g1 -DNDEBUG -fno-omit-frame-pointer
# UndefinedBehaviorSanitizer's checks of pointers (null, alignment,
# pointer-overflow, object-size) are left to AddressSanitizer: they cost
# three quarters of its compile time (the ASan+UBSan build took 27% less
# CPU without them, its tests 8% less), while a null, stray or out-of-object
# access they would name is one AddressSanitizer reports where it is made
# (and a misaligned access on x86 does what the code means, or crashes the
# release pass too). Its checks of what the code computes (integer
# overflow, shifts, division by zero, float-to-integer conversion, bounds of
# arrays, enum and bool values, unreachable code, vptr) stay.
ASAN_FLAGS := -fsanitize=address,undefined,float-cast-overflow \
  -fno-sanitize=null,alignment,pointer-overflow,object-size -fno-sanitize-recover=all
TSAN_FLAGS := -fsanitize=thread
# The interpreter itself, resolved through any launcher (pyenv shims are
# shell scripts, which must not run with the runtime preloaded).
PY_REAL = $(shell $(PY) -c 'import sys; print(sys.executable)')
LIBSTDCXX = $(shell $(CXX) -print-file-name=libstdc++.so)
# The AddressSanitizer runtime of the compiler that built the module: clang's
# own (clang finds GCC's libasan.so too, which lacks what clang's
# instrumentation calls), else GCC's.
ASAN_RUNTIME = $(shell r=$$($(CXX) -print-file-name=libclang_rt.asan-$$(uname -m).so); \
  if [ -f "$$r" ]; then echo "$$r"; else $(CXX) -print-file-name=libasan.so; fi)
# clang's runtime names a report's frames through llvm-symbolizer (GCC's has
# a symbolizer of its own): the one beside the compiler, where there is one
# (Debian's llvm-16 for clang-16); without it the leak suppressions, which
# match function names, match nothing.
ASAN_SYMBOLIZER = $(shell case "$$($(CXX) --version 2>/dev/null)" in (*clang*) \
  p=$$(dirname "$$(readlink -f "$$(command -v $(CXX))")")/llvm-symbolizer; [ -x "$$p" ] && echo "$$p";; esac)
ASAN_ENV = $(if $(ASAN_SYMBOLIZER),ASAN_SYMBOLIZER_PATH=$(ASAN_SYMBOLIZER)) ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=8192:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:detect_leaks=$(1) \
	LSAN_OPTIONS=suppressions=$(SAN_SUPP)/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(SAN_SUPP)/ubsan.supp \
	PYTHONMALLOC=malloc QUORVEL_TEST_SLOWDOWN=5
# OpenBLAS (numpy's and scipy's, not instrumented) runs one thread under
# ThreadSanitizer: its worker threads hand work over through their own
# spinning flags, which the sanitizer cannot see, so it would report races
# whose every frame is inside OpenBLAS.
TSAN_ENV = TSAN_OPTIONS=halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$(SAN_SUPP)/tsan.supp \
	PYTHONMALLOC=malloc QUORVEL_TEST_SLOWDOWN=5 OPENBLAS_NUM_THREADS=1

# $(1) build folder, $(2) sanitizer flags, $(3) further compile flags
define san_configure
	cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DPython3_EXECUTABLE=$(PY_REAL) \
	  -DCMAKE_CXX_FLAGS="$(SAN_CXXFLAGS) $(2) $(3)" -DCMAKE_EXE_LINKER_FLAGS="$(2)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(2)" -DCMAKE_MODULE_LINKER_FLAGS="$(2)"
endef

$(ASAN_BUILD)/build.ninja:
	$(call san_configure,$(ASAN_BUILD),$(ASAN_FLAGS))

# -Wno-tsan: GCC notes at every Asio handler that ThreadSanitizer does not
# model the std::atomic_thread_fence of Asio's fenced_block; the hand-over of
# a handler between threads goes through the scheduler's mutex, which it
# does see, so the note (a thousand lines a build) says nothing about our code.
$(TSAN_BUILD)/build.ninja:
	$(call san_configure,$(TSAN_BUILD),$(TSAN_FLAGS),-include $(SAN_SUPP)/tsan-compat.h -Wno-tsan)

sanitize: sanitize-asan sanitize-tsan

clean-sanitize:
	rm -rf $(ASAN_BUILD) $(TSAN_BUILD)

sanitize-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(call ASAN_ENV,1) ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure
	$(if $(ASAN_SKIP),$(PY) scripts/sanitizer/select-tests --this-run $(ASAN_SKIP) $(ASAN_SKIP_NOW) $(ASAN_SLICES) $(ASAN_SLICE))
	$(call ASAN_ENV,0) $(PYTEST_CACHED) $(if $(ASAN_SKIP),QUORVEL_SANITIZER_SKIP=$(abspath $(ASAN_SKIP_NOW))) \
	  CXX=$(CXX) scripts/sanitizer/run-pytest "$(ASAN_RUNTIME)" \
	  $(CURDIR)/$(ASAN_BUILD) $(PY_REAL) $(PYTEST_RUN) tests/python

# The Python tests the ASan+UBSan pass leaves out: those whose every native
# basic block (of the module and of the test module) the tests it runs reach
# too, chosen by `make sanitize-select` from a coverage build ($(COV_BUILD),
# -DQUORVEL_TRACE_PC=ON) on which the whole suite runs once, recording the
# blocks each test reached (scripts/sanitizer/select-tests says how). The
# sanitizers find faults only in native code, and most tests run the same
# native paths as others with other values; the release pass still runs
# every test. A test not in the list runs under the sanitizers, so a new test
# is run there until the list is chosen again (do so after a change that
# moves much code between tests). ASAN_SKIP= runs the whole suite there.
#
# The listed tests still run there in turn, since a fault may show only
# under the values one test gives: they fall into ASAN_SLICES slices by a
# hash of their ids, and each commit runs the slice of its commit count
# (ASAN_SLICE=N runs slice N), so in a clone with the whole history every
# test runs on one of any ASAN_SLICES commits in a row. A listed test whose
# file changed since the list was chosen (the commit the list records, to
# the work tree) always runs, and where git cannot tell (no repository, no
# such commit) every test does. So does a shallow clone, of any depth (and
# a clone git cannot say is whole), unless ASAN_SLICE is given: its commit
# count is its depth and would take the same slice on every commit
# (select-tests says why not a slice by HEAD's hash).
# `select-tests --this-run` writes what this run leaves out to ASAN_SKIP_NOW.
# A slice (about 1,000 tests) added 0:40 to 1:40 to the pass's 6 minutes
# of Python tests on two loaded cores (docs/building.md).
ASAN_SKIP ?= scripts/sanitizer/asan-skip.txt
ASAN_SLICES ?= 4
ASAN_SLICE ?=
ASAN_SKIP_NOW = $(ASAN_BUILD)/asan-skip-this-run.txt
COV_BUILD ?= build-cov

sanitize-select:
	cmake -S . -B $(COV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
	  -DQUORVEL_TRACE_PC=ON -DPython3_EXECUTABLE=$(PY_REAL)
	cmake --build $(COV_BUILD) -j $(JOBS) --target _quorvel _quorvel_testkit
	$(PY) scripts/sanitizer/select-tests $(COV_BUILD) $(ASAN_SKIP) $(PYTEST_RUN) tests/python

sanitize-tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(TSAN_ENV) ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure
	$(TSAN_ENV) $(PYTEST_CACHED) CXX=$(CXX) scripts/sanitizer/run-pytest "$$($(CXX) -print-file-name=libtsan.so)" \
	  $(CURDIR)/$(TSAN_BUILD) $(PY_REAL) -n $(TSAN_WORKERS) --dist worksteal $(PYTEST_ARGS) $(TSAN_TESTS)

# ---- fuzzing ------------------------------------------------------------------
# `make fuzz` runs the bounded fuzz drivers of fuzz/ against the ASan+UBSan
# build: the C++ targets (fuzz/*_fuzz.cpp, libFuzzer entry points driven by
# fuzz/standalone_main.cpp, built by the CMake target fuzz_drivers into
# $(ASAN_BUILD)/fuzz) and the Python drivers (fuzz/fuzz_*.py). Each
# runs for FUZZ_SECONDS (or stops sooner after FUZZ_RUNS inputs, when that is
# given), prints its seed, and fails the run on a crash, a sanitizer report
# or a broken invariant; FUZZ_SEED repeats a run.
FUZZ_SECONDS ?= 20
FUZZ_CPP := $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
FUZZ_PY := $(wildcard fuzz/fuzz_*.py)

fuzz: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_drivers
	@printf overflow > $(ASAN_BUILD)/fuzz/overflow.input
	@out=$$($(call ASAN_ENV,0) $(ASAN_BUILD)/fuzz/input_report_check $(ASAN_BUILD)/fuzz/overflow.input 2>&1); \
	  case "$$out" in \
	    *"fuzz: input being run (8 bytes): 6f766572666c6f77"*) echo "fuzz: a driver a sanitizer stops prints its input" ;; \
	    *) printf '%s\n' "$$out"; echo "fuzz: the driver the sanitizer stopped did not print its input" >&2; exit 1 ;; \
	  esac
	@for t in $(FUZZ_CPP); do \
	  $(call ASAN_ENV,1) FUZZ_SECONDS=$(FUZZ_SECONDS) $(ASAN_BUILD)/fuzz/$$t || exit 1; \
	done
	@for d in $(FUZZ_PY); do \
	  $(call ASAN_ENV,0) LD_PRELOAD="$(ASAN_RUNTIME) $(LIBSTDCXX)" QUORVEL_LOG=trace \
	    FUZZ_SECONDS=$(FUZZ_SECONDS) PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python $(PY_REAL) $$d || exit 1; \
	done
