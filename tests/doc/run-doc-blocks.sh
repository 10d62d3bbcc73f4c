#!/usr/bin/env bash
# Pastes the shell blocks of the README and of docs/*.md that are marked for
# it (a line `<!-- doc-test -->` right before a ```sh fence) into a shell, in
# order, in a clean copy of the tree: the README's first, then each page's,
# each page in a new shell that starts at the root of the copy. Every command
# must succeed (set -e), as it must for someone pasting them from a clone.
# Usage: run-doc-blocks.sh SOURCE_DIR WORK_DIR
set -euo pipefail
# The blocks load simulated devices on ptys (make demo among them): in a lock
# folder of their own, as the other suites, so that other programs' locks on
# this machine never decide the result and none of ours is left there.
if [[ -z ${BASELOADER_DOC_BLOCKS_LOCKS:-} ]]; then
  BASELOADER_DOC_BLOCKS_LOCKS=private exec "$(dirname "$0")/../private-lock-folder.sh" \
    bash "$0" "$@"
fi
src=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/tree" "$work/home" "$work/tmp"

# The tree as a clone has it: the files git knows of, as they are now (new
# files too), without builds or anything ignored.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _ |
    tar --null -T - -cf -) | tar -C "$work/tree" -xf -
else
  (cd "$src" && tar --exclude='./build*' --exclude=./scratch -cf - .) | tar -C "$work/tree" -xf -
fi

# One script per page: its marked blocks in order.
extract() {
  awk -v page="$1" '
    /^<!-- doc-test -->[[:space:]]*$/ { marked = 1; next }
    marked && /^```sh[[:space:]]*$/ { inblock = 1; marked = 0; n++
      printf "echo \"+++ %s, block %d\" >&2\n", page, n; next }
    inblock && /^```/ { inblock = 0; next }
    inblock { print; next }
    { marked = 0 }' "$1"
}

cd "$work/tree"
pages=(README.md)
for page in docs/*.md; do [ -e "$page" ] && pages+=("$page"); done
# A build beside the test suite's own: not every core, and not the caller's
# make (its job server and flags).
unset MAKEFLAGS MFLAGS MAKELEVEL
export DEMO_JOBS=${DEMO_JOBS:-2} JOBS=${JOBS:-2}
export HOME=$work/home TMPDIR=$work/tmp
ran=0
for page in "${pages[@]}"; do
  script=$work/$(echo "$page" | tr / _).sh
  { echo 'set -eo pipefail'; extract "$page"; } >"$script"
  grep -q '^echo "+++' "$script" || continue
  ran=$((ran + 1))
  echo "=== $page"
  # In a session of its own, so that nothing it started in the background
  # (a simulator left waiting by a failed block) outlives it.
  (cd "$work/tree" && exec setsid timeout 600 bash "$script") &
  leader=$!
  status=0
  wait "$leader" || status=$?
  kill -TERM -- "-$leader" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "FAILED: a marked block of $page, exit code $status (the last +++ line above names it;" \
      "script: $script)"
    exit 1
  fi
done
[ "$ran" -gt 0 ] || { echo "FAILED: no marked blocks found"; exit 1; }
echo "doc blocks: every marked block of $ran pages ran"
