#!/usr/bin/env python3
"""Faults in any order on the booted appliance, the panel's truth checked all
along.

From a seed, the runner draws events from a catalog (KINDS, below: plugs and
unplugs, tools that hang or fail, signals to the daemon and to its state
screen, systemctl, apt, the network configuration rewritten, a panel that
floods the line, a reboot) with random gaps, short ones too, and applies them
to the running guest of lifecycle_test.py (vmguest.py's plumbing). About every
second it reads the unit's state, and it reads every line the panel simulator
decodes; the invariants (each a check named "area.check", listed in
tests/vm/README.md) are checked all along. The first broken one ends the run
with the seed, the events so far with their host and guest times, the panel's
last screens and the journal around it. Once the schedule is over, its faults
are cleared and fresh figures must follow.

Usage: fault_schedule.py BUILD_DIR [--seed N] (--minutes M | --events K)
                         [--kinds plug,unplug,...]
  --seed N: the same seed draws the same events and gaps (a new seed, printed,
  when none is given); --kinds draws from these kinds only (to replay a short
  failing prefix with --events K). --list prints the kinds.
Environment: as lifecycle_test.py (PANEL_VM_CACHE, PANEL_VM_KEEP=1,
PANEL_TEST_NO_SKIP=1).
Exit status: 0 every invariant held, 1 one broke (or the run failed), 77
skipped: a prerequisite is missing (one sentence says which).
"""

import argparse
import json
import os
import random
import signal
import sys
import time
from typing import Callable, NamedTuple

sys.dont_write_bytecode = True  # no compiled Python in the tree

from lifecycle_test import (CYCLE_LIMIT, RESTART_SEC, SCREEN_LIMIT, STOP_LIMIT,  # noqa: E402
                            TIMEOUT_STOP_SEC, prepare)
from vmguest import (GUEST_PACKAGES, ROW_LINE, UNIT, UNIT_CGROUP_PROCS, Children, Guest, Panel,  # noqa: E402
                     TestFailure, bad_hex, begin_guest_test, end_guest_test, log, now, restarting_reason_shown,
                     rows_of, screen_of)

SCREEN_UNIT = "panel-statusd-stopped-screen.service"
CONFIG = "/etc/kvrnet/kvrnet.json"
CONFIG_ORIGINAL = "/var/local/panel-vm/kvrnet.json.orig"
# The state screen program's name as the kernel keeps it (15 bytes).
SCREEN_COMM = "panel-statusd-s"

# --- the bounds ----------------------------------------------------------------------
# How often the unit's state is read: about every second (a read takes a few
# hundred milliseconds on the emulated guest).
POLL_INTERVAL = 1.0
# The unit's journal lines (its own and systemd's about it, the stopped
# screen's unit included) in any minute. A whole cycle prints at most 25
# lines: the command frame's three, four rows, the missing thermal zone's
# two, and with every bmon failing two for each of its 8 samples (bmon's
# complaint and the daemon's; a configuration that cannot be read costs a
# sample and adds one line). A cycle whose bmon calls all fail at once is the shortest: sar's
# 2 s and the pauses' 3.43 s, so a minute holds parts of 12 cycles at most,
# 300 lines. A failure and its restart add systemd's 12 lines (9 of the
# unit, 3 of the stopped-screen unit's skipped start) and RestartSec paces
# them: at most 6 a minute, 72 lines. 400 leaves room for a start's extra
# lines and tells that from a loop without pause or a report per byte, which
# print thousands.
UNFLOODED_LINES_PER_MINUTE = 400
# A panel that floods the line adds the receiver's dump: two lines for each
# of at most 200 reads in a 60 s window of its own, and one "recv flood" line
# when the window ends. A minute overlaps two windows of one daemon at most;
# a daemon started anew (a restart in the flood) opens windows of its own, so
# the bound takes this once for each daemon that reported reads in the minute.
FLOOD_JOURNAL_LINES = 2 * (2 * 200 + 1)
# How long a flood lasts once the simulator is told to start one; the
# schedule draws it again to make a longer one. What it sends: "A" again and
# again, which an echo gives back as it is (check_wire).
SCHEDULE_FLOOD_SECONDS = 60.0
FLOOD_BYTE = "41"
# The unit's watchdog.
WATCHDOG_SEC = 60.0
# The faults that hang a cycle (bmon's 8 samples of 3 s at most each, under
# TCG, can take a cycle past the watchdog too), and how long a tool's fault
# lasts at most.
HANGING_MODES = {"hang", "ignore-limit"}
LONGEST_TOOL_FAULT = 150.0
# Fresh figures once the faults are cleared: RestartSec and two cycles.
LIVENESS_LIMIT = RESTART_SEC + 2 * CYCLE_LIMIT
# A restart is due RestartSec after the stop's end; journald stamps lines on
# arrival, which lags under load (lifecycle_test.py: RESTART_LOW).
RESTART_SPACING = RESTART_SEC - 1.0
# A reboot's shutdown and boot on the emulated guest.
REBOOT_LIMIT = 300.0
# A stop: the unit's TimeoutStopSec= (what a tool that ignores SIGTERM holds
# it), then ExecStopPost='s screen (1 s) and a process start under TCG, and
# the state's polling (a read takes seconds under load).
STOP_TIME_LIMIT = TIMEOUT_STOP_SEC + 15.0

# A writer's four rows, with its pauses, take well under this.
WRITE_TIME = 1.5

# systemctl show's ExecMainCode: the waitid() codes.
CLD_EXITED, CLD_KILLED, CLD_DUMPED = "1", "2", "3"


def restarting_reason(result, code, status):
    """The restarting screen's middle row for what systemd tells
    ExecStopPost= (the result, the main process's exit code and status), as
    the operator's guide tables it; None for a reason the table leaves open."""
    if result == "watchdog":
        return "Cycle hung, ended by watchdog"
    if result == "timeout":
        return "Start or stop timed out"
    if result == "oom-kill":
        return "Out of memory"
    if code == CLD_EXITED and status == "255":
        return "Data source failed (status 255)"
    if code in (CLD_KILLED, CLD_DUMPED) and status.isdigit():
        try:
            name = signal.Signals(int(status)).name
        except ValueError:
            return None
        return f"{'Crashed with' if code == CLD_DUMPED else 'Killed by'} {name}"
    return None


class Broken(Exception):
    """An invariant broke: its name and what was seen."""

    def __init__(self, name, detail):
        super().__init__(f"{name}: {detail}")
        self.name = name


# --- the world as the schedule made it ---------------------------------------------
class World:
    """What the events made of the guest, as far as the schedule knows it
    without asking: the draw depends on this and on the seed only, so that a
    seed replays."""

    def __init__(self):
        self.plugged = False
        self.installed = "first"   # "first", "upgrade" or None
        self.tools = {}            # "sar"/"bmon": mode, while not real
        self.config = None         # the configuration's fault, or None
        self.clears = []           # (schedule time, what): faults that end by themselves


class Event(NamedTuple):
    number: int
    kind: str
    host: float   # seconds since the run's start
    guest: float  # guest uptime (the journal's clock)
    detail: str


class Kind(NamedTuple):
    name: str
    applies: Callable  # applies(world): can it be drawn now?
    apply: Callable    # apply(sched, rng): what it does; returns a detail text


def has_panel(w):
    return w.plugged


def no_panel(w):
    return not w.plugged


def installed(w):
    return w.installed is not None


def runs(w):
    return w.plugged and w.installed is not None


# --- the schedule --------------------------------------------------------------------------
class Schedule:
    def __init__(self, guest, panel, packages, seed, work):
        self.g = guest
        self.panel = panel
        self.packages = packages
        self.seed = seed
        self.work = work
        self.world = World()
        self.events = []
        self.started = now()
        self.offset = None
        self.plug_periods = []      # [host plug time, host unplug time or None]
        self.apt_running = None     # (marker, what, host start)
        self.screen_killed = []     # host times of a state screen's program killed
        self.last_state = None
        self.state_log = []         # (host time, "ActiveState/SubState")
        self.checks = {}            # invariant name: times checked
        self.restarts_seen = {}     # (boot, guest us) of "Scheduled restart job"
        self.journal_seen = {}      # (boot, guest us): host time
        self.reads_seen = {}        # (boot, guest us): (host time, PID) of a "recv" report
        self.boot_id = None
        self.wire_checked = 0       # the first panel line not checked for interleaving
        self.bad_checked = 0        # the first panel line not checked for BAD
        self.purge_began = None     # host time of the last purge's start
        self.next_slow_check = 0.0
        self.vclock = 0.0           # the schedule's clock: the sum of the gaps so far
        self.hangs = []             # [what, host start, host end or None]: what can hang a cycle
        self.floods = []            # host start and end of each flood
        self.plug_marks = []        # the panel's line count at each plug
        self.first_open_echo = 0    # bytes of it excused (check_wire)
        self.stopping_since = None  # host time the unit was first read deactivating

    # --- the guest's clock -----------------------------------------------------------
    def sync_clock(self):
        self.offset, _ = self.g.clock_offset()
        self.boot_id = self.g.out("cat /proc/sys/kernel/random/boot_id").strip()

    def host_of(self, guest_us):
        return int(guest_us) / 1e6 + self.offset

    def guest_now(self):
        return now() - self.offset

    # --- events ------------------------------------------------------------------------
    def record(self, kind, detail="", at=None, guest_at=None):
        """Logs an event that began at host time `at` (now by default), at
        guest time `guest_at` (by the clock offset now, by default: a reboot
        gives the guest a new one)."""
        at = now() if at is None else at
        guest_at = at - self.offset if guest_at is None else guest_at
        e = Event(len(self.events) + 1, kind, at - self.started, guest_at, detail)
        self.events.append(e)
        log(f"  [{e.host:7.1f} s | guest {e.guest:7.1f} s] #{e.number} {kind}{' ' + detail if detail else ''}")

    def plugged_since(self, t):
        """Whether the panel was plugged the whole time from host time t on."""
        return bool(self.plug_periods) and self.plug_periods[-1][1] is None and self.plug_periods[-1][0] <= t

    def plug(self):
        self.plug_marks.append(self.panel.mark())
        self.g.plug(self.panel)
        self.plug_periods.append([now(), None])
        self.world.plugged = True

    def unplug(self):
        self.g.unplug()
        self.plug_periods[-1][1] = now()
        self.world.plugged = False

    def guest_bg(self, script):
        """Runs a script in the guest without waiting for it."""
        self.g.run(f"setsid -f bash -c {shell_word(script)} </dev/null >/dev/null 2>&1")

    def set_tool(self, tool, mode, until):
        self.g.set_tool(tool, mode)
        self.end_hangs(tool)
        if mode in HANGING_MODES:
            self.hangs.append([tool, now(), None])
        if mode == "real":
            self.world.tools.pop(tool, None)
        else:
            self.world.tools[tool] = mode
            self.world.clears.append((until, ("tool", tool)))

    def end_hangs(self, tool=None):
        """Ends the hangs of `tool` (of every tool by default) now."""
        for h in self.hangs:
            if h[2] is None and tool in (None, h[0]):
                h[2] = now()

    def set_config(self, fault, until=None):
        scripts = {
            "restore": f"cp {CONFIG_ORIGINAL} {CONFIG}.new && chmod 644 {CONFIG}.new && mv {CONFIG}.new {CONFIG}",
            "other WANs": (f"sed 's/\"is_wan\": true/WAS_WAN/; s/\"is_wan\": false/\"is_wan\": true/; "
                           "s/WAS_WAN/\"is_wan\": false/' "
                           f"{CONFIG_ORIGINAL} >{CONFIG}.new && chmod 644 {CONFIG}.new && mv {CONFIG}.new {CONFIG}"),
            "garbage": f"printf '{{\"network\": [[[\\x01\\xff garbage' >{CONFIG}",
            "truncated": f"head -c 90 {CONFIG_ORIGINAL} >{CONFIG}",
            "deleted": f"rm -f {CONFIG}",
            "over 1 MiB": (f"{{ head -c -2 {CONFIG_ORIGINAL}; head -c 1100000 /dev/zero | tr '\\0' ' '; echo '}}'; }}"
                           f" >{CONFIG}.new && chmod 644 {CONFIG}.new && mv {CONFIG}.new {CONFIG}"),
            "unreadable": f"chmod 600 {CONFIG}",
        }
        self.g.run(scripts[fault])
        if fault == "restore":
            self.world.config = None
        else:
            self.world.config = fault
            self.world.clears.append((until, ("config", None)))

    def apt(self, what, command):
        """Starts apt-get in the guest; the poll notices its end and checks
        the package then."""
        marker = f"/var/tmp/panel-apt.{len(self.events)}"
        self.guest_bg(f"{self.g.apt_command(command)} >{marker}.out 2>&1; echo $? >{marker}.status")
        self.apt_running = (marker, what, now())

    def wait_apt(self):
        while self.apt_running is not None:
            self.poll_and_check()
            time.sleep(POLL_INTERVAL)

    def apt_finished(self, status, output):
        marker, what, t0 = self.apt_running
        self.apt_running = None
        self.record("apt done", f"{what}: status {status} after {now() - t0:.0f} s")
        self.check("package.apt-succeeds", status == "0",
                   f"apt-get {what} failed: {output.strip().splitlines()[-3:] if output.strip() else ''}")
        audit = self.g.run("dpkg --audit", check=False)[1].strip()
        self.check("package.dpkg-audit-clean", not audit, audit)
        enabled = self.g.run(f"systemctl is-enabled {UNIT} 2>/dev/null", check=False)[1].strip()
        link = self.g.run(f"ls /etc/systemd/system/dev-ttyWCH0.device.wants/{UNIT} 2>/dev/null", check=False)[0] == 0
        if self.world.installed:
            self.check("package.enablement", enabled == "enabled" and link,
                       f"installed, but is-enabled says '{enabled}', wants link {'there' if link else 'missing'}")
        else:
            self.check("package.enablement", not link, "purged, but the device's wants link is still there")

    # --- the state and the invariants ---------------------------------------------
    def check(self, name, ok, detail):
        self.checks[name] = self.checks.get(name, 0) + 1
        if not ok:
            raise Broken(name, detail)

    def read_state(self):
        apt_marker = self.apt_running[0] if self.apt_running else "/nonexistent"
        # The state is as new as the read's start at least; a read takes up
        # to seconds under load, and what the panel got meanwhile may be newer
        # than the state read: the panel is compared up to the read's start.
        asked = now()
        out = self.g.out(
            f"systemctl show -p ActiveState,SubState,Result,MainPID,LoadState,ExecMainCode,ExecMainStatus,"
            f"StateChangeTimestampMonotonic,ExecMainExitTimestampMonotonic,ExecMainStartTimestampMonotonic,"
            f"InactiveExitTimestampMonotonic {UNIT}; "
            f"echo procs=$(cat {UNIT_CGROUP_PROCS} 2>/dev/null); "
            # The state again: a start (a plug) between the state and the
            # cgroup's read puts its first process there.
            f"echo after=$(systemctl show -P ActiveState {UNIT})/$(systemctl show -P InactiveExitTimestampMonotonic {UNIT}); "
            "echo outside=$(for p in $(pgrep -x 'panel-statusd|panel-statusd-s|service-at-rest|bmon|sar'); do "
            # (A process that is ending may outlive its unit's cgroup, which
            # then reads "(deleted)".)
            "c=$(cat /proc/$p/cgroup 2>/dev/null) || continue; c=${c% (deleted)}; "
            "case $c in *system.slice/panel-statusd.service|*system.slice/" + SCREEN_UNIT + ") ;; "
            "*) echo \"$p:$(cat /proc/$p/comm):$c\";; esac; done); "
            "echo failed=$(systemctl list-units --failed --plain --no-legend 'panel-statusd*' | cut -d' ' -f1); "
            f"echo device=$([ -e /dev/ttyWCH0 ] && echo 1 || echo 0); "
            f"echo apt=$(cat {apt_marker}.status 2>/dev/null)", timeout=60)
        state = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        state["host"] = asked
        return state

    def poll_and_check(self):
        st = self.read_state()
        t = st["host"]
        name = f"{st.get('ActiveState')}/{st.get('SubState')}"
        if name != self.last_state:
            self.state_log.append((t, name))
            self.last_state = name
        if st.get("ActiveState") == "deactivating":
            self.stopping_since = self.stopping_since or t
        else:
            self.stopping_since = None
        if self.stopping_since is not None:
            self.check("bounded.stop-time", t - self.stopping_since <= STOP_TIME_LIMIT,
                       f"stopping for {t - self.stopping_since:.0f} s")
        if self.apt_running and st.get("apt"):
            out = self.g.run(f"tail -n 5 {self.apt_running[0]}.out", check=False)[1]
            self.apt_finished(st["apt"], out)
        active = st.get("ActiveState")
        self.check_left_behind(st, active)
        self.check_truth(st, active, t)
        self.check_wire()
        if now() >= self.next_slow_check:
            self.check_journal()
            self.next_slow_check = now() + 30

    def check_left_behind(self, st, active):
        procs = st.get("procs", "").split()
        same = st.get("after") == f"{active}/{st.get('InactiveExitTimestampMonotonic')}"
        if active in ("inactive", "failed") and same:
            self.check("left.cgroup-empty-when-inactive", not procs,
                       f"the unit is {active}, its cgroup holds {' '.join(procs)}")
        outside = st.get("outside", "").strip()
        self.check("left.no-process-outside-the-unit", not outside, outside)
        # The service ends failed where a failure met a stop (status 255
        # while it stopped, a tool killed after TimeoutStopSec=), and the
        # panel must then say stopped (truth.*); but nothing of the package
        # stays failed once it is removed, and the stopped-screen unit never
        # fails.
        failed = st.get("failed", "").split()
        if failed == [UNIT] and st.get("LoadState") == "loaded":
            failed = []
        self.check("left.no-failed-unit", not failed, " ".join(failed))
        # Never started while the panel is absent: a start after the last
        # unplug (and no plug since).
        if not self.world.plugged and self.plug_periods:
            gone = self.plug_periods[-1][1]
            started = st.get("ExecMainStartTimestampMonotonic", "0")
            self.check("left.no-start-without-panel",
                       started in ("", "0") or self.host_of(started) < gone + 1.0,
                       f"the daemon started {self.host_of(started) - gone:.1f} s after the unplug")
            # (A stop held by a tool that ignores SIGTERM lasts up to
            # TimeoutStopSec=: bounded.stop-time bounds it.)
            limit = STOP_TIME_LIMIT if active == "deactivating" else STOP_LIMIT + 5
            if active not in ("inactive", "failed") and now() - gone > limit:
                raise Broken("left.no-start-without-panel",
                             f"the unit is {active}/{st.get('SubState')} {now() - gone:.0f} s after the unplug")

    def expected_screens(self, st, active):
        """The screens that name the unit's state, and the host time from
        which the panel must show one of them; (None, None) where the state
        names none (a stop, a start before the daemon runs)."""
        sub = st.get("SubState")
        if st.get("LoadState") == "not-found":
            # Purged: systemd forgot the unit and its times. The purge's stop
            # writes the stopped screen; a panel plugged in after the purge
            # began may miss it, and then nothing is left to write to it.
            return (lambda shown: shown == "stopped"), self.purge_began
        changed = self.host_of(st.get("StateChangeTimestampMonotonic", "0"))
        ended = st.get("ExecMainExitTimestampMonotonic", "0")
        ended = self.host_of(ended) if ended not in ("", "0") else 0.0
        if active in ("inactive", "failed"):
            return (lambda shown: shown == "stopped"), changed
        if active == "activating" and sub == "auto-restart":
            reason = restarting_reason(st.get("Result"), st.get("ExecMainCode"), st.get("ExecMainStatus", ""))
            if reason is None:
                return (lambda shown: restarting_reason_shown(shown) is not None), max(changed, ended)
            return (lambda shown: restarting_reason_shown(shown) == reason), max(changed, ended)
        if active == "active":
            return (lambda shown: shown in ("starting", "figures")), changed
        if st.get("MainPID") == "0" and ended:
            # Stopping or starting, the daemon gone: its figures must not
            # stay.
            return (lambda shown: shown != "figures"), ended
        return None, None

    def shown(self, before):
        """What the panel shows from the lines it decoded before host time
        `before`: each row keeps the text last written to it (a command
        frame changes none), named as a screen (screen_of). A writer takes
        well under a second for its rows: while one writes, what stood
        before it counts."""
        with self.panel.lock:
            lines = [(t, line) for t, line in self.panel.lines if t < before]

        def display(until):
            rows = {}
            for t, line in lines:
                if t >= until:
                    break
                m = ROW_LINE.match(line)
                if m:
                    rows[int(m.group(1))] = m.group(2).rstrip()
            if sorted(rows) != [1, 3, 5, 7]:
                return "nothing whole"
            return screen_of(tuple(rows[n] for n in (1, 3, 5, 7)))

        now_shown = display(before)
        if not now_shown.startswith("unknown") or not lines or lines[-1][0] < before - WRITE_TIME:
            return now_shown
        return display(before - WRITE_TIME)

    def check_truth(self, st, active, t):
        names, since = self.expected_screens(st, active)
        if names is None or since is None or not self.plugged_since(since - 1.0):
            return
        # A state screen's program killed around this change wrote no screen.
        if any(since - 2.0 <= k <= t for k in self.screen_killed):
            return
        if t - since <= SCREEN_LIMIT:
            return
        shown = self.shown(t - 0.2)
        self.check("truth.panel-names-the-state", names(shown),
                   f"the unit is {active}/{st.get('SubState')} (load {st.get('LoadState')}, result "
                   f"{st.get('Result')}, exit code {st.get('ExecMainCode')} status {st.get('ExecMainStatus')}) "
                   f"since {t - since:.1f} s, but the panel shows {shown}")

    def check_wire(self):
        """Every byte in a well-formed frame; after each command frame the
        rows 1, 3, 5, 7 in order, all of one screen (a writer cut off leaves
        fewer, never another writer's rows)."""
        with self.panel.lock:
            timed = list(self.panel.lines)
        lines = [line for _, line in timed]
        bad = [i for i in range(self.bad_checked, len(lines)) if lines[i].startswith("BAD ")]
        self.bad_checked = len(lines)
        echo = [i for i in bad if self.first_open_echo_at(timed, i)]
        self.first_open_echo += sum(len(bad_hex(lines[i])) // 2 for i in echo)
        bad = [lines[i] for i in bad if i not in echo]
        self.check("wire.well-formed-frames", not bad, "; ".join(bad[:3]))
        # A command frame's rows are checked once the next command frame has
        # come: until then more may follow.
        commands = [i for i in range(self.wire_checked, len(lines)) if lines[i].startswith("CMD ")]
        for a, b in zip(commands, commands[1:]):
            group = []
            for line in lines[a + 1:b]:
                m = ROW_LINE.match(line)
                if m:
                    group.append((int(m.group(1)), m.group(2).rstrip()))
            self.check_group(group)
        if commands:
            self.wire_checked = commands[-1]

    def first_open_echo_at(self, timed, i):
        """Whether the panel's line i (not a frame) is the kernel's echo at a
        new adapter's first open: a new adapter's tty has the default
        settings, echo on, until the first program to open it (the starting
        screen's) makes the line raw, and what the panel sends meanwhile goes
        back to it within open(2), which no program can prevent
        (tests/vm/README.md). So: the flood's own bytes, after a plug, before
        the first command frame since, once a flood has begun (its bytes wait
        in the adapter's socket and socat while no program reads the port,
        and come at the next open, even after the flood's end)."""
        t, line = timed[i]
        hex_bytes = bad_hex(line)
        if not hex_bytes or hex_bytes != FLOOD_BYTE * (len(hex_bytes) // 2):
            return False
        if not any(a <= t for a, _ in self.floods):
            return False
        mark = max((m for m in self.plug_marks if m <= i), default=None)
        return mark is not None and not any(line.startswith("CMD ") for _, line in timed[mark:i])

    def check_group(self, group):
        numbers = [r for r, _ in group]
        self.check("wire.no-interleaving", numbers == [1, 3, 5, 7][:len(numbers)],
                   f"rows {numbers} after one command frame: {group}")
        if len(group) >= 2:
            kind = "figures" if group[1][1].startswith("Upl:") else group[1][1]
            for r, text in group[2:]:
                figures_row = text.startswith("Runtime:") or text.startswith("CPU:")
                self.check("wire.no-interleaving", figures_row == (kind == "figures"),
                           f"rows of two writers after one command frame: {group}")

    def check_journal(self):
        """The unit's journal: the lines per minute, the restarts' spacing,
        and no watchdog abort that the schedule did not cause."""
        out = self.g.out(
            f"journalctl -q -o json --output-fields=MESSAGE,_BOOT_ID,_PID,SYSLOG_IDENTIFIER -u {UNIT} -u {SCREEN_UNIT} "
            f"-t panel-statusd --since=-90s", timeout=60)
        for line in out.splitlines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            key = (e.get("_BOOT_ID"), int(e["__MONOTONIC_TIMESTAMP"]))
            # (Lines of a boot before a reboot were read before it.)
            if key in self.journal_seen or e.get("_BOOT_ID") != self.boot_id.replace("-", ""):
                continue
            host = int(e["__MONOTONIC_TIMESTAMP"]) / 1e6 + self.offset
            self.journal_seen[key] = host
            msg = e.get("MESSAGE", "")
            # (A line with a control character, such as the dump's "\r", comes
            # as an array of bytes.)
            if isinstance(msg, list):
                msg = bytes(b & 0xff for b in msg if isinstance(b, int)).decode(errors="replace")
            if isinstance(msg, str) and msg.startswith("recv "):
                self.reads_seen[key] = (host, e.get("_PID"))
            if isinstance(msg, str) and "Scheduled restart job" in msg:
                self.restarts_seen[key] = host
            if isinstance(msg, str) and "Watchdog timeout" in msg:
                # The cycle hangs only when a tool hangs or the daemon is
                # stopped: a garbled configuration or failing tools must not
                # stop it.
                # The abort ends a cycle that began at most the watchdog's
                # time and a cycle before it.
                causes = [h for h in self.hangs
                          if h[1] <= host and (h[2] is None or h[2] >= host - WATCHDOG_SEC - CYCLE_LIMIT)]
                self.check("bounded.cycle-goes-on", bool(causes),
                           f"a watchdog abort at {host - self.started:.0f} s with no hanging tool or stopped daemon "
                           "in the minutes before")
            if e.get("SYSLOG_IDENTIFIER") == "panel-statusd":
                for plugged, unplugged in zip(self.plug_periods, self.plug_periods[1:] + [[None, None]]):
                    gone, back = plugged[1], unplugged[0]
                    self.check("truth.nothing-written-unplugged",
                               gone is None or not (gone + STOP_LIMIT < host and (back is None or host < back)),
                               f"{host - gone if gone else 0:.1f} s after the unplug: {msg!r}")
        times = sorted(self.journal_seen.values())
        reads = sorted(self.reads_seen.values(), key=lambda r: r[0])
        readers = {}                # PID: its "recv" reports in the minute
        j = k0 = k1 = 0
        for i, t in enumerate(times):
            while times[j] < t - 60.0:
                j += 1
            while k1 < len(reads) and reads[k1][0] <= t:
                readers[reads[k1][1]] = readers.get(reads[k1][1], 0) + 1
                k1 += 1
            while k0 < k1 and reads[k0][0] < t - 60.0:
                readers[reads[k0][1]] -= 1
                if not readers[reads[k0][1]]:
                    del readers[reads[k0][1]]
                k0 += 1
            # The daemon reports a flood's last window up to 60 s after it.
            flooded = any(a <= t and t - 60.0 <= b + 60.0 for a, b in self.floods)
            bound = UNFLOODED_LINES_PER_MINUTE + (FLOOD_JOURNAL_LINES * max(1, len(readers)) if flooded else 0)
            self.check("bounded.journal-lines-per-minute", i - j + 1 <= bound,
                       f"{i - j + 1} lines in the minute up to {t - self.started:.0f} s (bound {bound}"
                       f"{f', the panel flooding, {len(readers)} daemon(s) reporting reads' if flooded else ''})")
        restarts = sorted(self.restarts_seen.values())
        for a, b in zip(restarts, restarts[1:]):
            self.check("left.restarts-RestartSec-apart", b - a >= RESTART_SPACING,
                       f"two restarts {b - a:.1f} s apart")

    # --- the run -----------------------------------------------------------------------
    def wait_until(self, t, on_the_way=None):
        while now() < t:
            if on_the_way:
                on_the_way()
            self.poll_and_check()
            left = t - now()
            if left > 0:
                time.sleep(min(POLL_INTERVAL, left))

    def wait_gap(self, gap):
        """Waits `gap` seconds, on the schedule's clock too. That clock (the
        sum of the gaps so far) stands still while an event is applied, so
        that the faults that end by themselves end between the same events
        whatever the events took on this machine: the world at each draw,
        and so the draw, depends on the seed alone."""
        start, begin = now(), self.vclock
        target = begin + gap
        self.wait_until(start + gap, lambda: self.clear_due(min(target, begin + now() - start)))
        self.vclock = target
        self.clear_due(target)

    def clear_due(self, vnow):
        due = [c for c in self.world.clears if c[0] <= vnow]
        self.world.clears = [c for c in self.world.clears if c[0] > vnow]
        for _, (what, tool) in due:
            if what == "tool" and tool in self.world.tools:
                self.set_tool(tool, "real", 0)
                self.record("clear", f"{tool} real again")
            elif what == "config" and self.world.config is not None:
                self.set_config("restore")
                self.record("clear", "configuration restored")

    def clear_all(self):
        """The schedule's faults ended: tools real, the configuration back,
        the package installed, the panel plugged, the service started."""
        self.wait_apt()
        for tool in list(self.world.tools):
            self.set_tool(tool, "real", 0)
        self.world.clears = []
        if self.world.config is not None:
            self.set_config("restore")
        self.g.run("kill -CONT $(pgrep -x panel-statusd) 2>/dev/null; true")
        if self.world.installed is None:
            self.apt("install", f"install {GUEST_PACKAGES}/{self.packages['first'][0]}")
            self.world.installed = "first"
            self.wait_apt()
        if not self.world.plugged:
            self.plug()
        self.g.run(f"systemctl --no-block start {UNIT}")
        self.record("clear all", "tools real, configuration restored, installed, plugged, started")

    def liveness(self):
        t0 = now()
        mark = self.panel.mark()
        while now() - t0 < LIVENESS_LIMIT + 5:
            self.poll_and_check()
            cycle = self.panel.wait_cycle(mark, 0.1)
            if cycle is not None:
                self.checks["liveness.fresh-figures"] = 1
                log(f"  fresh figures {cycle.end - t0:.1f} s after the faults were cleared")
                return
            time.sleep(POLL_INTERVAL)
        raise Broken("liveness.fresh-figures", f"no fresh figures within {LIVENESS_LIMIT:.0f} s of the faults' end")

    def report(self, broken):
        log(f"\nseed {self.seed}: {len(self.events)} events in {(now() - self.started) / 60:.1f} minutes")
        if broken:
            log(f"BROKEN {broken}")
        log("\nevents (host seconds since the start | guest uptime):")
        for e in self.events:
            log(f"  [{e.host:7.1f} s | {e.guest:7.1f} s] #{e.number} {e.kind} {e.detail}")
        log("\nthe unit's states (host seconds):")
        for t, name in self.state_log[-15:]:
            log(f"  {t - self.started:7.1f} s {name}")
        log("\nthe panel's last screens (host seconds):")
        for c in self.panel.cycles()[-8:]:
            start = self.panel.lines[c.index][0]
            log(f"  {start - self.started:7.1f}-{c.end - self.started:7.1f} s "
                f"{screen_of(rows_of(c))}: {' | '.join(r.rstrip() for r in rows_of(c))}")
        if self.panel.lines:
            log(f"  last line: {self.panel.lines[-1][1]}")
        try:
            out = self.g.out(f"journalctl -q -o short-monotonic -u {UNIT} -u {SCREEN_UNIT} -t panel-statusd "
                             "-t kernel --since=-3min | grep -v 'new:\\|blob data\\|^.\\{0,40\\}7e 07' | tail -n 60",
                             timeout=60)
            log("\nthe journal around it (the last 3 minutes, row reports left out):\n" + out)
        except TestFailure as e:
            log(f"(no journal: {e})")
        log("\nkinds drawn: " + ", ".join(f"{k} {n}" for k, n in sorted(self.kind_counts().items())))
        log("checks made: " + ", ".join(f"{k} {n}" for k, n in sorted(self.checks.items())))
        if self.first_open_echo:
            log(f"not frames, excused: {self.first_open_echo} bytes of the kernel's echo at a new adapter's "
                "first open, once a flood had begun")

    def kind_counts(self):
        counts = {}
        for e in self.events:
            if e.kind not in ("start", "clear", "apt done", "clear all"):
                counts[e.kind] = counts.get(e.kind, 0) + 1
        return counts


def shell_word(text):
    return "'" + text.replace("'", "'\\''") + "'"


# --- the catalog -------------------------------------------------------------------------
def ev_plug(s, rng):
    s.plug()
    return ""


def ev_unplug(s, rng):
    s.unplug()
    return ""


def ev_replug_fast(s, rng):
    pause = rng.uniform(0.1, 1.0)
    s.unplug()
    time.sleep(pause)
    s.plug()
    return f"plugged again {pause:.1f} s later"


def ev_replug_in_restart_wait(s, rng):
    pause = rng.uniform(1.0, RESTART_SEC - 0.5)
    s.unplug()
    time.sleep(pause)
    s.plug()
    return f"plugged again {pause:.1f} s later"


def tool_event(tool, mode):
    def apply(s, rng):
        lasts = rng.uniform(20, LONGEST_TOOL_FAULT)
        s.set_tool(tool, mode, s.vclock + lasts)
        return f"for {lasts:.0f} s"
    return apply


def signal_event(sig):
    def apply(s, rng):
        pid = s.g.unit_state().get("MainPID", "0")
        if pid in ("", "0"):
            return "no daemon runs: nothing to do"
        s.g.run(f"kill -{sig} {pid}", check=False)
        if sig == "STOP":
            s.hangs.append(["SIGSTOP", now(), now()])
        return f"PID {pid}"
    return apply


def ev_kill_screen(s, rng):
    s.g.run(f"systemctl --no-block restart {UNIT}")
    status, out = s.g.run(f"end=$((SECONDS + 15)); while [ $SECONDS -lt $end ]; do "
                          f"p=$(pgrep -x {SCREEN_COMM}) && {{ kill -KILL $p; echo \"killed $p\"; exit 0; }}; "
                          "sleep 0.01; done; echo none", timeout=60, check=False)
    if out.startswith("killed"):
        s.screen_killed.append(now())
    return f"after a restart: {out.strip()}"


def systemctl_event(verb):
    def apply(s, rng):
        s.g.run(f"systemctl --no-block {verb} {UNIT}", check=False)
        return ""
    return apply


def ev_stop_in_restart_wait(s, rng):
    pid = s.g.unit_state().get("MainPID", "0")
    if pid in ("", "0"):
        return "no daemon runs: nothing to do"
    s.g.run(f"kill -KILL {pid}", check=False)
    waited = s.g.wait(f"[ \"$(systemctl show -P SubState {UNIT})\" = auto-restart ]", 20)
    pause = rng.uniform(0.0, RESTART_SEC - 3.0)
    time.sleep(pause)
    s.g.run(f"systemctl --no-block stop {UNIT}", check=False)
    return f"SIGKILL of {pid}, stop {pause:.1f} s into the wait" + ("" if waited else " (no wait seen)")


def ev_restart_in_start(s, rng):
    s.g.run(f"systemctl --no-block restart {UNIT}", check=False)
    pause = rng.uniform(0.2, 4.0)
    time.sleep(pause)
    s.g.run(f"systemctl --no-block restart {UNIT}", check=False)
    return f"and again {pause:.1f} s later"


def ev_daemon_reload(s, rng):
    s.g.run("systemctl daemon-reload", timeout=60, check=False)
    return ""


def ev_apt_upgrade(s, rng):
    s.apt("upgrade", f"install {GUEST_PACKAGES}/{s.packages['upgrade'][0]}")
    s.world.installed = "upgrade"
    return s.packages["upgrade"][1]


def ev_apt_reinstall(s, rng):
    which = s.world.installed
    s.apt("reinstall", f"install --reinstall {GUEST_PACKAGES}/{s.packages[which][0]}")
    return s.packages[which][1]


def ev_apt_purge(s, rng):
    s.purge_began = now()
    s.apt("purge", "purge panel-statusd")
    s.world.installed = None
    return ""


def ev_apt_install(s, rng):
    s.apt("install", f"install {GUEST_PACKAGES}/{s.packages['first'][0]}")
    s.world.installed = "first"
    return s.packages["first"][1]


def config_event(fault):
    def apply(s, rng):
        lasts = rng.uniform(30, 150)
        s.set_config(fault, s.vclock + lasts)
        return f"for {lasts:.0f} s"
    return apply


def ev_config_churn(s, rng):
    s.guest_bg(f"end=$((SECONDS + 6)); while [ $SECONDS -lt $end ]; do head -c 90 {CONFIG_ORIGINAL} >{CONFIG}; "
               f"cat {CONFIG_ORIGINAL} >{CONFIG}; done")
    return "rewritten in place for 6 s"


def ev_flood(s, rng):
    s.panel.proc.send_signal(signal.SIGUSR1)
    s.floods.append((now(), now() + SCHEDULE_FLOOD_SECONDS))
    return f"at the line's rate for {SCHEDULE_FLOOD_SECONDS:.0f} s"


def ev_reboot(s, rng):
    mark = s.panel.mark()
    was_running = s.g.unit_state().get("ActiveState") == "active"
    old_boot = s.boot_id
    # In the background: the guest may go down before the command channel
    # answers.
    s.guest_bg("systemctl reboot")
    t0 = now()
    # The guest goes down: no state to read until it is up again, under a
    # new boot ID.
    while True:
        if now() - t0 > REBOOT_LIMIT:
            raise TestFailure(f"the guest was not up again {REBOOT_LIMIT:.0f} s after the reboot")
        time.sleep(3)
        try:
            if s.g.run("cat /proc/sys/kernel/random/boot_id", timeout=5)[1].strip() != old_boot:
                break
        except TestFailure:
            pass
    s.g.wait_running()
    s.sync_clock()
    s.world.tools = {}  # /run is new
    s.end_hangs()
    s.world.clears = [c for c in s.world.clears if c[1][0] != "tool"]
    s.apt_running = None
    names = [screen_of(rows_of(c)) for c in s.panel.cycles(mark)]
    if was_running:
        s.check("truth.stopped-screen-at-shutdown", "stopped" in names, " -> ".join(names) or "nothing")
    return f"up again after {now() - t0:.0f} s; the panel showed {' -> '.join(names)}"


KINDS = [
    Kind("plug", no_panel, ev_plug),
    Kind("unplug", has_panel, ev_unplug),
    Kind("replug within 1 s", has_panel, ev_replug_fast),
    Kind("replug within RestartSec", has_panel, ev_replug_in_restart_wait),
    Kind("sar hangs", lambda w: "sar" not in w.tools, tool_event("sar", "hang")),
    Kind("sar fails (status 255)", lambda w: "sar" not in w.tools, tool_event("sar", "garbage")),
    Kind("bmon hangs", lambda w: "bmon" not in w.tools, tool_event("bmon", "hang")),
    Kind("bmon fails", lambda w: "bmon" not in w.tools, tool_event("bmon", "fail")),
    Kind("bmon ignores its time limit", lambda w: "bmon" not in w.tools, tool_event("bmon", "ignore-limit")),
    Kind("SIGKILL of the daemon", runs, signal_event("KILL")),
    Kind("SIGSTOP of the daemon", runs, signal_event("STOP")),
    Kind("SIGTERM of the daemon", runs, signal_event("TERM")),
    Kind("SIGKILL of the state screen", runs, ev_kill_screen),
    Kind("systemctl stop", installed, systemctl_event("stop")),
    Kind("systemctl start", installed, systemctl_event("start")),
    Kind("systemctl restart", installed, systemctl_event("restart")),
    Kind("stop in the restart wait", runs, ev_stop_in_restart_wait),
    Kind("restart during a start", installed, ev_restart_in_start),
    Kind("daemon-reload", lambda w: True, ev_daemon_reload),
    Kind("apt upgrade", lambda w: w.installed == "first", ev_apt_upgrade),
    Kind("apt reinstall", installed, ev_apt_reinstall),
    Kind("apt purge", installed, ev_apt_purge),
    Kind("apt install", lambda w: w.installed is None, ev_apt_install),
    Kind("configuration: other WANs", lambda w: w.config is None, config_event("other WANs")),
    Kind("configuration: garbage", lambda w: w.config is None, config_event("garbage")),
    Kind("configuration: truncated", lambda w: w.config is None, config_event("truncated")),
    Kind("configuration: deleted", lambda w: w.config is None, config_event("deleted")),
    Kind("configuration: over 1 MiB", lambda w: w.config is None, config_event("over 1 MiB")),
    Kind("configuration: unreadable", lambda w: w.config is None, config_event("unreadable")),
    Kind("configuration: rewritten while read", lambda w: w.config is None, ev_config_churn),
    Kind("panel floods the line", has_panel, ev_flood),
    Kind("reboot with the panel plugged", has_panel, ev_reboot),
]
KIND_NAMES = {k.name for k in KINDS}
# Where a precondition holds most of the time the panel would be gone as
# often as there: plugging comes back quickly.
WEIGHTS = {"plug": 6, "reboot with the panel plugged": 0.5}


def draw_gap(rng):
    """Short gaps land inside a frame, a state screen, the restart wait or an
    apt run; long ones let cycles run."""
    r = rng.random()
    if r < 0.4:
        return rng.uniform(0.0, 3.0)
    if r < 0.8:
        return rng.uniform(3.0, 20.0)
    return rng.uniform(20.0, 90.0)


def draw_kind(rng, world, kinds):
    choices = [k for k in kinds if k.applies(world)]
    weights = [WEIGHTS.get(k.name, 1.0) for k in choices]
    return rng.choices(choices, weights)[0]


def run_schedule(s, rng, kinds, minutes, events):
    s.record("start", f"seed {s.seed}")
    s.plug()
    s.record("plug", "the panel for the start")
    s.wait_until(now() + CYCLE_LIMIT)
    drawn = 0
    while (events is None or drawn < events) and (minutes is None or s.vclock < minutes * 60):
        gap = draw_gap(rng)
        kind = draw_kind(rng, s.world, kinds)
        s.wait_gap(gap)
        if kind.name.startswith("apt") or kind.name.startswith("reboot"):
            s.wait_apt()
        drawn += 1
        began = now()
        guest_began = s.guest_now()
        detail = kind.apply(s, rng)
        s.record(kind.name, detail, began, guest_began)
    # The last event's effects are checked too.
    s.wait_until(now() + SCREEN_LIMIT + 5)
    s.clear_all()
    s.liveness()
    s.check_journal()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?")
    ap.add_argument("--seed", type=int)
    limit = ap.add_mutually_exclusive_group()
    limit.add_argument("--minutes", type=float)
    limit.add_argument("--events", type=int)
    ap.add_argument("--kinds", help="comma-separated kinds to draw from")
    ap.add_argument("--list", action="store_true", help="print the kinds and end")
    args = ap.parse_args()
    if args.list:
        for k in KINDS:
            print(k.name)
        return 0
    if not args.build or (args.minutes is None and args.events is None):
        ap.error("BUILD_DIR and --minutes M or --events K are needed")
    kinds = KINDS
    if args.kinds:
        wanted = [n.strip() for n in args.kinds.split(",") if n.strip()]
        unknown = [n for n in wanted if n not in KIND_NAMES]
        if unknown:
            ap.error(f"no such kind: {', '.join(unknown)} (--list names them)")
        kinds = [k for k in KINDS if k.name in wanted]
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    build = os.path.abspath(args.build)
    log(f"fault schedule: seed {seed}")
    status, work = begin_guest_test("fault_schedule", build, "panel-vm-faults.")
    if status is not None:
        return status
    children = Children()
    image = None
    sched = None
    failed = True
    try:
        image, base, packages = prepare(build, work)
        panel = Panel(os.path.join(build, "tools/panel-sim/panel-sim"), work, children,
                      ["--flood-on-signal", "--flood-rate", "line", "--flood-ms", str(int(SCHEDULE_FLOOD_SECONDS * 1000)),
                       "--flood-hex", FLOOD_BYTE])
        guest = Guest(work, base, image, children)
        log(f"booted in {guest.boot(reboot=True):.0f} s")
        guest.run(f"mkdir -p {os.path.dirname(CONFIG_ORIGINAL)} && cp {CONFIG} {CONFIG_ORIGINAL}")
        sched = Schedule(guest, panel, packages, seed, work)
        sched.sync_clock()
        run_schedule(sched, rng, kinds, args.minutes, args.events)
        failed = False
        sched.report(None)
    except Broken as e:
        sched.report(str(e))
        log(f"\nfault schedule: FAILED, seed {seed}: {e}")
    except TestFailure as e:
        if sched is not None:
            sched.report(f"the run itself: {e}")
        log(f"\nfault schedule: FAILED, seed {seed}: {e}")
    finally:
        end_guest_test(sched.g if sched is not None else None, children, image, work, failed)
    if not failed:
        log(f"\nfault schedule: passed, seed {seed}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
