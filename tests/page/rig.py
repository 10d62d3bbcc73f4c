"""A simulated station with its server on loopback, for the page's and the
fleet's tests: baseloader-sim plays the slots' units, baseloader --watch
loads them with --listen on 127.0.0.1, and everything started here is
ended here, each wait bounded."""

import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample_bytes(n, seed):
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
    return bytes(out)


class Station:
    """One station: `slots` slots A1.. of `units` units each, `faults` as the
    simulator's --fault options, on a folder of its own under `root`."""

    def __init__(self, build, root, name, slots, units, faults=(), header=3000, gap=300, extra=(),
                 listen="127.0.0.1:0"):
        self.dir = os.path.join(root, name)
        self.units = slots * units
        os.makedirs(os.path.join(self.dir, "links"))
        with open(os.path.join(self.dir, "header.mgr"), "wb") as f:
            f.write(sample_bytes(header, 1))
        with open(os.path.join(self.dir, "footer.mgr"), "wb") as f:
            f.write(sample_bytes(100, 2))
        self.token = "tok-%s-%d" % (name, os.getpid())
        token_file = os.path.join(self.dir, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(self.token + "\n")
        self.report = os.path.join(self.dir, "units.jsonl")
        self.events = os.path.join(self.dir, "events.jsonl")
        sim = [os.path.join(build, "baseloader-sim"), "--station", "links", "--slots", str(slots),
               "--units", str(units), "--gap", str(gap), "--station-timeout", "240"]
        for fault in faults:
            sim += ["--fault", fault]
        self.sim = subprocess.Popen(sim, cwd=self.dir, stdout=open(os.path.join(self.dir, "sim.out"), "w"),
                                    stderr=subprocess.STDOUT, start_new_session=True)
        names = ["A%d=links/slot%d" % (i + 1, i + 1) for i in range(slots)]
        self.out_path = os.path.join(self.dir, "station.out")
        self.station = subprocess.Popen(
            [os.path.join(build, "baseloader"), "--watch", "--fast", "--no-wait", "--report", self.report,
             "--events", self.events, "--listen", listen, "--token-file", token_file]
            + list(extra) + names,
            cwd=self.dir, stdin=subprocess.PIPE, stdout=open(self.out_path, "w"),
            stderr=open(os.path.join(self.dir, "station.err"), "w"), start_new_session=True)
        # Off loopback the station wants the token for anything but its page.
        self.headers = {} if listen.startswith("127.") else {"Authorization": "Bearer " + self.token}
        # Port 0: the station says the port it took in one line.
        self.wait_for(self._served, "the station's line naming its address", 30)
        self.wait_for(lambda: self.get("/api/v1/status") is not None, "the station's server", 30)

    def _served(self):
        with open(self.out_path, errors="replace") as f:
            m = re.search(r"^Serving the station on http://127\.0\.0\.1:(\d+)/(?:$| here, and on every address)", f.read(), re.M)
        if not m:
            return False
        self.port = int(m.group(1))
        self.url = "http://127.0.0.1:%d" % self.port
        return True

    def get(self, path, headers=None):
        request = urllib.request.Request(self.url + path,
                                         headers=self.headers if headers is None else headers)
        try:
            with urllib.request.urlopen(request, timeout=5) as reply:
                return reply.read()
        except (OSError, urllib.error.URLError):
            return None

    def status(self):
        body = self.get("/api/v1/status")
        return json.loads(body) if body is not None else None

    def wait_for(self, test, what, seconds):
        deadline = time.monotonic() + seconds
        while not test():
            if self.station.poll() is not None:
                raise AssertionError("the station ended (exit %s) while waiting for %s: %s"
                                     % (self.station.returncode, what, self.stderr()))
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.1)

    def stderr(self):
        with open(os.path.join(self.dir, "station.err"), errors="replace") as f:
            return f.read()[-2000:]

    def sim_done(self, seconds=240):
        """Waits for the rehearsal to have played every unit."""
        self.sim.wait(seconds)
        return self.sim.returncode

    def records(self):
        if not os.path.exists(self.report):
            return []
        with open(self.report) as f:
            return [json.loads(line) for line in f if line.strip()]

    def events_of(self, kind):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e["event"] == kind]

    def stop(self):
        """A Ctrl-C: the station ends its loads and exits."""
        for p in (self.station, self.sim):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGINT)
                except ProcessLookupError:
                    pass
        for p in (self.station, self.sim):
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(10)
        return self.station.returncode
