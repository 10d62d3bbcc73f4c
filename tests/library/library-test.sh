#!/usr/bin/env bash
# The installed library, as another project sees it: `cmake --install` of
# the build into a staging folder (DESTDIR), and nothing of the source tree.
# Usage: library-test.sh BUILD SIM headers|cmake|pkg-config
#   headers:    only baseloader/*.h installed, each compiling alone and in
#               every order with any other, -Wall -Wextra -Werror
#   cmake:      the consumer built with find_package(baseloader), loading
#               the simulated device; pkg-config: the same with pkg-config
set -euo pipefail
build=$(realpath "$1")
sim=$(realpath "$2")
mode=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "library-test ($mode): $*" >&2; exit 1; }

stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr --component dev >/dev/null
include=$stage/usr/include
CXX=${CXX:-c++}

if [ "$mode" = headers ]; then
  others=$(cd "$include" && find . -type f ! -path './baseloader/*.h')
  [ -z "$others" ] || fail "installed beside the public headers: $others"
  headers=$(cd "$include" && find baseloader -name '*.h' | LC_ALL=C sort)
  [ -n "$headers" ] || fail "no headers installed"
  # An internal header is never named: only <...> of the system or baseloader/.
  if grep -n '#include "' $(cd "$include" && printf "$include/%s " $headers) | grep -v '"baseloader/'; then
    fail "a public header includes one of the program's own"
  fi
  n=0
  for a in $headers; do
    for b in "" $headers; do
      [ "$a" = "$b" ] && continue
      n=$((n + 1))
      {
        echo "#include <$a>"
        [ -z "$b" ] || echo "#include <$b>"
        echo "int main() { return 0; }"
      } >"$work/tu$n.cpp"
    done
  done
  # Run from the staging folder: nothing of the source tree is on the include path.
  (cd "$work" && seq 1 $n | xargs -P 3 -I{} "$CXX" -std=c++20 -Wall -Wextra -Werror -Wpedantic \
    -fsyntax-only -I "$include" "tu{}.cpp") || fail "a header does not compile alone or in that order"
  echo "library-test: $(wc -w <<<"$headers") public headers, $n translation units (alone and each ordered pair)"
  exit 0
fi

case $mode in
  cmake)
    cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$stage/usr" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log" >&2; fail "find_package(baseloader) fails"; }
    cmake --build "$work/consumer" >"$work/build.log" 2>&1 ||
      { cat "$work/build.log" >&2; fail "the consumer does not build"; }
    consumer=$work/consumer/consumer
    ;;
  pkg-config)
    pc=$(find "$stage" -name baseloader.pc)
    [ -n "$pc" ] || fail "no baseloader.pc installed"
    flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs baseloader) ||
      fail "pkg-config --cflags --libs baseloader fails"
    consumer=$work/consumer-pc
    # shellcheck disable=SC2086
    "$CXX" -std=c++20 -Wall -Wextra -Werror "$here/consumer/consumer.cpp" -o "$consumer" $flags ||
      fail "the consumer does not build with: $flags"
    ;;
  *) fail "no such mode" ;;
esac

# One load into a simulated device: started with its pty's name on its
# first line, it writes what it received when the line has been quiet.
load() {  # HEADER_BYTES [stop]
  rm -f "$work/received.bin" "$work/sim.out"
  "$sim" --out "$work/received.bin" --idle 300 --timeout 60 >"$work/sim.out" 2>"$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/sim.out" ] && break
    sleep 0.05
  done
  port=$(head -n 1 "$work/sim.out")
  [ -n "$port" ] || fail "the simulated device did not start"
  status=0
  (cd "$work" && "$consumer" "$port" "$@") >"$work/consumer.out" 2>&1 || status=$?
  wait "$sim_pid" || true
  sim_pid=
}

load 100
grep -q '^result loaded exit 0 accepted 2 of 2$' "$work/consumer.out" ||
  { cat "$work/consumer.out" >&2; fail "the load did not end loaded"; }
[ "$status" -eq 0 ] || fail "exit $status after a load"
# Last block first. The image: the footer's offset (102, little-endian), 100 bytes of Z, "footer".
python3 - "$work" "$port" <<'PY' || fail "the device's bytes, the events or the record are wrong"
import hashlib, json, socket, sys
work, port = sys.argv[1], sys.argv[2]
image = bytes([102, 0]) + b"Z" * 100 + b"footer"
got = open(work + "/received.bin", "rb").read()
assert got[: len(image)] == image and set(got[len(image):]) <= {0}, "device bytes"
lines = open(work + "/consumer.out").read().splitlines()
events = [l for l in lines if l.startswith("event ")]
assert events == [f"event started -1 0 {port}", "event blocks -1 2 ", "event block 1 2 ",
                  "event accepted 1 2 ", "event block 0 2 ", "event accepted 0 2 ",
                  "event finished -1 2 "], events
record = json.loads(next(l for l in lines if l.startswith("{")))
assert record["result"] == "loaded" and record["blocks_accepted"] == 2, record
assert record["image_sha256"] == hashlib.sha256(image).hexdigest(), record
assert record["port"] == port and record["host"] == socket.gethostname(), record
assert any(l.startswith("usage error 64: ") for l in lines), lines
PY

# The observer's Stop after the first block ends the load as a cancel does.
load 300 stop
grep -q '^result interrupted exit [0-9]* accepted 1 of 5$' "$work/consumer.out" ||
  { cat "$work/consumer.out" >&2; fail "a Stop from the observer did not end the load"; }
echo "library-test: $mode: built against the installed tree, loaded the simulated device; a Stop from the observer ends the load"
