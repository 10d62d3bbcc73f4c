# A thin layer over CMake: `make` builds, `make check` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps check demo windows bench clean

all: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Loads a small generated image into baseloader-sim and says whether it arrived intact.
demo: all
	@sim/demo.sh $(BUILD)

# Per-block time against the line's floor, CPU use, and the image intact; a
# benchmark, not a test (several minutes of real serial timing, not in ctest).
bench: all
	$(BUILD)/bench/bench_runner

deps:
	@tools/ensure-deps.sh

clean:
	rm -rf $(BUILD) build-*
