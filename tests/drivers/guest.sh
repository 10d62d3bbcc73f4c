#!/bin/busybox sh
# The guest half of the real-driver suite: /init of the QEMU guest that
# tests/drivers/run.py boots. It loads the drivers, then runs the commands
# the runner sends on the console, one line each: a case function below and
# its arguments. Every line for the runner starts with "@@ "; each command
# ends with "@@ done". Output of a loader is kept in /tmp/run.N.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p /run/lock && chmod 1777 /run/lock
stty -echo -onlcr

say() { echo "@@ $*"; }

# In load order, as the runner resolved them from the modules' own
# dependency lists.
for m in $(cat /lib/modules/order); do
  insmod "/lib/modules/$m.ko" || say "fail insmod $m"
done
mount -t debugfs none /sys/kernel/debug
mount -t configfs none /sys/kernel/config

# Waits up to $2 tenths of a second for the shell test "$1".
wait_for() {
  n=0
  while ! eval "$1"; do
    n=$((n + 1))
    [ $n -gt "$2" ] && return 1
    usleep 100000
  done
}

# The CDC-ACM port: a configfs acm gadget on dummy_hcd, seen by the guest's
# cdc_acm as /dev/ttyACM0; its /dev/ttyGS0 side is bridged to the PCI 16550
# /dev/ttyS5, whose host side is the runner's simulator.
gadget=/sys/kernel/config/usb_gadget/bl
mkdir $gadget $gadget/strings/0x409 $gadget/configs/c.1 $gadget/functions/acm.0
echo 0x1d6b >$gadget/idVendor
echo 0x0104 >$gadget/idProduct
echo baseloader-test >$gadget/strings/0x409/product
ln -s $gadget/functions/acm.0 $gadget/configs/c.1/
echo dummy_udc.0 >$gadget/UDC

bridge_pids=
acm_up() {
  # shellcheck disable=SC2086
  [ -n "$bridge_pids" ] && kill $bridge_pids 2>/dev/null
  [ -z "$(cat $gadget/UDC)" ] && echo dummy_udc.0 >$gadget/UDC # after acm_unplug
  [ "$(cat /sys/class/udc/dummy_udc.0/state)" = "not attached" ] &&
    echo connect >/sys/class/udc/dummy_udc.0/soft_connect
  wait_for '[ -c /dev/ttyGS0 ] && [ -c /dev/ttyACM0 ]' 100 || { say "fail no /dev/ttyACM0"; return 1; }
  stty -F /dev/ttyGS0 raw -echo
  stty -F /dev/ttyS5 57600 raw -echo clocal
  cat /dev/ttyGS0 >/dev/ttyS5 &
  bridge_pids=$!
  cat /dev/ttyS5 >/dev/ttyGS0 &
  bridge_pids="$bridge_pids $!"
}

ftdi_named() {
  for tty in /sys/bus/usb-serial/devices/ttyUSB*; do
    [ "$(cat "$(readlink -f "$tty")/../../serial" 2>/dev/null)" = "$1" ] || continue
    dev=/dev/${tty##*/}
    return 0
  done
  return 1
}

# The guest device of a port (ready to use), in $dev: isa, pci, acm, or
# ftdi:SERIAL.
port() {
  case $1 in
    isa) dev=/dev/ttyS1 ;;
    pci) dev=/dev/ttyS4 ;;
    ftdi:*) # the adapter with that USB serial number
      wait_for "ftdi_named ${1#ftdi:}" 100 || { say "fail no ttyUSB with serial ${1#ftdi:}"; return 1; }
      wait_for "[ -c $dev ]" 50 || return 1
      ;;
    acm) acm_up || return 1; dev=/dev/ttyACM0 ;;
    *) say "fail unknown port $1"; return 1 ;;
  esac
  chmod 666 "$dev" # an ordinary user must get as far as "in use"
}

# The CDC-ACM modem lines (SET_CONTROL_LINE_STATE, seen by usbmon on the
# gadget's bus) from mon_start to mon_stop, as "@@ acm-lines USEC VALUE".
mon_pid=
mon_start() {
  [ "$1" = acm ] || return 0
  bus=$(ls -d /sys/bus/platform/devices/dummy_hcd.0/usb[0-9]* | sed 's/.*usb//')
  cat "/sys/kernel/debug/usb/usbmon/${bus}u" >/tmp/usbmon &
  mon_pid=$!
  usleep 100000
}
mon_stop() {
  [ -n "$mon_pid" ] || return 0
  usleep 100000
  kill $mon_pid
  wait $mon_pid 2>/dev/null
  mon_pid=
  awk '$3 == "S" && $5 == "s" && $6 == "21" && $7 == "22" { print "@@ acm-lines", $2, $8 }' /tmp/usbmon
}

# A loader started in the background, in a folder of its own with the
# inputs of image $1; its pid in $pid, its output in /tmp/run.$runs.
runs=0
start_loader() {
  runs=$((runs + 1))
  dir=/tmp/run.$runs
  mkdir -p $dir && cp /img/"$1"/* $dir/ && chmod -R a+rwX $dir
  shift
  (cd $dir && exec timeout 120 "$@" >$dir/stdout 2>$dir/stderr) &
  pid=$!
}
# Waits for that loader; reports its exit code and its standard error.
finish_loader() {
  wait "$pid"
  say "exit $?"
  sed 's/^/@@ stderr /' $dir/stderr
  say "last $(tail -n 1 $dir/stdout)"
}
blocks_done() { grep -c '^Block' "$dir/stdout" 2>/dev/null; }

# One load: load KIND IMAGE [OPTIONS...]
load() {
  port "$1" || return
  kind=$1 image=$2
  shift 2
  mon_start $kind
  start_loader "$image" baseloader --no-wait "$@" "$dev"
  finish_loader
  mon_stop
}

# A second loader, as an ordinary user and as root, while a load runs:
# second KIND IMAGE
second() {
  port "$1" || return
  mon_start "$1"
  start_loader "$2" baseloader --no-wait --fast "$dev"
  first=$pid first_dir=$dir
  wait_for "[ \"\$(blocks_done)\" -ge 2 ]" 300 || say "fail first load never started"
  say "refused begin"
  say "second as user"
  start_loader "$2" su -s /bin/sh -c "echo uid \$(id -u) >&2; exec baseloader --no-wait $dev" nobody
  finish_loader
  say "second as root"
  start_loader "$2" baseloader --no-wait "$dev"
  finish_loader
  say "refused end"
  pid=$first dir=$first_dir
  finish_loader
  mon_stop
}

# Where no lock file can be made (no /run/lock, as in minimal systems): a
# second loader as root, while a load runs, finds the first one holding the
# device and never opens it. unlocked KIND IMAGE
unlocked() {
  port "$1" || return
  rm -rf /run/lock
  mon_start "$1"
  start_loader "$2" baseloader --no-wait --fast "$dev"
  first=$pid first_dir=$dir
  wait_for "[ \"\$(blocks_done)\" -ge 2 ]" 300 || say "fail first load never started"
  say "refused begin"
  start_loader "$2" baseloader --no-wait "$dev"
  finish_loader
  say "refused end"
  pid=$first dir=$first_dir
  finish_loader
  mon_stop
  mkdir -p /run/lock && chmod 1777 /run/lock
}

# The device vanishes mid-load: unplug KIND IMAGE. The runner removes an
# FTDI adapter when it reads "@@ vanish"; a CDC-ACM gadget disconnects here.
unplug() {
  port "$1" || return
  start_loader "$2" baseloader --no-wait --fast "$dev"
  wait_for "[ \"\$(blocks_done)\" -ge 3 ]" 300 || say "fail load never started"
  say vanish
  [ "$1" = acm ] && echo disconnect >/sys/class/udc/dummy_udc.0/soft_connect
  finish_loader
}

# Waits until the guest has exactly N FTDI adapters, each with its device
# node: ftdis N (the runner plugs a pair in one at a time, so that the first
# one plugged in is ttyUSB0).
ftdis() {
  wait_for "[ \$(ls /sys/bus/usb-serial/devices | grep -c ttyUSB) -eq $1 ]" 100 ||
    { say "fail not $1 FTDI adapters"; return 1; }
  for tty in /sys/bus/usb-serial/devices/ttyUSB*; do
    [ -e "$tty" ] || continue
    wait_for "[ -c /dev/${tty##*/} ]" 50 || { say "fail no /dev/${tty##*/}"; return 1; }
    chmod 666 "/dev/${tty##*/}"
  done
}

# Two FTDI adapters that differ only in serial number: pair IMAGE SERIAL.
# --list, --list --json, a load into the adapter usb:0403:6001:SERIAL, and
# usb:0403:6001 alone; each step's output follows its "@@ step" line.
pair() {
  say "step list"
  baseloader --list >/tmp/list
  say "exit $?"
  sed 's/^/@@ list /' /tmp/list
  say "step json"
  baseloader --list --json >/tmp/list
  say "exit $?"
  sed 's/^/@@ json /' /tmp/list
  say "step load"
  start_loader "$1" baseloader --no-wait --fast "usb:0403:6001:$2"
  finish_loader
  sed 's/^/@@ stdout /' "$dir/stdout"
  say "step several"
  start_loader "$1" baseloader --no-wait usb:0403:6001
  finish_loader
  sed 's/^/@@ stdout /' "$dir/stdout"
}

# ---- a station: slots whose adapters come and go ------------------------
# The CDC-ACM gadget plugged into, and pulled from, dummy_hcd's one socket:
# bound to its controller and unbound (a soft disconnect does not come back
# on dummy_hcd). The bridge is up before the gadget connects, so that a
# loader that opens /dev/ttyACM0 the moment it appears finds the line through.
acm_plug() {
  # shellcheck disable=SC2086
  [ -n "$bridge_pids" ] && kill $bridge_pids 2>/dev/null
  [ -n "$(cat $gadget/UDC)" ] && echo "" >$gadget/UDC
  stty -F /dev/ttyGS0 raw -echo
  stty -F /dev/ttyS5 57600 raw -echo clocal
  cat /dev/ttyGS0 >/dev/ttyS5 &
  bridge_pids=$!
  cat /dev/ttyS5 >/dev/ttyGS0 &
  bridge_pids="$bridge_pids $!"
  echo dummy_udc.0 >$gadget/UDC
  wait_for '[ -c /dev/ttyACM0 ]' 100 || say "fail no /dev/ttyACM0"
}
acm_unplug() {
  echo "" >$gadget/UDC
  # shellcheck disable=SC2086
  [ -n "$bridge_pids" ] && kill $bridge_pids 2>/dev/null
  bridge_pids=
  wait_for '[ ! -e /dev/ttyACM0 ]' 100 || say "fail /dev/ttyACM0 stays"
}
# The USB location of the gadget's socket, as --list --json gives it.
acm_where() {
  acm_plug
  say "loc $(basename "$(readlink -f /sys/class/tty/ttyACM0/device)")"
  acm_unplug
}
# The USB socket of the FTDI adapter with serial number $1 (as the kernel
# names its device: 1-3).
ftdi_socket() {
  wait_for "ftdi_named $1" 100 || { say "fail no ttyUSB with serial $1"; return 1; }
  usbdev=$(readlink -f "$(readlink -f "/sys/bus/usb-serial/devices/${dev#/dev/}")/../..")
  say "socket ${usbdev##*/}"
}

# Every line of standard input, into the kernel's log with the tag $1 (so
# that it has a time on the same clock as the kernel's device events) and
# on to standard output.
mark() {
  while IFS= read -r line; do
    echo "<14>bl $1 $line" >/dev/kmsg
    echo "$line"
  done
}

# station_start IMAGE SLOT... starts baseloader --watch on the slots in
# /tmp/station; station_wait waits for it and reports its exit code, its
# output, its records and the kernel's log of the run.
station_start() {
  st=/tmp/station
  rm -rf $st && mkdir -p $st && cp /img/"$1"/* $st/
  shift
  echo on >/proc/sys/kernel/printk_devkmsg
  echo "<14>bl begin" >/dev/kmsg
  mkfifo $st/out.fifo $st/err.fifo
  mark out <$st/out.fifo >$st/stdout &
  mark err <$st/err.fifo >$st/stderr &
  (cd $st && exec timeout 240 baseloader --watch --fast --no-wait --trace \
    --report $st/records.jsonl "$@" >$st/out.fifo 2>$st/err.fifo) &
  station_pid=$!
  # Up once the image is assembled and its watch has had a moment to start:
  # the first units are timed from there, not from the program's start.
  wait_for "grep -q ' bytes\$' $st/stdout" 100 || say "fail the station did not start"
  usleep 500000
}
station_wait() {
  wait "$station_pid"
  say "exit $?"
  wait # the marking of its last lines
  sed 's/^/@@ stdout /' $st/stdout
  sed 's/^/@@ stderr /' $st/stderr
  sed 's/^/@@ record /' $st/records.jsonl 2>/dev/null
  dmesg | sed -n '/\] bl begin$/,$p' | grep -E 'converter now (attached|disconnected)|USB ACM device|USB disconnect|\] bl ' |
    sed 's/^/@@ kernel /'
}

say ready
while read -r cmd args; do
  # shellcheck disable=SC2086
  $cmd $args
  say done
done </dev/console
poweroff -f
