#!/usr/bin/env bash
# Installs what the real-driver guest needs when it is missing (as root, with
# apt-get): QEMU, a static busybox, cpio; the kernel itself is unpacked into
# the build folder by tests/guest/run-real-driver.sh.
set -euo pipefail
need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
# Copied into the guest as it is, so it must be the static build.
linked=$(ldd /usr/bin/busybox 2>&1 || true)
grep -qE 'not a dynamic|statically linked' <<<"$linked" || need+=(busybox-static)
command -v cpio >/dev/null || need+=(cpio)
exec "$(dirname "$0")/install-packages.sh" ${need[@]+"${need[@]}"}
