#!/usr/bin/env python3
"""The station's live page in headless Chromium, driven through
chromedriver while a simulated station of 8 slots loads: the tiles follow
the units, a quarantined slot is cleared from the page with the token, the
counters are the records' at the end, and the page fetched nothing but the
station. Screenshots at 1280x800 and 390x844 are left in OUT_DIR.

    live-page.py BUILD_DIR OUT_DIR
"""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Station  # noqa: E402
from webdriver import Browser  # noqa: E402

build, out = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)
root = tempfile.mkdtemp(prefix="live-page-")

# Every state change of every tile, as the page draws it.
WATCH = """
window.__seen = window.__seen || {};
const note = (tile) => {
  const slot = tile.dataset.slot, state = tile.dataset.state;
  const list = window.__seen[slot] = window.__seen[slot] || [];
  if (list[list.length - 1] !== state) list.push(state);
};
document.querySelectorAll('.tile').forEach(note);
new MutationObserver((changes) => changes.forEach((c) => {
  if (c.target.classList && c.target.classList.contains('tile')) note(c.target);
  c.addedNodes.forEach((n) => n.classList && n.classList.contains('tile') && note(n));
})).observe(document.getElementById('slots'), {subtree: true, childList: true, attributes: true,
                                                 attributeFilter: ['data-state']});
return true;
"""
TILE_STATES = "return Object.fromEntries([...document.querySelectorAll('.tile')].map(t => [t.dataset.slot, t.dataset.state]))"


def fail(text):
    sys.exit("live-page: " + text)


slots, units = 8, 4
# Slot 3 refuses every unit: after 3 it is quarantined, with its 4th unit waiting.
station = Station(build, root, "s", slots, units, faults=["3=--refuse 0:2"], gap=400)
browser = None
try:
    browser = Browser(1280, 800, os.path.join(out, "chromedriver.log"))
    # Whatever the page's policy kept it from fetching, from its first line on.
    browser.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": """
      window.__blocked = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__blocked.push(e.blockedURI));"""})
    browser.open(station.url + "/")
    browser.wait("return document.querySelectorAll('.tile').length === %d" % slots, "8 tiles", 30)
    browser.run(WATCH)
    # A load in progress: its bar and "block k of n" past the first block.
    bar = browser.wait("""
      for (const t of document.querySelectorAll('.tile[data-state="loading"]')) {
        const m = /^block (\\d+) of (\\d+)$/.exec(t.querySelector('.progress').textContent);
        const width = parseFloat(t.querySelector('.bar i').style.width);
        if (m && +m[1] > 1 && +m[1] <= +m[2] && width > 0 && !t.querySelector('.bar').hidden)
          return [t.dataset.slot, m[0], width];
      }
      return null;""", "a tile with its bar and block k of n", 60)

    # The quarantine, as the page shows it.
    browser.wait("const t = document.querySelector('.tile[data-slot=\"A3\"]');"
                 "return t && t.dataset.state === 'quarantined'", "A3 quarantined on the page", 120)
    why = browser.run("return document.querySelector('.tile[data-slot=\"A3\"] .why').textContent")
    if not why:
        fail("the quarantined tile gives no reason")
    if browser.run("return document.getElementById('c-quarantined').textContent") != "1":
        fail("A3's tile is quarantined, the header counts %s"
             % browser.run("return document.getElementById('c-quarantined').textContent"))
    browser.screenshot(os.path.join(out, "quarantined-1280x800.png"))

    # Without the token the page says so and sends nothing.
    browser.click('.tile[data-slot="A3"] button')
    said = browser.wait("const t = document.getElementById('answer').textContent; return /token/.test(t) && t",
                        "the page asking for the token", 10)
    if station.events_of("cleared"):
        fail("a clear went out without the token")
    # A wrong token is refused by the station, and the page says it.
    browser.type("#token", "not-the-token")
    browser.click('.tile[data-slot="A3"] button')
    browser.wait("return /refused \\(401\\)/.test(document.getElementById('answer').textContent)",
                 "the page telling of a refused token", 20)
    browser.run("document.getElementById('token').value = ''; sessionStorage.clear(); return 1")
    browser.type("#token", station.token)
    if browser.run("return sessionStorage.getItem('baseloader-token')") != station.token:
        fail("the token is not kept in sessionStorage")
    browser.click('.tile[data-slot="A3"] button')
    browser.wait("return /accepted/.test(document.getElementById('answer').textContent)",
                 "the clear accepted", 20)
    station.wait_for(lambda: len(station.events_of("cleared")) == 1, "the cleared event", 20)
    browser.wait("return document.querySelector('.tile[data-slot=\"A3\"]').dataset.state !== 'quarantined'",
                 "A3 no longer quarantined on the page", 20)

    # Every unit played; the station idle again.
    if station.sim_done() not in (0, 1):
        fail("the rehearsal ended with %s" % station.sim.returncode)
    station.wait_for(lambda: len(station.records()) == station.units, "every unit's record", 60)
    records = station.records()
    browser.wait("return ![...document.querySelectorAll('.tile')].some(t => t.dataset.state === 'loading')",
                 "no tile loading", 30)
    loaded = sum(1 for r in records if r["result"] == "loaded")
    failed = len(records) - loaded
    browser.wait("return document.getElementById('c-loaded').textContent === '%d' && "
                 "document.getElementById('c-failed').textContent === '%d'" % (loaded, failed),
                 "the counters at %d loaded, %d failed" % (loaded, failed), 20)
    shown = browser.run("return ['c-loaded','c-failed','c-yield','c-quarantined'].map(i => document.getElementById(i).textContent)")
    want = [str(loaded), str(failed), "%.1f%%" % (100.0 * loaded / len(records)), "0"]
    if shown != want:
        fail("the counters show %s, the records say %s" % (shown, want))

    # The tiles went through the units' states.
    seen = browser.run("return window.__seen")
    for i in range(1, slots + 1):
        states = seen.get("A%d" % i, [])
        if i == 3:
            if "quarantined" not in states or states.index("quarantined") == len(states) - 1:
                fail("A3 went %s: never quarantined, or never out of it" % states)
            continue
        if "loading" not in states or "loaded" not in states:
            fail("A%d went %s, never loading then loaded" % (i, states))
        if states.index("loading") > len(states) - 1 - states[::-1].index("loaded"):
            fail("A%d loaded before it was loading: %s" % (i, states))
    image = browser.run("return document.getElementById('image').textContent")
    sha = records[0]["image_sha256"][:12]
    if sha not in image:
        fail("the header shows %r, not the image's SHA-256 %s" % (image, sha))

    # Nothing but the station: every resource the page asked for is its own.
    asked = browser.run("return performance.getEntriesByType('resource').map(e => e.name)")
    foreign = [u for u in asked if not u.startswith(station.url + "/")]
    if foreign:
        fail("the page fetched %s" % foreign)
    blocked = browser.run("return window.__blocked")
    if blocked != []:
        fail("the page tried to fetch %s" % blocked)
    browser.screenshot(os.path.join(out, "page-1280x800.png"))
    browser.cdp("Emulation.setDeviceMetricsOverride",
                {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    time.sleep(0.5)
    browser.screenshot(os.path.join(out, "page-390x844.png"))
    width = browser.run("return document.documentElement.scrollWidth")
    if width > 390:
        fail("the page is %d px wide on a 390 px phone" % width)

    # The station gone: the page says so.
    code = station.stop()
    browser.wait("return document.body.classList.contains('lost') && "
                 "getComputedStyle(document.getElementById('lost')).display !== 'none'",
                 "the page saying it lost the station", 30)
    browser.screenshot(os.path.join(out, "lost-390x844.png"))
    print("live-page: %d units (%d loaded, %d failed), %s showed %s, A3 cleared from the page, exit %s; "
          "screenshots in %s" % (len(records), loaded, failed, bar[0], bar[1], code, out))
finally:
    if browser:
        browser.close()
    station.stop()
    shutil.rmtree(root, ignore_errors=True)
