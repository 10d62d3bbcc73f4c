#!/usr/bin/env python3
"""The station's server against the station's own work (`make bench`):

- a 64-slot station of the rehearsal loading, alone, then with 10 event
  streams read, then with 1,000 requests a second to /api/v1/status for
  10 s: units per hour within 1% and 2% of alone;
- 64 empty slots with --listen and without, side by side for 30 s: the
  server adds under 0.1% of one core.

    server_bench.py BUILD_DIR

Everything listens on loopback (port 0) and ends by itself.
"""

import glob
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

BUILD = os.path.abspath(sys.argv[1])
LOADER = os.path.join(BUILD, "baseloader")
SIM = os.path.join(BUILD, "baseloader-sim")
SLOTS, UNITS, BLOCKS = 64, 24, 10
IDLE_S = 30
STREAM_GOAL, FLOOD_GOAL, IDLE_GOAL = 0.01, 0.02, 0.001


def cpu_ns(pid):
    """The process's CPU time so far, every thread's (schedstat, in ns)."""
    total = 0
    for stat in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            total += int(open(stat).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def inputs(d):
    with open(os.path.join(d, "header.mgr"), "wb") as f:
        f.write(os.urandom(BLOCKS * 64 - 2 - 100))
    with open(os.path.join(d, "footer.mgr"), "wb") as f:
        f.write(os.urandom(100))


def slot_args(links):
    return ["S%d=%s/slot%d" % (i, links, i) for i in range(1, SLOTS + 1)]


def iso_ms(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp() * 1000


def station_run(scratch, name, clients=None):
    """One station of SLOTS x UNITS; `clients(port)` runs beside it. Units per hour."""
    d = os.path.join(scratch, name)
    links = os.path.join(d, "links")
    os.makedirs(links)
    inputs(d)
    player = subprocess.Popen([SIM, "--station", links, "--slots", str(SLOTS), "--units",
                               str(UNITS), "--gap", "200", "--pace", "57600", "--idle", "300",
                               "--station-timeout", "600"], cwd=d,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    args = [LOADER, "--watch", "--fast", "--no-wait", "--plain", "--count", str(SLOTS * UNITS),
            "--report", "records.jsonl"]
    if clients:
        args += ["--listen", "0"]
    station = subprocess.Popen(args + slot_args(links), cwd=d, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True,
                               env=dict(os.environ, XDG_RUNTIME_DIR=d))
    port = None
    if clients:
        for line in station.stdout:
            m = re.match(r"Serving the station on http://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
    threading.Thread(target=lambda: [None for _ in station.stdout], daemon=True).start()
    side = None
    if clients and port:
        side = threading.Thread(target=clients, args=(port,), daemon=True)
        side.start()
    try:
        station.wait(600)
    finally:
        station.kill()
        player.kill()
        player.wait(30)
    if side:
        side.join(30)
    records = [json.loads(x) for x in open(os.path.join(d, "records.jsonl"))]
    loaded = [r for r in records if r["result"] == "loaded"]
    # Each unit's own time, as the station's other rows count it: its load's
    # record, start to end; the slots load side by side.
    busy = sum(iso_ms(r["end"]) - iso_ms(r["start"]) for r in loaded) / max(1, len(loaded))
    wall = max(iso_ms(r["end"]) for r in records) - min(iso_ms(r["start"]) for r in records)
    return {"loaded": len(loaded), "records": len(records), "units_h": SLOTS * 3600000.0 / busy,
            "wall_s": wall / 1000, "wall_units_h": len(loaded) * 3600000.0 / wall}


def streams(count):
    def run(port):
        def read():
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
                c.request("GET", "/api/v1/events")
                r = c.getresponse()
                while r.readline():
                    pass
            except (OSError, http.client.HTTPException):
                pass
        threads = [threading.Thread(target=read, daemon=True) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
    return run


flood_result = {}


def flood(rate, seconds, workers=4):
    def run(port):
        done = [0] * workers
        failed = [0] * workers
        until = time.monotonic() + seconds

        def work(i):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            step = workers / rate
            at = time.monotonic()
            while time.monotonic() < until:
                try:
                    c.request("GET", "/api/v1/status")
                    r = c.getresponse()
                    r.read()
                    done[i] += 1 if r.status == 200 else 0
                    failed[i] += 0 if r.status == 200 else 1
                except (OSError, http.client.HTTPException):
                    failed[i] += 1
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                at += step
                pause = at - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 30)
        flood_result.update(done=sum(done), failed=sum(failed), seconds=seconds)
    return run


def idle(scratch):
    d = os.path.join(scratch, "idle")
    # Two folders: a station claims its slots' ports, and a second one on them is refused.
    os.makedirs(os.path.join(d, "empty-plain"))
    os.makedirs(os.path.join(d, "empty-served"))
    inputs(d)
    plain = subprocess.Popen([LOADER, "--watch", "--no-wait", "--plain"] +
                             slot_args(os.path.join(d, "empty-plain")), cwd=d,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    served = subprocess.Popen([LOADER, "--watch", "--no-wait", "--plain", "--listen", "0"] +
                              slot_args(os.path.join(d, "empty-served")), cwd=d,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, XDG_RUNTIME_DIR=d))
    time.sleep(2)
    if plain.poll() is not None or served.poll() is not None:
        return -1, -1
    before = cpu_ns(plain.pid), cpu_ns(served.pid)
    time.sleep(IDLE_S)
    after = cpu_ns(plain.pid), cpu_ns(served.pid)
    for p in (plain, served):
        p.send_signal(2)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    return (after[0] - before[0]) / 1e6, (after[1] - before[1]) / 1e6


def main():
    scratch = tempfile.mkdtemp(prefix="baseloader-server-bench.")
    print("the station's server: %d slots x %d units of %d blocks, devices paced at 57600"
          % (SLOTS, UNITS, BLOCKS), flush=True)
    alone = station_run(scratch, "alone")
    print("  alone:                        %(loaded)d loaded, %(units_h).0f units/h "
          "(%(wall_s).1f s in all)" % alone, flush=True)
    streamed = station_run(scratch, "streams", streams(10))
    print("  with 10 event streams read:   %(loaded)d loaded, %(units_h).0f units/h "
          "(%(wall_s).1f s in all)" % streamed, flush=True)
    flooded = station_run(scratch, "flood", flood(1000, 10))
    print("  with 1,000 status req/s, 10 s: %(loaded)d loaded, %(units_h).0f units/h "
          "(%(wall_s).1f s in all)" % flooded, flush=True)
    print("    the flood: %d answered 200 in %d s (%.0f a second), %d not" %
          (flood_result.get("done", 0), flood_result.get("seconds", 0),
           flood_result.get("done", 0) / max(1, flood_result.get("seconds", 1)),
           flood_result.get("failed", 0)), flush=True)
    plain_ms, served_ms = idle(scratch)
    share = (served_ms - plain_ms) / (IDLE_S * 1000)
    print("  %d empty slots for %d s: %.1f ms of CPU without --listen, %.1f ms with "
          "(%+.4f%% of one core)" % (SLOTS, IDLE_S, plain_ms, served_ms, share * 100), flush=True)

    full = SLOTS * UNITS
    stream_delta = streamed["units_h"] / alone["units_h"] - 1
    flood_delta = flooded["units_h"] / alone["units_h"] - 1
    holds = {
        "10 event streams: units/h within 1%% of alone (%+.2f%%)" % (stream_delta * 100):
            streamed["loaded"] == full and alone["loaded"] == full and
            abs(stream_delta) <= STREAM_GOAL,
        "1,000 status req/s: units/h within 2%% of alone (%+.2f%%)" % (flood_delta * 100):
            flooded["loaded"] == full and abs(flood_delta) <= FLOOD_GOAL and
            flood_result.get("done", 0) >= 0.95 * 1000 * 10,
        "idle server at 64 empty slots under 0.1%% of a core (%+.4f%%)" % (share * 100):
            plain_ms >= 0 and share < IDLE_GOAL,
    }
    print("\nGoals:")
    for what, ok in holds.items():
        print("  %-66s %s" % (what + ":", "holds" if ok else "MISSED"))
    if all(holds.values()):
        subprocess.run(["rm", "-rf", scratch])
    return 0 if all(holds.values()) else 1


sys.exit(main())
