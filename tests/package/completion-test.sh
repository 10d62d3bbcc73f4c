#!/usr/bin/env bash
# The bash completion against a stand-in baseloader whose --list prints lines
# of the form the real one prints: options, port names (the first field), the
# usb: forms of the adapters shown, and words split at their colons as bash
# splits them.
set -uo pipefail
completion=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/baseloader" <<'LIST'
#!/bin/sh
cat <<'L'
/dev/ttyACM0  Arduino (www.arduino.cc)  usb 2341:0043  loc:1-4:1.0
/dev/ttyS0    16550A UART  console
/dev/ttyUSB0  FTDI FT232R USB UART  usb 0403:6001  serial A1  loc:1-2:1.0  by-id /dev/serial/by-id/usb-FTDI_A1
/dev/ttyUSB1  FTDI FT232R USB UART  usb 0403:6001  serial B2  loc:1-3:1.0
L
LIST
chmod +x "$work/baseloader"
# shellcheck source=/dev/null
source "$completion"
failed=0
expect() {  # expect LINE WORDS...: completing at the end of LINE gives WORDS
  local line=$1 l words
  shift
  COMP_LINE=$line
  COMP_POINT=${#line}
  l=${line//:/ : }  # readline splits at ':' (in COMP_WORDBREAKS)
  read -ra COMP_WORDS <<<"$l"
  [[ $line == *" " || $line == *: ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  case ${COMP_WORDS[0]} in
    *sim) _baseloader_sim ;;
    *report) _baseloader_report ;;
    *) _baseloader ;;
  esac
  words="${COMPREPLY[*]}"
  if [[ $words != "$*" ]]; then
    echo "FAILED: '$line' completes to '$words', not '$*'"
    failed=$((failed + 1))
  fi
}
# expect_files LINE NAMES...: the file names offered, each whole (a name with
# a blank or a '*' is one word, never split nor expanded)
expect_files() {
  local line=$1
  shift
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  case ${COMP_WORDS[0]} in
    *sim) _baseloader_sim ;;
    *report) _baseloader_report ;;
    *) _baseloader ;;
  esac
  local got want
  got=$(printf '[%s]' "${COMPREPLY[@]}")
  want=$(printf '[%s]' "$@")
  if [[ $got != "$want" ]]; then
    echo "FAILED: '$line' offers $got, not $want"
    failed=$((failed + 1))
  fi
}
cd "$work"
touch "my report.jsonl" 'st*.jsonl' stX.jsonl
expect_files "./baseloader --report my" "my report.jsonl"
expect_files "./baseloader --token-file my" "my report.jsonl"
expect_files "./baseloader --report st" 'st*.jsonl' stX.jsonl
expect_files "./baseloader-sim --out my" "my report.jsonl"
expect_files "./baseloader-report my" "my report.jsonl"
expect_files "./baseloader-report --json st" 'st*.jsonl' stX.jsonl
expect_files "./baseloader-report --html my" "my report.jsonl"
expect_files "./baseloader-sim --tally my" "my report.jsonl"
expect "./baseloader " /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0 /dev/ttyUSB1 auto loc:1-2:1.0 \
  loc:1-3:1.0 loc:1-4:1.0 usb:0403:6001 usb:0403:6001:A1 usb:0403:6001:B2 usb:2341:0043
expect "./baseloader --li" --listen --list
expect "./baseloader --lis" --listen --list
expect "./baseloader --liste" --listen
expect "./baseloader --list --j" --json
expect "./baseloader --no" --no-wait
expect "./baseloader /dev/ttyU" /dev/ttyUSB0 /dev/ttyUSB1
expect "./baseloader us" usb:0403:6001 usb:0403:6001:A1 usb:0403:6001:B2 usb:2341:0043
expect "./baseloader usb:0403:" 6001 6001:A1 6001:B2
expect "./baseloader usb:0403:6001:B" B2
expect "./baseloader lo" loc:1-2:1.0 loc:1-3:1.0 loc:1-4:1.0
expect "./baseloader loc:1-" 1-2:1.0 1-3:1.0 1-4:1.0
expect "./baseloader-sim --hang" --hangup-after --hangup-mid-reply
expect "./baseloader-sim --sta" --station --station-timeout
expect "./baseloader-sim --fault " 
expect "./baseloader-sim --refuse " 
expect "./baseloader-report --s" --since --slot
expect "./baseloader-report --tag " 
[[ $(complete -p baseloader) == *_baseloader* && $(complete -p baseloader-sim) == *_baseloader_sim* &&
  $(complete -p baseloader-report) == *_baseloader_report* ]] ||
  { echo "FAILED: not registered for all three programs"; failed=$((failed + 1)); }
[[ $failed -eq 0 ]] && echo "completion: all cases passed"
exit $((failed > 0))
