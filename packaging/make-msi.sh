#!/usr/bin/env bash
# The installer from a staged install (the programs, README.txt, LICENSE.txt,
# SHA256SUMS, help.cmd): wixl, then the PATH entry.
# Usage: make-msi.sh STAGE VERSION OUT.msi   (VERSION: numbers only, 1.0.0)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stage=$1
version=$2
out=$(realpath -m "$3")
# wixl takes the files' names relative to where it runs.
(cd "$stage" && wixl -a x64 -D Version="$version" -o "$out" "$here/baseloader.wxs")
"$here/msi-path.sh" "$out"
