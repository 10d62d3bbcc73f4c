#!/usr/bin/env bash
# Runs the Windows build under Wine: the Win32 layer's checks on a COM port
# served from a pseudo-terminal and on a console, then the end-to-end suite
# against baseloader.exe on COM ports. Prints "N passed, N failed" and fails
# if anything failed.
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

mkdir "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
# Wine's headless graphics driver: without it the desktop process fails to
# start, and a console on a terminal then takes 10 s to see each key. It
# holds from the next server on.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
# Ports Wine publishes like a driver's (a DOS device name and a SERIALCOMM
# entry) from the next server on; they only need to be listed, never opened.
listed_ports=(COM9 COM10 COM200)
for port in "${listed_ports[@]}"; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "$port" /d /dev/null /f </dev/null >/dev/null 2>&1
done
wineserver -k || true
wineserver -w
# One server for the whole run, so each program starts in a fraction of a second.
wineserver -p

passed=0
failed=0
count() {  # adds a "N passed, N failed" line to the totals
  local line
  line=$(tr -d '\r' <"$1" | grep -oE '[0-9]+ passed, [0-9]+ failed$' | tail -n 1 || true)
  if [[ -z $line ]]; then
    echo "run-under-wine: $2 printed no result" >&2
    failed=$((failed + 1))
    return
  fi
  passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
  failed=$((failed + $(echo "$line" | cut -d' ' -f3)))
}

# runs NAME LOG command...: runs a checking program, shows its output and
# adds up its result; an exit code that its count does not explain is one
# more failure.
run() {
  local name=$1 log=$2 status=0 before=$failed
  shift 2
  # For work on one part: only the checks whose name holds this text.
  [[ -n ${WINE_CHECKS_ONLY:-} && $name != *"$WINE_CHECKS_ONLY"* ]] && return 0
  echo "== $name"
  "$@" >"$log" 2>&1 || status=$?
  tr -d '\r' <"$log"
  count "$log" "$name"
  if [[ $status -ne 0 && $failed -eq $before ]]; then
    echo "$name exited with $status"
    failed=$((failed + 1))
  fi
}

# A line that nothing may open, watched for opens (inotify) until told to
# end: watch_opens FILE writes its path, then the number of opens it saw
# once FILE exists.
watch_opens() {
  python3 -c '
import ctypes, os, pty, select, sys, time
master, slave = pty.openpty()
name = os.ttyname(slave)
os.close(slave)
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
if fd < 0 or libc.inotify_add_watch(fd, name.encode(), 0x20) < 0:  # IN_OPEN
    sys.exit("cannot watch " + name)
print(name, flush=True)
opens, end = 0, time.time() + 300
while time.time() < end and not os.path.exists(sys.argv[1]):
    if select.select([fd], [], [], 0.1)[0]:
        opens += len(os.read(fd, 4096)) // 16
print(opens, flush=True)
' "$1"
}

# The Win32 layer on COM12, a two-digit port only the \\.\ form reaches.
# COM203 is a link made after Wine started, to a line whose every open is
# counted: the presence checks must find it there without opening it.
# COM202 is a link that leads nowhere.
listed=()
[[ -L $WINEPREFIX/dosdevices/com1 ]] && listed=(--listed COM1)
mkdir "$work/smoke"
watch_opens "$work/smoke/done" >"$work/smoke/opens" &
opens_pid=$!
for _ in $(seq 100); do [[ -s $work/smoke/opens ]] && break; sleep 0.05; done
ln -sfn "$(head -n 1 "$work/smoke/opens")" "$WINEPREFIX/dosdevices/com203"
ln -sfn "$work/smoke/nothing-here" "$WINEPREFIX/dosdevices/com202"
cd "$work/smoke"
run "Win32 layer on COM12" "$work/smoke.log" timeout 120 "$BUILD/tests/win32/serial_peer" \
  "$WINEPREFIX" 12 wine "$WIN_BUILD/platform_smoke.exe" COM12 --no-console "${listed[@]}" \
  --present COM203 --absent COM202
touch "$work/smoke/done"
wait "$opens_pid" || true
rm -f "$WINEPREFIX/dosdevices/com203" "$WINEPREFIX/dosdevices/com202"
presence_opens() {
  local opens
  opens=$(sed -n 2p "$work/smoke/opens")
  if [[ $opens == 0 ]]; then
    echo "1 passed, 0 failed"
  else
    echo "FAILED: the presence checks opened COM203's line (opens seen: '$opens')"
    echo "0 passed, 1 failed"
  fi
}
run "presence checks never open a port" "$work/presence.log" presence_opens
# The final key wait on a console: a key typed while the program is busy, a
# key typed while it waits, Ctrl-C.
run "key wait: key typed early" "$work/early.log" "$BUILD/tests/win32/console_peer" \
  ready x 300 wine "$WIN_BUILD/platform_smoke.exe" --key-wait early
run "key wait: key typed while waiting" "$work/late.log" "$BUILD/tests/win32/console_peer" \
  waiting x 1000 wine "$WIN_BUILD/platform_smoke.exe" --key-wait late
run "key wait: Ctrl-C" "$work/interrupt.log" "$BUILD/tests/win32/console_peer" \
  ready $'\x03' 300 wine "$WIN_BUILD/platform_smoke.exe" --key-wait interrupt
# Standard output to a file: the prompt shows on the console too (the peer
# types only once it has seen it there).
run "final wait: prompt on the console, output to a file" "$work/final.log" \
  "$BUILD/tests/win32/console_peer" "Done... Press any key" x 300 \
  sh -c 'exec wine "$0" --final-wait >"$1"' "$WIN_BUILD/platform_smoke.exe" "$work/final.out"
cd "$root"

# --list against Wine's own record of the ports the system has (which also
# holds the ports found on the host, COM1 for /dev/ttyS0...): every one, each
# on its own CR LF line, in number order, not name order.
list_ports() {
  local expected got names json jnames port status=0 ok=0 bad=0
  expected=$(wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' </dev/null 2>/dev/null |
    tr -d '\r' | grep -oE 'REG_SZ +COM[0-9]+$' | grep -oE 'COM[0-9]+$' | sort -k1.4n |
    sed 's/$/\r/' || true)
  got=$(wine "$WIN_BUILD/baseloader.exe" --list </dev/null) || status=$?
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  check_that $status "--list exits with 0 (got $status)"
  for port in "${listed_ports[@]}"; do
    grep -qx "$port"$'\r' <<<"$expected"
    check_that $? "Wine records $port"
  done
  # The name first on each line; what SetupAPI knows of a port after it.
  names=$(tr -d '\r' <<<"$got" | cut -d' ' -f1 | sed 's/$/\r/')
  [[ $names == "$expected" ]]
  check_that $? "--list printed"$'\n'"$(tr -d '\r' <<<"$got")"$'\n'"expected"$'\n'"$(tr -d '\r' <<<"$expected")"
  # The same as JSON: an array with one object per port, in the same order.
  json=$(wine "$WIN_BUILD/baseloader.exe" --list --json </dev/null | tr -d '\r') || status=$?
  check_that $status "--list --json exits with 0 (got $status)"
  [[ ${json:0:1} == "[" && ${json: -1} == "]" ]]
  check_that $? "--list --json prints an array: $json"
  jnames=$(grep -oE '^    "name": "COM[0-9]+"' <<<"$json" | grep -oE 'COM[0-9]+' | sed 's/$/\r/' || true)
  [[ $jnames == "$expected" ]]
  check_that $? "--list --json names"$'\n'"$(tr -d '\r' <<<"$jnames")"
  echo "$ok passed, $bad failed"
}
run "--list on Wine's ports" "$work/list.log" list_ports

# What --list and the usb: ports make of SetupAPI's Ports class. Wine
# registers no device there, so two identical FTDI adapters are registered as
# their driver's installer would (differing only in serial number); the second
# one's COM port leads to a simulator, and usb:...:SERIAL loads it.
usb_ports() {
  local ok=0 bad=0 status list json out err pty sim
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  for entry in "COM241 A10K1234" "COM242 B20K5678"; do
    set -- $entry
    wine "$WIN_BUILD/register_port.exe" "$1" 'FTDIBUS\COMPORT&VID_0403&PID_6001' \
      "FTDIBUS\\VID_0403+PID_6001+${2}A\\0000" "USB Serial Port ($1)" FTDI </dev/null
    check_that $? "register $1"
  done
  list=$(wine "$WIN_BUILD/baseloader.exe" --list </dev/null | tr -d '\r')
  for entry in "COM241 A10K1234" "COM242 B20K5678"; do
    set -- $entry
    grep -qxF "$1  USB Serial Port  usb 0403:6001  serial $2  hwid FTDIBUS\\COMPORT&VID_0403&PID_6001  instance FTDIBUS\\VID_0403+PID_6001+${2}A\\0000" <<<"$list"
    check_that $? "--list shows $1 as SetupAPI knows it:"$'\n'"$list"
  done
  json=$(wine "$WIN_BUILD/baseloader.exe" --list --json </dev/null | tr -d '\r')
  grep -qF '"serial": "B20K5678"' <<<"$json" && grep -qF '"manufacturer": "FTDI"' <<<"$json"
  check_that $? "--list --json has the serial number and manufacturer:"$'\n'"$json"

  mkdir "$work/usb"
  head -c 100 /dev/urandom >"$work/usb/header.mgr"
  head -c 50 /dev/urandom >"$work/usb/footer.mgr"
  "$BUILD/baseloader-sim" --ctty --out "$work/usb/received.bin" --idle 500 --timeout 60 \
    >"$work/usb/sim.out" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [[ -s $work/usb/sim.out ]] && break; sleep 0.05; done
  pty=$(head -n 1 "$work/usb/sim.out")
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com242"
  status=0
  (cd "$work/usb" && wine "$WIN_BUILD/baseloader.exe" --no-wait --fast usb:0403:6001:b20k5678 \
    </dev/null >load.out 2>load.err) || status=$?
  check_that $status "usb:0403:6001:b20k5678 loads (exit $status): $(cat "$work/usb/load.err")"
  wait "$sim" || true
  cmp -s -n 152 "$work/usb/r640_ext.mgr" "$work/usb/received.bin"
  check_that $? "the adapter with serial B20K5678 (COM242) got the image"
  rm -f "$WINEPREFIX/dosdevices/com242"

  for arg in usb:0403:6001 auto; do
    status=0
    out=$(cd "$work/usb" && wine "$WIN_BUILD/baseloader.exe" --no-wait "$arg" </dev/null 2>"$work/usb/err") ||
      status=$?
    err=$(tr -d '\r' <"$work/usb/err")
    [[ $status -eq 1 && $(tr -d '\r' <<<"$out") == *"Error of opening $arg, press any key"* &&
      $err == *"COM241 (usb:0403:6001:A10K1234), COM242 (usb:0403:6001:B20K5678)"* ]]
    check_that $? "$arg: a port error listing both adapters (exit $status):"$'\n'"$err"
  done
  echo "$ok passed, $bad failed"
}
run "usb: ports through SetupAPI" "$work/usb.log" usb_ports

# --report FILE (and --events FILE) with a name Windows takes for a device:
# refused with 73 before anything is sent, and no byte of a record reaches
# COM4, whose line a peer reads here. COM¹ and its kin are devices too.
record_names() {
  local ok=0 bad=0 status name peer pty bytes
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir "$work/names"
  python3 -c '
import os, pty, select, sys, time
master, slave = pty.openpty()
print(os.ttyname(slave), flush=True)
got, end = 0, time.time() + 120
while time.time() < end and not os.path.exists(sys.argv[1]):
    if select.select([master], [], [], 0.1)[0]:
        try:
            got += len(os.read(master, 4096))
        except OSError:
            pass
print(got, flush=True)
' "$work/names/done" >"$work/names/peer.out" &
  peer=$!
  for _ in $(seq 100); do [[ -s $work/names/peer.out ]] && break; sleep 0.05; done
  pty=$(head -n 1 "$work/names/peer.out")
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com4"
  for name in COM4 com4.jsonl COM4: '\\.\COM4' '\\.\com4' aux.txt nul.jsonl NUL CON prn.log lpt1 \
    'COM¹' 'com².jsonl' 'LPT³:' 'lpt¹.txt'; do
    status=0
    (cd "$work/names" && LC_ALL=C.UTF-8 wine "$WIN_BUILD/baseloader.exe" --no-wait --report "$name" \
      COM77 </dev/null >out 2>err) || status=$?
    [[ $status -eq 73 && ! -s $work/names/out && $(tr -d '\r' <"$work/names/err" | wc -l) -eq 1 ]]
    check_that $? "--report $name: exit 73 with one reason line (exit $status):"$'\n'"$(cat "$work/names/err")"
  done
  for name in COM4 'COM³' 'com¹.jsonl' 'Lpt²'; do
    status=0
    (cd "$work/names" && LC_ALL=C.UTF-8 timeout 30 wine "$WIN_BUILD/baseloader.exe" --watch \
      --no-wait --events "$name" COM77 </dev/null >out 2>err) || status=$?
    [[ $status -eq 73 && ! -s $work/names/out && $(tr -d '\r' <"$work/names/err" | wc -l) -eq 1 &&
      $(tr -d '\r' <"$work/names/err") == *"names a device on Windows"* ]]
    check_that $? "--events $name: exit 73 with one reason line (exit $status):"$'\n'"$(cat "$work/names/err")"
  done
  status=0
  (cd "$work/names" && wine "$WIN_BUILD/baseloader.exe" --no-wait --report station.jsonl COM77 \
    </dev/null >out 2>err) || status=$?
  [[ $status -eq 1 && -s $work/names/station.jsonl ]]
  check_that $? "--report station.jsonl is a file (exit $status)"
  # A full-width digit is no port number: read as COM0, and recorded as typed.
  status=0
  (cd "$work/names" && LC_ALL=C.UTF-8 wine "$WIN_BUILD/baseloader.exe" --no-wait --report wide.jsonl \
    'COM３' </dev/null >out 2>err) || status=$?
  [[ $status -eq 1 ]] && grep -qF '"port":"COM３"' "$work/names/wide.jsonl" &&
    tr -d '\r' <"$work/names/err" | grep -qF 'holds no port number and is read as COM0'
  check_that $? "COM３ is read and recorded as typed (exit $status):"$'\n'"$(cat "$work/names/err" "$work/names/wide.jsonl" 2>&1)"
  sleep 0.3  # what a write left on its way
  touch "$work/names/done"
  wait "$peer" || true
  rm -f "$WINEPREFIX/dosdevices/com4"
  bytes=$(sed -n 2p "$work/names/peer.out")
  [[ $bytes == 0 ]]
  check_that $? "no byte reached COM4 (got $bytes)"
  echo "$ok passed, $bad failed"
}
run "--report names that are devices" "$work/names.log" record_names

# station_image DIR: a random header.mgr and footer.mgr in DIR, and image.bin,
# the image a unit must end up with, for the rehearsal.
station_image() {
  python3 -c '
import os, sys
header, footer = os.urandom(100), os.urandom(60)
d = sys.argv[1]
open(d + "/header.mgr", "wb").write(header)
open(d + "/footer.mgr", "wb").write(footer)
offset = len(header) + 2
open(d + "/image.bin", "wb").write(bytes([offset & 255, offset >> 8]) + header + footer)
' "$1"
}

# A station of three COM slots. COM21..COM23 are links to the rehearsal's
# slot links, which come and go unit after unit, so each COM port appears
# and vanishes as a unit is plugged in and pulled out; COM24 leads to its
# foreign device, which no slot names. A3's second unit refuses block 1.
station_slots() {
  local ok=0 bad=0 status pstatus d=$work/station
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d/links"
  station_image "$d"
  for i in 1 2 3; do ln -sfn "$d/links/slot$i" "$WINEPREFIX/dosdevices/com$((20 + i))"; done
  ln -sfn "$d/links/foreign" "$WINEPREFIX/dosdevices/com24"
  "$BUILD/baseloader-sim" --station "$d/links" --slots 3 --units 4 --gap 700 \
    --fault "3/2=--refuse 1:2" --image "$d/image.bin" --tally "$d/tally.json" \
    --station-timeout 100 --ctty --idle 300 >"$d/player.out" 2>"$d/player.err" &
  local player=$!
  status=0
  (cd "$d" && timeout 120 wine "$WIN_BUILD/baseloader.exe" --watch --fast --no-wait --count 11 \
    --report station.jsonl A1=COM21 A2=COM22 A3=COM23 </dev/null >out 2>err) || status=$?
  pstatus=0
  wait "$player" || pstatus=$?
  rm -f "$WINEPREFIX"/dosdevices/com2[1-4]
  check_that $status "the station exits 0 once 11 units are loaded (exit $status):"$'\n'"$(cat "$d/out" "$d/err" | tr -d '\r')"
  check_that $pstatus "the rehearsal ends with every unit ended and the foreign device never opened (exit $pstatus):"$'\n'"$(cat "$d/player.out" "$d/player.err")"
  local counts
  counts=$(python3 - "$d" <<'PY'
import json, sys
d = sys.argv[1]
ok = bad = 0
def check(cond, text):
    global ok, bad
    if cond:
        ok += 1
    else:
        bad += 1
        print("FAILED: " + text)
try:
    tally = json.load(open(d + "/tally.json"))
    records = [json.loads(line) for line in open(d + "/station.jsonl", encoding="utf-8")]
except (OSError, ValueError) as e:
    print(f"FAILED: the tally or the records cannot be read: {e}")
    print("counts 0 1")
    sys.exit(0)
check((tally["loaded"], tally["failed"], tally["untouched"], tally["unfinished"]) == (11, 1, 0, 0),
      f"the rehearsal's tally: 11 loaded, 1 failed ({tally})")
check(tally["foreign"]["opened"] is False, "COM24, which no slot names, is never opened")
# Unit by unit in each slot's order: the device's view and the loader's.
ports = {"A1": "COM21", "A2": "COM22", "A3": "COM23"}
simulated, recorded = {}, {}
for u in sorted(tally["units"], key=lambda u: u["unit"]):
    simulated.setdefault("A" + u["slot"][4:], []).append(u["result"])
for r in records:
    recorded.setdefault(r["slot"], []).append("loaded" if r["result"] == "loaded" else r["result"])
check(recorded == {"A1": ["loaded"] * 4, "A2": ["loaded"] * 4, "A3": ["loaded", "refused", "loaded", "loaded"]},
      f"the records, slot by slot: {recorded}")
check({k: [x if x == "loaded" else "refused" for x in v] for k, v in simulated.items()} == recorded,
      f"the records agree with the rehearsal's tally, unit by unit: {simulated}")
check(all(r["port"] == ports[r["slot"]] for r in records), "each record names its slot's COM port")
check(sorted(r["unit"] for r in records) == list(range(1, 13)) and len({r["station_run"] for r in records}) == 1,
      "the records number the units 1 to 12 in one station run")
print(f"counts {ok} {bad}")
PY
  )
  grep -v '^counts ' <<<"$counts" || true
  local tally
  read -r _ tally <<<"$(grep '^counts ' <<<"$counts")"
  ok=$((ok + ${tally% *})) bad=$((bad + ${tally#* }))
  tr -d '\r' <"$d/out" | grep -qx "A3: 3 loaded, 1 failed (1 refused), mean [0-9.]* s"
  check_that $? "A3's summary line:"$'\n'"$(tr -d '\r' <"$d/out")"
  echo "$ok passed, $bad failed"
}
run "station: three COM slots that come and go" "$work/station.log" station_slots

# A Windows program (platform_smoke.exe) as both gates of a station of three
# COM slots: it holds A1's units before their load (nothing is sent; the
# devices end untouched), fails A2's check after theirs and passes A3's,
# whose two loads end the station (held and check-failed units never count).
station_gates() {
  local ok=0 bad=0 status d=$work/gates gate
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d/links"
  station_image "$d"
  for i in 1 2 3; do ln -sfn "$d/links/slot$i" "$WINEPREFIX/dosdevices/com$((24 + i))"; done
  "$BUILD/baseloader-sim" --station "$d/links" --slots 3 --units 2 --gap 300 \
    --fault "1=--timeout 2" --image "$d/image.bin" --tally "$d/tally.json" \
    --station-timeout 100 --ctty --idle 300 >"$d/player.out" 2>"$d/player.err" &
  local player=$!
  gate=$(winepath -w "$WIN_BUILD/platform_smoke.exe" 2>/dev/null)
  status=0
  (cd "$d" && timeout 120 wine "$WIN_BUILD/baseloader.exe" --watch --fast --no-wait --count 2 \
    --quarantine 0 --report station.jsonl --before-unit "$gate" --gate hold A1 \; \
    --after-unit "$gate" --gate hold A2 \; A1=COM25 A2=COM26 A3=COM27 </dev/null >out 2>err) ||
    status=$?
  wait "$player" || true
  rm -f "$WINEPREFIX"/dosdevices/com2[567]
  check_that $status "the station exits 0 once A3's two units are loaded (exit $status):"$'\n'"$(cat "$d/out" "$d/err" | tr -d '\r')"
  local counts
  counts=$(python3 - "$d" <<'PY'
import json, sys
d = sys.argv[1]
ok = bad = 0
def check(cond, text):
    global ok, bad
    if cond:
        ok += 1
    else:
        bad += 1
        print("FAILED: " + text)
try:
    tally = json.load(open(d + "/tally.json"))
    records = [json.loads(line) for line in open(d + "/station.jsonl", encoding="utf-8")]
except (OSError, ValueError) as e:
    print(f"FAILED: the tally or the records cannot be read: {e}")
    print("counts 0 1")
    sys.exit(0)
expected = {"A1": ("held", "A1 held by the line (before)", False),
            "A2": ("check-failed", "A2 held by the line (loaded)", True),
            "A3": ("loaded", None, True)}
for r in records:
    check((r["result"], r["reason"], r["requests_sent"] > 0) == expected[r["slot"]],
          f"{r['slot']}'s record: {r['result']}, {r['reason']}")
slots = sorted(r["slot"] for r in records)
check(slots.count("A3") == 2 and "A1" in slots and "A2" in slots, f"the records' slots: {slots}")
device = {("A" + u["slot"][4:], u["unit"]): u["result"] for u in tally["units"]}
check(all(v != "loaded" and v != "failed" for (slot, _), v in device.items() if slot == "A1"),
      f"no A1 device got a byte: {device}")
check([v for (slot, _), v in sorted(device.items()) if slot == "A3"] == ["loaded", "loaded"],
      f"A3's devices got the image: {device}")
print(f"counts {ok} {bad}")
PY
  )
  grep -v '^counts ' <<<"$counts" || true
  local tally
  read -r _ tally <<<"$(grep '^counts ' <<<"$counts")"
  ok=$((ok + ${tally% *})) bad=$((bad + ${tally#* }))
  tr -d '\r' <"$d/out" | grep -qE "^A1: 0 loaded, 0 failed, [12] held$"
  check_that $? "A1's summary line:"$'\n'"$(tr -d '\r' <"$d/out")"
  echo "$ok passed, $bad failed"
}
run "station: a Windows program as its gates" "$work/gates.log" station_gates

# A scanner on the station's console, as a keyboard wedge types: with
# --next scan the one slot's unit waits for its serial; a serial off the
# pattern is refused, the next one binds and the unit loads under it.
station_scans() {
  local ok=0 bad=0 status d=$work/scans
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d/links"
  station_image "$d"
  ln -sfn "$d/links/slot1" "$WINEPREFIX/dosdevices/com25"
  "$BUILD/baseloader-sim" --station "$d/links" --slots 1 --units 1 --image "$d/image.bin" \
    --tally "$d/tally.json" --station-timeout 60 --ctty --idle 300 >"$d/player.out" 2>"$d/player.err" &
  local player=$!
  status=0
  "$BUILD/tests/win32/console_peer" "scan its serial" $'XX-0101\rSN-0101\r' 300 \
    sh -c 'cd "$0" && exec wine "$1" --watch --fast --no-wait --count 1 --next scan \
      --serial-pattern "SN-[0-9]{4}" --report station.jsonl A1=COM25' "$d" "$WIN_BUILD/baseloader.exe" \
    >"$d/console.out" 2>&1 || status=$?
  wait "$player" || true
  rm -f "$WINEPREFIX/dosdevices/com25"
  check_that $status "the station ends once its scanned unit is loaded (exit $status):"$'\n'"$(cat "$d/console.out")"
  python3 - "$d" <<'PY'
import json, sys
d = sys.argv[1]
records = [json.loads(line) for line in open(d + "/station.jsonl", encoding="utf-8")]
assert [(r["unit_serial"], r["result"]) for r in records] == [("SN-0101", "loaded")], records
assert json.load(open(d + "/tally.json"))["loaded"] == 1
PY
  check_that $? "one record, loaded, under the serial typed after the refused one"
  echo "$ok passed, $bad failed"
}
run "station: a scanner on the console" "$work/scans.log" station_scans

# A station file as typed: its own path, and its report's, beyond the ANSI
# code page (read, and the record made under the name as written), its
# events by a \\?\ path (kept whole), its tags in its own order. One slot,
# COM25, leads to the rehearsal's one slot link.
station_file_names() {
  local ok=0 bad=0 status pstatus d=$work/unicode
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d/links" "$d/станция/out"
  station_image "$d"
  local events='\\?\Z:'"${d//\//\\}"'\события.jsonl'
  cat >"$d/станция/st.toml" <<EOF
[station]
report = 'out\отчёт.jsonl'
events = '$events'
tags = { order = "4711", line = "B" }

[[slot]]
name = "A1"
port = "COM25"
EOF
  ln -sfn "$d/links/slot1" "$WINEPREFIX/dosdevices/com25"
  "$BUILD/baseloader-sim" --station "$d/links" --slots 1 --units 1 --image "$d/image.bin" \
    --tally "$d/tally.json" --station-timeout 60 --ctty --idle 300 >"$d/player.out" 2>"$d/player.err" &
  local player=$!
  status=0
  (cd "$d" && LC_ALL=C.UTF-8 timeout 90 wine "$WIN_BUILD/baseloader.exe" --watch --fast --no-wait \
    --count 1 --station 'станция\st.toml' </dev/null >out 2>err) || status=$?
  pstatus=0
  wait "$player" || pstatus=$?
  rm -f "$WINEPREFIX/dosdevices/com25"
  check_that $status "the station of станция\\st.toml loads its unit (exit $status):"$'\n'"$(cat "$d/out" "$d/err" | tr -d '\r')"
  check_that $pstatus "the rehearsal's unit is loaded (exit $pstatus):"$'\n'"$(cat "$d/player.out" "$d/player.err")"
  local made
  made=$(cd "$d/станция/out" && ls)
  [[ $made == "отчёт.jsonl" ]]
  check_that $? "the record file is made as written, out\\отчёт.jsonl (made: $made)"
  python3 - "$d/станция/out/отчёт.jsonl" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(records) == 1 and records[0]["result"] == "loaded", records
assert list(records[0]["tags"].items()) == [("order", "4711"), ("line", "B")], records[0]["tags"]
PY
  check_that $? "one loaded record, its tags in the file's order"
  [[ -s $d/события.jsonl ]] && grep -q loaded "$d/события.jsonl"
  check_that $? "the events go to the \\\\?\\ path as written ($events): $(ls "$d")"
  echo "$ok passed, $bad failed"
}
run "station file: Unicode and \\\\?\\ paths" "$work/unicode.log" station_file_names

# A station of products by Windows paths: one product's folder relative to
# the station file with backslashes, one by drive letter. --check assembles
# each in its own folder (r640_ext.mgr written there) and checks its hash;
# a wrong hash is exit 4, naming both.
station_products() {
  local ok=0 bad=0 status d=$work/products
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d/line/products/r640" "$d/abs/r700"
  printf 'HA' >"$d/line/products/r640/header.mgr"
  printf 'FA' >"$d/line/products/r640/footer.mgr"
  printf 'HBB' >"$d/abs/r700/header.mgr"
  printf 'FBB' >"$d/abs/r700/footer.mgr"
  local absolute='Z:'"${d//\//\\}"'\abs\r700'
  # The hashes of the images of those inputs, worked out apart from the loader.
  local sha640=be98080136e36a965f72f6dc83bc1ef0ea8b1e03042fab9c8805f16fcc04df84
  local sha700=bfbda01accdeb0d557a1f68f1e659092fa58eb0736b564951f6df4b840fda4f7
  local wrong=bfbda01accdeb0d557a1f68f1e659092fa58eb0736b564951f6df4b840fda4f0
  station_file() {  # station_file SHA-OF-R700
    cat >"$d/line/st.toml" <<EOF
[[product]]
name = "r640"
folder = 'products\r640'
image_sha256 = "$sha640"

[[product]]
name = "r700"
folder = '$absolute'
image_sha256 = "$1"

[[slot]]
name = "A1"
port = "COM29"
product = "r640"

[[slot]]
name = "A2"
port = "COM28"
product = "r700"
EOF
  }
  station_file "$sha700"
  status=0
  (cd "$d" && timeout 30 wine "$WIN_BUILD/baseloader.exe" --check --station 'line\st.toml' \
    </dev/null >out 2>err) || status=$?
  # The slots' ports are not there: 1, not 4.
  [[ $status -eq 1 ]] && tr -d '\r' <"$d/out" | grep -qxF 'product r640: 6 bytes' &&
    tr -d '\r' <"$d/out" | grep -qxF 'product r700: 8 bytes'
  check_that $? "--check assembles both products (exit $status):"$'\n'"$(cat "$d/out" "$d/err" | tr -d '\r')"
  [[ $(od -An -tx1 "$d/line/products/r640/r640_ext.mgr" | tr -d ' \n') == 040048414641 ]] &&
    [[ $(od -An -tx1 "$d/abs/r700/r640_ext.mgr" | tr -d ' \n') == 0500484242464242 ]] &&
    [[ ! -e $d/r640_ext.mgr ]]
  check_that $? "each product's r640_ext.mgr is written in its own folder: $(cd "$d" && find . -name r640_ext.mgr)"
  station_file "$wrong"
  status=0
  (cd "$d" && timeout 30 wine "$WIN_BUILD/baseloader.exe" --check --station 'line\st.toml' \
    </dev/null >out 2>err) || status=$?
  [[ $status -eq 4 ]] && tr -d '\r' <"$d/err" |
    grep -qxF "product r700: The image's SHA-256 is $sha700, not the approved $wrong; nothing was sent"
  check_that $? "a product's wrong image is exit 4, naming both hashes (exit $status):"$'\n'"$(cat "$d/out" "$d/err" | tr -d '\r')"
  echo "$ok passed, $bad failed"
}
run "station products by Windows paths" "$work/products.log" station_products

# Every spelling of one COM port is one port: --check finds //./COM21 where a
# run would open it, and two slots or two ports on COM21 are bad usage (a
# station that takes both would run until its timeout).
same_port() {
  local ok=0 bad=0 status d=$work/same
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d"
  printf 'h' >"$d/header.mgr"
  printf 'f' >"$d/footer.mgr"
  ln -sfn /dev/null "$WINEPREFIX/dosdevices/com21"
  status=0
  (cd "$d" && timeout 30 wine "$WIN_BUILD/baseloader.exe" --check //./COM21 </dev/null >out 2>err) || status=$?
  [[ $status -eq 0 ]] && tr -d '\r' <"$d/out" | grep -qF '//./COM21: ready: COM21 is present'
  check_that $? "--check //./COM21 finds COM21 (exit $status):"$'\n'"$(cat "$d/out" "$d/err" | tr -d '\r')"
  local spelling
  for spelling in '//./COM21' '\\.\com21' 'COM21:' '21'; do
    status=0
    (cd "$d" && timeout 30 wine "$WIN_BUILD/baseloader.exe" --watch --no-wait A1=COM21 "A2=$spelling" \
      </dev/null >out 2>err) || status=$?
    [[ $status -eq 64 ]] && tr -d '\r' <"$d/err" | grep -qF "two slots name the same port: $spelling"
    check_that $? "A1=COM21 A2=$spelling is one port twice (exit $status):"$'\n'"$(tr -d '\r' <"$d/err")"
    status=0
    (cd "$d" && timeout 30 wine "$WIN_BUILD/baseloader.exe" --no-wait com21 "$spelling" </dev/null >out 2>err) ||
      status=$?
    [[ $status -eq 64 ]] && tr -d '\r' <"$d/err" | grep -qF "the same port is named twice: $spelling"
    check_that $? "com21 $spelling is one port twice (exit $status):"$'\n'"$(tr -d '\r' <"$d/err")"
  done
  rm -f "$WINEPREFIX/dosdevices/com21"
  echo "$ok passed, $bad failed"
}
run "one port in every spelling" "$work/same.log" same_port

# The record chain signed on each side and checked on the other: CNG's
# r||s against libcrypto's, the key read from the same PEM. Records from
# both go into one file too, one chain, and a byte changed is refused by both.
record_chain() {
  local ok=0 bad=0 status d=$work/chain out
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$d/key.pem" 2>/dev/null
  chmod 600 "$d/key.pem"
  openssl pkey -in "$d/key.pem" -pubout -out "$d/pub.pem" 2>/dev/null
  for _ in 1 2; do
    (cd "$d" && "$BUILD/baseloader" --no-wait --report linux.jsonl --sign-key key.pem \
      /dev/no-such-port </dev/null >/dev/null 2>&1) || true
    (cd "$d" && wine "$WIN_BUILD/baseloader.exe" --no-wait --report windows.jsonl \
      --sign-key key.pem COM77 </dev/null >/dev/null 2>&1) || true
  done
  cp "$d/linux.jsonl" "$d/both.jsonl"
  (cd "$d" && wine "$WIN_BUILD/baseloader.exe" --no-wait --report both.jsonl --sign-key key.pem \
    COM77 </dev/null >/dev/null 2>&1) || true
  (cd "$d" && "$BUILD/baseloader" --no-wait --report both.jsonl --sign-key key.pem \
    /dev/no-such-port </dev/null >/dev/null 2>&1) || true
  local file lines
  for file in linux windows both; do
    lines=$(wc -l <"$d/$file.jsonl")
    [[ $(grep -c '"sig":"' "$d/$file.jsonl") -eq $lines && $lines -ge 2 ]]
    check_that $? "$file.jsonl: every record signed ($lines lines)"
    status=0
    out=$(cd "$d" && wine "$WIN_BUILD/baseloader-report.exe" --verify --key pub.pem "$file.jsonl" \
      </dev/null 2>&1) || status=$?
    [[ $status -eq 0 && $out == *"whole, $lines lines"* ]]
    check_that $? "$file.jsonl verified on Windows (exit $status): $out"
    status=0
    out=$("$BUILD/baseloader-report" --verify --key "$d/pub.pem" "$d/$file.jsonl" 2>&1) || status=$?
    [[ $status -eq 0 && $out == *"whole, $lines lines"* ]]
    check_that $? "$file.jsonl verified on Linux (exit $status): $out"
  done
  for file in linux windows; do
    sed '1s/"port-error"/"port-errox"/' "$d/$file.jsonl" >"$d/$file-changed.jsonl"
    status=0
    out=$(cd "$d" && wine "$WIN_BUILD/baseloader-report.exe" --verify --key pub.pem \
      "$file-changed.jsonl" </dev/null 2>&1) || status=$?
    [[ $status -eq 1 && $(tr -d '\r' <<<"$out") == *"$file-changed.jsonl:1: its signature does not hold"* ]]
    check_that $? "$file.jsonl with a byte changed refused on Windows (exit $status): $out"
    status=0
    out=$("$BUILD/baseloader-report" --verify --key "$d/pub.pem" "$d/$file-changed.jsonl" 2>&1) ||
      status=$?
    [[ $status -eq 1 && $out == *"$file-changed.jsonl:1: its signature does not hold"* ]]
    check_that $? "$file.jsonl with a byte changed refused on Linux (exit $status): $out"
  done
  echo "$ok passed, $bad failed"
}
run "record chain signed on Linux and Windows" "$work/chain.log" record_chain

# baseloader-report.exe: a page or an input with a name Windows takes for a
# device is refused before anything is opened (73 for the page, 66 for an
# input; COM4's line, watched, is never opened); names and tags beyond the
# ANSI code page are read as typed; a page that is its input by another
# spelling (case, .\, the full path) is refused.
report_names() {
  local ok=0 bad=0 status name opens
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  local dir=$work/report
  mkdir "$dir"
  python3 -c '
import json, sys
with open(sys.argv[1], "w", encoding="utf-8") as f:
    for i in range(9):
        f.write(json.dumps({"schema": 1, "tool": "baseloader", "host": "st",
            "start": "2026-12-23T06:%02d:00Z" % i, "end": "2026-12-23T06:%02d:02Z" % i,
            "port": "COM3", "image_sha256": "ab", "result": "loaded", "requests_sent": 3,
            "retries": 0, "tags": {"lot": "Lö-日本" if i < 7 else "L2"}}, ensure_ascii=False) + "\n")
' "$dir/Lö-日本.jsonl"
  cp "$dir/Lö-日本.jsonl" "$dir/r.jsonl"
  watch_opens "$dir/done" >"$dir/opens" &
  local watcher=$!
  for _ in $(seq 100); do [[ -s $dir/opens ]] && break; sleep 0.05; done
  ln -sfn "$(head -n 1 "$dir/opens")" "$WINEPREFIX/dosdevices/com4"
  report() {  # report ARGS...: the report under Wine in $dir; sets status
    status=0
    (cd "$dir" && LC_ALL=C.UTF-8 timeout 30 wine "$WIN_BUILD/baseloader-report.exe" "$@" \
      </dev/null >out 2>err) || status=$?
  }
  one_line() { [[ ! -s $dir/out && $(tr -d '\r' <"$dir/err" | wc -l) -eq 1 ]]; }
  for name in COM4.html COM4 'com4.html' '\\.\COM4' nul.html 'COM¹.html' LPT1; do
    report --html "$name" r.jsonl
    [[ $status -eq 73 ]] && one_line && grep -qF 'names a device on Windows' "$dir/err"
    check_that $? "--html $name: exit 73 with one line (exit $status):"$'\n'"$(cat "$dir/err")"
  done
  for name in COM4.jsonl com4 '\\.\COM4' NUL.jsonl 'LPT².jsonl'; do
    report r.jsonl "$name"
    [[ $status -eq 66 ]] && one_line && grep -qF 'names a device on Windows' "$dir/err"
    check_that $? "input $name: exit 66 with one line (exit $status):"$'\n'"$(cat "$dir/err")"
  done
  touch "$dir/done"
  wait "$watcher" || true
  rm -f "$WINEPREFIX/dosdevices/com4"
  opens=$(sed -n 2p "$dir/opens")
  [[ $opens == 0 ]]
  check_that $? "COM4's line was never opened (opens seen: '$opens')"
  # As typed: the file, the tag, the page, beyond the ANSI code page.
  report --json --tag 'lot=Lö-日本' --html 'страница.html' 'Lö-日本.jsonl'
  [[ $status -eq 0 ]] && tr -d '\r' <"$dir/out" | grep -qF '"used": 7,' &&
    grep -qF '</html>' "$dir/страница.html"
  check_that $? "a name and a tag beyond the code page (exit $status):"$'\n'"$(cat "$dir/err" "$dir/out" | head -20)"
  local full
  full="Z:$(tr / '\\' <<<"$dir")\\r.jsonl"
  for page in R.JSONL '.\r.jsonl' "$full" 'sub\..\r.jsonl'; do
    mkdir -p "$dir/sub"
    report --html "$page" r.jsonl
    [[ $status -eq 64 ]] && one_line && cmp -s "$dir/r.jsonl" "$dir/Lö-日本.jsonl"
    check_that $? "--html $page over r.jsonl: exit 64, the input kept (exit $status):"$'\n'"$(cat "$dir/err")"
  done
  echo "$ok passed, $bad failed"
}
run "baseloader-report: device names, names as typed" "$work/report.log" report_names

# A station served with --listen on loopback: the status read, a command
# without the token refused, stop with it taken, and the station ends.
station_served() {
  local ok=0 bad=0 status d=$work/served
  check_that() {  # check_that CONDITION-STATUS TEXT
    if [[ $1 -eq 0 ]]; then ok=$((ok + 1)); else bad=$((bad + 1)) && echo "FAILED: $2"; fi
  }
  mkdir -p "$d"
  station_image "$d"
  printf 'wine-token-5f3a9c0e\r\n' >"$d/token.txt"
  (cd "$d" && timeout 90 wine "$WIN_BUILD/baseloader.exe" --watch --plain --no-wait --listen 0 \
    --token-file token.txt A1=COM25 </dev/null >out 2>err) &
  local station=$! checks
  checks=$(python3 - "$d" <<'PY'
import http.client, json, re, sys, time
d = sys.argv[1]
port = None
until = time.monotonic() + 60
while port is None and time.monotonic() < until:
    m = re.search(r"Serving the station on http://127\.0\.0\.1:(\d+)/", open(d + "/out", errors="replace").read())
    port = int(m.group(1)) if m else None
    time.sleep(0.2)
ok = bad = 0
def check(cond, text):
    global ok, bad
    ok, bad = (ok + 1, bad) if cond else (ok, bad + 1)
    if not cond:
        print("FAILED:", text)
def request(method, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    return r.status, r.read().decode()
check(port is not None, "the station says where it serves: " + open(d + "/out", errors="replace").read())
if port is not None:
    code, body = request("GET", "/api/v1/status")
    status = json.loads(body) if code == 200 else {}
    check(code == 200 and [s["name"] for s in status["slots"]] == ["A1"] and
          status["slots"][0]["state"] == "waiting", "the status: %d %s" % (code, body))
    code, _ = request("POST", "/api/v1/stop")
    check(code == 401, "stop without the token: %d" % code)
    code, body = request("POST", "/api/v1/stop", {"Authorization": "Bearer wine-token-5f3a9c0e"})
    check(code == 200 and json.loads(body) == {"accepted": True}, "stop with it: %d %s" % (code, body))
print("%d %d" % (ok, bad))
PY
  ) || bad=$((bad + 1))
  printf '%s\n' "$checks" | sed '$d'
  read -r py_ok py_bad <<<"$(printf '%s\n' "$checks" | tail -n 1)"
  ok=$((ok + ${py_ok:-0}))
  bad=$((bad + ${py_bad:-1}))
  status=0
  wait "$station" || status=$?
  check_that $status "the served station ends after stop (exit $status):"$'\n'"$(cat "$d/out" "$d/err" | tr -d '\r')"
  echo "$ok passed, $bad failed"
}
run "a station served on loopback" "$work/served.log" station_served

# The end-to-end suite with baseloader.exe: each case links a free comK (K >= 20)
# to its simulator's line. The cases Wine cannot show (hang-up, exclusive
# open, Linux permissions) skip themselves; the station's pages, its API and
# the fleet run the Linux program whatever the command, and are left out.
e2e() {
  local jobs=${JOBS:-2} status=0
  BASELOADER_CMD="wine $WIN_BUILD/baseloader.exe" BASELOADER_PORT_MODE=com:20 \
    ctest --test-dir "$BUILD" -L e2e -E '^(Simulator\.|live_page|fleet_|station_api)' -j "$jobs" --output-on-failure \
    >"$work/e2e.ctest" 2>&1 || status=$?
  cat "$work/e2e.ctest"
  local total fails skipped
  total=$(grep -oE 'tests failed out of [0-9]+' "$work/e2e.ctest" | grep -oE '[0-9]+$' || echo 0)
  fails=$(grep -oE '[0-9]+ tests failed out of' "$work/e2e.ctest" | grep -oE '^[0-9]+' || echo 0)
  skipped=$(grep -c '(Skipped)$' "$work/e2e.ctest" || true)
  if [[ $total -eq 0 ]]; then
    echo "0 passed, 1 failed (no e2e case ran, ctest exited with $status)"
    return 1
  fi
  echo "skipped under Wine: $skipped"
  echo "$((total - fails - skipped)) passed, $fails failed"
  [[ $status -eq 0 ]]
}
run "end-to-end suite, wine baseloader.exe" "$work/e2e.log" e2e

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
