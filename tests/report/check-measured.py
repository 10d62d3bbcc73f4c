#!/usr/bin/env python3
"""Reads what measure.js wrote into each page's DOM (page-in-chromium.sh)
and fails on two texts of a chart that overlap, anything past the viewport
outside a box that scrolls, a chart without a title or axis values, or a
text too small to read.

    check-measured.py DOM..."""
import html
import json
import re
import sys

failures = []
for path in sys.argv[1:]:
    dom = open(path, encoding="utf-8").read()
    m = re.search(r'<pre id="measured">(.*?)</pre>', dom, re.S)
    if not m:
        failures.append("%s: the measuring script did not run" % path)
        continue
    got = json.loads(html.unescape(m.group(1)))
    if got["scrollWidth"] > got["width"]:
        failures.append("%s: the page is %d px wide in a %d px viewport"
                        % (path, got["scrollWidth"], got["width"]))
    for what in got["overflow"][:5]:
        failures.append("%s: past the viewport: %s" % (path, what))
    if len(got["charts"]) < 4:
        failures.append("%s: %d charts" % (path, len(got["charts"])))
    for chart in got["charts"]:
        name = chart["title"] or "(untitled)"
        if not chart["title"].strip():
            failures.append("%s: a chart has no title" % path)
        if len([a for a in chart["axis"] if a.strip()]) < 2:
            failures.append("%s: %s: no axis values" % (path, name))
        for a, b in chart["overlaps"][:5]:
            failures.append("%s: %s: %r overlaps %r" % (path, name, a, b))
        for text, px in chart["small"][:3]:
            failures.append("%s: %s: %r drawn at %.1f px" % (path, name, text, px))
    print("check-measured: %s: %d charts, %d texts, %d overlapping"
          % (path, len(got["charts"]), sum(c["texts"] for c in got["charts"]),
             sum(len(c["overlaps"]) for c in got["charts"])))
if failures:
    sys.exit("\n".join("check-measured: " + f for f in failures))
