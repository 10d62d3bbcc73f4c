#!/usr/bin/env python3
"""Writes load records of SLOTS slots on HOSTS hosts for the page's tests:
every 7th slot at 0% (refused), one slot with a slow outlier (308 s), units
over two days in three lots (tag lot) of two products, a few interrupted.
Deterministic: the same arguments give the same file.

    many-slots.py SLOTS HOSTS OUT.jsonl"""
import json
import random
import sys

slots, hosts, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(slots * 1000 + hosts)
start = 1798005600  # 2026-12-23T06:00:00Z
reasons = ["The device did not answer block N.",
           "The serial line hung up during block N (was the device unplugged?).",
           "A reply with a bad checksum, 100 tries at block N."]


def iso(t):
    ms = int(round(t * 1000))
    s, ms = divmod(ms, 1000)
    import time
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + ".%03dZ" % ms


with open(out, "w") as f:
    for i in range(slots):
        host = "station-%d" % (i % hosts + 1)
        slot = "S%d" % (i + 1)
        for u in range(12):
            t = start + u * 4 * 3600 + i * 7 + rng.random()
            load = 1.5 + rng.random() * 0.5
            result, reason, ack = "loaded", None, None
            if i % 7 == 3:
                result, ack = "refused", "Invalid data"
            elif u == 5 and i % 11 == 1:
                result = "interrupted"
            elif rng.random() < 0.04:
                result, reason = "transfer-failed", reasons[rng.randrange(3)]
            if i == 1 and u == 2:
                load = 308.0
            rec = {"schema": 1, "tool": "baseloader", "host": host, "start": iso(t),
                   "end": iso(t + load), "port": "/dev/ttyUSB%d" % (i % 8), "slot": slot,
                   "image_sha256": "ab12cd34", "result": result, "requests_sent": 30,
                   "retries": 0, "reason": reason, "ack_text": ack,
                   "tags": {"lot": "L%d" % (40 + u % 3), "line": str(i % 2 + 1)},
                   "product": "P-%d" % (u % 2 + 1)}
            f.write(json.dumps(rec) + "\n")
