# A thin layer over CMake: `make` builds, `make check` builds and runs every test.
BUILD ?= build
# At most 4: the machines have few cores, and the timing tests need some idle.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ "$$n" -gt 4 ] && n=4; echo $$n)
CMAKE_FLAGS ?=

.PHONY: all deps check demo windows check-windows bench clean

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

# baseloader.exe for 64-bit Windows, cross-built with MinGW-w64; check-windows
# runs it under Wine against the POSIX build's test peers.
WIN_BUILD ?= build-win
windows:
	@tools/ensure-windows-deps.sh
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DBASELOADER_TESTS=OFF \
	  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=$(abspath $(WIN_BUILD))
	cmake --build $(WIN_BUILD) -j $(JOBS)

check-windows: all windows
	@tools/ensure-windows-deps.sh wine
	BUILD=$(abspath $(BUILD)) WIN_BUILD=$(abspath $(WIN_BUILD)) tests/win32/run-under-wine.sh

clean:
	rm -rf $(BUILD) build-*
