# Developer entry points. `make build` leaves the module importable from
# build/python; `make test` installs what is missing, builds, then runs the
# GoogleTest binaries through ctest and the Python tests with pytest.
PY ?= python3
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHONPATH_BUILD := $(CURDIR)/$(BUILD)/python

.PHONY: deps configure build test test-cpp test-py demo bench clean

deps:
	@scripts/deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$$(command -v $(PY))

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure

test-py: build
	PYTHONPATH=$(PYTHONPATH_BUILD) $(PY) -m pytest -q tests/python

test: deps
	$(MAKE) test-cpp
	$(MAKE) test-py

demo: deps build
	PYTHONPATH=$(PYTHONPATH_BUILD) $(PY) examples/paper_trading.py

bench: build
	$(CXX) -std=c++20 -O2 -ffp-contract=off -Isrc bench/engine_core.cpp $(BUILD)/libquorvel_core.a -lsqlite3 -pthread -o $(BUILD)/engine_core_bench
	@echo "== bench/engine_core.cpp"; $(BUILD)/engine_core_bench
	@for b in bench/*.py; do echo "== $$b"; PYTHONPATH=$(PYTHONPATH_BUILD) $(PY) $$b || exit 1; done

clean:
	rm -rf $(BUILD)
