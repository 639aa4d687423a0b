# Two commands for a newcomer: `make demo` (set up and run the main job) and `make test`
# (set up and run the test suite). Both use one private virtual environment, `.venv`, which
# holds everything the project's commands need; use it with `. .venv/bin/activate` or
# `.venv/bin/python`.
#
# Nothing is redone that is still current: stamp files in the environment record the Python
# version it was made with, its dependencies (redone when pyproject.toml changes) and the built
# project (rebuilt when a source or build file changes). A stamp carries the time its step
# started, so a file edited while the step ran is still newer than the stamp.

PYTHON ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.10*/bin/python3.10) $(shell command -v python3.10 2>/dev/null) python3)
PY_VERSION := $(shell $(PYTHON) -c 'import platform; print(platform.python_version())' 2>/dev/null)
ifeq ($(PY_VERSION),)
$(error PYTHON=$(PYTHON) does not run: give a CPython 3.10 to 3.13, e.g. make test PYTHON=python3.12)
endif
VENV ?= .venv
VPY := $(VENV)/bin/python
SANITIZE_VENV ?= .venv-asan
TRACKER_SANITIZE ?= OFF

# Every extra the commands use: the tests also run the demo's scoring, the peer comparison and
# a short stream of a real game. The evaluator and a peer require the GUI build of OpenCV, which
# would shadow the headless one the project uses; tools/install_deps.py leaves it out (and
# installs the games' object extractor without its declared dependencies).
EXTRAS = test,demo,compare,games
EXCLUDE = opencv-python

VENV_STAMP := $(VENV)/.made-with-python-$(PY_VERSION)
DEPS_STAMP := $(VENV)/.deps-installed
BUILD_STAMP := $(VENV)/.project-built
BUILD_SOURCES := $(shell find src playfield models -type f ! -path '*/__pycache__/*' 2>/dev/null) \
	CMakeLists.txt pyproject.toml
BUILD_OPTIONS := -Cbuild-dir=build/$(notdir $(VENV))
ifeq ($(TRACKER_SANITIZE),ON)
BUILD_OPTIONS += -Ccmake.build-type=Debug
endif

.PHONY: all demo test native-build native-test typecheck install sanitize sanitize-run bench \
	format format-check clean

all: test

# A PYTHON of another version than the environment's replaces the environment (and its CMake
# build directory, which names the interpreter).
$(VENV_STAMP):
	@if [ -f $(VENV)/pyvenv.cfg ]; then \
		echo "$(VENV) has Python $$(sed -n 's/^version[_a-z]* *= *//p' $(VENV)/pyvenv.cfg | head -1)," \
		     "PYTHON is $(PY_VERSION): recreating $(VENV) (VENV=.venv-X.Y keeps one per version)"; \
		rm -rf $(VENV) build/$(notdir $(VENV)) build/$(notdir $(VENV))-native; \
	fi
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	touch $@

$(DEPS_STAMP): $(VENV_STAMP) pyproject.toml tools/install_deps.py
	@echo "installing the dependencies into $(VENV): a few minutes the first time"
	@touch $@.started
	$(VPY) tools/install_deps.py --extras $(EXTRAS) --exclude $(EXCLUDE)
	@mv $@.started $@

# The environment's own CMake and Ninja come first on PATH (not a slow shim elsewhere).
$(BUILD_STAMP): $(DEPS_STAMP) $(BUILD_SOURCES)
	@if [ -d build/$(notdir $(VENV)) ]; then echo "rebuilding the C++ extension: the changed files, seconds to a minute"; \
	else echo "building the C++ extension, about a minute"; fi
	@touch $@.started
	PATH="$(abspath $(VENV))/bin:$$PATH" TRACKER_SANITIZE=$(TRACKER_SANITIZE) \
		$(VPY) -m pip install --quiet --no-deps \
		--no-build-isolation $(BUILD_OPTIONS) .
	@mv $@.started $@

install: $(BUILD_STAMP)

demo: $(BUILD_STAMP)
	$(VPY) -m playfield demo

test: $(BUILD_STAMP) native-test
	$(VPY) -m pytest -q
	@$(MAKE) --no-print-directory typecheck

# The installed stub against the module it describes (stubtest imports the module and compares
# every name, class and member), then playfield against that stub (mypy, configured in
# pyproject.toml). CPU time: stubtest 6 s (it analyses NumPy's stubs afresh each run), mypy 12 s
# the first time and 0.5 s from its cache in build/mypy-cache.
typecheck: $(BUILD_STAMP)
	$(VPY) -m mypy.stubtest tracker
	$(VPY) -m mypy

# The pure C++ kernels (src/core) tested on their own, without Python: a CMake build directory
# of its own (the module off, the native tests and benchmark on) with the environment's CMake,
# Ninja and Eigen, configured once; ninja then recompiles only what changed.
NATIVE_BUILD := build/$(notdir $(VENV))-native
VENV_PATH = PATH="$(abspath $(VENV))/bin:$$PATH"

$(NATIVE_BUILD)/build.ninja: $(DEPS_STAMP)
	$(VENV_PATH) cmake -S . -B $(NATIVE_BUILD) -G Ninja -DTRACKER_MODULE=OFF \
		-DTRACKER_NATIVE_TESTS=ON -DTRACKER_SANITIZE=$(TRACKER_SANITIZE) \
		-DPython_EXECUTABLE="$(abspath $(VPY))" > /dev/null

native-build: $(NATIVE_BUILD)/build.ninja
	$(VENV_PATH) cmake --build $(NATIVE_BUILD)

native-test: native-build
	$(VENV_PATH) ctest --test-dir $(NATIVE_BUILD) --output-on-failure

# The module built with AddressSanitizer and UndefinedBehaviorSanitizer in its own environment,
# running the test suite. The interpreter itself is not instrumented, so the runtime is preloaded
# and leak reports (the interpreter keeps its own objects alive at exit) are off. PYTHONMALLOC=malloc
# sends every Python object through the sanitizer's allocator too, so an object used after the
# interpreter freed it is reported, not silently reused from a pymalloc pool. The C++ kernel
# tests run first, built with the sanitizers in build/.venv-asan-native (leak checks on).
sanitize:
	@$(MAKE) --no-print-directory VENV=$(SANITIZE_VENV) TRACKER_SANITIZE=ON sanitize-run

sanitize-run: $(BUILD_STAMP) native-test
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONMALLOC=malloc $(VPY) -m pytest -q -p no:cacheprovider

bench: $(BUILD_STAMP) native-build
	$(VPY) bench/import_time.py
	$(VPY) bench/motion_filter.py --native $(NATIVE_BUILD)/native_kalman
	$(VPY) bench/track_scoring.py
	$(VPY) bench/tracker_frame.py
	$(VPY) bench/detector.py
	$(VPY) bench/detector_models.py
	$(VPY) bench/detector_cadence.py

CXX_SOURCES = $(wildcard src/*/*.hpp src/*/*.cpp tests/native/*.hpp tests/native/*.cpp bench/*.cpp)
PY_SOURCES = playfield tests tools bench src/stubs

$(VENV)/bin/clang-format: $(VENV_STAMP)
	$(VPY) -m pip install --quiet "clang-format>=18"

# Ruff is pinned exactly: its formatter's style changes between releases, and format-check must
# give the same answer everywhere. Its rules are in pyproject.toml.
RUFF_VERSION = 0.17.7
RUFF_STAMP := $(VENV)/.ruff-$(RUFF_VERSION)

$(RUFF_STAMP): $(VENV_STAMP)
	$(VPY) -m pip install --quiet "ruff==$(RUFF_VERSION)"
	touch $@

# Format, then lint with fixes, so that only findings the formatter cannot settle (a long
# string, an unused name) stop the target; then format again what the fixes changed.
format: $(VENV)/bin/clang-format $(RUFF_STAMP)
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff format --quiet $(PY_SOURCES)
	$(VENV)/bin/ruff check --fix --quiet $(PY_SOURCES)
	$(VENV)/bin/ruff format --quiet $(PY_SOURCES)

format-check: $(VENV)/bin/clang-format $(RUFF_STAMP)
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff check $(PY_SOURCES)
	$(VENV)/bin/ruff format --check $(PY_SOURCES)

clean:
	rm -rf build .venv .venv-*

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

# A detector of a real game (GAME: any game of playfield.games, any case): labelled screens of
# its plays (seeds 101-130 to learn from, 201-204 never used in training to evaluate on), a
# fine-tune from GAME_INIT, the fp32 export, the int8 file calibrated on the screens, and the
# evaluation of both on the held-out plays, all in build/games/GAME; the files are then
# copied to models/games, where `compare --games` and `live` find them. The same commands
# give the same bytes. About 7 minutes on this machine's two cores, 5 of them training.
GAME ?= freeway
GAME_INIT ?= models/candidates/sep_patch4_box_fp32.onnx
GAME_STEPS ?= 2000
GAME_DIR = build/games/$(shell echo $(GAME) | tr A-Z a-z)
GAME_CLASSES = $(shell $(VPY) -c "from playfield.games import GAMES, game_name; \
	print(','.join(str(c.id) for c in GAMES[game_name('$(GAME)')].classes))")
GAME_FILE = models/games/$(shell $(VPY) -c "from playfield.games import game_name; \
	print(game_name('$(GAME)').lower())")

# The training environment with its packages, installed once (tools-test reinstalls them, and
# the module with them, on every run).
TRAIN_STAMP := $(TRAIN_VENV)/.training-deps

$(TRAIN_STAMP): $(TRAIN_PY)
	$(TRAIN_PY) -m pip install --quiet "torch==2.13.0" ".[test]"
	touch $@

.PHONY: game-detector
game-detector: $(BUILD_STAMP) $(TRAIN_STAMP)
	rm -rf $(GAME_DIR)/train $(GAME_DIR)/test
	$(VPY) -m playfield screens --game $(GAME) --seeds 101-130 --frames 900 --every 20 \
		--out $(GAME_DIR)/train
	$(VPY) -m playfield screens --game $(GAME) --seeds 201-204 --frames 600 --every 5 \
		--out $(GAME_DIR)/test
	$(TRAIN_PY) tools/train_detector.py train --init $(GAME_INIT) --data $(GAME_DIR)/train \
		--classes $(GAME_CLASSES) --mix 0 --steps $(GAME_STEPS) --lr 1e-3 --seed 7 \
		--work $(GAME_DIR)/work --fresh
	$(TRAIN_PY) tools/train_detector.py export --checkpoint $(GAME_DIR)/work/last.pt \
		--out $(GAME_DIR)/fp32.onnx
	$(TRAIN_PY) tools/train_detector.py quantize --data $(GAME_DIR)/train \
		--classes $(GAME_CLASSES) --fp32 $(GAME_DIR)/fp32.onnx --out $(GAME_DIR)/int8.onnx
	$(TRAIN_PY) tools/train_detector.py eval --data $(GAME_DIR)/test --classes $(GAME_CLASSES) \
		--split all --model $(GAME_DIR)/fp32.onnx --model $(GAME_DIR)/int8.onnx
	mkdir -p models/games
	cp $(GAME_DIR)/fp32.onnx $(GAME_FILE)_fp32.onnx
	cp $(GAME_DIR)/int8.onnx $(GAME_FILE)_int8.onnx
