# Thin wrapper around CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean FORCE

all: build

# `make test` also installs what only the tests use.
deps:
	@tools/install-deps $(if $(filter test,$(MAKECMDGOALS)),--test)

# The flags of the last configure; rewritten only when they differ, so that a
# changed CMAKE_FLAGS configures again and unchanged flags leave the build alone.
quoted_flags = '$(subst ','\'',$(CMAKE_FLAGS))'
$(BUILD)/.cmake-flags: FORCE
	@mkdir -p $(BUILD)
	@printf '%s\n' $(quoted_flags) | cmp -s - $@ || printf '%s\n' $(quoted_flags) > $@

# Touched after configuring: CMake need not rewrite an unchanged cache.
$(BUILD)/CMakeCache.txt: $(BUILD)/.cmake-flags
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	@touch $@

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/brassvane

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

clean:
	rm -rf $(BUILD)

FORCE:
