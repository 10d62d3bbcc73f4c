#!/usr/bin/env bash
# docs/fleet.md's Prometheus configuration and rules, exactly as the page
# shows them: promtool checks both, and runs the rules' test cases.
# usage: check-fleet-doc.sh SOURCE_DIR
set -euo pipefail
src=$1
here=$(dirname "$0")
command -v promtool >/dev/null || { echo "check-fleet-doc: promtool is not installed (Debian: prometheus)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/fleet-files.py" "$src/docs/fleet.md" "$work" >/dev/null
# The configuration's token file is the station's host's; promtool wants it there.
printf 'a-token\n' >"$work/baseloader.token"
sed -i "s#/etc/prometheus/baseloader.token#$work/baseloader.token#" "$work/prometheus.yml"
grep -q "credentials_file: $work/baseloader.token" "$work/prometheus.yml"
cp "$here/rules-test.yml" "$work/"
cd "$work"
promtool check config prometheus.yml
promtool check rules baseloader-rules.yml
promtool test rules rules-test.yml
echo "check-fleet-doc: the configuration and the rules of docs/fleet.md pass promtool"
