# The two front doors: `make run` builds and starts Kavrin, `make test` installs, builds and runs
# every test. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# The Node.js scripts/setup-node pins when the system's is missing or too old; absent otherwise.
export PATH := $(CURDIR)/.cache/node/bin:$(PATH)

.PHONY: all deps ui configure build run test test-core test-ui e2e bench clean test-asan test-tsan

all: build

deps:
	@scripts/setup-deps

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run build; fi

# cmake runs again when its flags differ from those the build folder was made with (kept in
# $(BUILD)/.kavrin-cmake-flags). The cache goes first, so that a flag left out returns to its default;
# the objects stay, and ninja rebuilds only what the new flags change.
# WERROR=ON builds with warnings as errors (-DKAVRIN_WERROR=ON); unset, a build folder keeps the
# setting it was made with, since a change of flags recompiles everything.
WERROR ?= $(if $(wildcard $(BUILD)/CMakeCache.txt),$(shell sed -n 's/^KAVRIN_WERROR:BOOL=ON$$/ON/p' $(BUILD)/CMakeCache.txt))
CONFIG_FLAGS = $(if $(WERROR),-DKAVRIN_WERROR=$(WERROR)) $(CMAKE_FLAGS)
configure: export KAVRIN_CMAKE_FLAGS := $(strip -G Ninja $(CONFIG_FLAGS))
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ "$$(cat $(BUILD)/.kavrin-cmake-flags 2>/dev/null)" != "$$KAVRIN_CMAKE_FLAGS" ]; then \
	  rm -f $(BUILD)/CMakeCache.txt && \
	  cmake -S . -B $(BUILD) -G Ninja $(CONFIG_FLAGS) && \
	  printf '%s\n' "$$KAVRIN_CMAKE_FLAGS" > $(BUILD)/.kavrin-cmake-flags; \
	fi

build: ui configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)/kavrin

test-ui: deps
	@if [ -f ui/package.json ]; then cd ui && KAVRIN_IPC=$(CURDIR)/$(BUILD)/kavrin-ipc npm test; fi

e2e: build
	@if [ -x e2e/run ]; then e2e/run $(BUILD)/kavrin; fi

# A case that fails is run once more before it counts: two transfer cases have failed only under
# heavy load (several suites at once on a shared machine) and passed alone each time.
test-core: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:2

# The UI suite and the window tests run first, so the last line is ctest's summary.
test: build
	@$(MAKE) --no-print-directory test-ui
	@$(MAKE) --no-print-directory e2e
	@$(MAKE) --no-print-directory test-core

# The sanitizer lanes, each in a build folder of its own and not part of `make test`: the core and
# its tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded parts (runtime,
# reactor and sessions, SFTP, forwards, terminals, transfers) under ThreadSanitizer. testenv/sanitizers
# holds the options and the few suppressions, each for a library's own fault.
SAN_TSAN_TESTS := ^(Runtime|AsyncMutex|AsyncRwLock|JobControl|Readahead|Session|Ssh|Sftp|Forward|LocalPty|LocalTerminal|RemoteTerminal|ShellHistory|TerminalRecords|Transfer|ReadaheadOff)
test-asan: ui
	@$(MAKE) --no-print-directory configure BUILD=build-asan WERROR=OFF CMAKE_FLAGS="-DKAVRIN_SANITIZE=address,undefined -DKAVRIN_BENCH=OFF"
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && KAVRIN_SAN_DIR=$(CURDIR)/testenv/sanitizers && . $$KAVRIN_SAN_DIR/env.sh && ctest --output-on-failure -j $(JOBS) --timeout 900

test-tsan: ui
	@$(MAKE) --no-print-directory configure BUILD=build-tsan WERROR=OFF CMAKE_FLAGS="-DKAVRIN_SANITIZE=thread -DKAVRIN_BENCH=OFF"
	@cmake --build build-tsan -j $(JOBS) --target kavrin_tests kavrin-ipc
	@cd build-tsan && KAVRIN_SAN_DIR=$(CURDIR)/testenv/sanitizers && . $$KAVRIN_SAN_DIR/env.sh && ctest --output-on-failure -j $(JOBS) --timeout 900 -R '$(SAN_TSAN_TESTS)'

bench: build
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b"; done; \
	if [ -x bench/run ]; then bench/run $(BUILD); fi

clean:
	rm -rf $(BUILD)
