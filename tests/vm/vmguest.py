"""The test guest's plumbing, for lifecycle_test.py: the package and the disk
image, QEMU and its machine protocol, the panel's USB serial adapter (plugged
and unplugged, bridged to the panel simulator by socat), the guest's command
channel and journal, and the simulator's frame lines. Nothing here knows the
scenarios; each piece is described in README.md."""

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
from typing import NamedTuple

HERE = os.path.dirname(os.path.abspath(__file__))

UNIT = "panel-statusd.service"
# The processes of the running service: its cgroup's member list.
UNIT_CGROUP_PROCS = f"/sys/fs/cgroup/system.slice/{UNIT}/cgroup.procs"
ADAPTER_SERIAL = "PANEL0001"
# Where prepare-disk leaves the packages that the scenarios install with apt
# on the running guest.
GUEST_PACKAGES = "/var/local/panel-vm"
# The version suffix of the second package built from the tree: an upgrade of
# the first (Debian orders "2.3.4+vmupgrade1" after "2.3.4").
UPGRADE_SUFFIX = "+vmupgrade1"


class TestFailure(Exception):
    pass


class Skip(Exception):
    pass


def skip(reason):
    """Skips the test (status 77), or, where the caller found root and mount
    namespaces (PANEL_TEST_NO_SKIP), fails it: a test that did not run must
    not count as one that passed."""
    if os.environ.get("PANEL_TEST_NO_SKIP"):
        raise TestFailure(f"the VM test would skip, but its prerequisites should be there: {reason}")
    raise Skip(reason)


def now():
    return time.monotonic()


def log(text):
    print(text, flush=True)


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a test killed outright takes QEMU and the rest along.
    _libc.prctl(1, signal.SIGKILL)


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


class Children:
    """The processes the test starts; all of them end with it."""

    def __init__(self):
        self.procs = []

    def spawn(self, argv, **kwargs):
        proc = subprocess.Popen(argv, preexec_fn=_die_with_parent, **kwargs)
        self.procs.append(proc)
        return proc

    def end_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def check_prerequisites(build):
    """Skips the test where it cannot run here; fails where the build lacks a
    program it needs."""
    if os.geteuid() != 0:
        skip("the VM test needs root (mmdebstrap, chroot, mke2fs -d of a root tree).")
    if subprocess.run(["unshare", "--mount", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        skip("the VM test prepares the guest's disk in a private mount namespace, and there are none here.")
    for tool, package in (("qemu-system-x86_64", "qemu-system-x86"), ("mmdebstrap", "mmdebstrap"),
                          ("socat", "socat"), ("mke2fs", "e2fsprogs"), ("cpack", "cmake"),
                          ("dpkg-deb", "dpkg")):
        if shutil.which(tool) is None:
            skip(f"{tool} is missing (Debian package {package}; scripts/install-deps installs it).")
    for program in ("tools/panel-sim/panel-sim", "sandbox/appliance-traffic"):
        if not os.access(os.path.join(build, program), os.X_OK):
            raise TestFailure(f"{os.path.join(build, program)} is not built")


# --- the package and the disk ------------------------------------------------
def begin_guest_test(program, build, work_prefix):
    """The start that both guest tests share: a signal ends the test with
    128 + its number (through the callers' cleanup), the prerequisites are
    checked. Returns (exit status, None) for a skip (77) or a failure (1),
    else (None, a fresh work directory)."""
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda s, f: sys.exit(128 + s))
    try:
        check_prerequisites(build)
    except Skip as e:
        print(f"{program}: skipped: {e}", file=sys.stderr)
        return 77, None
    except TestFailure as e:
        print(f"{program}: FAIL: {e}", file=sys.stderr)
        return 1, None
    work = tempfile.mkdtemp(prefix=work_prefix)
    log(f"work dir {work}")
    return None, work


def end_guest_test(guest, children, image, work, keep):
    """Powers the guest off, ends the helper processes, drops the disk, and
    keeps the work directory when `keep` (or PANEL_VM_KEEP) says so."""
    if guest is not None:
        guest.power_off()
    children.end_all()
    if image and os.path.exists(image):
        os.unlink(image)
    if keep or os.environ.get("PANEL_VM_KEEP"):
        log(f"kept {work} (console.log, journal.log, frames.txt)")
    else:
        shutil.rmtree(work, ignore_errors=True)


def make_package(build, out, version=None):
    """The package of the build tree, made with cpack into `out`; with
    `version`, under that version instead of the project's."""
    argv = ["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out]
    if version:
        argv += ["-D", f"CPACK_DEBIAN_PACKAGE_VERSION={version}"]
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
    if r.returncode != 0 or len(debs) != 1:
        raise TestFailure("cpack did not build the package:\n" + r.stdout.decode(errors="replace"))
    return os.path.join(out, debs[0])


def package_version(deb):
    return subprocess.run(["dpkg-deb", "-f", deb, "Version"], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


def base_image():
    """The cached base root (build-image), built first if need be."""
    r = subprocess.run([os.path.join(HERE, "build-image")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise TestFailure("the guest's base image could not be built (see above)")
    return r.stdout.decode().strip().splitlines()[-1]


def prepare_disk(base, deb, traffic, image, extra_debs=()):
    if subprocess.run([os.path.join(HERE, "prepare-disk"), base, deb, traffic, image, *extra_debs],
                      stdin=subprocess.DEVNULL).returncode != 0:
        raise TestFailure("the guest's disk could not be prepared (see above)")


# --- QEMU ----------------------------------------------------------------------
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

    def wait_ready(self, timeout):
        deadline = now() + timeout
        while now() < deadline:
            self.count += 1
            ident = f"p{self.count}"
            self.sock.sendall(f"{ident} {base64.b64encode(b'true').decode()}\n".encode())
            for line in self._lines(min(deadline, now() + 3.0)):
                if line.split(" ")[0] == ident:
                    return
        raise TestFailure(f"the guest's command channel did not answer within {timeout} s")


class Guest:
    """The booted guest: QEMU, the panel's adapter, and what the guest says."""

    def __init__(self, work, base, image, children):
        self.work = work
        self.base = base
        self.image = image
        self.children = children
        self.plugs = 0
        self.adapter = None
        self.socat = None
        self.qemu = None

    # --- the machine ------------------------------------------------------------
    def boot(self, reboot=False):
        """Starts QEMU and waits for a running system; returns the seconds.
        With `reboot`, a reboot of the guest boots it again (otherwise QEMU
        ends there)."""
        w = self.work
        argv = [
            "qemu-system-x86_64", "-nodefaults", "-no-user-config", "-machine", "q35",
            "-accel", "tcg,tb-size=128", "-cpu", "max", "-smp", "2", "-m", "512",
            "-display", "none", *([] if reboot else ["-no-reboot"]),
            "-kernel", os.path.join(self.base, "vmlinuz"), "-initrd", os.path.join(self.base, "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyS0,115200 panic=-1",
            "-drive", f"file={self.image},format=raw,if=virtio",
            "-device", "qemu-xhci,id=xhci",
            "-qmp", f"unix:{w}/qmp.sock,server=on,wait=off",
        ]
        for n, name in enumerate(("console", "agent", "journal")):
            argv += ["-chardev", f"socket,id=ser{n},path={w}/{name}.sock,server=on,wait=off",
                     "-serial", f"chardev:ser{n}"]
        started = now()
        self.qemu = self.children.spawn(argv, stdin=subprocess.DEVNULL, stdout=open(f"{w}/qemu.out", "wb"),
                                        stderr=subprocess.STDOUT)
        deadline = now() + 10
        while not os.path.exists(f"{w}/qmp.sock"):
            if self.qemu.poll() is not None or now() > deadline:
                raise TestFailure("QEMU did not start:\n" + open(f"{w}/qemu.out").read())
            time.sleep(0.05)
        self.qmp = Qmp(f"{w}/qmp.sock")
        Drain(f"{w}/console.sock", f"{w}/console.log")
        Drain(f"{w}/journal.sock", f"{w}/journal.log")
        self.agent = Agent(f"{w}/agent.sock")
        self.wait_running()
        return now() - started

    def wait_running(self):
        """Waits for the command channel and for systemd's start-up to end
        (after the boot, or a reboot)."""
        self.agent.wait_ready(180)
        self.run("systemctl is-system-running --wait >/dev/null || true", timeout=120)

    def power_off(self):
        try:
            if self.qemu is not None and self.qemu.poll() is None:
                self.qmp.execute("quit", timeout=5)
        except Exception:
            pass

    # --- the panel's adapter ----------------------------------------------------
    def plug(self, panel):
        """Plugs an adapter whose far end is the panel; returns the host time
        of the device_add."""
        self.plugs += 1
        ident = f"panel{self.plugs}"
        path = f"{self.work}/{ident}.sock"
        self.qmp.execute("chardev-add", id=ident, backend={
            "type": "socket", "data": {"addr": {"type": "unix", "data": {"path": path}},
                                       "server": True, "wait": False}})
        self.socat = self.children.spawn(
            ["socat", "-b", "4096", f"UNIX-CONNECT:{path}", f"OPEN:{panel.slave}"],
            stdin=subprocess.DEVNULL, stderr=open(f"{self.work}/socat.err", "ab"))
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
        """Pulls the adapter; returns the host times of the device_del and of
        QEMU's DEVICE_DELETED."""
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

    # --- commands in the guest --------------------------------------------------
    def run(self, script, timeout=30.0, check=True):
        """Runs a bash script in the guest as root: (status, output)."""
        return self.agent.run(script, timeout, check)

    def out(self, script, timeout=30.0):
        return self.agent.run(script, timeout)[1]

    def wait(self, condition, timeout):
        """Runs a shell condition in the guest until it holds; the host time
        when it did, or None."""
        status, _ = self.run(
            f"end=$((SECONDS + {int(timeout) + 1})); until {condition}; do "
            f"[ $SECONDS -lt $end ] || exit 1; sleep 0.05; done", timeout=timeout + 15, check=False)
        return now() if status == 0 else None

    def uptime(self):
        return float(self.out("cut -d' ' -f1 /proc/uptime"))

    def clock_offset(self):
        """Host monotonic time minus the guest's (the journal's clock), and
        the bound of its error: half the shortest of five round trips of the
        command channel, plus /proc/uptime's 10 ms."""
        best = None
        for _ in range(5):
            t0 = now()
            uptime = self.uptime()
            t1 = now()
            if best is None or t1 - t0 < best[1] - best[0]:
                best = (t0, t1, uptime)
        t0, t1, uptime = best
        return (t0 + t1) / 2 - uptime, (t1 - t0) / 2 + 0.01

    # --- the service ------------------------------------------------------------
    def unit_state(self):
        out = self.out("systemctl show -p ActiveState,SubState,Result,NRestarts,MainPID,LoadState,"
                       f"InactiveExitTimestampMonotonic {UNIT}")
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def daemon_processes(self):
        return self.out("pgrep -x panel-statusd || true").split()

    def unit_processes(self):
        """The processes in the unit's cgroup: "PID NAME" each."""
        return self.out(
            f"cat {UNIT_CGROUP_PROCS} 2>/dev/null | "
            "while read -r p; do echo \"$p $(cat /proc/$p/comm 2>/dev/null)\"; done").splitlines()

    def set_sar(self, mode):
        """The stand-in sar's behaviour: "hang", "garbage" or "real"."""
        self.set_tool("sar", mode)

    def set_tool(self, tool, mode):
        """A stand-in tool's behaviour (tests/vm/guest/usr/local/bin)."""
        self.run(f"mkdir -p /run/panel-vm && echo {mode} >/run/panel-vm/{tool}-mode.new && "
                 f"chmod 644 /run/panel-vm/{tool}-mode.new && "
                 f"mv /run/panel-vm/{tool}-mode.new /run/panel-vm/{tool}-mode")

    def apt_command(self, command):
        """The shell command that runs `apt-get COMMAND` in the guest without
        questions (its output and status are the caller's to take)."""
        return (f"DEBIAN_FRONTEND=noninteractive apt-get {command} -y -q -o Dpkg::Use-Pty=0 "
                "--allow-downgrades </dev/null")

    # --- the journal ------------------------------------------------------------
    def journal(self):
        """The unit's journal: systemd's lines about it and its own output, as
        (guest monotonic seconds, message)."""
        return self.journal_entries(f"-u {UNIT}")

    def unit_output(self):
        """What the unit's own programs (the daemon, the state screen) wrote
        to the journal: (guest seconds, message)."""
        return self.journal_entries("-t panel-statusd")

    def kernel_and_unit_log(self):
        """The kernel's and the unit's journal lines: (guest seconds, message)."""
        return self.journal_entries(f"_TRANSPORT=kernel + UNIT={UNIT} + _SYSTEMD_UNIT={UNIT}")

    def journal_entries(self, matches):
        """The guest's journal lines that match, as (guest seconds, message)."""
        out = self.out(f"journalctl -q -o json --output-fields=MESSAGE {matches}")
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

    def log_time(self, since, pattern):
        """Guest time of the first kernel or unit line after guest time
        `since` that matches, or None."""
        for ts, msg in self.kernel_and_unit_log():
            if ts >= since and re.search(pattern, msg):
                return ts
        return None

    def log_interval(self, since, first, then):
        """Guest seconds from the first line after guest time `since` that
        matches `first` to the next one that matches `then`."""
        start = None
        for ts, msg in self.kernel_and_unit_log():
            if ts < since:
                continue
            if start is None and re.search(first, msg):
                start = ts
            elif start is not None and re.search(then, msg):
                return ts - start
        return None


# --- the panel simulator ---------------------------------------------------------
ROW_LINE = re.compile(r"TEXT seq=\d+ row=(\d+) len=\d+ pad=\d+ text=(.*)$")

# The state screens (panel-statusd-screen): rows 1, 3, 5 and 7.
MODEL_ROW = "MODEL:KVR28640-E   Ver:2.3.4"
RESTARTING = "panel-statusd restarting"
SEE_JOURNAL = "journalctl -u panel-statusd"
SCREENS = {
    "starting": (MODEL_ROW, "panel-statusd starting", "No figures sampled yet", "Please wait"),
    "stopped": (MODEL_ROW, "panel-statusd stopped", "No figures until started", "systemctl start panel-statusd"),
    "watchdog": (MODEL_ROW, RESTARTING, "Cycle hung, ended by watchdog", SEE_JOURNAL),
    "status 255": (MODEL_ROW, RESTARTING, "Data source failed (status 255)", SEE_JOURNAL),
    "SIGKILL": (MODEL_ROW, RESTARTING, "Killed by SIGKILL", SEE_JOURNAL),
    "SIGTERM": (MODEL_ROW, RESTARTING, "Killed by SIGTERM", SEE_JOURNAL),
    "SIGHUP": (MODEL_ROW, RESTARTING, "Killed by SIGHUP", SEE_JOURNAL),
    "timeout": (MODEL_ROW, RESTARTING, "Start or stop timed out", SEE_JOURNAL),
}


def screen_of(rows):
    """What the rows 1, 3, 5, 7 say: "figures" (the daemon's rows: rates,
    runtime, CPU), a name of SCREENS, "restarting: REASON" for a restarting
    screen of another reason, or "unknown"."""
    rows = tuple(r.rstrip() for r in rows)
    if rows[1].startswith("Upl:") and rows[2].startswith("Runtime:") and rows[3].startswith("CPU:"):
        return "figures"
    name = next((name for name, screen in SCREENS.items() if rows == screen), None)
    if name is not None:
        return name
    if rows[0] == MODEL_ROW and rows[1] == RESTARTING and rows[3] == SEE_JOURNAL:
        return f"restarting: {rows[2]}"
    return "unknown"


def restarting_reason_shown(name):
    """The reason a restarting screen named by screen_of gives, or None for
    another screen."""
    if name.startswith("restarting: "):
        return name[len("restarting: "):]
    screen = SCREENS.get(name)
    return screen[2] if screen and screen[1] == RESTARTING else None


class Cycle(NamedTuple):
    """A whole cycle on the panel: a command frame and the rows 1, 3, 5, 7."""
    start: float  # host time of the command frame's line
    end: float    # host time of the last row's line
    rows: dict    # row number: text
    index: int    # of the command frame's line


def rows_of(cycle):
    return tuple(cycle.rows[n] for n in (1, 3, 5, 7))


def is_status_cycle(cycle):
    """The daemon's own rows: rates, runtime, CPU (not another screen)."""
    return screen_of(rows_of(cycle)) == "figures"


class Panel:
    """The panel simulator on a pseudo-terminal of its own, one line per frame
    it decodes; the adapter's socket is bridged to it by socat for as long as
    the adapter is plugged."""

    def __init__(self, sim, work, children, sim_args=(), name="panel"):
        """sim_args: more panel-sim options (a fault); name: that of its
        files in work (NAME-pty, NAME-sim.err; the lines in frames.txt for
        "panel", NAME-frames.txt otherwise)."""
        path_file = os.path.join(work, f"{name}-pty")
        self.lines_path = os.path.join(work, "frames.txt" if name == "panel" else f"{name}-frames.txt")
        self.proc = children.spawn([sim, "--pty", path_file, "--lines", "-", *sim_args], stdout=subprocess.PIPE,
                                   stderr=open(os.path.join(work, f"{name}-sim.err"), "wb"))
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

    def _wait(self, find, timeout):
        deadline = now() + timeout
        with self.lock:
            while True:
                found = find()
                if found is not None:
                    return found
                if not self.lock.wait(max(0.0, deadline - now())) and now() >= deadline:
                    return None

    def first(self, since, pred, timeout):
        """The first line from index `since` on that matches: (time, index),
        or (None, None)."""
        def find():
            for i in range(since, len(self.lines)):
                if pred(self.lines[i][1]):
                    return self.lines[i][0], i
            return None
        return self._wait(find, timeout) or (None, None)

    def cycles(self, since=0):
        """Every whole cycle from line `since` on."""
        with self.lock:
            ls = list(self.lines)
        found = []
        for i in range(since, len(ls)):
            if not ls[i][1].startswith("CMD "):
                continue
            # The next four row lines; a FLOOD line (the end of a flood,
            # written when it comes) may fall among them.
            rows, count, last, j = {}, 0, None, i + 1
            while j < len(ls) and count < 4:
                line = ls[j][1]
                j += 1
                if line.startswith("FLOOD "):
                    continue
                m = ROW_LINE.match(line)
                if not m:
                    break
                rows[int(m.group(1))] = m.group(2)
                count, last = count + 1, j - 1
            if count == 4 and sorted(rows) == [1, 3, 5, 7]:
                found.append(Cycle(ls[i][0], ls[last][0], rows, i))
        return found

    def wait_cycle(self, since, timeout, pred=is_status_cycle):
        """The first whole cycle from line `since` on that `pred` accepts
        (by default the daemon's rows), waited for; None if none came."""
        def find():
            for c in self.cycles(since):
                if pred(c):
                    return c
            return None
        # (cycles() takes the lock itself: the condition's lock is reentrant.)
        return self._wait(find, timeout)

    def bad_lines(self):
        with self.lock:
            return [line for _, line in self.lines if line.startswith("BAD ")]


def bad_hex(line):
    """The bytes of a simulator's BAD line, in hex ("" for any other line)."""
    m = re.search(r"hex=([0-9a-f]*)", line) if line.startswith("BAD ") else None
    return m.group(1) if m else ""
