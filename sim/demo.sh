#!/usr/bin/env bash
# Loads a small generated image into the simulated device, the way a user
# runs baseloader, and says whether the device received it intact.
# Usage: sim/demo.sh [BUILD_DIR]   (run by `make demo`)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac

find_program() {
  for p in "$build/$1" "$build/$2/$1"; do
    if [ -x "$p" ]; then echo "$p"; return; fi
  done
  echo "demo: $1 not found under $build (run make first)" >&2
  exit 1
}
loader=$(find_program baseloader app)
sim=$(find_program baseloader-sim sim)

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"

# Sample inputs, made here: a 100-byte header and a 50-byte footer, every
# byte value a line must carry unchanged among them.
LC_ALL=C awk 'BEGIN { for (i = 0; i < 100; i++) printf "%c", (i * 37 + 3) % 256 }' >header.mgr
LC_ALL=C awk 'BEGIN { for (i = 0; i < 50; i++) printf "%c", 255 - (i * 11) % 256 }' >footer.mgr
# The image the device should end up with: footer offset (header size + 2,
# little-endian), header, footer.
offset=$(($(wc -c <header.mgr) + 2))
{
  printf "\\$(printf %03o $((offset % 256)))\\$(printf %03o $((offset / 256)))"
  cat header.mgr footer.mgr
} >expected.bin
size=$(wc -c <expected.bin)

sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$sim" --out received.bin --idle 1000 --timeout 60 >sim.out 2>sim.log &
sim_pid=$!
for _ in $(seq 100); do
  [ -s sim.out ] && break
  sleep 0.05
done
port=$(head -n 1 sim.out)
if [ -z "$port" ]; then
  echo "demo: the simulated device did not start" >&2
  exit 1
fi

echo "Simulated device on $port. In $demo:"
echo "\$ baseloader --no-wait $port"
status=0
"$loader" --no-wait "$port" || status=$?
echo "(baseloader exit code $status)"

# The device ends once the loader has closed the line.
wait "$sim_pid" || true
sim_pid=
tail -n 1 sim.out

# The device holds whole 64-byte blocks: the image, then zeros to the end
# of the last block.
if [ -f received.bin ] && cmp -s -n "$size" expected.bin received.bin &&
  [ "$(wc -c <received.bin)" -eq $(((size + 63) / 64 * 64)) ] &&
  [ "$(tail -c +$((size + 1)) received.bin | tr -d '\000' | wc -c)" -eq 0 ]; then
  echo "The device received the $size-byte image intact."
else
  echo "The device did NOT receive the image intact (see $demo)."
  exit 1
fi
exit "$status"
