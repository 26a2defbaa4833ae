#!/usr/bin/env python3
"""The appliance's whole life with its panel, on a booted guest.

A QEMU guest (TCG) runs Debian 12 with real systemd and udev and the built
package installed with apt. The panel is an emulated USB serial adapter,
plugged and unplugged through QMP, whose far end is the panel simulator.
The scenarios (Lifecycle.run) are run in order on the same guest, timed and
checked; a table of the measured times is printed at the end.

Usage: lifecycle_test.py BUILD_DIR
  BUILD_DIR: a configured release build tree (panel-sim, appliance-traffic and
  the daemon built; the package is made from it with cpack).
Environment: PANEL_VM_CACHE (the base image's cache directory, default
/var/cache/panel-statusd-vm), PANEL_VM_KEEP=1 keeps the work directory.
Exit status: 0 all passed, 1 a failure, 77 a prerequisite is missing (one
sentence says which).
"""

import base64
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

UNIT = "panel-statusd.service"
# The unit's restart delay after a failure: the design's 10 s.
RESTART_SEC = 10.0
# One refresh cycle of the guest: eight bmon samples (six modems, one WAN
# uplink, the Wi-Fi) of 2 s, sar 2 s, 3.4 s of pauses: about 21 s by the
# design; under TCG on a busy two-core machine every command takes longer
# (34 s measured, more with bmon's limit stretched to 3 s by the guest's
# timeout stand-in). A panel that is plugged in or a daemon that is restarted
# shows its first whole cycle within one cycle.
CYCLE_LIMIT = 60.0
# The service stops within 2 s of the panel's going on the appliance (about
# 0.1 s on an idle guest). Here the time runs from the kernel's "USB
# disconnect" to systemd's "Stopped" line, and under TCG on a busy machine the
# guest's udev alone has taken 1.6 s of it; 5 s still tells a unit that
# follows the device from one that waits for a stop timeout or never stops.
STOP_LIMIT = 5.0
# Journal times are those of arrival at journald, which lags under load.
RESTART_LOW, RESTART_HIGH = RESTART_SEC - 1.0, RESTART_SEC + 3.0
# What the guest's uplinks carry to counted interfaces (tests/vm/guest,
# panel-vm-uplinks): upload and download in bytes/s.
EXPECTED_UP, EXPECTED_DOWN = 12000.0, 24000.0
RATE_TOLERANCE = 0.25
ADAPTER_SERIAL = "PANEL0001"


class TestFailure(Exception):
    pass


class Skip(Exception):
    pass


def now():
    return time.monotonic()


def log(text):
    print(text, flush=True)


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a test killed outright takes QEMU and the rest along.
    _libc.prctl(1, signal.SIGKILL)


def spawn(argv, **kwargs):
    return subprocess.Popen(argv, preexec_fn=_die_with_parent, **kwargs)


def connect_unix(path, timeout=10.0):
    deadline = now() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if now() > deadline:
                raise TestFailure(f"could not connect to {path}")
            time.sleep(0.05)


class Drain(threading.Thread):
    """Copies what a serial port's socket gives into a file."""

    def __init__(self, path, out_path):
        super().__init__(daemon=True)
        self.sock = connect_unix(path)
        self.out = open(out_path, "ab", buffering=0)
        self.start()

    def run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.out.write(data)


class Qmp:
    """QEMU's machine protocol: commands, and the events kept for waits."""

    def __init__(self, path):
        self.sock = connect_unix(path)
        self.file = self.sock.makefile("rb")
        self.lock = threading.Condition()
        self.events = []
        self.replies = []
        self.closed = False
        json.loads(self.file.readline())  # the greeting
        threading.Thread(target=self._read, daemon=True).start()
        self.execute("qmp_capabilities")

    def _read(self):
        try:
            self._read_messages()
        except (OSError, ValueError):
            pass  # QEMU went away (quit, or killed)
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def _read_messages(self):
        for line in self.file:
            msg = json.loads(line)
            with self.lock:
                if "event" in msg:
                    msg["received"] = now()
                    self.events.append(msg)
                else:
                    self.replies.append(msg)
                self.lock.notify_all()

    def execute(self, command, timeout=30.0, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        with self.lock:
            self.sock.sendall(json.dumps(msg).encode() + b"\n")
            deadline = now() + timeout
            while not self.replies:
                if self.closed or not self.lock.wait(deadline - now()):
                    raise TestFailure(f"QMP {command}: no answer")
            reply = self.replies.pop(0)
        if "error" in reply:
            raise TestFailure(f"QMP {command} {arguments}: {reply['error']}")
        return reply.get("return")

    def wait_event(self, name, since, timeout, **data):
        deadline = now() + timeout
        with self.lock:
            while True:
                for ev in self.events:
                    if ev["event"] == name and ev["received"] >= since and all(
                            ev.get("data", {}).get(k) == v for k, v in data.items()):
                        return ev["received"]
                if self.closed or not self.lock.wait(max(0.0, deadline - now())):
                    if now() >= deadline or self.closed:
                        raise TestFailure(f"no QMP event {name} {data} within {timeout} s")


class Agent:
    """The guest's command channel (panel-vm-agent on ttyS1)."""

    def __init__(self, path):
        self.sock = connect_unix(path)
        self.buf = b""
        self.count = 0

    def _lines(self, deadline):
        while now() < deadline:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                yield line.decode(errors="replace").strip()
            if not select.select([self.sock], [], [], 0.5)[0]:
                continue
            data = self.sock.recv(65536)
            if not data:
                raise TestFailure("the guest's command channel closed")
            self.buf += data

    def run(self, script, timeout=30.0, check=True):
        self.count += 1
        ident = f"r{self.count}"
        self.sock.sendall(f"{ident} {base64.b64encode(script.encode()).decode()}\n".encode())
        for line in self._lines(now() + timeout):
            parts = line.split(" ")
            # (An answer, not the tty's echo of a request before the agent
            # made the line raw.)
            if len(parts) >= 2 and parts[0] == ident and parts[1].isdigit():
                status = int(parts[1])
                out = base64.b64decode(parts[2]).decode(errors="replace") if len(parts) > 2 else ""
                if check and status != 0:
                    raise TestFailure(f"guest command failed ({status}): {script}\n{out}")
                return status, out
        raise TestFailure(f"guest command gave no answer within {timeout} s: {script}")

    def out(self, script, timeout=30.0):
        return self.run(script, timeout)[1]

    def wait_ready(self, timeout):
        deadline = now() + timeout
        while now() < deadline:
            self.count += 1
            ident = f"p{self.count}"
            self.sock.sendall(f"{ident} {base64.b64encode(b'true').decode()}\n".encode())
            try:
                for line in self._lines(min(deadline, now() + 3.0)):
                    if line.split(" ")[0] == ident:
                        return
            except TestFailure:
                raise
        raise TestFailure(f"the guest's command channel did not answer within {timeout} s")


class Panel:
    """The panel simulator on a pseudo-terminal of its own; the adapter's
    socket is bridged to it by socat for as long as the adapter is plugged."""

    def __init__(self, sim, work):
        path_file = os.path.join(work, "panel-pty")
        self.lines_path = os.path.join(work, "frames.txt")
        self.proc = spawn([sim, "--pty", path_file, "--lines", "-"],
                          stdout=subprocess.PIPE, stderr=open(os.path.join(work, "panel-sim.err"), "wb"))
        self.lock = threading.Condition()
        self.lines = []  # (host time, line)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = now() + 10
        while not (os.path.exists(path_file) and open(path_file).read().strip()):
            if now() > deadline or self.proc.poll() is not None:
                raise TestFailure("the panel simulator did not make its pseudo-terminal")
            time.sleep(0.05)
        self.slave = open(path_file).read().strip()

    def _read(self):
        with open(self.lines_path, "w") as keep:
            for raw in self.proc.stdout:
                line = raw.decode(errors="replace").rstrip("\n")
                keep.write(line + "\n")
                keep.flush()
                with self.lock:
                    self.lines.append((now(), line))
                    self.lock.notify_all()

    def mark(self):
        with self.lock:
            return len(self.lines)

    def first(self, since, pred, timeout):
        """The first line from index `since` on that matches: (time, index)."""
        deadline = now() + timeout
        with self.lock:
            while True:
                for i in range(since, len(self.lines)):
                    if pred(self.lines[i][1]):
                        return self.lines[i][0], i
                if not self.lock.wait(max(0.0, deadline - now())) and now() >= deadline:
                    return None, None

    def first_cycle(self, since, timeout):
        """The first whole cycle (a CMD line and the rows 1, 3, 5, 7) from index
        `since` on: (time of its CMD, time of its last row, rows)."""
        deadline = now() + timeout
        with self.lock:
            while True:
                ls = self.lines
                for i in range(since, len(ls) - 4):
                    if not ls[i][1].startswith("CMD "):
                        continue
                    rows = {}
                    for j in range(1, 5):
                        m = re.match(r"TEXT seq=\d+ row=(\d+) len=\d+ pad=\d+ text=(.*)$", ls[i + j][1])
                        if not m:
                            break
                        rows[int(m.group(1))] = m.group(2)
                    if sorted(rows) == [1, 3, 5, 7]:
                        return ls[i][0], ls[i + 4][0], rows
                if not self.lock.wait(max(0.0, deadline - now())) and now() >= deadline:
                    return None, None, None

    def bad_lines(self):
        with self.lock:
            return [line for _, line in self.lines if line.startswith("BAD ")]


def rate_bytes(text):
    """A rate text of the panel ("93.750K") in bytes per second."""
    m = re.fullmatch(r"([0-9.]+)([bKMG])", text)
    if not m:
        raise TestFailure(f"not a rate text: {text!r}")
    value, unit = float(m.group(1)), m.group(2)
    return {"b": value / 8, "K": value * 128, "M": value * 131072, "G": value * 134217728}[unit]


class Lifecycle:
    def __init__(self, build_dir):
        self.build = os.path.abspath(build_dir)
        self.results = []  # (scenario, measure, seconds, limit, ok)
        self.failures = []
        self.children = []
        self.plugs = 0
        self.socat = None
        self.adapter = None

    # --- reporting ----------------------------------------------------------
    def measure(self, scenario, what, seconds, limit=None, low=None):
        ok = seconds is not None and (limit is None or seconds <= limit) and (low is None or seconds >= low)
        shown = "never" if seconds is None else f"{seconds:.1f} s"
        bound = ""
        if low is not None and limit is not None:
            bound = f" (expected {low:g}-{limit:g} s)"
        elif limit is not None:
            bound = f" (limit {limit:g} s)"
        log(f"  {'ok  ' if ok else 'FAIL'} {what}: {shown}{bound}")
        self.results.append((scenario, what, seconds, bound.strip(" ()"), ok))
        if not ok:
            self.failures.append(f"{scenario}: {what}: {shown}{bound}")

    def check(self, scenario, what, ok, detail=""):
        log(f"  {'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}")
        if not ok:
            self.failures.append(f"{scenario}: {what}{': ' + detail if detail else ''}")

    # --- set-up -------------------------------------------------------------
    def prerequisites(self):
        if os.geteuid() != 0:
            raise Skip("the VM test needs root (mmdebstrap, chroot, mke2fs -d of a root tree).")
        for tool, package in (("qemu-system-x86_64", "qemu-system-x86"), ("mmdebstrap", "mmdebstrap"),
                              ("socat", "socat"), ("mke2fs", "e2fsprogs"), ("cpack", "cmake"),
                              ("unshare", "util-linux")):
            if shutil.which(tool) is None:
                raise Skip(f"{tool} is missing (Debian package {package}; scripts/install-deps installs it).")
        self.sim = os.path.join(self.build, "tools/panel-sim/panel-sim")
        self.traffic = os.path.join(self.build, "sandbox/appliance-traffic")
        for path in (self.sim, self.traffic):
            if not os.access(path, os.X_OK):
                raise TestFailure(f"{path} is not built")

    def make_package(self):
        out = os.path.join(self.work, "deb")
        r = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(self.build, "CPackConfig.cmake"),
                            "-B", out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
        if r.returncode != 0 or len(debs) != 1:
            raise TestFailure("cpack did not build the package:\n" + r.stdout.decode(errors="replace"))
        return os.path.join(out, debs[0])

    def prepare(self):
        t = now()
        deb = self.make_package()
        log(f"package {os.path.basename(deb)} built in {now() - t:.1f} s")
        t = now()
        r = subprocess.run([os.path.join(HERE, "build-image")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise TestFailure("the guest's base image could not be built (see above)")
        self.base = r.stdout.decode().strip().splitlines()[-1]
        log(f"base image {self.base} ready in {now() - t:.1f} s")
        t = now()
        self.image = os.path.join(self.work, "root.img")
        if subprocess.run([os.path.join(HERE, "prepare-disk"), self.base, deb, self.traffic, self.image],
                          stdin=subprocess.DEVNULL).returncode != 0:
            raise TestFailure("the guest's disk could not be prepared (see above)")
        log(f"disk with the package installed by apt in {now() - t:.1f} s")

    def boot(self):
        w = self.work
        argv = [
            "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-machine", "q35",
            "-accel", "tcg,tb-size=128", "-cpu", "max", "-smp", "2", "-m", "512",
            "-display", "none", "-no-reboot",
            "-kernel", os.path.join(self.base, "vmlinuz"), "-initrd", os.path.join(self.base, "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyS0,115200 panic=-1",
            "-drive", f"file={self.image},format=raw,if=virtio",
            "-device", "qemu-xhci,id=xhci",
            "-qmp", f"unix:{w}/qmp.sock,server=on,wait=off",
        ]
        for n, name in enumerate(("console", "agent", "journal")):
            argv += ["-chardev", f"socket,id=ser{n},path={w}/{name}.sock,server=on,wait=off",
                     "-serial", f"chardev:ser{n}"]
        self.t_start = now()
        self.qemu = spawn(argv, stdin=subprocess.DEVNULL, stdout=open(f"{w}/qemu.out", "wb"),
                          stderr=subprocess.STDOUT)
        self.children.append(self.qemu)
        deadline = now() + 10
        while not os.path.exists(f"{w}/qmp.sock"):
            if self.qemu.poll() is not None or now() > deadline:
                raise TestFailure("QEMU did not start:\n" + open(f"{w}/qemu.out").read())
            time.sleep(0.05)
        self.qmp = Qmp(f"{w}/qmp.sock")
        Drain(f"{w}/console.sock", f"{w}/console.log")
        Drain(f"{w}/journal.sock", f"{w}/journal.log")
        self.agent = Agent(f"{w}/agent.sock")
        self.agent.wait_ready(180)
        self.agent.run("systemctl is-system-running --wait >/dev/null || true", timeout=120)
        return now() - self.t_start

    # --- the panel's adapter ------------------------------------------------
    def plug(self):
        self.plugs += 1
        ident = f"panel{self.plugs}"
        path = f"{self.work}/{ident}.sock"
        self.qmp.execute("chardev-add", id=ident, backend={
            "type": "socket", "data": {"addr": {"type": "unix", "data": {"path": path}},
                                       "server": True, "wait": False}})
        self.socat = spawn(["socat", "-b", "4096", f"UNIX-CONNECT:{path}", f"OPEN:{self.panel.slave}"],
                           stdin=subprocess.DEVNULL, stderr=open(f"{self.work}/socat.err", "ab"))
        self.children.append(self.socat)
        deadline = now() + 10
        while True:
            chardevs = {c["label"]: c["filename"] for c in self.qmp.execute("query-chardev")}
            if not chardevs.get(ident, "disconnected").startswith("disconnected"):
                break
            if now() > deadline or self.socat.poll() is not None:
                raise TestFailure("socat did not connect the panel to the adapter's socket")
            time.sleep(0.05)
        t = now()
        self.qmp.execute("device_add", driver="usb-serial", id=ident, chardev=ident, bus="xhci.0",
                         serial=ADAPTER_SERIAL)
        self.adapter = ident
        return t

    def unplug(self):
        ident = self.adapter
        t = now()
        self.qmp.execute("device_del", id=ident)
        deleted = self.qmp.wait_event("DEVICE_DELETED", t, 15, device=ident)
        self.qmp.execute("chardev-remove", id=ident)
        self.adapter = None
        try:
            self.socat.wait(5)
        except subprocess.TimeoutExpired:
            raise TestFailure("socat did not end after the adapter's socket went")
        return t, deleted

    # --- the guest's view ---------------------------------------------------
    def unit_state(self):
        out = self.agent.out("systemctl show -p ActiveState,SubState,Result,NRestarts,MainPID,"
                             f"InactiveExitTimestampMonotonic {UNIT}")
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self):
        """The unit's journal: systemd's lines about it and its own output, as
        (guest monotonic seconds, message)."""
        return self.journal_entries(f"-u {UNIT}")

    def guest_log(self):
        """The kernel's and the unit's journal lines: (guest seconds, message)."""
        return self.journal_entries(f"_TRANSPORT=kernel + UNIT={UNIT} + _SYSTEMD_UNIT={UNIT}")

    def journal_entries(self, matches):
        """The guest's journal lines that match, as (guest seconds, message)."""
        out = self.agent.out(f"journalctl -q -o json --output-fields=MESSAGE {matches}")
        entries = []
        for line in out.splitlines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            msg = e.get("MESSAGE", "")
            if isinstance(msg, list):  # bytes that are not text
                msg = bytes(msg).decode(errors="replace")
            entries.append((int(e["__MONOTONIC_TIMESTAMP"]) / 1e6, msg))
        return entries

    def guest_interval(self, since, first, then):
        """Guest seconds from the first line after guest time `since` that
        matches `first` to the next one that matches `then`."""
        start = None
        for ts, msg in self.guest_log():
            if ts < since:
                continue
            if start is None and re.search(first, msg):
                start = ts
            elif start is not None and re.search(then, msg):
                return ts - start
        return None

    def guest_now(self):
        return float(self.agent.out("cut -d' ' -f1 /proc/uptime"))

    def wait_guest(self, condition, timeout):
        """Runs a shell condition in the guest until it holds; host time when it
        did, or None."""
        status, _ = self.agent.run(
            f"end=$((SECONDS + {int(timeout) + 1})); until {condition}; do "
            f"[ $SECONDS -lt $end ] || exit 1; sleep 0.05; done", timeout=timeout + 15, check=False)
        return now() if status == 0 else None

    def daemon_processes(self):
        return self.agent.out("pgrep -x panel-statusd || true").split()

    def unit_processes(self):
        return self.agent.out(
            f"cat /sys/fs/cgroup/system.slice/{UNIT}/cgroup.procs 2>/dev/null | "
            "while read -r p; do echo \"$p $(cat /proc/$p/comm 2>/dev/null)\"; done").splitlines()

    def set_sar(self, mode):
        self.agent.run(f"mkdir -p /run/panel-vm && echo {mode} >/run/panel-vm/sar-mode.new && "
                       "chmod 644 /run/panel-vm/sar-mode.new && mv /run/panel-vm/sar-mode.new /run/panel-vm/sar-mode")

    # --- scenarios ----------------------------------------------------------
    def boot_without_panel(self, name):
        boot = self.boot()
        self.measure(name, "boot to a running system", boot)
        state = self.unit_state()
        self.check(name, "the service is inactive", state.get("ActiveState") == "inactive", str(state))
        # (systemd also forgets a unit that stopped cleanly: the empty journal
        # below is what shows that it never ran.)
        self.check(name, "it never started", state.get("InactiveExitTimestampMonotonic") == "0" and
                   state.get("NRestarts") == "0", str(state))
        enabled = self.agent.run(f"systemctl is-enabled {UNIT}", check=False)[1].strip()
        self.check(name, "the package enabled it", enabled == "enabled", enabled)
        lines = self.journal()
        self.check(name, "the journal has no line of it", not lines, "; ".join(m for _, m in lines[:5]))
        self.check(name, "no panel-statusd process", not self.daemon_processes())
        # The uplinks' traffic, for row 3 (the service itself must not depend
        # on it).
        up = self.agent.run("systemctl is-active panel-vm-uplinks.service", check=False)[1].strip()
        self.check(name, "the test's uplinks run", up == "active", up)

    def plug_panel(self, name, expect_row3=False):
        since = self.panel.mark()
        g0 = self.guest_now()
        t0 = self.plug()
        t_node = self.wait_guest("[ -e /dev/ttyWCH0 ]", 15)
        self.measure(name, "device_add to /dev/ttyWCH0", None if t_node is None else t_node - t0, CYCLE_LIMIT)
        node = self.agent.out("readlink /dev/ttyWCH0 || true").strip()
        self.check(name, "/dev/ttyWCH0 is the first adapter, ttyUSB0", node == "ttyUSB0", node or "missing")
        self.wait_guest(f"systemctl is-active -q {UNIT}", CYCLE_LIMIT)
        self.measure(name, "new USB device to the service ready (guest journal)",
                     self.guest_interval(g0, r"new .*USB device number", r"^Started panel-statusd"), CYCLE_LIMIT)
        t_cmd, _ = self.panel.first(since, lambda l: l.startswith("CMD "), CYCLE_LIMIT)
        self.measure(name, "device_add to the first frame", None if t_cmd is None else t_cmd - t0, CYCLE_LIMIT)
        _, t_rows, rows = self.panel.first_cycle(since, max(1.0, t0 + CYCLE_LIMIT + 5 - now()))
        self.measure(name, "device_add to the first whole cycle", None if t_rows is None else t_rows - t0,
                     CYCLE_LIMIT)
        if expect_row3 and rows:
            # The first cycle after boot runs bmon cold: under emulation its
            # second sample of an uplink can come before bmon has a rate, and
            # that uplink reads zero. The next cycle runs it warm.
            seen = [rows[3].rstrip()]
            if not self.row3_is_traffic(rows[3]):
                _, _, later = self.panel.first_cycle(self.panel.mark(), CYCLE_LIMIT + 5)
                if later:
                    seen.append(later[3].rstrip())
            self.check(name, "row 3 shows the uplinks' real traffic under the unit's hardening "
                       "(first or second whole cycle)", self.row3_is_traffic(seen[-1]),
                       "; ".join(self.row3_figures(text) for text in seen))
        return rows

    @staticmethod
    def row3_rates(text):
        m = re.fullmatch(r"Upl:(\S+)   Downl:(\S+)", text.rstrip())
        return (rate_bytes(m.group(1)), rate_bytes(m.group(2))) if m else None

    def row3_is_traffic(self, text):
        rates = self.row3_rates(text)
        return rates is not None and (
            abs(rates[0] - EXPECTED_UP) <= RATE_TOLERANCE * EXPECTED_UP and
            abs(rates[1] - EXPECTED_DOWN) <= RATE_TOLERANCE * EXPECTED_DOWN)

    def row3_figures(self, text):
        rates = self.row3_rates(text)
        if rates is None:
            return f"{text!r} is not Upl:...   Downl:..."
        return (f"{text} = {rates[0]:.0f} / {rates[1]:.0f} B/s, expected {EXPECTED_UP:.0f} / "
                f"{EXPECTED_DOWN:.0f} within {RATE_TOLERANCE:.0%}")

    def unplug_panel(self, name):
        g0 = self.guest_now()
        t0, t_deleted = self.unplug()
        self.measure(name, "device_del to DEVICE_DELETED", t_deleted - t0)
        t_stopped = self.wait_guest(f"[ \"$(systemctl is-active {UNIT})\" = inactive ]", 10)
        self.check(name, "the service stops", t_stopped is not None)
        self.measure(name, "USB disconnect to the service stopped (guest journal)",
                     self.guest_interval(g0, r"USB disconnect", r"^Stopped panel-statusd"), STOP_LIMIT)
        self.check(name, "no panel-statusd process", not self.daemon_processes())
        procs = self.unit_processes()
        self.check(name, "nothing left in the unit's cgroup", not procs, "; ".join(procs))
        gone = self.wait_guest("[ ! -e /dev/ttyWCH0 ] && [ ! -e /dev/ttyUSB0 ]", 10)
        self.check(name, "/dev/ttyWCH0 and ttyUSB0 are gone", gone is not None)
        state = self.unit_state()
        self.check(name, "stopped, not failed", state.get("ActiveState") == "inactive", str(state))
        # Silent while the panel is absent: no restart, no journal line.
        before = len(self.journal())
        time.sleep(3)
        after = self.journal()
        self.check(name, "silent while absent (3 s)", len(after) == before,
                   "; ".join(m for _, m in after[before:][:5]))

    def guest_offset(self):
        """Host monotonic time minus the guest's (the journal's clock), to
        within half a round trip of the command channel."""
        t0 = now()
        uptime = float(self.agent.out("cut -d' ' -f1 /proc/uptime"))
        return (t0 + now()) / 2 - uptime

    def after_failure(self, name, reason, jmark, pmark):
        """After the daemon failed: from the journal, its end, the restart
        (RestartSec later) and the new daemon's readiness; then a fresh whole
        cycle on the panel. Returns the host time of the end."""
        offset = self.guest_offset()
        ended = starting = started = None
        deadline = now() + CYCLE_LIMIT + RESTART_SEC + 90
        while now() < deadline and started is None:
            for ts, msg in self.journal()[jmark:]:
                if ended is None and "Main process exited" in msg:
                    ended = ts
                    self.check(name, f"the journal says why ({reason})", reason in msg, msg)
                elif ended is not None and starting is None and "Scheduled restart job" in msg:
                    starting = ts
                elif starting is not None and msg.startswith("Started "):
                    started = ts
                    break
            if started is None:
                time.sleep(1)
        self.measure(name, "end to the restart (journal)",
                     None if starting is None else starting - ended, RESTART_HIGH, RESTART_LOW)
        self.measure(name, "restart to ready (journal)",
                     None if started is None else started - starting, CYCLE_LIMIT)
        _, t_rows, rows = self.panel.first_cycle(pmark, CYCLE_LIMIT + 5)
        self.measure(name, "ready to a fresh whole cycle",
                     None if t_rows is None or started is None else t_rows - (started + offset), CYCLE_LIMIT)
        return None if ended is None else ended + offset

    def hung_sar(self, name):
        watchdog = parse_timespan(self.agent.out(f"systemctl show -P WatchdogUSec {UNIT}").strip())
        self.check(name, "the unit has a watchdog", bool(watchdog), str(watchdog))
        jmark = len(self.journal())
        self.set_sar("hang")
        t0 = now()
        t_hang = self.wait_guest(
            f"grep -qx sleep $(sed 's|.*|/proc/&/comm|' /sys/fs/cgroup/system.slice/{UNIT}/cgroup.procs)",
            CYCLE_LIMIT + 5)
        self.measure(name, "the next sar call (hangs from here)", None if t_hang is None else t_hang - t0,
                     CYCLE_LIMIT)
        if t_hang is None:
            return
        # The restarted daemon gets the real sar again.
        self.set_sar("real")
        pmark = self.panel.mark()
        t_end = self.after_failure(name, "status=6/ABRT", jmark, pmark)
        # The watchdog counts from the last finished cycle, which was before
        # the hang.
        self.measure(name, "hung sar to the watchdog's abort", None if t_end is None else t_end - t_hang,
                     (watchdog or 0) + 1)
        entries = [m for _, m in self.journal()[jmark:]]
        self.check(name, "systemd names the watchdog", any("Watchdog timeout" in m for m in entries))
        # The aborted daemon's hung pipeline went with it.
        left = [p for p in self.unit_processes() if p.endswith(" sleep")]
        self.check(name, "nothing of the hung cycle is left", not left, "; ".join(left))

    def status_255(self, name):
        jmark = len(self.journal())
        pmark = self.panel.mark()
        self.set_sar("garbage")
        t0 = now()
        t_exit = self.wait_guest(
            f"[ \"$(systemctl show -P ExecMainStatus {UNIT})\" = 255 ]", CYCLE_LIMIT + 5)
        self.measure(name, "garbled sar output to the exit", None if t_exit is None else t_exit - t0,
                     CYCLE_LIMIT)
        self.set_sar("real")
        self.after_failure(name, "status=255", jmark, pmark)
        entries = [m for _, m in self.journal()[jmark:]]
        self.check(name, "the daemon said why", any("Average is error" in m for m in entries))

    def sigkill(self, name):
        jmark = len(self.journal())
        pmark = self.panel.mark()
        pid = self.unit_state().get("MainPID")
        self.agent.run(f"kill -KILL {pid}")
        self.after_failure(name, "status=9/KILL", jmark, pmark)

    # --- the run --------------------------------------------------------------
    def run(self):
        self.prerequisites()
        self.work = tempfile.mkdtemp(prefix="panel-vm.")
        log(f"work dir {self.work}")
        try:
            self.prepare()
            self.panel = Panel(self.sim, self.work)
            self.children.append(self.panel.proc)
            scenarios = [
                ("boot with no panel", self.boot_without_panel),
                ("plug", lambda n: self.plug_panel(n, expect_row3=True)),
                ("unplug", self.unplug_panel),
                ("re-plug", self.plug_panel),
                ("sar never returns", self.hung_sar),
                ("status 255", self.status_255),
                ("SIGKILL", self.sigkill),
                ("final unplug", self.unplug_panel),
            ]
            for name, body in scenarios:
                log(f"== {name}")
                t = now()
                body(name)
                took = now() - t
                log(f"   ({name}: {took:.1f} s)")
            bad = self.panel.bad_lines()
            self.check("whole run", "every byte the panel got was a well-formed frame", not bad,
                       "; ".join(bad[:3]))
            send_errors = [m for _, m in self.journal() if "send error" in m]
            self.check("whole run", "the daemon never wrote to a gone port", not send_errors,
                       f"{len(send_errors)} 'send error!' lines")
        finally:
            self.teardown()
        self.summary()
        return 1 if self.failures else 0

    def teardown(self):
        try:
            if self.qemu.poll() is None:
                self.qmp.execute("quit", timeout=5)
        except Exception:
            pass
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if hasattr(self, "image") and os.path.exists(self.image):
            os.unlink(self.image)
        if self.failures or os.environ.get("PANEL_VM_KEEP"):
            log(f"kept {self.work} (console.log, journal.log, frames.txt)")
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def summary(self):
        log("\n| Scenario | Measure | Time | Bound |")
        log("|---|---|---|---|")
        for scenario, what, seconds, bound, ok in self.results:
            shown = "never" if seconds is None else f"{seconds:.1f} s"
            log(f"| {scenario} | {what} | {shown}{'' if ok else ' FAIL'} | {bound} |")
        if self.failures:
            log("\nFailures:")
            for f in self.failures:
                log(f"  {f}")
        log(f"\nvm lifecycle: {'FAILED' if self.failures else 'passed'}")


def parse_timespan(text):
    """systemd's time span ("1min 30s", "45s", "500ms") in seconds."""
    total = 0.0
    found = False
    for value, unit in re.findall(r"([0-9.]+)\s*(min|ms|us|h|s)", text):
        found = True
        total += float(value) * {"h": 3600, "min": 60, "s": 1, "ms": 1e-3, "us": 1e-6}[unit]
    return total if found else None


def main():
    if len(sys.argv) != 2:
        print("usage: lifecycle_test.py BUILD_DIR", file=sys.stderr)
        return 2
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))
    test = Lifecycle(sys.argv[1])
    try:
        return test.run()
    except Skip as e:
        print(f"lifecycle_test: skipped: {e}", file=sys.stderr)
        return 77
    except TestFailure as e:
        print(f"lifecycle_test: FAIL: {e}", file=sys.stderr)
        test.failures.append(str(e))
        test.summary()
        return 1


if __name__ == "__main__":
    sys.exit(main())
