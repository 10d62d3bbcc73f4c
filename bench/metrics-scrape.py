#!/usr/bin/env python3
"""A scrape of /metrics at 64 slots, over HTTP on loopback, while the
station loads: 64 slots of the simulator, 300 scrapes on one keep-alive
connection (as Prometheus makes them), each timed from its request to the
last byte of its answer. Goal: every scrape under 10 ms.

    metrics-scrape.py BUILD_DIR
"""
import http.client
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "page"))
from rig import Station  # noqa: E402

SLOTS, SCRAPES, GOAL_MS = 64, 300, 10.0
root = tempfile.mkdtemp(prefix="metrics-scrape-")
station = Station(os.path.abspath(sys.argv[1]), root, "s", SLOTS, 3, header=3000, gap=200)
try:
    connection = http.client.HTTPConnection("127.0.0.1", station.port, timeout=5)
    ms, size, loading = [], 0, []
    for i in range(SCRAPES):
        start = time.perf_counter()
        connection.request("GET", "/metrics")
        reply = connection.getresponse()
        body = reply.read()
        ms.append((time.perf_counter() - start) * 1000)
        if reply.status != 200:
            sys.exit("metrics-scrape: /metrics answered %d" % reply.status)
        size = len(body)
        loading.append(body.count(b'state="loading"} 1'))
        time.sleep(0.01)
    connection.close()
    ms.sort()
    print("| slots | bytes | slots loading | median ms | 99th ms | max ms | goal |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    print("| %d | %d | up to %d | %.2f | %.2f | %.2f | under %.0f ms |"
          % (SLOTS, size, max(loading), statistics.median(ms), ms[int(len(ms) * 0.99) - 1], ms[-1], GOAL_MS))
    status = 0 if ms[-1] < GOAL_MS else 1
finally:
    station.stop()
    shutil.rmtree(root, ignore_errors=True)
sys.exit(status)
