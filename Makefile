# The two entry points: `make run` and `make test`. Everything else is CMake.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: run test build setup configure clean bench fuzz

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) > /dev/null

# The build log is shown only when the build fails.
BUILD_CMD = mkdir -p $(BUILD_DIR) && cmake --build $(BUILD_DIR) -j $(JOBS) > $(BUILD_DIR)/build.log 2>&1 \
	  || { cat $(BUILD_DIR)/build.log; exit 1; }

build: configure
	@$(BUILD_CMD)

run: build
	@$(BUILD_DIR)/apps/desktop/velmor

# Prints the wall time of the build and of the test run, so every run shows them.
test: configure
	@start=$$(date +%s); $(BUILD_CMD); echo "build: $$(( $$(date +%s) - start )) s wall"
	@start=$$(date +%s); cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300 \
	  | grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+:.* Passed)'; \
	  status=$$?; echo "test: $$(( $$(date +%s) - start )) s wall"; exit $$status

# Benchmarks measure an optimised build of their own.
bench: setup
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build build-bench --target velmor_bench -j $(JOBS)

# Fuzz targets (libFuzzer): a clang build of their own with the sanitizers,
# each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMOR_FUZZ=ON -DVELMOR_FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" > /dev/null
	@cmake --build build-fuzz --target velmor_fuzz -j $(JOBS)

clean:
	@rm -rf $(BUILD_DIR)
