# Thin driver over CMake. `make` builds, `make run` opens a session here, `make test` runs everything.
BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
RELEASE    := $(BUILD)/release
DEBUG      := $(BUILD)/debug
SANITIZED  := $(BUILD)/sanitized
CTEST_ARGS ?= --output-on-failure --timeout 300 -j $(JOBS)

.PHONY: all build run test deps clean

all: build

build: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS)
	@ln -sf $(RELEASE)/compile_commands.json compile_commands.json

# Opens the default session in this terminal, starting it first if needed (Ctrl-\ detaches).
run: build
	$(RELEASE)/src/corvel open

deps:
	scripts/install-deps.sh

test: deps
	cmake -S . -B $(DEBUG) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(DEBUG) -j $(JOBS)
	cd $(DEBUG) && ctest $(CTEST_ARGS)
	cmake -S . -B $(SANITIZED) -DCMAKE_BUILD_TYPE=Debug -DCORVEL_SANITIZE=ON
	cmake --build $(SANITIZED) -j $(JOBS)
	cd $(SANITIZED) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_ARGS)

clean:
	rm -rf $(BUILD) compile_commands.json
