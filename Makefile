# The two front doors: `make run` builds and starts Kavrin, `make test` installs, builds and runs
# every test. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# The Node.js scripts/setup-node pins when the system's is missing or too old; absent otherwise.
export PATH := $(CURDIR)/.cache/node/bin:$(PATH)

.PHONY: all deps ui configure build run test test-core test-ui e2e bench clean

all: build

deps:
	@scripts/setup-deps

ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run build; fi

# cmake runs again when its flags differ from those the build folder was made with (kept in
# $(BUILD)/.kavrin-cmake-flags). The cache goes first, so that a flag left out returns to its default;
# the objects stay, and ninja rebuilds only what the new flags change.
configure: export KAVRIN_CMAKE_FLAGS := $(strip -G Ninja $(CMAKE_FLAGS))
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ "$$(cat $(BUILD)/.kavrin-cmake-flags 2>/dev/null)" != "$$KAVRIN_CMAKE_FLAGS" ]; then \
	  rm -f $(BUILD)/CMakeCache.txt && \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) && \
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

test-core: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The UI suite and the window tests run first, so the last line is ctest's summary.
test: build
	@$(MAKE) --no-print-directory test-ui
	@$(MAKE) --no-print-directory e2e
	@$(MAKE) --no-print-directory test-core

bench: build
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b"; done; \
	if [ -x bench/run ]; then bench/run $(BUILD); fi

clean:
	rm -rf $(BUILD)
