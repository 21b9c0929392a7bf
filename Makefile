# The two entry points: `make run` and `make test`. Everything else is CMake.
# `make test` builds the Dev build in BUILD_DIR (no debug information unless
# DEBUG=1); `make run`, `make install` and `make bench` share the optimised
# build in RELEASE_DIR, so neither rebuilds the other.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
PREFIX ?= $(HOME)/.local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DEBUG ?=
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: run test build setup configure release clean bench fuzz install uninstall sanitize sanitize-thread check

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DVELMOR_DEBUG_INFO=$(if $(filter 1 yes on ON true,$(DEBUG)),ON,OFF) \
	  $(CMAKE_FLAGS) > /dev/null

# The build log is shown only when the build fails.
BUILD_CMD = mkdir -p $(BUILD_DIR) && cmake --build $(BUILD_DIR) -j $(JOBS) > $(BUILD_DIR)/build.log 2>&1 \
	  || { cat $(BUILD_DIR)/build.log; exit 1; }

build: configure
	@$(BUILD_CMD)

# The program and what `make install` copies, optimised.
release: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target velmor velmor_icons > $(RELEASE_DIR)/build.log 2>&1 \
	  || { cat $(RELEASE_DIR)/build.log; exit 1; }

run: release
	@$(RELEASE_DIR)/apps/desktop/velmor

# Into PREFIX/lib/velmor, with a launcher in PREFIX/bin, a menu entry and icons;
# uninstall removes exactly that and keeps the data folder.
install: release
	@bash scripts/install.sh install $(RELEASE_DIR) "$(PREFIX)"

uninstall:
	@bash scripts/install.sh uninstall "$(PREFIX)"

# Prints the wall time of the build and of the test run, so every run shows them.
test: configure
	@start=$$(date +%s); $(BUILD_CMD); echo "build: $$(( $$(date +%s) - start )) s wall"
	@start=$$(date +%s); cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300 \
	  | grep -vE '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+:.* Passed)'; \
	  status=$$?; echo "test: $$(( $$(date +%s) - start )) s wall"; exit $$status

# Benchmarks measure the optimised build that `make run` starts.
bench: setup
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(RELEASE_DIR) --target velmor_bench -j $(JOBS)

# Fuzz targets (libFuzzer): a clang build of their own with the sanitizers,
# each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz: setup
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMOR_FUZZ=ON -DVELMOR_FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" > /dev/null
	@cmake --build build-fuzz --target velmor_fuzz -j $(JOBS)

# The program's code under clang's thread-safety analysis: a clang build of
# its own in build-check, where a lock used against its annotations
# (core/thread_annotations.h) fails the build. Not part of the CI run.
CHECK_DIR ?= build-check
check: setup
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(CHECK_DIR) -G Ninja \
	  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" > /dev/null
	@start=$$(date +%s); cmake --build $(CHECK_DIR) -j $(JOBS) --target velmor_check_code > $(CHECK_DIR)/build.log 2>&1 \
	  || { grep -E -A3 'error|warning: .*thread-safety' $(CHECK_DIR)/build.log | head -200; exit 1; }; \
	  echo "check: $$(( $$(date +%s) - start )) s wall"

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the concurrency tests under ThreadSanitizer: builds of their own, with
# shared libraries so the folders stay small. Slow; not part of the CI run.
SAN_JOBS ?= 6
SAN_DIR = $(CURDIR)/tests/sanitizers
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=1:fast_unwind_on_malloc=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SAN_DIR)/ubsan.supp \
	  LSAN_OPTIONS=suppressions=$(SAN_DIR)/lsan.supp:print_suppressions=0
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SAN_DIR)/tsan.supp
TSAN_TESTS = core_base_test core_result_test core_json_test core_async_test core_process_test core_http_test llm_client_test \
	  core_paths_test core_http_retry_test kestrun_tests pipeline_errors_test pipeline_sync_state_test \
	  pipeline_file_storage_test pipeline_coordinator_test pipeline_progress_events_test pipeline_synced_items_test store_pool_test \
	  chat_kestrun_test task_manager_test scheduler_state_test scheduler_loop_test search_hybrid_test \
	  mcp_servers_external_test secrets_memory_store_test secrets_libsecret_store_test secrets_timed_store_test
SAN_BUILD = nice -n 10 cmake --build $(1) -j $(SAN_JOBS) $(2) > $(1)/build.log 2>&1 || { tail -60 $(1)/build.log; exit 1; }

sanitize: setup
	@cmake -S . -B build-sanitize -G Ninja -DVELMOR_SANITIZE=address,undefined > /dev/null
	@start=$$(date +%s); $(call SAN_BUILD,build-sanitize,); echo "build: $$(( $$(date +%s) - start )) s wall"
	@start=$$(date +%s); cd build-sanitize && $(SAN_ENV) ctest --output-on-failure -j $(SAN_JOBS) --timeout 900; \
	  status=$$?; echo "test: $$(( $$(date +%s) - start )) s wall"; exit $$status

sanitize-thread: setup
	@cmake -S . -B build-sanitize-thread -G Ninja -DVELMOR_SANITIZE=thread > /dev/null
	@start=$$(date +%s); $(call SAN_BUILD,build-sanitize-thread,--target $(TSAN_TESTS)); \
	  echo "build: $$(( $$(date +%s) - start )) s wall"
	@start=$$(date +%s); $(TSAN_ENV) bash tests/sanitizers/run_programs.sh build-sanitize-thread $(SAN_JOBS) \
	  $(TSAN_TESTS); status=$$?; echo "test: $$(( $$(date +%s) - start )) s wall"; exit $$status

clean:
	@rm -rf $(BUILD_DIR) $(RELEASE_DIR)
