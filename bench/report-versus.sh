#!/usr/bin/env bash
# baseloader-report against what a user would pick instead, on the same
# records in one run: DuckDB's read_json (the npm registry's @duckdb/node-api,
# installed into the build folder on first use) grouping per host and port
# with exact medians, and a Python json loop doing the same; then the
# report's own rows at 100,000 distinct slots and at 10,000 hosts. Wall time
# and peak memory (the child's maximum resident set) of each.
# usage: report-versus.sh BUILD_DIR [RECORDS]
set -euo pipefail
build=$(realpath "$1")
records=${2:-1000000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure NAME COMMAND...: one row, "NAME  wall s  peak MB".
measure() {
  local name=$1
  shift
  python3 - "$name" "$@" <<'PY'
import resource, subprocess, sys, time
name, cmd = sys.argv[1], sys.argv[2:]
began = time.monotonic()
done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - began
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
status = "" if done.returncode == 0 else "  (exit %d)" % done.returncode
print("%-44s %7.2f s %8.1f MB%s" % (name, wall, peak, status), flush=True)
PY
}

duckdb_ready=no
node_dir=$build/bench-node
if command -v node >/dev/null && command -v npm >/dev/null; then
  if [ ! -d "$node_dir/node_modules/@duckdb/node-api" ]; then
    mkdir -p "$node_dir"
    npm install --prefix "$node_dir" --no-audit --no-fund @duckdb/node-api >/dev/null 2>&1 || true
  fi
  [ -d "$node_dir/node_modules/@duckdb/node-api" ] && duckdb_ready=yes
fi
cat >"$node_dir/read-json.mjs" 2>/dev/null <<'EOF_JS' || true
import { DuckDBInstance } from '@duckdb/node-api';
const db = await DuckDBInstance.create(':memory:');
const c = await db.connect();
await c.runAndReadAll(`
  SELECT host, port, count(*) AS units, count(*) FILTER (WHERE result = 'loaded') AS loaded,
         median(epoch_ms("end"::TIMESTAMPTZ) - epoch_ms("start"::TIMESTAMPTZ))
           FILTER (WHERE result = 'loaded') AS median_ms,
         quantile_disc(epoch_ms("end"::TIMESTAMPTZ) - epoch_ms("start"::TIMESTAMPTZ), 0.95)
           FILTER (WHERE result = 'loaded') AS p95_ms,
         sum(retries) AS retries
  FROM read_json('${process.argv[2]}', format = 'newline_delimited', ignore_errors = true)
  GROUP BY ALL`);
EOF_JS

cat >"$work/loop.py" <<'EOF_PY'
import json, statistics, sys
from datetime import datetime
def ms(text):
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000
slots = {}
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        r = json.loads(line)
        key = (r["host"], r.get("slot") or r["port"])
    except (ValueError, KeyError):
        continue
    s = slots.setdefault(key, [0, 0, 0, []])
    s[0] += 1
    s[2] += r["retries"]
    if r["result"] == "loaded":
        s[1] += 1
        s[3].append(ms(r["end"]) - ms(r["start"]))
for key, (units, loaded, retries, times) in slots.items():
    if times:
        statistics.median(times)
        statistics.quantiles(times, n=20)
EOF_PY

echo "$records records, 8 hosts of 16 ports:"
"$build/bench/report_bench" --write "$work/r.jsonl" "$records" 8 16
measure "baseloader-report (text)" "$build/baseloader-report" "$work/r.jsonl"
measure "baseloader-report --json --html" "$build/baseloader-report" --json --html "$work/p.html" \
  "$work/r.jsonl"
if [ $duckdb_ready = yes ]; then
  measure "DuckDB read_json, grouped (node)" node "$node_dir/read-json.mjs" "$work/r.jsonl"
else
  echo "DuckDB: not measured (needs node and npm, and @duckdb/node-api from the npm registry)"
fi
measure "Python json loop" python3 "$work/loop.py" "$work/r.jsonl"

for shape in "100 1000 100,000 slots" "10000 1 10,000 hosts"; do
  set -- $shape
  echo "$records records, $3 $4:"
  "$build/bench/report_bench" --write "$work/r.jsonl" "$records" "$1" "$2"
  measure "baseloader-report (text)" "$build/baseloader-report" "$work/r.jsonl"
  measure "baseloader-report --json --html" "$build/baseloader-report" --json --html \
    "$work/p.html" "$work/r.jsonl"
  [ $duckdb_ready = yes ] &&
    measure "DuckDB read_json, grouped (node)" node "$node_dir/read-json.mjs" "$work/r.jsonl"
done
