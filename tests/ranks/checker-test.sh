#!/bin/sh
# The ranks' checker finds each planted violation in bad/ (an include up a
# rank, one sideways, a circle of three units, a library that links the
# program back) and nothing in good/ (includes that go down, and includes it
# cannot find).
set -u
checker=$1
here=$2
out=$(python3 "$checker" "$here/bad" 2>/dev/null)
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "bad/: exit $rc, not 1" >&2
  exit 1
fi
if ! printf '%s\n' "$out" | diff -u "$here/bad.expected" - >&2; then
  echo "bad/: findings differ from bad.expected" >&2
  exit 1
fi
if ! python3 "$checker" "$here/good"; then
  echo "good/: findings where there are none" >&2
  exit 1
fi
