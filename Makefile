# A thin layer over CMake: `make` builds, `make check` builds and runs every test.
BUILD ?= build
# At most 4: the machines have few cores, and the timing tests need some idle.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ "$$n" -gt 4 ] && n=4; echo $$n)
CMAKE_FLAGS ?=

.PHONY: all deps check check-normal check-sanitize check-drivers lint fuzz demo windows check-windows bench bench-report \
	install package package-deb package-windows clean

all: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

check: check-normal check-sanitize

check-normal: all
	@tools/ensure-deps.sh check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
# A report aborts the process, so it fails its test (and a child's abort is
# never mistaken for one of the loader's own exit codes).
SAN_BUILD ?= build-asan
SAN_ENV = ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1
check-sanitize: deps
	@tools/ensure-deps.sh check
	cmake -S . -B $(SAN_BUILD) -DBASELOADER_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The Linux build through the kernel's own serial drivers (16550 on ISA and
# PCI, FTDI, CDC-ACM; two FTDI adapters told apart by serial number; a
# station of two slots whose adapters come and go) in a
# QEMU guest under software emulation: about 80 s,
# plus the download of the current Debian kernel package the first time.
# Needs root (the kernel package and its modules) and QEMU; see tests/drivers/.
# The loader for the guest is linked statically, libcrypto included.
STATIC_BUILD ?= build-static
DRIVERS_WORK ?= build-drivers
check-drivers: all
	@tools/ensure-deps.sh drivers
	cmake -S . -B $(STATIC_BUILD) -DBASELOADER_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_EXE_LINKER_FLAGS=-static -DOPENSSL_USE_STATIC_LIBS=TRUE -DZLIB_USE_STATIC_LIBS=TRUE \
	  $(CMAKE_FLAGS) >/dev/null
	cmake --build $(STATIC_BUILD) -j $(JOBS) --target baseloader
	python3 tests/drivers/run.py $(BUILD) $(STATIC_BUILD) $(DRIVERS_WORK)

# The folders' ranks first (an include or a link up a rank, a circle of
# units: tools/check-ranks.py, cheap), then clang-tidy (checks in
# .clang-tidy) on all our code, tests and fuzz targets
# included, and cppcheck on the program's code; either one's finding fails
# the target. Configured with clang so that the fuzz targets are in the list.
# cppcheck stays off the tests and fuzz targets: it cannot follow state changed
# through the objects they drive and reports those as always-true comparisons.
LINT_BUILD ?= build-lint
LINT_DIRS = protocol ports load ui record app api include platform station server sim yield_report tests fuzz
CPPCHECK_FLAGS = --enable=warning,performance,portability,style --std=c++20 --inline-suppr \
	--error-exitcode=1 --quiet -j $(JOBS) --suppress=missingIncludeSystem --suppress=useStlAlgorithm
lint:
	python3 tools/check-ranks.py
	@tools/ensure-deps.sh lint
	cmake -S . -B $(LINT_BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER=clang++ \
	  -DBASELOADER_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(LINT_BUILD) --target server_page >/dev/null
	run-clang-tidy -p $(LINT_BUILD) -quiet -j $(JOBS) '$(CURDIR)/($(subst $(eval) ,|,$(LINT_DIRS)))/' >$(LINT_BUILD)/clang-tidy.log 2>&1 \
	  || { sed 's/\x1b\[[0-9;]*m//g' $(LINT_BUILD)/clang-tidy.log | grep -E -A3 '(warning|error):'; echo 'clang-tidy: findings above' >&2; exit 1; }
	cppcheck --project=$(LINT_BUILD)/compile_commands.json $(CPPCHECK_FLAGS) -i $(LINT_BUILD) -i tests -i fuzz
	@echo 'lint: clang-tidy and cppcheck clean'

# libFuzzer targets (clang, with ASan and UBSan), each run FUZZ_SECONDS on a
# copy of its checked-in seed corpus; a crash or a violated property fails.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = reply_path image_assembly record_reader station_file station_commands chain_verifier server_admission
fuzz:
	@tools/ensure-deps.sh fuzz
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DBASELOADER_FUZZ=ON -DBASELOADER_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addsuffix _fuzzer,$(FUZZ_TARGETS)) >/dev/null
	@set -e; cd $(FUZZ_BUILD); for t in $(FUZZ_TARGETS); do \
	  rm -rf corpus-$$t; mkdir -p corpus-$$t artifacts-$$t; \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  fuzz/$${t}_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$$PWD/artifacts-$$t/ $(FUZZ_FLAGS) \
	    $$PWD/corpus-$$t $(CURDIR)/fuzz/corpus/$$t >$$t.log 2>&1 \
	    || { tail -n 60 $$t.log; echo "$$t: failed; input in $(FUZZ_BUILD)/artifacts-$$t/"; exit 1; }; \
	  grep -E '^stat::number_of_executed_units|^#[0-9]+[[:space:]]+DONE' $$t.log; \
	done

# Loads a small generated image into baseloader-sim and says whether it arrived
# intact; builds only the two programs it runs, on every core (no timing test
# runs beside it).
DEMO_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
demo: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(DEMO_JOBS) --target programs
	@sim/demo.sh $(BUILD)

# Per-block time against the line's floor, CPU use, and the image intact; a
# benchmark, not a test (several minutes of real serial timing, not in ctest).
bench: all
	$(BUILD)/bench/bench_runner
	$(BUILD)/bench/check_bench
	$(BUILD)/bench/metrics_bench
	sh tests/private-lock-folder.sh python3 bench/metrics-scrape.py $(BUILD)
	python3 bench/server_bench.py $(BUILD)
	$(MAKE) --no-print-directory bench-report

# baseloader-report on 1,000,000 records: under 3 s and 64 MB (seconds; run alone
# with `make bench-report`); then beside DuckDB's read_json and a Python json
# loop on the same records, and at 100,000 slots and 10,000 hosts.
bench-report: all
	$(BUILD)/bench/report_bench $(BUILD)/baseloader-report
	$(BUILD)/bench/verify_bench $(BUILD)/baseloader-report
	bench/report-versus.sh $(BUILD)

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
	cmake --build $(WIN_BUILD) --target msi >/dev/null
	tests/win32/msi-test.sh $(WIN_BUILD)

# The programs (stripped), their manual pages, the completions, the licence and
# the changelog under PREFIX (and DESTDIR, for staging), as CMake's install
# rules place them: the same files as the Debian package.
PREFIX ?= /usr/local
install: all
	DESTDIR='$(DESTDIR)' cmake --install $(BUILD) --prefix '$(PREFIX)' --strip

# The Debian packages of this build, and a zip and an MSI of the Windows build, in
# $(BUILD)/packages; the version is the project's plus the git revision.
PACKAGES = $(abspath $(BUILD))/packages
package: package-deb package-windows

package-deb: all
	@tools/ensure-deps.sh package
	cd $(BUILD) && cpack -G DEB -B $(PACKAGES) >/dev/null
	@ls $(PACKAGES)/*.deb

package-windows: windows
	cd $(WIN_BUILD) && cpack -G ZIP -B $(PACKAGES) >/dev/null
	cmake --build $(WIN_BUILD) --target msi >/dev/null
	cp "$$(ls -t $(WIN_BUILD)/baseloader-*-win64.msi | head -n 1)" $(PACKAGES)/
	@ls $(PACKAGES)/*.zip $(PACKAGES)/*.msi

clean:
	rm -rf $(BUILD) build-*
