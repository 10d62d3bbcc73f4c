#!/usr/bin/env python3
"""The real-driver suite: the Linux build of baseloader, inside a QEMU guest
(software emulation), through the kernel's 16550 (ISA and PCI), FTDI
(ftdi_sio on QEMU's usb-serial) and CDC-ACM (cdc_acm on a dummy_hcd gadget)
drivers, each port's host side a baseloader-sim on this machine; and two
FTDI adapters that differ only in serial number, told apart by --list and
usb:0403:6001:SERIAL whichever ttyUSB each became.

Usage: run.py BUILD STATIC_BUILD WORK   (run by `make check-drivers`)

The guest half is guest.sh; each case below sets up the host side of one
port (a simulator, the QMP calls), sends the guest one command and checks
what comes back. Modem lines are read from QEMU's trace (16550 modem-control
register writes, FTDI SET_MODEM_CTRL requests) and, for CDC-ACM, from
usbmon inside the guest. Every wait has a bound: nothing here can hang CI.
"""
import glob
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE_LIMIT_S = 900
# Kernel modules the cases need; their dependencies are added from each
# module's own list.
MODULES = ["xhci-pci", "ftdi_sio", "cdc-acm", "dummy_hcd", "usb_f_acm", "usbmon"]
# Longest a raised DTR or RTS may last, at an open, under emulation. The
# trace's times are the host's, so a descheduled vCPU stretches a pulse (12 ms
# seen on two busy cores, under 4 ms on a quiet machine); the fault this
# guards against holds the lines up for the whole load, about 2 s.
PULSE_LIMIT_MS = 25.0
UNPLUG_LIMIT_MS = 200.0
# The images (header, footer sizes): 3 blocks, and 40 blocks (about 2 s with
# --fast) for the cases that act during a load.
IMAGES = {"small": (100, 50), "big": (2000, 500)}
# Two FTDI adapters that differ only in their USB serial number, plugged in
# in both orders; the second one named is the one loaded by serial number.
PAIR = ("A10K1234", "B20K5678")


def log(*args):
    print(*args, flush=True)


# Everything started here, so that the time limit can end it all.
CHILDREN = []


def start(args, **kwargs):
    proc = subprocess.Popen(args, **kwargs)
    CHILDREN.append(proc)
    return proc


def time_limit():
    log(f"check-drivers: over the suite's limit of {SUITE_LIMIT_S} s, stopped")
    for proc in CHILDREN:
        if proc.poll() is None:
            proc.kill()
    os._exit(1)


# ---- the kernel and the initramfs -------------------------------------------

def kernel(work):
    """vmlinuz and the module tree of the current Debian kernel package."""
    root = os.path.join(work, "kernel")
    found = glob.glob(os.path.join(root, "boot", "vmlinuz-*"))
    if found:
        return found[0], glob.glob(os.path.join(root, "lib", "modules", "*"))[0]
    package = None
    for attempt in range(2):
        deps = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                              capture_output=True, text=True).stdout
        m = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)", deps)
        if m:
            package = m.group(1)
            break
        if attempt == 0:  # no package lists yet
            subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL, check=True)
    if package is None:
        raise RuntimeError("apt-cache knows no linux-image-amd64")
    os.makedirs(root, exist_ok=True)
    log(f"downloading {package}")
    subprocess.run(["apt-get", "download", "-q", package], cwd=root, check=True,
                   stdout=subprocess.DEVNULL)
    deb = glob.glob(os.path.join(root, "*.deb"))[0]
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    os.remove(deb)
    return kernel(work)


def module_order(tree, wanted):
    """Module files in an order insmod can load them (dependencies first)."""
    files = {os.path.basename(p)[:-3]: p
             for p in glob.glob(os.path.join(tree, "kernel", "**", "*.ko"), recursive=True)}
    order = []

    def add(name):
        if name in order:
            return
        data = open(files[name], "rb").read()
        m = re.search(rb"depends=([^\0]*)\0", data)
        for dep in filter(None, (m.group(1).decode() if m else "").split(",")):
            add(dep)
        order.append(name)

    for name in wanted:
        add(name)
    return [(name, files[name]) for name in order]


def merged_image(header, footer):
    offset = len(header) + 2
    return bytes([offset & 0xFF, offset >> 8]) + header + footer


def image_size(name):
    return len(merged_image(*image_inputs(name)))


def image_inputs(name):
    hsize, fsize = IMAGES[name]
    header = bytes((i * 37 + 3 + len(name)) % 256 for i in range(hsize))
    footer = bytes(255 - (i * 11) % 256 for i in range(fsize))
    return header, footer


def initramfs(work, static_loader, tree):
    root = os.path.join(work, "initramfs")
    shutil.rmtree(root, ignore_errors=True)
    for d in ["bin", "lib/modules", "proc", "sys", "dev", "tmp", "etc"]:
        os.makedirs(os.path.join(root, d))
    shutil.copy("/bin/busybox", os.path.join(root, "bin"))
    shutil.copy(static_loader, os.path.join(root, "bin", "baseloader"))
    shutil.copy(os.path.join(HERE, "guest.sh"), os.path.join(root, "init"))
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w") as f:
        f.write("root:x:0:\ndialout:x:20:\nnogroup:x:65534:\n")
    names = []
    for name, path in module_order(tree, MODULES):
        shutil.copy(path, os.path.join(root, "lib", "modules"))
        names.append(name)
    with open(os.path.join(root, "lib", "modules", "order"), "w") as f:
        f.write("\n".join(names) + "\n")
    for name in IMAGES:
        d = os.path.join(root, "img", name)
        os.makedirs(d)
        header, footer = image_inputs(name)
        open(os.path.join(d, "header.mgr"), "wb").write(header)
        open(os.path.join(d, "footer.mgr"), "wb").write(footer)
    out = os.path.join(work, "initramfs.cpio")
    files = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
    with open(out, "wb") as f:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files,
                       stdout=f, check=True)
    return out


# ---- the host side: simulators, QEMU, its console and QMP -------------------

class Sim:
    """One baseloader-sim; its line's path in .path."""

    def __init__(self, build, work, name, extra=()):
        self.out = os.path.join(work, f"sim-{name}.bin")
        self.log = open(os.path.join(work, f"sim-{name}.log"), "w")
        if os.path.exists(self.out):
            os.remove(self.out)
        self.proc = start(
            [os.path.join(build, "baseloader-sim"), "--out", self.out, "--idle", "500",
             "--timeout", "150", "--verbose", *extra],
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            raise RuntimeError(f"baseloader-sim gave no line: {self.path!r}")

    def finish(self, timeout=10):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(5)
        self.summary = self.proc.stdout.read().strip()
        self.proc.stdout.close()
        self.log.close()
        return open(self.out, "rb").read() if os.path.exists(self.out) else b""


class Guest:
    def __init__(self, work, vmlinuz, initrd):
        self.work = work
        self.trace = os.path.join(work, "trace.log")
        self.qmp_path = os.path.join(work, "qmp.sock")
        for p in (self.trace, self.qmp_path):
            if os.path.exists(p):
                os.remove(p)
        self.console_log = open(os.path.join(work, "console.log"), "w")
        self.lines = queue.Queue()
        self.proc = start(
            ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "2",
             "-nodefaults", "-nographic", "-no-reboot",
             "-kernel", vmlinuz, "-initrd", initrd,
             "-append", "console=ttyS0 8250.nr_uarts=8 loglevel=4 panic=-1",
             "-chardev", "stdio,id=con,signal=off",
             "-device", "isa-serial,chardev=con,index=0",
             "-chardev", "null,id=isa", "-device", "isa-serial,chardev=isa,index=1",
             "-chardev", "null,id=pci", "-device", "pci-serial,chardev=pci,addr=0x5",
             "-chardev", "null,id=acm", "-device", "pci-serial,chardev=acm,addr=0x6",
             "-device", "qemu-xhci,id=xhci",
             "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
             "-msg", "timestamp=on", "-D", self.trace,
             "-trace", "serial_write", "-trace", "usb_serial_handle_control"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()
        for _ in range(100):
            if os.path.exists(self.qmp_path):
                break
            time.sleep(0.05)
        self.qmp_sock = socket.socket(socket.AF_UNIX)
        self.qmp_sock.settimeout(20)
        self.qmp_sock.connect(self.qmp_path)
        self.qmp_file = self.qmp_sock.makefile("rw")
        self.qmp_file.readline()
        self.qmp("qmp_capabilities")

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.console_log.write(f"{time.time():.6f} {line}\n")
            self.console_log.flush()
            if "@@ " in line:
                self.lines.put((time.time(), line[line.index("@@ ") + 3:]))
        self.lines.put((time.time(), "eof"))

    def qmp(self, command, **arguments):
        self.qmp_file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.qmp_file.flush()
        while True:
            reply = json.loads(self.qmp_file.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {command}: {reply['error']}")

    def device_del(self, dev_id, timeout=10):
        """Removes a device; returns the time it was asked to go, once QEMU
        reports it gone."""
        asked = time.time()
        self.qmp_file.write(json.dumps({"execute": "device_del",
                                        "arguments": {"id": dev_id}}) + "\n")
        self.qmp_file.flush()
        # Both the reply and the event, in either order, so that the next
        # command reads its own reply.
        end, replied, deleted = time.time() + timeout, False, False
        while not (replied and deleted):
            if time.time() > end:
                raise RuntimeError(f"device_del {dev_id}: not gone within {timeout} s")
            reply = json.loads(self.qmp_file.readline())
            if "error" in reply:
                raise RuntimeError(f"device_del: {reply['error']}")
            replied = replied or "return" in reply
            deleted = deleted or (reply.get("event") == "DEVICE_DELETED"
                                  and reply["data"].get("device") == dev_id)
        return asked

    def plug_ftdi(self, dev_id, serial, sim):
        """A usb-serial (ftdi_sio in the guest) with that USB serial number,
        its line the simulator's."""
        self.qmp("chardev-add", id=dev_id,
                 backend={"type": "serial", "data": {"device": sim.path}})
        self.qmp("device_add", driver="usb-serial", id=dev_id, chardev=dev_id,
                 bus="xhci.0", serial=serial)

    def unplug_ftdi(self, dev_id, gone=False):
        if not gone:
            self.device_del(dev_id)
        self.qmp("chardev-remove", id=dev_id)

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def events(self, timeout, until="done", on_event=None):
        """(host time, line) of everything the guest says up to `until`."""
        got, end = [], time.time() + timeout
        while True:
            try:
                t, line = self.lines.get(timeout=max(0.0, end - time.time()))
            except queue.Empty:
                raise RuntimeError(f"guest: no '{until}' within {timeout} s")
            if line == "eof":
                raise RuntimeError("guest: QEMU ended")
            got.append((t, line))
            if on_event:
                on_event(t, line)
            if line == until:
                return got

    def stop(self):
        try:
            self.qmp("quit")
        except Exception:  # noqa: BLE001 - QEMU may be gone already
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.console_log.close()


# ---- the ports --------------------------------------------------------------

class Port:
    """How the host side of one kind of guest port is attached."""

    def __init__(self, guest, kind):
        self.guest, self.kind, self.count = guest, kind, 0
        self.gone = False

    def attach(self, sim):
        """Puts the simulator behind the port; returns the port's name for
        guest.sh (an FTDI adapter is a new one each time: ftdi:SERIAL)."""
        if self.kind == "ftdi":
            self.count += 1
            self.dev_id = f"ftdi{self.count}"
            serial = f"BL{self.count:04d}"
            self.guest.plug_ftdi(self.dev_id, serial, sim)
            return f"ftdi:{serial}"
        else:
            self.guest.qmp("chardev-change", id=self.kind,
                           backend={"type": "serial", "data": {"device": sim.path}})
            return self.kind

    def detach(self):
        if self.kind == "ftdi":
            self.guest.unplug_ftdi(self.dev_id, self.gone)
            self.gone = False
        else:
            self.guest.qmp("chardev-change", id=self.kind, backend={"type": "null", "data": {}})


# ---- modem lines --------------------------------------------------------------

TRACE_LINE = re.compile(r"^\d+@(\d+\.\d+):(\w+) (.*)$")


def line_changes(guest, kind, t0, t1, events):
    """(time in ms, DTR, RTS) for every modem-line write of this port kind
    between host times t0 and t1 (for CDC-ACM: what usbmon saw)."""
    changes = []
    if kind == "acm":
        for _, line in events:
            if line.startswith("acm-lines "):
                usec, value = line.split()[1:3]
                v = int(value, 16)
                changes.append((int(usec) / 1000.0, v & 1, (v >> 1) & 1))
        return changes
    dtr = rts = 0
    with open(guest.trace) as f:
        for line in f:
            m = TRACE_LINE.match(line)
            if not m or not t0 <= float(m.group(1)) <= t1:
                continue
            t, event, rest = float(m.group(1)) * 1000.0, m.group(2), m.group(3)
            if kind in ("isa", "pci") and event == "serial_write":
                addr, val = (int(x, 16) for x in re.findall(r"0x([0-9a-f]+)", rest)[:2])
                if addr == 4:  # the modem-control register
                    changes.append((t, val & 1, (val >> 1) & 1))
            elif kind == "ftdi" and event == "usb_serial_handle_control":
                request, value = (int(x, 16) for x in re.findall(r"0x([0-9a-f]+)", rest)[:2])
                if request == 0x4001:  # SET_MODEM_CTRL: bits 8, 9 say which are set
                    if value & 0x100:
                        dtr = value & 1
                    if value & 0x200:
                        rts = (value >> 1) & 1
                    changes.append((t, dtr, rts))
    return changes


def pulses(changes):
    """Width in ms of every stretch with DTR or RTS raised; None if the
    lines are still up at the end."""
    widths, up_since = [], None
    for t, dtr, rts in changes:
        if (dtr or rts) and up_since is None:
            up_since = t
        elif not (dtr or rts) and up_since is not None:
            widths.append(t - up_since)
            up_since = None
    if up_since is not None:
        widths.append(None)
    return widths


# ---- the cases ------------------------------------------------------------------

class Suite:
    def __init__(self, build, work, guest):
        self.build, self.work, self.guest = build, work, guest
        self.ports = {k: Port(guest, k) for k in ("isa", "pci", "ftdi", "acm")}
        self.failures, self.report, self.n, self.checks = [], [], 0, 0
        self.widths = {}  # (kind, "probe" or "load") -> pulse widths in ms

    def check(self, ok, what):
        self.checks += 1
        log(f"  {'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            self.failures.append(what)

    def run(self, kind, command, *args, sim_args=(), on_event=None, timeout=150):
        """One guest command (a function of guest.sh: command KIND ARGS...)
        with a new simulator on the port: its events, the image the
        simulator received and the host times the command ran between."""
        self.n += 1
        image = args[0]  # every guest command names its image first
        sim = Sim(self.build, self.work, f"{self.n}-{kind}",
                  ["--size", str(image_size(image)), *sim_args])
        port = self.ports[kind]
        name = port.attach(sim)
        t0 = time.time()
        try:
            self.guest.send(" ".join([command, name, *args]))
            events = self.guest.events(timeout, on_event=on_event)
        finally:
            t1 = time.time()
            port.detach()
        received = sim.finish()
        for _, line in events:
            if line.startswith("fail"):
                self.check(False, f"{kind}: guest: {line}")
        return events, received, (t0, t1)

    @staticmethod
    def exits(events):
        return [int(line.split()[1]) for _, line in events if line.startswith("exit ")]

    @staticmethod
    def stderr(events):
        return [line[7:] for _, line in events if line.startswith("stderr ")]

    def intact(self, kind, image, received):
        expected = merged_image(*image_inputs(image))
        self.check(received == expected,
                   f"{kind}: the simulator's image equals the merged image ({len(expected)} bytes)")

    def lines_low(self, kind, events, window, what):
        """DTR and RTS: raised once at each of the loader's two opens (the
        kernel does that), for at most PULSE_LIMIT_MS, and never else."""
        changes = line_changes(self.guest, kind, *window, events)
        self.check(changes, f"{kind}: {what}: the modem-line writes are seen ({len(changes)})")
        widths = pulses(changes)
        shown = ", ".join("still up" if w is None else f"{w:.2f} ms" for w in widths) or "none"
        ok = len(widths) == 2 and all(w is not None and w <= PULSE_LIMIT_MS for w in widths)
        self.check(ok, f"{kind}: {what}: DTR/RTS raised only at the probe's and the load's open, "
                   f"each at most {PULSE_LIMIT_MS:g} ms (pulses: {shown})")
        if ok:
            for which, w in zip(("probe", "load"), widths):
                self.widths.setdefault((kind, which), []).append(w)

    def case_fast(self, kind):
        events, received, window = self.run(kind, "load", "big", "--fast")
        self.check(self.exits(events) == [0], f"{kind}: --fast load exits 0 ({self.exits(events)})")
        self.intact(kind, "big", received)
        self.lines_low(kind, events, window, "--fast load")

    def case_default(self, kind):
        events, received, window = self.run(kind, "load", "small")
        self.check(self.exits(events) == [0], f"{kind}: default-mode load exits 0 ({self.exits(events)})")
        self.intact(kind, "small", received)
        self.lines_low(kind, events, window, "default-mode load")

    def case_second(self, kind):
        events, received, window = self.run(kind, "second", "big")
        codes = self.exits(events)
        self.check(codes == [1, 1, 0], f"{kind}: a second loader as user and as root exits 1, "
                   f"the first 0 ({codes})")
        self.check("uid 65534" in self.stderr(events), f"{kind}: the first second loader ran as nobody")
        in_use = [e for e in self.stderr(events) if "in use" in e]
        self.check(len(in_use) == 2, f"{kind}: both second loaders say 'in use' ({in_use})")
        self.intact(kind, "big", received)
        self.lines_low(kind, events, window, "a load with two loaders refused")
        refused = [t for t, line in events if line in ("refused begin", "refused end")]
        if kind != "acm" and len(refused) == 2:  # usbmon's clock is the guest's
            touched = line_changes(self.guest, kind, refused[0] - 0.05, refused[1], events)
            self.check(not touched, f"{kind}: the refused loaders leave DTR/RTS alone ({touched})")

    def case_unlocked(self, kind):
        events, received, window = self.run(kind, "unlocked", "big")
        codes = self.exits(events)
        self.check(codes == [1, 0], f"{kind}: without a lock folder a second loader as root exits 1, "
                   f"the first 0 ({codes})")
        named = [e for e in self.stderr(events) if " is in use by baseloader (pid " in e]
        self.check(len(named) == 1, f"{kind}: without a lock folder the refusal names the holder "
                   f"({self.stderr(events)})")
        self.intact(kind, "big", received)
        self.lines_low(kind, events, window, "a load with a loader refused without a lock folder")
        refused = [t for t, line in events if line in ("refused begin", "refused end")]
        if kind != "acm" and len(refused) == 2:  # usbmon's clock is the guest's
            touched = line_changes(self.guest, kind, refused[0] - 0.05, refused[1], events)
            self.check(not touched, f"{kind}: without a lock folder the refused loader leaves "
                       f"DTR/RTS alone ({touched})")

    def case_unplug(self, kind):
        port = self.ports[kind]
        gone = {}

        def on_event(t, line):
            if line == "vanish":
                gone["t"] = port.guest.device_del(port.dev_id) if kind == "ftdi" else t
                port.gone = True

        events, _, _ = self.run(kind, "unplug", "big", on_event=on_event)
        exit_t = [t for t, line in events if line.startswith("exit ")]
        codes = self.exits(events)
        self.check(codes == [2], f"{kind}: unplugged mid-load exits 2 ({codes})")
        self.check(any("hung up" in e for e in self.stderr(events)),
                   f"{kind}: says the line hung up ({self.stderr(events)})")
        self.check(exit_t and "t" in gone, f"{kind}: the device went, then the loader ended")
        if exit_t and "t" in gone:
            ms = (exit_t[0] - gone["t"]) * 1000.0
            self.check(ms <= UNPLUG_LIMIT_MS, f"{kind}: ended {ms:.0f} ms after the device vanished")
            self.report.append(f"{kind}: unplug to exit {ms:.0f} ms")


    def command(self, command, timeout=60):
        """A guest command that needs no simulator of its own."""
        self.guest.send(command)
        events = self.guest.events(timeout)
        for _, line in events:
            if line.startswith("fail"):
                self.check(False, f"guest: {line}")
        return events

    def case_pair(self, first, second):
        """Both adapters plugged in, `first` before `second` (so it is
        ttyUSB0): --list and --list --json tell them apart, the serial
        number loads its own adapter whichever ttyUSB it became, and
        usb:0403:6001 alone names both."""
        target, image = PAIR[1], "small"
        other = first if second == target else second
        what = f"ftdi pair {first}, {second}"
        self.n += 1
        sims = {s: Sim(self.build, self.work, f"{self.n}-pair-{s}", ["--size", str(image_size(image))])
                for s in (first, second)}
        plugged, received = [], {}
        try:
            self.command("ftdis 0")
            for serial in (first, second):
                self.guest.plug_ftdi(f"pair-{serial}", serial, sims[serial])
                plugged.append(f"pair-{serial}")
                self.command(f"ftdis {len(plugged)}")
            # In lower case: serial numbers match whatever their case.
            events = self.command(f"pair {image} {target.lower()}")
        finally:
            for dev_id in plugged:
                self.guest.unplug_ftdi(dev_id)
            # The other adapter's simulator never hears from the guest.
            for s, sim in sims.items():
                received[s] = sim.finish(10 if s == target else 0)

        steps, step = {}, None
        for _, line in events:
            if line.startswith("step "):
                step = line[5:]
                steps[step] = []
            elif step:
                steps[step].append(line)

        def lines(step, prefix):
            return [line[len(prefix) + 1:] for line in steps.get(step, [])
                    if line.startswith(prefix + " ")]

        def at(step):
            return [(0.0, line) for line in steps.get(step, [])]

        self.check(list(steps) == ["list", "json", "load", "several"],
                   f"{what}: the guest ran every step ({list(steps)})")
        listed = lines("list", "list")
        for line in listed:
            log(f"       {line}")
        rows = [re.split(r"\s{2,}", line) for line in listed if line.startswith("/dev/ttyUSB")]
        want = [[f"/dev/ttyUSB{i}", "QEMU USB SERIAL", "usb 0403:6001", f"serial {s}"]
                for i, s in enumerate((first, second))]
        # After the serial number, the loc: form of the USB socket (checked
        # against --list --json below).
        shownAt = {row[3].removeprefix("serial "): row[4] for row in rows if len(row) == 5}
        self.check([row[:4] for row in rows] == want and len(shownAt) == 2,
                   f"{what}: --list shows {first} as ttyUSB0 and {second} as ttyUSB1")
        codes = self.exits(at("list")) + self.exits(at("json"))
        self.check(codes == [0, 0], f"{what}: --list and --list --json exit 0 ({codes})")
        try:
            ports = json.loads("\n".join(lines("json", "json")))
        except ValueError:
            ports = []
        usb = {p.get("serial"): p for p in ports
               if isinstance(p, dict) and (p.get("vid"), p.get("pid")) == ("0403", "6001")}
        where = {s: str(p.get("location")) for s, p in usb.items()}
        ok = (set(usb) == {first, second}
              and [usb[first].get("name"), usb[second].get("name")] == ["/dev/ttyUSB0", "/dev/ttyUSB1"]
              and all(re.fullmatch(r"[0-9]+-[0-9.]+:1\.0", w) for w in where.values())
              and len(set(where.values())) == 2)
        self.check(ok, f"{what}: --list --json has both serial numbers, names and USB locations ({where})")
        self.check(shownAt == {s: f"loc:{w}" for s, w in where.items()},
                   f"{what}: --list shows each adapter's loc: form as --list --json has its location")
        codes, out = self.exits(at("load")), lines("load", "stdout")
        self.check(codes == [0] and "Ok" in out,
                   f"{what}: usb:0403:6001:{target.lower()} loads (exit {codes}, last {out[-1:]})")
        expected = merged_image(*image_inputs(image))
        self.check(received.get(target) == expected, f"{what}: the adapter {target} got the image whole")
        summary = sims[other].summary
        self.check(summary.startswith("sim: 0 blocks accepted"),
                   f"{what}: the adapter {other} got nothing ({summary})")
        codes, out, err = self.exits(at("several")), lines("several", "stdout"), self.stderr(at("several"))
        named = (f"usb:0403:6001 matches more than one port: /dev/ttyUSB0 (usb:0403:6001:{first}), "
                 f"/dev/ttyUSB1 (usb:0403:6001:{second})")
        self.check(codes == [1] and "Error of opening usb:0403:6001, press any key" in out
                   and any(named in e for e in err),
                   f"{what}: usb:0403:6001 is the port error naming both (exit {codes}, {err})")


def main():
    build, static_build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    began = time.time()
    watchdog = threading.Timer(SUITE_LIMIT_S, time_limit)
    watchdog.daemon = True
    watchdog.start()
    os.makedirs(work, exist_ok=True)
    vmlinuz, tree = kernel(work)
    initrd = initramfs(work, os.path.join(static_build, "baseloader"), tree)
    guest = Guest(work, vmlinuz, initrd)
    suite = Suite(build, work, guest)
    try:
        ready = guest.events(180, until="ready")
        for _, line in ready:
            if line.startswith("fail"):
                suite.check(False, f"guest start: {line}")
        log(f"guest up after {time.time() - began:.1f} s")
        cases = []
        for kind in ("isa", "pci", "ftdi", "acm"):
            names = ["fast", "default", "second", "unlocked"] + (["unplug"] if kind in ("ftdi", "acm") else [])
            cases += [(f"{name} on {kind}", getattr(suite, f"case_{name}"), (kind,)) for name in names]
            if kind == "ftdi":  # then the same two replugged the other way round
                cases += [(f"pair {a}, {b}", suite.case_pair, (a, b)) for a, b in (PAIR, PAIR[::-1])]
        for label, case, args in cases:
            t = time.time()
            case(*args)
            log(f"  ({label}: {time.time() - t:.1f} s)")
    except Exception as e:  # noqa: BLE001 - any failure of the runner fails the suite
        suite.check(False, f"{type(e).__name__}: {e}")
    finally:
        guest.stop()
    for (kind, which), widths in suite.widths.items():
        log(f"{kind}: DTR/RTS pulse at the {which}'s open {min(widths):.2f} to "
            f"{max(widths):.2f} ms ({len(widths)} loads)")
    for line in suite.report:
        log(line)
    log(f"check-drivers: {suite.checks} checks, {len(suite.failures)} failures, {time.time() - began:.1f} s "
        f"(logs in {work})")
    os._exit(1 if suite.failures else 0)


if __name__ == "__main__":
    main()
