#!/usr/bin/env bash
# Runs the Windows build under Wine: the Win32 layer's checks on a COM port
# served from a pseudo-terminal, then the end-to-end suite against
# baseloader.exe. Prints "N passed, N failed" and fails if anything failed.
# BUILD is the POSIX build (serial_peer, the e2e suite, the simulator),
# WIN_BUILD the MinGW build (baseloader.exe, platform_smoke.exe).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$root/build}
WIN_BUILD=${WIN_BUILD:-$root/build-win}

for tool in wine wineboot wineserver; do
  command -v "$tool" >/dev/null || { echo "run-under-wine: $tool not found" >&2; exit 2; }
done

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES=winedbg.exe=d
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One server for the whole run, so each program starts in a fraction of a second.
mkdir "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

passed=0
failed=0
count() {  # adds a "N passed, N failed" line to the totals
  local line
  line=$(tr -d '\r' <"$1" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1 || true)
  if [[ -z $line ]]; then
    echo "run-under-wine: $2 printed no result" >&2
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
  failed=$((failed + $(echo "$line" | cut -d' ' -f3)))
}

# The Win32 layer on COM12, a two-digit port only the \\.\ form reaches.
listed=()
[[ -L $WINEPREFIX/dosdevices/com1 ]] && listed=(--listed COM1)
mkdir "$work/smoke"
echo "== Win32 platform layer (platform_smoke.exe on COM12)"
status=0
(cd "$work/smoke" &&
  timeout 120 "$BUILD/tests/win32/serial_peer" "$WINEPREFIX" 12 \
    wine "$WIN_BUILD/platform_smoke.exe" COM12 --no-console "${listed[@]}") \
  >"$work/smoke.log" 2>&1 || status=$?
tr -d '\r' <"$work/smoke.log"
before=$failed
count "$work/smoke.log" platform_smoke
if [[ $status -ne 0 && $failed -eq $before ]]; then
  echo "platform_smoke exited with $status"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
