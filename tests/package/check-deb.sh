#!/usr/bin/env bash
# Installs the Debian packages given (baseloader, libbaseloader-dev, ...),
# checks that the programs, the manual pages, the completion and the library
# work, removes them, and checks that nothing of them is left.
# As root, on a machine where baseloader is not installed (CI).
set -euo pipefail
fail() { echo "check-deb: $*" >&2; exit 1; }
debs=()
names=()
for given in "$@"; do
  debs+=("$(realpath "$given")")
  names+=("$(dpkg-deb -f "$given" Package)")
done
deb=
for d in "${debs[@]}"; do
  [ "$(dpkg-deb -f "$d" Package)" = baseloader ] && deb=$d
done
[ -n "$deb" ] || fail "no baseloader package among: $*"
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"
for name in "${names[@]}"; do
  dpkg-query -W "$name" >/dev/null 2>&1 && fail "$name is already installed"
done
version=$(dpkg-deb -f "$deb" Version)
here=$(cd "$(dirname "$0")" && pwd)

# `make install` (cmake --install --strip) of the build the package came from
# (build/packages/x.deb: build/) installs the same files, stripped.
build=$(dirname "$(dirname "$deb")")
if [ -f "$build/cmake_install.cmake" ]; then
  stage=$(mktemp -d)
  DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
  installed=$(cd "$stage" && find . -type f | sed 's|^\.||' | LC_ALL=C sort)
  packaged=$(for d in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$d" | tar -t; done |
    grep -v '/$' | sed 's|^\.||' | LC_ALL=C sort)
  if [ "$installed" != "$packaged" ]; then
    diff <(echo "$installed") <(echo "$packaged") >&2 || true
    rm -rf "$stage"
    fail "make install and the package differ (< install, > package)"
  fi
  for program in "$stage"/usr/bin/*; do
    file -b "$program" | grep -q ', stripped' || { rm -rf "$stage"; fail "not stripped: $program"; }
  done
  for archive in $(find "$stage" -name '*.a'); do
    if objdump -h "$archive" | grep -q '\.debug_info'; then
      rm -rf "$stage"
      fail "debugging information left in: $archive"
    fi
  done
  rm -rf "$stage"
fi
for d in "${debs[@]}"; do
  name=$(dpkg-deb -f "$d" Package)
  contents=$(dpkg-deb --fsys-tarfile "$d" | tar -t)
  for f in copyright changelog.gz; do
    grep -qx "./usr/share/doc/$name/$f" <<<"$contents" || fail "no /usr/share/doc/$name/$f"
  done
done

snapshot() { find /usr /etc /opt /var/lib/dpkg/info -xdev 2>/dev/null | LC_ALL=C sort; }
before=$(mktemp); after=$(mktemp); files=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$before" "$after" "$files" "$work"; dpkg -r "${names[@]}" >/dev/null 2>&1 || true' EXIT
snapshot >"$before"

dpkg -i "${debs[@]}" >/dev/null
dpkg-query -L "${names[@]}" >"$files"
[ "$(baseloader --version)" = "baseloader $version" ] || fail "baseloader --version: $(baseloader --version)"
# Users are not root.
setpriv --reuid=65534 --regid=65534 --clear-groups baseloader --version >/dev/null ||
  fail "baseloader --version fails as an ordinary user"
baseloader-sim --help >/dev/null || fail "baseloader-sim --help"
[ "$(baseloader-sim --version)" = "baseloader-sim $version" ] || fail "baseloader-sim --version"
[ "$(baseloader-report --version)" = "baseloader-report $version" ] ||
  fail "baseloader-report --version: $(baseloader-report --version)"
for page in baseloader baseloader-sim baseloader-report; do
  where=$(man -w "$page") || fail "man -w $page finds no page"
  grep -qx "$where" "$files" || fail "man -w $page gives $where, not the package's page"
done
completion=/usr/share/bash-completion/completions/baseloader
bash -c "source $completion && complete -p baseloader baseloader-sim baseloader-report" >/dev/null ||
  fail "the completion does not load"

# The library as the system has it now: a program built with pkg-config
# and one with find_package, from the installed files alone.
if printf '%s\n' "${names[@]}" | grep -qx libbaseloader-dev; then
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wall -Wextra -Werror "$here/../library/consumer/consumer.cpp" -o "$work/pc" \
    $(pkg-config --cflags --libs baseloader) || fail "no program builds with pkg-config baseloader"
  cmake -S "$here/../library/consumer" -B "$work/cmake" >/dev/null &&
    cmake --build "$work/cmake" >/dev/null || fail "no program builds with find_package(baseloader)"
  out=$("$work/pc" /nonexistent/tty 1) && fail "the installed library loaded into no port"
  grep -q '^result port-error exit 1 ' <<<"$out" ||
    fail "the installed library's load of no port is no port error: $out"
fi

if printf '%s\n' "${names[@]}" | grep -qx python3-baseloader; then
  [ "$(cd / && /usr/bin/python3 -B -c 'import baseloader; print(baseloader.__version__)')" = "$version" ] ||
    fail "import baseloader in the system's Python does not give $version"
fi

dpkg -r "${names[@]}" >/dev/null
for name in "${names[@]}"; do
  if dpkg-query -W -f '${db:Status-Status}' "$name" 2>/dev/null | grep -qvx 'not-installed'; then
    fail "$name still known to dpkg after dpkg -r"
  fi
done
snapshot >"$after"
while read -r path; do
  [ "$path" = /. ] || [ -d "$path" ] || [ ! -e "$path" ] || fail "left after dpkg -r: $path"
done <"$files"
# Anything else that came or went on the way is named (another install on the
# machine may explain it); anything with the package's name fails.
changed=$(comm -3 "$before" "$after")
if [ -n "$changed" ]; then
  echo "check-deb: changed between before and after:" >&2
  echo "$changed" >&2
  grep -q baseloader <<<"$changed" && fail "files of the package differ before and after"
fi
echo "check-deb: ${names[*]}: the files of make install, stripped; installed, --version '$version' (baseloader, baseloader-sim, baseloader-report), man pages, completion, the library through pkg-config and find_package, import baseloader; removed, nothing left"
