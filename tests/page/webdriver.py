"""A small W3C WebDriver client over Debian's chromedriver, on loopback:
enough to open a page in headless Chromium, run script in it, click, type
and take screenshots. Every call has a deadline; the driver and the browser
are ended when the session closes."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from rig import free_port


class WebDriverError(Exception):
    pass


class Browser:
    def __init__(self, width, height, log_path):
        driver = shutil.which("chromedriver")
        browser = shutil.which("chromium")
        if not driver or not browser:
            raise WebDriverError("chromium and chromedriver are needed (Debian: chromium, chromium-driver)")
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="page-profile-")
        self.log = open(log_path, "ab")
        self.driver = subprocess.Popen(
            [driver, "--port=%d" % self.port, "--allowed-ips=127.0.0.1"],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + 20
        while True:
            try:
                self._call("GET", "/status", timeout=2)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline or self.driver.poll() is not None:
                    self.close()
                    raise WebDriverError("chromedriver did not start")
                time.sleep(0.1)
        args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-quic",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--hide-scrollbars", "--user-data-dir=" + self.profile,
                "--window-size=%d,%d" % (width, height)]
        # Chromium's sandbox will not start as root; everyone else keeps it.
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": browser, "args": args},
            "goog:loggingPrefs": {"browser": "ALL"}}}}
        answer = self._call("POST", "/session", caps, timeout=60)
        self.session = answer["sessionId"]
        # The window's size holds the browser's own frame too: the page's
        # viewport is set exactly, as a phone's or a screen's.
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})

    def _call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                answer = json.loads(reply.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise WebDriverError("%s %s: %s" % (method, path, e.read()[:500].decode(errors="replace")))
        value = answer.get("value", answer)
        if isinstance(value, dict) and "sessionId" in value:
            return value
        return value

    def _session(self, method, path, body=None, timeout=30):
        return self._call(method, "/session/%s%s" % (self.session, path), body, timeout)

    def cdp(self, command, params):
        return self._session("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def open(self, url):
        self._session("POST", "/url", {"url": url}, timeout=60)

    def run(self, script, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find(self, css):
        found = self._session("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self._session("POST", "/element/%s/click" % self.find(css), {})

    def type(self, css, text):
        self._session("POST", "/element/%s/value" % self.find(css), {"text": text})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._session("GET", "/screenshot")))

    def console(self):
        try:
            return self._session("POST", "/se/log", {"type": "browser"})
        except WebDriverError:
            return []

    def wait(self, script, what, seconds=60, *args):
        """Runs `script` until it returns something true, at most `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            value = self.run(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError("timed out waiting for " + what)
            time.sleep(0.1)

    def close(self):
        try:
            if getattr(self, "session", None):
                self._call("DELETE", "/session/" + self.session, timeout=20)
        except (OSError, WebDriverError):
            pass
        if self.driver.poll() is None:
            try:
                os.killpg(self.driver.pid, 15)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, 9)
                self.driver.wait(10)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
