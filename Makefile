# The project's commands. Every target installs what it needs when it is missing.
PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
ASAN_BUILD ?= build/asan
APT_PACKAGES := g++ make libsqlite3-dev libpg-query-dev libgtest-dev
PY_PACKAGES := scikit-build-core cmake ninja pytest abi3audit
PYTEST_ARGS ?=

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps build test test-cpp test-py test-asan run bench wheel install clean

all: build

deps: $(BUILD)/.deps

$(BUILD)/.deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then echo "installing system packages:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; fi
	@$(PYTHON) -c "import scikit_build_core, pytest, cmake, ninja, abi3audit" 2>/dev/null || \
	  $(PYTHON) -m pip install -q $(PY_PACKAGES)
	@mkdir -p $(BUILD) && touch $@

# Development build: the extension lands in $(BUILD)/pkg/velmora, the C++ tests beside it.
build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=ON \
	  -DVELMORA_DEV_OUTPUT=$(CURDIR)/$(BUILD)/pkg -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-py: build
	@VELMORA_PKG=$(CURDIR)/$(BUILD)/pkg $(PYTHON) -m pytest -q -p no:cacheprovider tests $(PYTEST_ARGS)

test: test-cpp test-py

# The same Python suite against the extension built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON \
	  -DVELMORA_DEV_OUTPUT=$(CURDIR)/$(ASAN_BUILD)/pkg -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target _velmora_native
	@VELMORA_PKG=$(CURDIR)/$(ASAN_BUILD)/pkg VELMORA_UNDER_ASAN=1 \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests $(PYTEST_ARGS)

run: build
	@PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PYTHON) examples/quickstart.py

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; PYTHONPATH=$(CURDIR)/$(BUILD)/pkg $(PYTHON) $$f || exit 1; done

# The installable abi3 wheel, checked for symbols outside the stable ABI.
wheel: deps
	@rm -rf dist && $(PYTHON) -m pip wheel --no-build-isolation --no-deps -w dist . -q
	@$(PYTHON) -m abi3audit --strict --report dist/*.whl

install: deps
	@$(PYTHON) -m pip install --no-build-isolation .

clean:
	rm -rf build dist
