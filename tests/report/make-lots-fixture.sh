#!/usr/bin/env bash
# Writes the report's second fixture: load records made by the built loader
# against baseloader-sim on pseudo-terminals, one station of three slots, six
# rounds in two lots (--tag lot=L41 for rounds 1 to 3, L42 for 4 to 6, and
# line=2 on all):
#   station-c ./C1  sound
#   station-c ./C2  refuses block 1 (Invalid data) every round: 0%
#   station-c ./C3  sound, but slow in round 2 (150 ms before every reply)
# In round 5 every device is slow and the run is stopped with SIGINT (a
# Ctrl-C) a second in: three interrupted units. The times are the clock's.
# usage: make-lots-fixture.sh BUILD_DIR OUT.jsonl   (as root, for unshare)
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
: >"$out"
head -c 100 /dev/zero | tr '\0' 'h' >"$work/header.mgr"
head -c 50 /dev/zero | tr '\0' 'f' >"$work/footer.mgr"

sim() {  # sim SLOT OPTIONS...: a simulator behind the link SLOT
  local slot=$1
  shift
  rm -f "$work/$slot" "$work/$slot.out"
  "$build/baseloader-sim" --idle 300 --timeout 60 "$@" >"$work/$slot.out" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$work/$slot.out" ] && break; sleep 0.02; done
  ln -s "$(head -n 1 "$work/$slot.out")" "$work/$slot"
}

load() {  # load LOT [interrupt]
  (cd "$work" && unshare --uts sh -c 'hostname station-c && exec "$@"' sh \
    "$build/baseloader" --fast --no-wait --plain --tag "lot=$1" --tag line=2 --report "$out" \
    ./C1 ./C2 ./C3 >/dev/null 2>&1) &
  local run=$!
  if [ "${2:-}" = interrupt ]; then
    sleep 1
    # The loader is the subshell's child (unshare execs sh, sh execs it).
    local loader
    loader=$(pgrep -P "$run" || true)
    [ -n "$loader" ] && kill -INT "$loader"
  fi
  wait "$run" || true
}

for round in 1 2 3 4 5 6; do
  lot=$([ "$round" -le 3 ] && echo L41 || echo L42)
  if [ "$round" -eq 5 ]; then
    sim C1 --think 2000
    sim C2 --think 2000 --refuse 1:2
    sim C3 --think 2000
    load "$lot" interrupt
  else
    sim C1
    sim C2 --refuse 1:2
    if [ "$round" -eq 2 ]; then sim C3 --think 150; else sim C3; fi
    load "$lot"
  fi
  wait
done
echo "$(wc -l <"$out") records in $out"
