#!/usr/bin/env bash
# Installs what the build needs when it is missing (as root, with apt-get);
# otherwise says what to install.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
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
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "Installing ${need[*]} ..."
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
else
  echo "Missing: ${need[*]}. Install them, e.g.: sudo apt-get install ${need[*]}" >&2
  exit 1
fi
