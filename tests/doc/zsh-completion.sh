#!/usr/bin/env bash
# The bash completion loaded into zsh the way the README says: it registers
# for both programs, and its functions offer the options there too (zsh's own
# completion then filters them by what was typed). Skipped without zsh.
set -uo pipefail
completion=$(realpath "$1")
command -v zsh >/dev/null || { echo "zsh is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A stand-in whose --list prints one adapter.
printf '#!/bin/sh\necho "/dev/ttyUSB0  FTDI FT232R USB UART  usb 0403:6001  serial A1"\n' >"$work/baseloader"
chmod +x "$work/baseloader"
: >"$work/a file.jsonl"
out=$(cd "$work" && zsh -fc '
  autoload -U +X compinit && compinit -u -D
  autoload -U +X bashcompinit && bashcompinit
  source "$1" || exit 1
  print -r -- "registered: ${_comps[baseloader]} / ${_comps[baseloader-sim]}"
  emulate -L sh; setopt kshglob noshglob braceexpand   # as bashcompinit runs a function
  COMP_WORDS=(baseloader --); COMP_CWORD=1; COMP_LINE="baseloader --"; COMP_POINT=${#COMP_LINE}
  _baseloader; echo "baseloader: ${COMPREPLY[*]}"
  COMP_WORDS=(baseloader-sim --); COMP_LINE="baseloader-sim --"; COMP_POINT=${#COMP_LINE}
  _baseloader_sim; echo "baseloader-sim: ${COMPREPLY[*]}"
  COMP_WORDS=("$2" us); COMP_LINE="$2 us"; COMP_POINT=${#COMP_LINE}
  _baseloader; echo "ports: ${COMPREPLY[*]}"
  # (Outside a real completion zsh'"'"'s compgen -f lists the current folder.)
  COMP_WORDS=("$2" --report "a"); COMP_CWORD=2; COMP_LINE="$2 --report a"; COMP_POINT=${#COMP_LINE}
  _baseloader; echo "report: ${#COMPREPLY[@]} ${COMPREPLY[*]}"' _ "$completion" "$work/baseloader" "$work" 2>&1)
echo "$out"
failed=0
grep -qx 'registered: _bash_complete -F _baseloader / _bash_complete -F _baseloader_sim' <<<"$out" ||
  { echo "FAILED: not registered for both programs"; failed=1; }
grep -q '^baseloader: .*--list.*--version' <<<"$out" || { echo "FAILED: baseloader's options"; failed=1; }
grep -q '^baseloader-sim: .*--out.*--version' <<<"$out" || { echo "FAILED: baseloader-sim's options"; failed=1; }
grep -qx 'ports: /dev/ttyUSB0 auto usb:0403:6001 usb:0403:6001:A1' <<<"$out" ||
  { echo "FAILED: the ports from --list"; failed=1; }
grep -q "^report: [1-9].* a file.jsonl" <<<"$out" || { echo "FAILED: file names for --report"; failed=1; }
grep -qi 'error\|not found\|bad \|modifier' <<<"$out" && { echo "FAILED: zsh complained"; failed=1; }
exit "$failed"
