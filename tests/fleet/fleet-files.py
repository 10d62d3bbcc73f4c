#!/usr/bin/env python3
"""Writes the files that docs/fleet.md shows (each fenced block after a line
`<!-- fleet-file: NAME -->`) into a folder, as they stand on the page.

    fleet-files.py DOC OUT_DIR
"""
import os
import re
import sys

doc, out = sys.argv[1], sys.argv[2]
text = open(doc, encoding="utf-8").read()
found = re.findall(r"<!-- fleet-file: (\S+) -->\n```[a-z]*\n(.*?)^```", text, re.S | re.M)
if not found:
    sys.exit("fleet-files: no fleet-file block in %s" % doc)
os.makedirs(out, exist_ok=True)
for name, body in found:
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        f.write(body)
    print(name)
