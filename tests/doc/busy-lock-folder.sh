#!/bin/sh
# Runs a command while the lock folder holds another program's live lock for
# every pty (LCK..pts_0 to the kernel's last pty number, each naming a process
# that lives as long as the command), as on a busy shared machine. The
# folder is a tmpfs in a mount namespace of its own: the machine's
# /run/lock is never touched. For checking that a test is hermetic, e.g.
#   tests/doc/busy-lock-folder.sh ctest --test-dir build -R doc_blocks_run
# Usage: busy-lock-folder.sh COMMAND [ARGS...]
set -e
if [ "$(id -u)" != 0 ]; then
  echo "busy-lock-folder.sh: needs root for a mount namespace of its own" >&2
  exit 1
fi
exec unshare --mount --propagation private -- sh -c '
  set -e
  mount -t tmpfs -o mode=1777,size=64m busy-shared-locks /run/lock
  sleep infinity &
  holder=$!
  trap "kill $holder" EXIT
  max=$(cat /proc/sys/kernel/pty/max)
  n=0
  while [ "$n" -lt "$max" ]; do
    printf "%10d\n" "$holder" >"/run/lock/LCK..pts_$n"
    n=$((n + 1))
  done
  echo "busy-lock-folder: $max live locks (pid $holder) in /run/lock" >&2
  "$@"' sh "$@"
