#!/usr/bin/env bash
# The options a program's --help lists, the ones its manual page describes
# under OPTIONS, and the ones its bash completion offers must be the same.
# Each list is read from its own place (an option's forms, such as -V and
# --version, each count), so a new option needs an entry in all three.
# Usage: options-agree.sh PROGRAM PAGE COMPLETION FUNCTION
set -euo pipefail
program=$1 page=$2 completion=$3 function=$4
name=$(basename "$program")

# --help: the lines that begin with two spaces and an option; the option
# column ends at the first two spaces after it.
from_help() {
  "$program" --help | LC_ALL=C awk '
    /^  -/ { col = substr($0, 3); cut = index(col, "  "); if (cut) col = substr(col, 1, cut - 1)
             while (match(col, /(^|[ ,=[])--?[A-Za-z][-A-Za-z0-9]*/)) {
               tok = substr(col, RSTART, RLENGTH); sub(/^[ ,=[]/, "", tok); print tok
               col = substr(col, RSTART + RLENGTH) } }'
}

# The manual page: the tag line of each .TP under OPTIONS.
from_page() {
  LC_ALL=C awk '
    /^\.SH/ { in_options = ($0 ~ /^\.SH "?OPTIONS"?$/); next }
    in_options && /^\.TP/ { tag = 1; next }
    in_options && tag { tag = 0; line = $0; gsub(/\\-/, "-", line)
      while (match(line, /(^|[ ,"=[])--?[A-Za-z][-A-Za-z0-9]*/)) {
        tok = substr(line, RSTART, RLENGTH); sub(/^[ ,"=[]/, "", tok)
        if (tok !~ /^\.(B|BI|BR|I|IR|RB)$/) print tok
        line = substr(line, RSTART + RLENGTH) } }' "$page"
}

# The completion: what it offers for a word that is just "-".
from_completion() {
  bash -c '
    source "$1"
    COMP_WORDS=("$2" -); COMP_CWORD=1; COMP_LINE="$2 -"; COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$3"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$name" "$function"
}

help=$(from_help | LC_ALL=C sort -u)
man=$(from_page | LC_ALL=C sort -u)
comp=$(from_completion | LC_ALL=C sort -u)
failed=0
for pair in "man:$man" "completion:$comp"; do
  what=${pair%%:*} list=${pair#*:}
  if [ "$help" != "$list" ]; then
    echo "FAILED: $name --help and the $what list different options (< --help, > $what):"
    diff <(echo "$help") <(echo "$list") | grep '^[<>]' || true
    failed=1
  fi
done
[ -n "$help" ] || { echo "FAILED: no options read from $name --help"; failed=1; }
[ "$failed" -eq 0 ] && echo "$name: --help, $(basename "$page") and the completion list the same options:" $help
exit "$failed"
