#!/usr/bin/env bash
# Installs what the build needs when it is missing (as root, with apt-get);
# otherwise says what to install.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
# baseloader-report reads gzip record files (zlib) with RapidJSON.
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
[ -f /usr/include/rapidjson/reader.h ] || need+=(rapidjson-dev)
# The station file's reader (header-only toml++).
[ -f /usr/include/toml++/toml.h ] || need+=(libtomlplusplus-dev)
# The library's tests build a program with pkg-config.
command -v pkg-config >/dev/null || need+=(pkg-config)
# The station's server (--listen): Boost.Beast over Asio, header-only.
[ -f /usr/include/boost/beast.hpp ] || need+=(libboost-dev)
# The manual pages' check (groff -ww).
command -v groff >/dev/null || need+=(groff-base)
# The end-to-end cases at a real terminal (the live board, the final wait) run in tmux.
command -v tmux >/dev/null || need+=(tmux)
# Extras by target: `check` (Chromium), `lint` (clang-tidy, cppcheck), `fuzz` (clang and libFuzzer),
# `drivers` (QEMU, a static busybox, cpio and python3 for the real-driver suite),
# `package` (dpkg-shlibdeps, for the Debian package's dependencies).
for extra in "$@"; do
  case "$extra" in
    check)
      # baseloader-report's page is checked in headless Chromium; a plain
      # build or the demo does not need it.
      command -v chromium >/dev/null || need+=(chromium)
      # The station's page is driven through ChromeDriver; the metrics and docs/fleet.md through Prometheus.
      command -v chromedriver >/dev/null || need+=(chromium-driver)
      command -v promtool >/dev/null || need+=(prometheus)
      # The Python module and its tests (without them the module is not built).
      [ -f /usr/include/pybind11/pybind11.h ] || need+=(pybind11-dev)
      compgen -G '/usr/include/python3*/Python.h' >/dev/null || need+=(python3-dev)
      dpkg -s python3-pytest >/dev/null 2>&1 || need+=(python3-pytest)
      ;;
    lint)
      command -v run-clang-tidy >/dev/null || need+=(clang-tidy)
      command -v cppcheck >/dev/null || need+=(cppcheck)
      ;;
    drivers)
      command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
      dpkg -s busybox-static >/dev/null 2>&1 || need+=(busybox-static)
      command -v cpio >/dev/null || need+=(cpio)
      command -v python3 >/dev/null || need+=(python3)
      ;;
    fuzz)
      command -v clang++ >/dev/null || need+=(clang)
      compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
        need+=(libclang-rt-14-dev)
      ;;
    package)
      command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
      command -v file >/dev/null || need+=(file)
      ;;
  esac
done
exec "$(dirname "$0")/install-packages.sh" ${need[@]+"${need[@]}"}
