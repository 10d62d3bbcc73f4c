#!/usr/bin/env python3
"""A real Prometheus scrapes three simulated stations on loopback with the
job of docs/fleet.md (its targets, token file and interval the test's own):
each station's /metrics passes `promtool check metrics`, and the loaded
units Prometheus reports, in all and per station, are the stations'
`loaded` records; the line's recording rules answer too.

    prometheus-scrapes.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "page"))
from rig import Station, free_port  # noqa: E402

src, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def fail(text):
    sys.exit("prometheus-scrapes: " + text)


for tool in ("prometheus", "promtool"):
    if not shutil.which(tool):
        fail("%s is not installed (Debian: prometheus)" % tool)

root = tempfile.mkdtemp(prefix="fleet-")
stations, prometheus = [], None
try:
    # Three stations of a line: 2, 3 and 4 slots, one of them with a slot that fails.
    stations.append(Station(build, root, "s1", 2, 3, header=600, gap=150))
    stations.append(Station(build, root, "s2", 3, 3, faults=["2=--refuse 0:2"], header=600, gap=150))
    stations.append(Station(build, root, "s3", 4, 2, header=600, gap=150))

    for s in stations:
        text = s.get("/metrics")
        if text is None:
            fail("no /metrics at %s" % s.url)
        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=30)
        if check.returncode != 0 or check.stdout or check.stderr:
            fail("promtool check metrics on %s: %s%s" % (s.url, check.stdout.decode(), check.stderr.decode()))

    # The page's configuration, made the test's own.
    files = os.path.join(root, "prometheus")
    subprocess.run([sys.executable, os.path.join(here, "fleet-files.py"), os.path.join(src, "docs", "fleet.md"),
                    files], check=True, stdout=subprocess.DEVNULL)
    config_path = os.path.join(files, "prometheus.yml")
    config = open(config_path).read()
    token_file = os.path.join(stations[0].dir, "token")
    config = config.replace("/etc/prometheus/baseloader.token", token_file)
    config = config.replace("scrape_interval: 15s", "scrape_interval: 1s")
    config = config.replace("evaluation_interval: 15s", "evaluation_interval: 1s")
    targets = "".join("          - 127.0.0.1:%d\n" % s.port for s in stations)
    config, n = re.subn(r"( +- targets:\n)(?: +- \S+\n)+", lambda m: m.group(1) + targets, config)
    if n != 1 or token_file not in config:
        fail("the configuration of docs/fleet.md did not take the test's targets and token file")
    open(config_path, "w").write(config)
    # Every station reads with the first one's token: loopback reads need none.
    port = free_port()
    log = open(os.path.join(root, "prometheus.log"), "w")
    prometheus = subprocess.Popen(
        ["prometheus", "--config.file=" + config_path, "--storage.tsdb.path=" + os.path.join(root, "data"),
         "--web.listen-address=127.0.0.1:%d" % port, "--storage.tsdb.retention.time=1h"],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    api = "http://127.0.0.1:%d/api/v1/query?query=" % port

    def query(expr):
        try:
            with urllib.request.urlopen(api + urllib.parse.quote(expr), timeout=5) as reply:
                answer = json.load(reply)
        except OSError:
            return None
        if answer.get("status") != "success":
            return None
        return answer["data"]["result"]

    for s in stations:
        if s.sim_done() not in (0, 1):
            fail("a rehearsal ended with %s" % s.sim.returncode)
    for s in stations:
        s.wait_for(lambda s=s: len(s.records()) == s.units, "every unit's record at %s" % s.dir, 60)
    loaded = {"127.0.0.1:%d" % s.port: sum(1 for r in s.records() if r["result"] == "loaded") for s in stations}
    total = sum(loaded.values())
    if total == 0:
        fail("no station loaded a unit")

    deadline = time.monotonic() + 60
    while True:
        answer = query('sum by (instance) (baseloader_units_total{job="baseloader",result="loaded"})')
        got = {r["metric"]["instance"]: float(r["value"][1]) for r in answer or []}
        up = query('up{job="baseloader"} == 1') or []
        if got == {k: float(v) for k, v in loaded.items()} and len(up) == 3:
            break
        if time.monotonic() > deadline or prometheus.poll() is not None:
            fail("Prometheus reports %s loaded, the records say %s (up: %d)" % (got, loaded, len(up)))
        time.sleep(0.5)
    whole = query('sum(baseloader_units_total{result="loaded"})')
    if float(whole[0]["value"][1]) != total:
        fail("the sum of loaded units is %s, the records' %d" % (whole, total))
    # The histograms count the same units.
    counted = query("sum(baseloader_load_duration_seconds_count)")
    if float(counted[0]["value"][1]) != total:
        fail("the load durations count %s units, the records %d loaded" % (counted, total))
    # Station 2's refusing slot, quarantined after its 3 units, and only it.
    quarantined = query('baseloader_slot_state{state="quarantined"} == 1') or []
    if [(q["metric"]["instance"], q["metric"]["slot"]) for q in quarantined] != [("127.0.0.1:%d" % stations[1].port, "A2")]:
        fail("Prometheus sees these slots quarantined: %s" % [q["metric"] for q in quarantined])
    # The line's recording rules of the page have their series.
    deadline = time.monotonic() + 30
    while not query('line:baseloader_units:increase1h{line="line1"}'):
        if time.monotonic() > deadline:
            fail("the line's recording rules gave nothing")
        time.sleep(0.5)
    print("prometheus-scrapes: Prometheus sums %d loaded units over 3 stations, as their records (%s)"
          % (total, ", ".join("%s: %d" % kv for kv in sorted(loaded.items()))))
finally:
    if prometheus and prometheus.poll() is None:
        os.killpg(prometheus.pid, signal.SIGTERM)
        try:
            prometheus.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(prometheus.pid, signal.SIGKILL)
            prometheus.wait(10)
    for s in stations:
        s.stop()
    shutil.rmtree(root, ignore_errors=True)
