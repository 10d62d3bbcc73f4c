#!/usr/bin/env bash
# The Linux build through a real USB serial driver: a QEMU guest (Debian's
# kernel, busybox) with two emulated FTDI adapters (ftdi_sio) that differ only
# in serial number, each one's line served on the host by baseloader-sim.
# In the guest: --list and --list --json show both with their identity, and
# usb:0403:6001:SERIAL loads the one with that serial number, whatever ttyUSB
# it became; usb:0403:6001 alone is a port error that names both.
# Prints "N passed, N failed" and fails if anything failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${BUILD:-$root/build}" && pwd)
KERNEL_DIR=${KERNEL_DIR:-$BUILD/guest-kernel}
"$root/tools/ensure-guest-deps.sh"

# Debian's kernel package, unpacked here, never installed on this machine.
if ! compgen -G "$KERNEL_DIR/boot/vmlinuz-*" >/dev/null; then
  rm -rf "$KERNEL_DIR" && mkdir -p "$KERNEL_DIR/pkg"
  image=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1)
  (cd "$KERNEL_DIR/pkg" && apt-get download "$image" >/dev/null 2>&1)
  dpkg-deb -x "$KERNEL_DIR"/pkg/*.deb "$KERNEL_DIR"
  rm -rf "$KERNEL_DIR/pkg"
fi
vmlinuz=$(compgen -G "$KERNEL_DIR/boot/vmlinuz-*" | head -n 1)
version=${vmlinuz##*/vmlinuz-}
modules=$KERNEL_DIR/lib/modules/$version/kernel/drivers/usb

work=$(mktemp -d)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The guest's whole file system: busybox, the loader and the libraries it
# links, the USB modules, and an init that runs the checks.
rootfs=$work/rootfs
mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,modules}
cp /usr/bin/busybox "$rootfs/bin/"
cp "$BUILD/baseloader" "$rootfs/bin/"
for lib in $(ldd "$BUILD/baseloader" | grep -oE '/[^ ]+'); do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done
for m in common/usb-common core/usbcore host/xhci-hcd host/xhci-pci serial/usbserial serial/ftdi_sio; do
  cp "$modules/$m.ko" "$rootfs/modules/"
done
cat >"$rootfs/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do insmod /modules/$m.ko; done
for i in $(seq 100); do [ -e /dev/ttyUSB0 ] && [ -e /dev/ttyUSB1 ] && break; sleep 0.1; done
mkdir /load && cd /load
printf '%0100d' 0 | tr 0 h >header.mgr
printf '%050d' 0 | tr 0 f >footer.mgr
echo "@@list"; baseloader --list; echo "@@exit $?"
echo "@@json"; baseloader --list --json; echo "@@exit $?"
echo "@@load"; baseloader --no-wait --fast usb:0403:6001:b20k5678 2>&1; echo "@@exit $?"
echo "@@image $(sha256sum r640_ext.mgr)"
echo "@@several"; baseloader --no-wait usb:0403:6001 2>&1; echo "@@exit $?"
echo "@@done"
poweroff -f
INIT
chmod +x "$rootfs/init"
(cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

passed=0
failed=0
check() {  # check CONDITION-STATUS TEXT
  if [[ $1 -eq 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)) && echo "FAILED: $2"; fi
}

# One boot: FIRST and SECOND are the serial numbers in the order the adapters
# sit on the bus, which decides which one becomes ttyUSB0. One simulator per
# adapter; only B20K5678's may get the image.
boot() {
  local first=$1 second=$2 serial pids=() log list json load image several
  rm -f "$work"/sim-*
  for serial in "$first" "$second"; do
    "$BUILD/baseloader-sim" --timeout 120 --idle 1000 --size 152 --out "$work/sim-$serial.bin" \
      >"$work/sim-$serial.out" 2>&1 &
    pids+=($!)
    sims+=($!)
    for _ in $(seq 100); do [[ -s $work/sim-$serial.out ]] && break; sleep 0.05; done
  done
  # Emulated: nested KVM, where there is one, can hang the guest at boot; the
  # guest boots in a few seconds without it. GUEST_ACCEL=kvm to try it anyway.
  timeout "${GUEST_TIMEOUT:-180}" qemu-system-x86_64 -machine "accel=${GUEST_ACCEL:-tcg}" -m 256 \
    -nographic -no-reboot -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1" -device qemu-xhci,id=xhci \
    -chardev "serial,id=a,path=$(head -n 1 "$work/sim-$first.out")" \
    -device "usb-serial,bus=xhci.0,chardev=a,serial=$first" \
    -chardev "serial,id=b,path=$(head -n 1 "$work/sim-$second.out")" \
    -device "usb-serial,bus=xhci.0,chardev=b,serial=$second" \
    </dev/null >"$work/guest.log" 2>&1
  cp "$work/guest.log" "$BUILD/guest-$first.log"
  log=$(tr -d '\r' <"$work/guest.log")
  # The firmware's screen escapes may stand before the first marker on its line.
  section() { sed -n "/@@$1\$/,/^@@exit/p" <<<"$log" | sed '1d;$d'; }
  exit_of() { sed -n "/@@$1\$/,/^@@exit/p" <<<"$log" | sed -n 's/^@@exit //p'; }

  grep -q '@@done' <<<"$log"
  check $? "the guest ran every step (log in $BUILD/guest-$first.log)"
  list=$(section list)
  echo "--list in the guest:"
  echo "$list"
  grep -qxF "/dev/ttyUSB0  QEMU USB SERIAL  usb 0403:6001  serial $first" <<<"$list" &&
    grep -qxF "/dev/ttyUSB1  QEMU USB SERIAL  usb 0403:6001  serial $second" <<<"$list"
  check $? "--list shows $first as ttyUSB0 and $second as ttyUSB1"
  [[ $(exit_of list) == 0 && $(exit_of json) == 0 ]]
  check $? "--list and --list --json exit 0"
  json=$(section json)
  grep -qF "\"serial\": \"$second\"" <<<"$json" && grep -qE '"location": "[0-9]+-[0-9.]+:1\.0"' <<<"$json"
  check $? "--list --json has the serial numbers and the USB location:"$'\n'"$json"

  load=$(section load)
  [[ $(exit_of load) == 0 && $load == *$'\nOk\n'* ]]
  check $? "usb:0403:6001:b20k5678 loads (exit $(exit_of load)):"$'\n'"$load"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  image=$(sed -n 's/^@@image \([0-9a-f]*\) .*/\1/p' <<<"$log")
  [[ -n $image && $(sha256sum <"$work/sim-B20K5678.bin" | cut -d' ' -f1) == "$image" ]]
  check $? "the adapter with serial B20K5678 got the image whole"
  grep -q '^sim: 0 blocks accepted' "$work/sim-A10K1234.out"
  check $? "the other adapter got nothing: $(tail -n 1 "$work/sim-A10K1234.out")"

  several=$(section several)
  [[ $(exit_of several) == 1 && $several == *"Error of opening usb:0403:6001, press any key"* &&
    $several == *"usb:0403:6001 matches more than one port: /dev/ttyUSB0 (usb:0403:6001:$first), /dev/ttyUSB1 (usb:0403:6001:$second)"* ]]
  check $? "usb:0403:6001 is a port error naming both (exit $(exit_of several)):"$'\n'"$several"
}

set +e  # from here on every check counts, failed or not
boot A10K1234 B20K5678
# Replugged the other way round: B20K5678 is ttyUSB0 now, and still the one loaded.
boot B20K5678 A10K1234

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
