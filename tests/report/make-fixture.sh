#!/usr/bin/env bash
# Writes the report's fixture: load records made by the built loader against
# baseloader-sim on pseudo-terminals, two stations of three slots each, 12
# rounds. Each station runs under its own host name (a UTS namespace), loads
# its three slots in one run, and its slots are links to a new simulator each
# round, so that a slot keeps its name while its faults change:
#   station-a ./A1  sound
#   station-a ./A2  every reply corrupt with probability 0.15 (retries)
#   station-a ./A3  slow: 150 ms before every reply
#   station-b ./B1  sound
#   station-b ./B2  refuses block 1 (Invalid data) in rounds 4 and 9
#   station-b ./B3  hangs up after 1 frame in round 6; gone (port error) in round 11
# The image changes after round 6 (152 bytes, then 260). The rounds are put
# on a morning shift with faketime (the wall clock only: the loader's timing
# runs on the real monotonic clock): round R of station-a starts at 06:00 +
# 15 (R - 1) min UTC on 2026-12-23, station-b's 5 min later.
# usage: make-fixture.sh BUILD_DIR OUT.jsonl   (as root, for unshare; needs faketime)
set -euo pipefail
build=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
: >"$out"

image() {  # image SEED HEADER_BYTES FOOTER_BYTES
  python3 -c "import random,sys; r=random.Random($1); sys.stdout.buffer.write(bytes(r.randrange(256) for _ in range($2)))" >"$work/header.mgr"
  python3 -c "import random,sys; r=random.Random($1+1); sys.stdout.buffer.write(bytes(r.randrange(256) for _ in range($3)))" >"$work/footer.mgr"
}

sim() {  # sim SLOT OPTIONS...: a simulator behind the link SLOT
  local slot=$1
  shift
  rm -f "$work/$slot" "$work/$slot.out"
  "$build/baseloader-sim" --idle 300 --timeout 60 "$@" >"$work/$slot.out" 2>/dev/null &
  for _ in $(seq 100); do [ -s "$work/$slot.out" ] && break; sleep 0.02; done
  ln -s "$(head -n 1 "$work/$slot.out")" "$work/$slot"
}

station() {  # station HOST MINUTES_AFTER_6 SLOTS...
  local host=$1 at
  at=$(printf '2026-12-23 %02d:%02d:00' $((6 + $2 / 60)) $(($2 % 60)))
  shift 2
  (cd "$work" && TZ=UTC FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "@$at" \
    unshare --uts sh -c 'hostname "$0" && exec "$@"' "$host" \
    "$build/baseloader" --fast --no-wait --plain --report "$out" "$@" >/dev/null 2>&1) || true
}

for round in $(seq 1 12); do
  if [ "$round" -le 6 ]; then image 1 100 50; else image 7 200 58; fi
  sim A1
  sim A2 --corrupt 0.15 --seed "$round"
  sim A3 --think 150
  station station-a $((15 * (round - 1))) ./A1 ./A2 ./A3
  sim B1
  case $round in 4 | 9) sim B2 --refuse 1:2 ;; *) sim B2 ;; esac
  case $round in
    6) sim B3 --hangup-after 1 ;;
    11) rm -f "$work/B3" ;;
    *) sim B3 ;;
  esac
  station station-b $((15 * (round - 1) + 5)) ./B1 ./B2 ./B3
  wait
done
echo "$(wc -l <"$out") records in $out"
