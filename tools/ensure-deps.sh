#!/usr/bin/env bash
# Installs what the build needs when it is missing (as root, with apt-get);
# otherwise says what to install.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# The end-to-end cases at a real terminal run a shell under tmux.
command -v tmux >/dev/null || need+=(tmux)
# Extras by target: `lint` (clang-tidy, cppcheck), `fuzz` (clang and libFuzzer).
for extra in "$@"; do
  case "$extra" in
    lint)
      command -v run-clang-tidy >/dev/null || need+=(clang-tidy)
      command -v cppcheck >/dev/null || need+=(cppcheck)
      ;;
    fuzz)
      command -v clang++ >/dev/null || need+=(clang)
      compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
        need+=(libclang-rt-14-dev)
      ;;
  esac
done
exec "$(dirname "$0")/install-packages.sh" ${need[@]+"${need[@]}"}
