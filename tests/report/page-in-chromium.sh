#!/usr/bin/env bash
# The report's page in a real browser: headless Chromium renders it to a
# screenshot at a desktop's and at a phone's width and prints it to PDF (A4,
# the page's own print style), and the rendered page's text is read back:
# its totals must be the report's own figures. Then pages of 8, 64 and 500
# slots (many-slots.py), measured in the browser at 1280 and 390 px by a
# script put into a copy of each page: no two texts of a chart overlap,
# nothing reaches past the viewport but inside a box that scrolls, every
# chart has a title and axis values of a readable size.
# usage: page-in-chromium.sh BASELOADER_REPORT DATA_DIR OUT_DIR
set -euo pipefail
report=$1 data=$2 out=$3
fail() { echo "page-in-chromium: $*" >&2; exit 1; }
browser=$(command -v chromium || true)
[ -n "$browser" ] || fail "chromium is not installed (Debian: chromium; tools/ensure-deps.sh installs it)"
rm -rf "$out" && mkdir -p "$out"
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT

"$report" --html "$out/yield.html" --json "$data/stations.jsonl" "$data/damaged.jsonl" \
  >"$out/report.json" 2>"$out/report.err"

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync "--user-data-dir=$profile" --hide-scrollbars)
# Chromium's sandbox will not start as root; everyone else keeps it.
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
page="file://$out/yield.html"
chrome() { timeout 90 "$browser" "${flags[@]}" "$@" 2>>"$out/chromium.log"; }

chrome --window-size=1280,2200 --screenshot="$out/desktop.png" "$page" >/dev/null
chrome --window-size=390,2600 --screenshot="$out/phone.png" "$page" >/dev/null
chrome --no-pdf-header-footer --print-to-pdf="$out/yield.pdf" "$page" >/dev/null
chrome --dump-dom "$page" >"$out/dom.html"

for png in desktop phone; do
  [ "$(head -c 8 "$out/$png.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "$png.png is not a PNG"
  [ "$(stat -c %s "$out/$png.png")" -gt 20000 ] || fail "$png.png is next to empty"
done
[ "$(head -c 5 "$out/yield.pdf")" = "%PDF-" ] || fail "no PDF printed"

# The totals as the browser shows them, against the report's JSON.
python3 - "$out/report.json" "$out/dom.html" <<'PY'
import html, json, re, sys
report = json.load(open(sys.argv[1]))
dom = open(sys.argv[2], encoding="utf-8").read()
def cell(id):
    m = re.search(r'id="%s">([^<]*)<' % id, dom)
    if not m:
        sys.exit("page-in-chromium: no %s in the rendered page" % id)
    return html.unescape(m.group(1))
t = report["totals"]
want = {
    "total-units": str(t["units"]),
    "total-loaded": str(t["loaded"]),
    "total-failed": str(t["failed"]),
    "total-first-time": "%.1f%%" % (100 * t["first_time_yield"]),
    "total-units-per-hour": "%.1f" % t["units_per_hour"],
}
for id, value in want.items():
    if cell(id) != value:
        sys.exit("page-in-chromium: %s shows %r, the report says %r" % (id, cell(id), value))
look = [s["slot"] for s in report["slots_to_look_at"]]
section = dom[dom.index('id="look"'):dom.index('id="totals"')]
for slot in look:
    if slot not in section:
        sys.exit("page-in-chromium: slot %s is not under slots to look at" % slot)
print("page-in-chromium: totals %s read back from the rendered page; %d slots to look at"
      % (", ".join("%s=%s" % kv for kv in want.items()), len(look)))
PY
here=$(dirname "$0")
for slots in 8 64 500; do
  python3 "$here/many-slots.py" "$slots" $((slots > 8 ? 4 : 1)) "$out/slots$slots.jsonl"
  "$report" --by lot --by product --html "$out/slots$slots.html" "$out/slots$slots.jsonl" \
    >/dev/null 2>>"$out/report.err"
  for width in 1280 390; do
    chrome --window-size=$width,1000 --screenshot="$out/slots$slots-$width.png" \
      "file://$out/slots$slots.html" >/dev/null
    # The page in an iframe of that width (srcdoc: the same origin, so that
    # the script may look inside it).
    python3 - "$out/slots$slots.html" "$here/measure.js" $width >"$out/slots$slots-$width.html" <<'PY'
import html, sys
page, script, width = sys.argv[1], sys.argv[2], sys.argv[3]
print('<!DOCTYPE html><html><body style="margin:0"><script>%s</script>'
      '<iframe style="border:0" width="%s" height="20000" onload="measure(this)" srcdoc="%s">'
      '</iframe></body></html>'
      % (open(script, encoding="utf-8").read(), width,
         html.escape(open(page, encoding="utf-8").read(), quote=True)))
PY
    chrome --window-size=1400,1000 --virtual-time-budget=5000 --dump-dom \
      "file://$out/slots$slots-$width.html" >"$out/slots$slots-$width.dom"
  done
done
python3 "$here/check-measured.py" "$out"/slots*-*.dom
echo "page-in-chromium: screenshots and PDF in $out"
