#!/usr/bin/env python3
"""The live page of a station that listens on every address (0.0.0.0) with
its token file: the page itself comes without the token, says that the
station needs its token to be read, and once the token is typed shows the
tiles and follows the event stream. In a network namespace of its own, so
the wildcard address reaches nothing but this test.

    live-page-token.py BUILD_DIR
"""

import ctypes
import fcntl
import os
import shutil
import socket
import struct
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Station  # noqa: E402
from webdriver import Browser  # noqa: E402


def fail(text):
    sys.exit("live-page-token: " + text)


def private_network():
    """A network namespace with only its own loopback, up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        fail("no network namespace of its own: errno %d" % ctypes.get_errno())
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0)))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


def answer(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


build = os.path.abspath(sys.argv[1])
private_network()
root = tempfile.mkdtemp(prefix="live-page-token-")
# Enough units that the station still loads once the browser has started,
# however slow the machine.
station = Station(build, root, "t", 2, 40, gap=600, listen="0.0.0.0:0")
browser = None
try:
    # The station decides by its listen address, not by where the client is.
    if answer(station.url + "/") != 200:
        fail("the page is not served without the token")
    for path in ("/api/v1/status", "/api/v1/events", "/metrics"):
        if answer(station.url + path) != 401:
            fail("%s is answered without the token" % path)
    browser = Browser(1280, 800, os.path.join(root, "chromedriver.log"))
    browser.open(station.url + "/")
    said = browser.wait("const n = document.getElementById('needs-token');"
                        "return !n.hidden && getComputedStyle(n).display !== 'none' && n.textContent",
                        "the page saying it needs the token", 20)
    if "needs its token to be read" not in said:
        fail("the page says %r" % said)
    if browser.run("return document.querySelectorAll('.tile').length") != 0:
        fail("tiles shown without the token")
    if browser.run("return document.body.classList.contains('lost')"):
        fail("a refused token shown as a lost station")
    browser.type("#token", station.token)
    browser.wait("return document.querySelectorAll('.tile').length === 2", "2 tiles with the token", 20)
    browser.wait("return document.getElementById('needs-token').hidden", "the token notice gone", 20)
    # Live from the stream: event ids read, and a tile seen loading then loaded.
    browser.run("""
      window.__seen = {};
      new MutationObserver(() => document.querySelectorAll('.tile').forEach((t) => {
        const l = window.__seen[t.dataset.slot] = window.__seen[t.dataset.slot] || [];
        if (l[l.length - 1] !== t.dataset.state) l.push(t.dataset.state);
      })).observe(document.getElementById('slots'), {subtree: true, childList: true, attributes: true});
      return 1""")
    browser.wait("return /-\\d+$/.test(eventsId)", "an event read from the stream", 30)
    browser.wait("return Object.values(window.__seen).some(l => l.includes('loading') && "
                 "l.indexOf('loaded') > l.indexOf('loading'))", "a tile loading then loaded", 90)
    first = browser.run("return eventsId")
    browser.wait("return eventsId !== %r" % first, "the stream going on", 30)
    code = station.stop()
    browser.wait("return document.body.classList.contains('lost')", "the page saying it lost the station", 30)
    print("live-page-token: page open, data behind the token, stream read to %s, exit %s" % (first, code))
finally:
    if browser:
        browser.close()
    station.stop()
    shutil.rmtree(root, ignore_errors=True)
