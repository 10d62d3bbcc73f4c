#!/usr/bin/env python3
"""A station of the simulator served with --listen, through python's
http.client: the status against the records, the events against the
--events file, a resume with Last-Event-ID, every command as standard input
takes it (the same refusals), who may do what, and the token file. Also:
an address off loopback without --token-file is refused at once.

    station_api_test.py BASELOADER BASELOADER_SIM

Every wait is bounded; the server listens on loopback only (port 0) and ends
with the station.
"""

import http.client
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

LOADER, SIM = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


class Stream(threading.Thread):
    """An event stream's events (id, event, data) until it ends or 120 s."""

    def __init__(self, port, last_id=None):
        super().__init__(daemon=True)
        self.events = []
        self.status = None
        self.ready = threading.Event()
        self.port, self.last_id = port, last_id

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = {"Last-Event-ID": self.last_id} if self.last_id else {}
        conn.request("GET", "/api/v1/events", headers=headers)
        r = conn.getresponse()
        self.status = r.status
        self.ready.set()
        event = {}
        try:
            for raw in r:
                line = raw.decode().rstrip("\n")
                if line == "":
                    if event:
                        self.events.append(event)
                    event = {}
                    continue
                name, _, value = line.partition(": ")
                event[name] = value
        except (OSError, http.client.HTTPException):
            pass


def wait_for(what, predicate, seconds=120):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    check(False, "timed out waiting for " + what)
    return None


def main():
    work = tempfile.mkdtemp(prefix="station-api-")
    os.chdir(work)
    with open("header.mgr", "wb") as f:
        f.write(os.urandom(3000))
    with open("footer.mgr", "wb") as f:
        f.write(os.urandom(1000))
    os.mkdir("links")
    env = dict(os.environ, XDG_RUNTIME_DIR=work)

    # Off loopback without a token file: one line, exit 64, nothing served.
    r = subprocess.run([LOADER, "--watch", "--no-wait", "--listen", "0.0.0.0:0", "S1=/dev/null"],
                       capture_output=True, text=True, timeout=30, env=env)
    check(r.returncode == 64, "off loopback without --token-file exits 64, not %d" % r.returncode)
    check(r.stderr.count("\n") == 1 and "--token-file" in r.stderr, "one line: " + r.stderr)
    check(r.stdout == "", "nothing on standard output: " + r.stdout)

    # Slot 2's device refuses every unit: quarantined after 2.
    player = subprocess.Popen([SIM, "--station", "links", "--slots", "2", "--units", "3", "--gap",
                               "200", "--fault", "2=--refuse 0:2", "--station-timeout", "120"],
                              stdout=open("player.log", "w"), stderr=subprocess.STDOUT)
    station = subprocess.Popen(
        [LOADER, "--watch", "--no-wait", "--plain", "--fast", "--quarantine", "2", "--listen", "0",
         "--report", "records.jsonl", "--events", "events.jsonl", "S1=links/slot1",
         "S2=links/slot2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=open("station.err", "w"), text=True, env=env)
    try:
        run_test(station, work)
    finally:
        station.kill()
        player.kill()
        station.wait(30)
        player.wait(30)


def run_test(station, work):
    lines = []
    port = token_path = None
    until = time.monotonic() + 60
    while (port is None or token_path is None) and time.monotonic() < until:
        line = station.stdout.readline()
        if not line:
            break
        lines.append(line)
        m = re.match(r"Serving the station on http://127\.0\.0\.1:(\d+)/$", line)
        if m:
            port = int(m.group(1))
        m = re.match(r"The commands' token is in (.+)$", line)
        if m:
            token_path = m.group(1)
    check(port is not None and token_path is not None, "the two lines at the start: %r" % lines)
    if port is None or token_path is None:
        return
    # The rest of standard output is read on, so that it never fills.
    threading.Thread(target=lambda: lines.extend(station.stdout), daemon=True).start()
    mode = stat.S_IMODE(os.stat(token_path).st_mode)
    check(mode == 0o600, "the token file is its owner's only: %o" % mode)
    check(os.path.dirname(token_path) == work, "the token file is in XDG_RUNTIME_DIR")
    token = open(token_path).read().strip()
    check(len(token) >= 32, "a long random token")
    auth = {"Authorization": "Bearer " + token}

    stream = Stream(port)
    stream.start()
    stream.ready.wait(10)
    check(stream.status == 200, "the event stream opens")

    def status():
        return json.loads(request(port, "GET", "/api/v1/status")[1])

    def settled():
        s = status()
        slots = {x["name"]: x for x in s["slots"]}
        return s if slots["S2"]["state"] == "quarantined" and slots["S1"]["loaded"] >= 2 and \
            slots["S1"]["state"] != "loading" else None

    s = wait_for("S1's 2 units and S2 quarantined", settled)
    if s is None:
        return
    records = [json.loads(x) for x in open("records.jsonl")]
    for slot in s["slots"]:
        mine = [r for r in records if r["slot"] == slot["name"]]
        loaded = sum(1 for r in mine if r["result"] == "loaded")
        check(slot["loaded"] == loaded and slot["tally"]["loaded"] == loaded,
              "%s: loaded %d as the records say (%d)" % (slot["name"], slot["loaded"], loaded))
        check(slot["failed"] == len(mine) - loaded and slot["tally"]["failed"] == len(mine) - loaded,
              "%s: failed as the records say" % slot["name"])
        if slot["name"] == "S2":
            check(slot["tally"]["by_kind"]["refused"] == len(mine), "S2's refusals by kind")
    check(s["loaded"] == sum(1 for r in records if r["result"] == "loaded"), "the station's loaded")
    check(s["station_run"] == records[0]["station_run"], "the station run of the records")
    check(s["image"]["sha256"] == records[0]["image_sha256"], "the image's SHA-256")
    check(s["image"]["name"] == "r640_ext.mgr", "the image's name: %s" % s["image"]["name"])
    check(s["quarantined"] == 1, "one slot quarantined")

    # The commands as standard input takes them: the same refusals.
    refusals = []
    for path, body, line in [("/api/v1/slots/S1/clear", None, "clear S1"),
                             ("/api/v1/slots/S1/scan", "SN-1", None)]:
        code, text = request(port, "POST", path, body=body, headers=auth)
        answer = json.loads(text)
        check(code == 409 and answer["accepted"] is False and answer["reason"],
              "%s refused: %d %s" % (path, code, text))
        if line:
            refusals.append(answer["reason"])
            station.stdin.write(line + "\n")
            station.stdin.flush()
    code, text = request(port, "POST", "/api/v1/slots/Z9/next", headers=auth)
    check(code == 404, "no slot Z9: %d %s" % (code, text))
    # Who may do what.
    code, _ = request(port, "POST", "/api/v1/slots/S2/clear")
    check(code == 401, "a command without the token: %d" % code)
    code, _ = request(port, "POST", "/api/v1/slots/S2/clear", headers={"Authorization": "Bearer x"})
    check(code == 401, "a command with a wrong token: %d" % code)
    code, _ = request(port, "GET", "/api/v1/status", headers={"Host": "evil.example"})
    check(code == 403, "a foreign Host: %d" % code)
    code, _ = request(port, "POST", "/api/v1/slots/S2/clear",
                      headers=dict(auth, Origin="http://evil.example"))
    check(code == 403, "a foreign Origin: %d" % code)
    check(status()["quarantined"] == 1, "nothing refused has cleared S2")
    code, text = request(port, "POST", "/api/v1/slots/S2/clear", headers=auth)
    check(code == 200 and json.loads(text) == {"accepted": True}, "S2 cleared: %s" % text)
    wait_for("S2 no longer quarantined", lambda: status()["quarantined"] == 0, 20)

    # A second stream that resumes after the first one's second event.
    wait_for("a few events", lambda: len(stream.events) >= 3, 20)
    resumed = Stream(port, stream.events[1]["id"])
    resumed.start()
    resumed.ready.wait(10)
    # And one from another run: told it missed events.
    other = Stream(port, "0000000000000000-5")
    other.start()
    other.ready.wait(10)

    code, text = request(port, "POST", "/api/v1/stop", headers=auth)
    check(code == 200, "stop accepted: %s" % text)
    code, text = request(port, "POST", "/api/v1/stop", headers=auth)
    check(code == 409, "stop again refused: %d %s" % (code, text))
    try:
        station.stdin.close()
        rc = station.wait(120)
    except subprocess.TimeoutExpired:
        check(False, "the station ends after stop")
        return
    check(rc == 0, "the station's exit: %d" % rc)
    for s in (stream, resumed, other):
        s.join(20)
        check(not s.is_alive(), "the stream ends with the station")
    check(not os.path.exists(token_path), "the made token file is removed at the end")

    # The stream's events are the --events file's lines, in order, with ids from 1 up.
    logged = [json.loads(x) for x in open("events.jsonl")]
    got = [json.loads(e["data"]) for e in stream.events]
    if got != logged[len(logged) - len(got):]:
        json.dump({"got": got, "logged": logged}, open("compare.json", "w"), indent=0)
    check(len(got) > 5 and got == logged[len(logged) - len(got):],
          "the stream's events are the events file's last %d" % len(got))
    run = logged[0]["station_run"]
    first = len(logged) - len(got) + 1
    check([e["id"] for e in stream.events] ==
          ["%s-%d" % (run, first + i) for i in range(len(got))], "ids RUN-N in order")
    check(any(e["event"] == "stopping" for e in got), "the stopping event came")
    check([e["data"] for e in resumed.events] == [e["data"] for e in stream.events[2:]],
          "the resumed stream has what followed its Last-Event-ID")
    check(other.events and other.events[0].get("event") == "missed" and
          json.loads(other.events[0]["data"])["event"] == "missed",
          "another run's id: the first event is missed")
    err = open("station.err").read()
    for reason in refusals:
        check("baseloader: " + reason + "\n" in err,
              "standard input refuses with the same words: %r in %r" % (reason, err))


main()
if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("station API: every check passed")
