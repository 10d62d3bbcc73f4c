# A thin layer over CMake: `make` builds, `make check` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps check check-normal check-sanitize lint fuzz demo windows bench clean

all: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check: check-normal check-sanitize

check-normal: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
# A report aborts the process, so it fails its test (and a child's abort is
# never mistaken for one of the loader's own exit codes).
SAN_BUILD ?= build-asan
SAN_ENV = ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1
check-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DBASELOADER_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

deps:
	@tools/ensure-deps.sh

clean:
	rm -rf $(BUILD) build-*
