#!/usr/bin/env bash
# Installs the Debian package given, checks that the programs, the manual pages
# and the completion work, removes it, and checks that nothing of it is left.
# As root, on a machine where baseloader is not installed (CI).
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "check-deb: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"
dpkg-query -W baseloader >/dev/null 2>&1 && fail "baseloader is already installed"
version=$(dpkg-deb -f "$deb" Version)

# `make install` (cmake --install --strip) of the build the package came from
# (build/packages/x.deb: build/) installs the same files, stripped.
build=$(dirname "$(dirname "$deb")")
if [ -f "$build/cmake_install.cmake" ]; then
  stage=$(mktemp -d)
  DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
  installed=$(cd "$stage" && find . -type f | sed 's|^\.||' | LC_ALL=C sort)
  packaged=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\.||' | LC_ALL=C sort)
  if [ "$installed" != "$packaged" ]; then
    diff <(echo "$installed") <(echo "$packaged") >&2 || true
    rm -rf "$stage"
    fail "make install and the package differ (< install, > package)"
  fi
  for program in "$stage"/usr/bin/*; do
    file -b "$program" | grep -q ', stripped' || { rm -rf "$stage"; fail "not stripped: $program"; }
  done
  rm -rf "$stage"
fi
contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t)
for f in copyright changelog.gz; do
  grep -qx "./usr/share/doc/baseloader/$f" <<<"$contents" || fail "no /usr/share/doc/baseloader/$f"
done

snapshot() { find /usr /etc /opt /var/lib/dpkg/info -xdev 2>/dev/null | LC_ALL=C sort; }
before=$(mktemp); after=$(mktemp); files=$(mktemp)
trap 'rm -f "$before" "$after" "$files"; dpkg -r baseloader >/dev/null 2>&1 || true' EXIT
snapshot >"$before"

dpkg -i "$deb" >/dev/null
dpkg-query -L baseloader >"$files"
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

dpkg -r baseloader >/dev/null
if dpkg-query -W -f '${db:Status-Status}' baseloader 2>/dev/null | grep -qvx 'not-installed'; then
  fail "still known to dpkg after dpkg -r"
fi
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
echo "check-deb: $(basename "$deb"): the files of make install, stripped; installed, --version '$version' (baseloader, baseloader-sim, baseloader-report), man pages, completion; removed, nothing left"
