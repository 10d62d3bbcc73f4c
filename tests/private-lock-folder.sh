#!/bin/sh
# Runs a test program in a mount namespace of its own whose /run/lock is an
# empty tmpfs: the tests take and check lock files without seeing the
# machine's (other programs' live, stale or garbage locks for the same ptys)
# and without leaving any there.
# Usage: private-lock-folder.sh PROGRAM [ARGS...]
set -e
if [ "$(id -u)" != 0 ]; then
  echo "private-lock-folder.sh: the tests need root for a mount namespace of their own" >&2
  exit 1
fi
exec unshare --mount --propagation private -- sh -c '
  set -e
  if [ -d /run/lock ]; then
    mount -t tmpfs -o mode=1777,size=4m baseloader-test-locks /run/lock
  else
    mount -t tmpfs -o mode=0755,size=4m baseloader-test-run /run
    mkdir -m 1777 /run/lock
  fi
  exec "$@"' sh "$@"
