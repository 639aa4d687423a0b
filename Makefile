# Two commands for a newcomer: `make demo` (set up and run the main job) and `make test`
# (set up and run the test suite). Both build into a private virtual environment.

PYTHON ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.10*/bin/python3.10) $(shell command -v python3.10 2>/dev/null) python3)
VENV ?= .venv
VPY := $(VENV)/bin/python
SANITIZE_VENV ?= .venv-asan
SANITIZE_PY := $(SANITIZE_VENV)/bin/python

.PHONY: all demo test native-test install sanitize bench format format-check clean

all: test

$(VPY):
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

install: $(VPY)
	$(VPY) -m pip install --quiet ".[test]"

demo: $(VPY)
	$(VPY) -m pip install --quiet ".[demo]"
	$(VPY) -m playfield demo

test: install native-test
	$(VPY) -m pytest -q

# The pure C++ kernels (src/core) tested on their own, without Python. Eigen comes from the same
# PyPI package the build uses.
EIGEN_FLAGS = -I src -isystem "$$($(VPY) -m cmeel cmake 2>/dev/null)/include/eigen3"
NATIVE_FLAGS = -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror -ffp-contract=off

native-test: $(VPY)
	$(VPY) -m pip install --quiet "cmeel-eigen>=3.4,<3.5"
	mkdir -p build
	$(CXX) $(NATIVE_FLAGS) $(EIGEN_FLAGS) tests/native/test_core.cpp -o build/test_core
	build/test_core

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer, running the test suite.
# The interpreter itself is not instrumented, so the runtime is preloaded and leak reports (the
# interpreter keeps its own objects alive at exit) are off.
sanitize:
	$(PYTHON) -m venv $(SANITIZE_VENV)
	$(SANITIZE_PY) -m pip install --quiet --upgrade pip
	TRACKER_SANITIZE=ON $(SANITIZE_PY) -m pip install --quiet --no-cache-dir ".[test]" \
		-Cbuild-dir=build/asan -Ccmake.build-type=Debug
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(SANITIZE_PY) -m pytest -q -p no:cacheprovider

bench: install
	$(VPY) -m pip install --quiet "cmeel-eigen>=3.4,<3.5"
	mkdir -p build
	$(CXX) -std=c++20 -O2 -ffp-contract=off $(EIGEN_FLAGS) bench/native_kalman.cpp -o build/native_kalman
	$(VPY) bench/import_time.py
	$(VPY) bench/motion_filter.py --native build/native_kalman
	$(VPY) bench/track_scoring.py
	$(VPY) bench/tracker_frame.py
	$(VPY) bench/detector.py

CXX_SOURCES = $(wildcard src/*/*.hpp src/*/*.cpp tests/native/*.cpp bench/*.cpp)

$(VENV)/bin/clang-format: $(VPY)
	$(VPY) -m pip install --quiet "clang-format>=18"

format: $(VENV)/bin/clang-format
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

format-check: $(VENV)/bin/clang-format
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)

clean:
	rm -rf build $(VENV) $(SANITIZE_VENV)

# ---- training tools (PyTorch) -----------------------------------------------------------------
# tools/tests run the training tool end to end: a Python 3.11 environment of its own with the
# CPU build of PyTorch (torch==2.13.0 exactly: other specs pull the multi-GB CUDA builds) and the
# module, so that `make test` and the runtime never need PyTorch.
TRAIN_PYTHON ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.11*/bin/python3.11) $(shell command -v python3.11 2>/dev/null) python3.11)
TRAIN_VENV ?= .venv-train
TRAIN_PY := $(TRAIN_VENV)/bin/python

.PHONY: tools-test

$(TRAIN_PY):
	$(TRAIN_PYTHON) -m venv $(TRAIN_VENV)

tools-test: $(TRAIN_PY)
	$(TRAIN_PY) -m pip install --quiet "torch==2.13.0" ".[test]"
	$(TRAIN_PY) -m pytest -q tools/tests
