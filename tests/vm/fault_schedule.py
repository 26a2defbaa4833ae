#!/usr/bin/env python3
"""Faults in any order on the booted appliance, the panel's truth checked all
along.

From a seed, the runner draws a plan of events from a catalog (KINDS, below:
plugs and unplugs, tools that hang or fail, signals to the daemon and to its
state screen, systemctl, apt, the network configuration rewritten, a panel
that floods the line, a reboot) with random gaps, short ones too, and applies
it to the running guest of lifecycle_test.py (vmguest.py's plumbing). The
draw depends on the seed and on the runner's own bookkeeping only, never on
what the guest reads back: --plan prints it without a guest, and a run checks
that what it applies is that plan. Every event proves that it happened (the
stand-in's own trace, the daemon's report, the PID a signal hit, the unit's
state change, apt's result); one that found nothing to act on is logged as a
no-op and left out of the counts. About every second the runner reads the
unit's state, and it reads every line the panel simulator decodes; the
invariants (each a check named "area.check", listed in tests/vm/README.md)
are checked all along. The first broken one ends the run with the seed, the
events so far with their host and guest times, the panel's last screens and
the journal around it. Once the schedule is over, its faults are cleared and
fresh figures must follow.

Usage: fault_schedule.py BUILD_DIR [--seed N] (--minutes M | --events K)
                         [--kinds plug,unplug,...]
       fault_schedule.py --plan [--seed N] (--minutes M | --events K) [--kinds ...]
       fault_schedule.py --list
  --seed N: the same seed draws the same events and gaps (a new seed, printed,
  when none is given); --kinds draws from these kinds only (to replay a short
  failing prefix with --events K). --plan prints the draw and ends; --list
  prints the kinds.
Environment: as lifecycle_test.py (PANEL_VM_CACHE, PANEL_VM_KEEP=1,
PANEL_TEST_NO_SKIP=1); PANEL_RECORD=1 appends the run to records/schedule.md
(scripts/record).
Exit status: 0 every invariant held, 1 one broke (or the run failed), 77
skipped: a prerequisite is missing (one sentence says which).
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import time
from typing import Callable, NamedTuple

sys.dont_write_bytecode = True  # no compiled Python in the tree

from lifecycle_test import (CYCLE_LIMIT, RESTART_SEC, SCREEN_LIMIT, STOP_LIMIT,  # noqa: E402
                            TIMEOUT_STOP_SEC, WATCHDOG_SEC, prepare)
from vmguest import (GUEST_PACKAGES, ROW_LINE, UNIT, UNIT_CGROUP_PROCS, Children, Guest, Panel,  # noqa: E402
                     TestFailure, bad_hex, begin_guest_test, end_guest_test, log, now, restarting_reason_shown,
                     rows_of, screen_of)

SCREEN_UNIT = "panel-statusd-stopped-screen.service"
CONFIG = "/etc/kvrnet/kvrnet.json"
CONFIG_ORIGINAL = "/var/local/panel-vm/kvrnet.json.orig"
# The state screen program's name as the kernel keeps it (15 bytes).
SCREEN_COMM = "panel-statusd-s"
# What the daemon prints when it cannot load the network configuration.
CONFIG_REPORT = "wans_ifname_init: json_parse_from_file is error"
# What a tool's stand-in prints when it runs a fault (tests/vm/guest/usr/local/bin).
STAND_IN_TRACE = "stand-in "

# --- the bounds ----------------------------------------------------------------------
# How often the unit's state is read: about every second (a read takes a few
# hundred milliseconds on the emulated guest).
POLL_INTERVAL = 1.0
# The unit's journal lines (its own and systemd's about it, the stopped
# screen's unit included) in any minute. A whole cycle prints at most 25
# lines: the command frame's three, four rows, the missing thermal zone's
# two, and with every bmon failing two for each of its 8 samples (the
# stand-in's trace and the daemon's complaint; a configuration that cannot
# be read costs a sample and adds one line). A cycle whose bmon calls all
# fail at once is the shortest: sar's 2 s and the pauses' 3.43 s, so a
# minute holds parts of 12 cycles at most, 300 lines. A failure and its
# restart add systemd's 12 lines (9 of the unit, 3 of the stopped-screen
# unit's skipped start) and RestartSec paces them: at most 6 a minute, 72
# lines. 400 leaves room for a start's extra lines and tells that from a
# loop without pause or a report per byte, which print thousands.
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
# The faults that can hang a cycle (a cycle is in force while one is), and
# how long a tool's fault lasts at most. bmon's "hang" is not one: the
# guest's timeout ends each sample after 3 s, as the real tool's.
HANGING_MODES = {("sar", "hang"), ("bmon", "ignore-limit")}
LONGEST_TOOL_FAULT = 150.0
# A tool seen hanging: a stand-in's sleep in the unit's cgroup older than
# any tool's own time (sar's 2 s, bmon's 3 s limit) by far. Only such a
# sighting, or a SIGSTOP seen to stop the daemon, excuses a watchdog abort.
HANG_SEEN = 10.0
# Fresh figures once the faults are cleared: RestartSec and two cycles.
LIVENESS_LIMIT = RESTART_SEC + 2 * CYCLE_LIMIT
# While the daemon runs with the panel plugged and no hang in force, a whole
# cycle of its own comes within a cycle's bound of its start and of the last
# one; the poll reads the state a second or so late.
FRESH_LIMIT = CYCLE_LIMIT + 5.0
# Two whole cycles of one daemon this far apart differ at least in the
# runtime row (minutes): a daemon that writes the same rows again is frozen.
SAME_ROWS_LIMIT = 65.0
# A reboot's shutdown and boot on the emulated guest.
REBOOT_LIMIT = 300.0
# A stop: the unit's TimeoutStopSec= (what a tool that ignores SIGTERM holds
# it), then ExecStopPost='s screen (1 s) and a process start under TCG, and
# the state's polling (a read takes seconds under load).
STOP_TIME_LIMIT = TIMEOUT_STOP_SEC + 15.0
# After a failure that no stop followed, the service is active again: the
# stop (as long as STOP_TIME_LIMIT with a tool that ignores SIGTERM),
# RestartSec, then the starting screen and the daemon's readiness (seconds
# under TCG on a busy machine).
RECOVERY_LIMIT = STOP_TIME_LIMIT + RESTART_SEC + 15.0
# An event of the schedule that stops the service (an unplug, systemctl, apt,
# a reboot) makes it leave the active state within this after the event's
# end.
STOP_EFFECT = 10.0
# Host and guest clocks agree to half a round trip of the command channel
# (lifecycle_test.py: OFFSET_ERROR_LIMIT); the panel's lines come 50 ms after
# a frame.
CLOCK_SLACK = 0.5
# A read of the state that takes longer is logged: the checks see the panel
# that much later.
SLOW_POLL = 3.0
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


# --- the plan -----------------------------------------------------------------------
class World:
    """What the events made of the guest, as far as the schedule knows it
    without asking: the draw depends on this and on the seed only, so that a
    seed replays. Only the catalog's `update`s and take_due change it."""

    def __init__(self):
        self.plugged = True        # the run plugs the panel before the first draw
        self.installed = "first"   # "first", "upgrade" or None
        self.tools = {}            # "sar"/"bmon": mode, while not real
        self.config = None         # the configuration's fault, or None
        self.clears = []           # (schedule time, ("tool", tool) or ("config", None))


def take_due(world, vnow):
    """The faults due to end by schedule time `vnow`, taken off the world."""
    due = [c for c in world.clears if c[0] <= vnow]
    world.clears = [c for c in world.clears if c[0] > vnow]
    for _, (what, tool) in due:
        if what == "tool":
            world.tools.pop(tool, None)
        else:
            world.config = None
    return due


class Step(NamedTuple):
    """One draw: the gap before it, the schedule time after the gap, and the
    kind with its parameters; kind "" where no chosen kind applied (a wait)."""
    gap: float
    vclock: float
    kind: str
    params: dict

    def text(self):
        what = self.kind or "(no chosen kind applies: a wait)"
        params = ", ".join(f"{k} {v:.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in self.params.items())
        return f"+{self.gap:5.1f} s -> {self.vclock:7.1f} s  {what}{' (' + params + ')' if params else ''}"


class Kind(NamedTuple):
    name: str
    applies: Callable  # applies(world): can it be drawn now?
    draw: Callable     # draw(rng): its parameters, a dict
    update: Callable   # update(world, params, vclock): what it makes of the world
    apply: Callable    # apply(sched, params): what it does; (effect, detail)


def draw_gap(rng):
    """Short gaps land inside a frame, a state screen, the restart wait or an
    apt run; long ones let cycles run."""
    r = rng.random()
    if r < 0.4:
        return rng.uniform(0.0, 3.0)
    if r < 0.8:
        return rng.uniform(3.0, 20.0)
    return rng.uniform(20.0, 90.0)


def draw_kind(rng, world, kinds, gap, vclock):
    """The kind and its parameters for the world after the gap (the world
    updated), or a wait (kind "") where no chosen kind applies."""
    choices = [k for k in kinds if k.applies(world)]
    if not choices:
        return Step(gap, vclock, "", {})
    kind = rng.choices(choices, [WEIGHTS.get(k.name, 1.0) for k in choices])[0]
    params = kind.draw(rng)
    kind.update(world, params, vclock)
    return Step(gap, vclock, kind.name, params)


def plan(seed, kinds, minutes, events):
    """The schedule a seed draws: what run_schedule applies, step by step."""
    rng = random.Random(seed)
    world = World()
    vclock, drawn, steps = 0.0, 0, []
    while (events is None or drawn < events) and (minutes is None or vclock < minutes * 60):
        gap = draw_gap(rng)
        vclock += gap
        take_due(world, vclock)
        step = draw_kind(rng, world, kinds, gap, vclock)
        steps.append(step)
        if step.kind:
            drawn += 1
        elif not world.clears:
            break  # nothing in force ends by itself: nothing will apply again
    return steps


# --- the run ----------------------------------------------------------------------------
class Event:
    """An applied step: its number, kind, parameters, host and guest times,
    and what it proved it did: effect "done", "no-op", or "pending" until its
    proof can be read (a tool's or the configuration's fault once it ends, a
    flood once the simulator reports it, apt once it ends)."""

    def __init__(self, number, kind, params, at, host, guest):
        self.number, self.kind, self.params = number, kind, params
        self.at, self.host, self.guest = at, host, guest
        self.effect, self.detail = "done", ""

    def text(self):
        return (f"[{self.host:7.1f} s | guest {self.guest:7.1f} s] #{self.number} {self.kind}"
                f"{' (' + self.effect + ')' if self.effect != 'done' else ''}{': ' + self.detail if self.detail else ''}")


class Schedule:
    def __init__(self, guest, panel, packages, seed, work):
        self.g = guest
        self.panel = panel
        self.packages = packages
        self.seed = seed
        self.work = work
        self.world = World()
        self.world.plugged = False  # until run_schedule's first plug
        self.events = []            # Event, in order
        self.notes = []             # (host time, text): the runner's own doings (clears, apt's end)
        self.started = now()
        self.offset = None
        self.plug_periods = []      # [host plug time, host unplug time or None, panel line count at the plug]
        self.resets = []            # (host time, panel line count) at a reboot's reset: a new adapter's tty too
        self.apt_running = None     # (marker, what, host start, Event)
        self.screen_killed = []     # host times of a state screen's program killed
        self.last_state = None
        self.state_log = []         # (host time, "ActiveState/SubState")
        self.checks = {}            # invariant name: times checked
        self.journal_seen = {}      # (boot, cursor): host time
        self.reads_seen = {}        # (boot, cursor): (host time, PID) of a "recv" report
        self.traces = []            # (host time, "TOOL: MODE") of the stand-ins
        self.config_reports = []    # host times of the daemon's report of an unloadable configuration
        self.boot_id = None
        self.wire_checked = 0       # the first panel line not checked for interleaving
        self.bad_checked = 0        # the first panel line not checked for BAD
        self.flood_checked = 0      # the first panel line not looked at for a FLOOD line
        self.purge_began = None     # host time of the last purge's start
        self.next_slow_check = 0.0
        self.vclock = 0.0           # the schedule's clock: the sum of the gaps so far
        self.hangs_in_force = []    # [host start, host end or None] of a fault that can hang a cycle
        self.hangs_seen = []        # host times a hang was seen (a tool hanging, the daemon stopped)
        self.floods = []            # [host start, host end or None, Event]
        self.stops = []             # [host start, host end or None] of the schedule's events that stop the unit
        self.pending = []           # [Event, what, host time its fault ended or None]
        self.leave = None           # (boot, guest us) of the last leave of the active state seen
        self.failure = None         # host time of a leave that no stop caused, until the unit is back
        self.first_open_echo = 0    # bytes of it excused (check_wire)
        self.stopping_since = None  # host time the unit was first read deactivating in this stop
        self.stopping_start = None  # the stop's activation: its InactiveExitTimestampMonotonic

    # --- the guest's clock -----------------------------------------------------------
    def sync_clock(self):
        self.offset, _ = self.g.clock_offset()
        self.boot_id = self.g.out("cat /proc/sys/kernel/random/boot_id").strip()

    def host_of(self, guest_us):
        return int(guest_us) / 1e6 + self.offset

    def guest_now(self):
        return now() - self.offset

    # --- events ------------------------------------------------------------------------
    def note(self, text):
        self.notes.append((now(), text))
        log(f"  [{now() - self.started:7.1f} s] {text}")

    def plugged_since(self, t):
        """Whether the panel was plugged the whole time from host time t on."""
        return bool(self.plug_periods) and self.plug_periods[-1][1] is None and self.plug_periods[-1][0] <= t

    def plug(self):
        """Plugs the panel; its proof: the node that the adapter makes."""
        mark = self.panel.mark()
        t = self.g.plug(self.panel)
        self.plug_periods.append([t, None, mark])
        node = self.g.wait("[ -e /dev/ttyWCH0 ]", 15)
        if node is None:
            raise TestFailure("no /dev/ttyWCH0 15 s after the adapter's plug")
        return f"/dev/ttyWCH0 {node - t:.1f} s after the plug"

    def unplug(self):
        """Pulls the panel; its proof: QEMU's DEVICE_DELETED."""
        t, deleted = self.g.unplug()
        self.plug_periods[-1][1] = t
        self.stop_at(t)
        return f"adapter deleted {deleted - t:.1f} s after the pull"

    def stop_at(self, t, end=None):
        """An event of the schedule that stops the unit, from host time t."""
        self.stops.append([t, t if end is None else end])

    def guest_bg(self, script):
        """Runs a script in the guest without waiting for it."""
        self.g.run(f"setsid -f bash -c {shell_word(script)} </dev/null >/dev/null 2>&1")

    def set_tool(self, tool, mode):
        self.g.set_tool(tool, mode)
        for h in self.hangs_in_force:
            if h[2] is None and h[0] == tool:
                h[2] = now()
        if (tool, mode) in HANGING_MODES:
            self.hangs_in_force.append([tool, now(), None])

    def set_config(self, fault):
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

    def apt(self, what, command, event):
        """Starts apt-get in the guest; the poll notices its end and checks
        the package then. The whole run counts as a stop of the unit."""
        n = len(self.events)
        marker = f"/var/tmp/panel-apt.{n}"
        # In a scope of its own, not the command channel's cgroup, so that
        # what a maintainer script leaves running is seen outside the units.
        run = f"{self.g.apt_command(command)} >{marker}.out 2>&1"
        self.guest_bg(f"systemd-run --scope --quiet --unit=panel-apt-{n} -- sh -c {shell_word(run)}; "
                      f"echo $? >{marker}.status")
        self.apt_running = (marker, what, now(), event)
        self.stops.append([now(), None])

    def wait_apt(self):
        while self.apt_running is not None:
            self.poll_and_check()
            time.sleep(POLL_INTERVAL)

    def apt_finished(self, status, output):
        marker, what, t0, event = self.apt_running
        self.apt_running = None
        self.stops[-1][1] = now()
        if event is not None:
            event.effect, event.detail = "done", f"{event.detail}; status {status} after {now() - t0:.0f} s"
        self.note(f"apt-get {what} ended: status {status} after {now() - t0:.0f} s")
        self.check("package.apt-succeeds", status == "0",
                   f"apt-get {what} failed: {output.strip().splitlines()[-3:] if output.strip() else ''}")
        audit = self.g.run("dpkg --audit", check=False)[1].strip()
        self.check("package.dpkg-audit-clean", not audit, audit)
        enabled = self.g.run(f"systemctl is-enabled {UNIT} 2>/dev/null", check=False)[1].strip()
        link = self.g.run(f"ls /etc/systemd/system/dev-ttyWCH0.device.wants/{UNIT} 2>/dev/null", check=False)[0] == 0
        # What this run leaves, not the world: the next step's draw may
        # already have changed that (an apt run drawn behind this one).
        if what != "purge":
            self.check("package.enablement", enabled == "enabled" and link,
                       f"installed, but is-enabled says '{enabled}', wants link {'there' if link else 'missing'}")
        else:
            self.check("package.enablement", not link, "purged, but the device's wants link is still there")

    def unit_changed(self, before, timeout=5.0):
        """Waits for the unit's state to change from `before` (a unit_state());
        the new state's text, or None."""
        t0 = now()
        while now() - t0 < timeout:
            st = self.g.unit_state()
            if (st.get("ActiveState"), st.get("SubState"), st.get("InactiveExitTimestampMonotonic"),
                    st.get("MainPID")) != (before.get("ActiveState"), before.get("SubState"),
                                           before.get("InactiveExitTimestampMonotonic"), before.get("MainPID")):
                return (f"{before.get('ActiveState')}/{before.get('SubState')} -> "
                        f"{st.get('ActiveState')}/{st.get('SubState')}")
            time.sleep(0.2)
        return None

    # --- the proofs that wait -------------------------------------------------------
    def end_fault(self, what, detail):
        """A tool's or the configuration's fault ended now: its proof is due."""
        for p in self.pending:
            if p[1][:len(what)] == what and p[2] is None:
                p[2] = now()
        if detail:
            self.note(detail)

    def resolve_pending(self, force=False):
        """Reads the proofs of the events whose fault has ended (of all of
        them, `force`d, once the schedule is over or at a reboot)."""
        due = [p for p in self.pending if force or (p[2] is not None and now() >= p[2] + 2.0)]
        if not due:
            return
        self.check_journal()
        for p in due:
            self.pending.remove(p)
            event, what, until = p
            until = now() if until is None else until
            if what[0] == "tool":
                tool, mode = what[1], what[2]
                ran = [t for t, trace in self.traces if event.at <= t <= until + 2.0 and trace == f"{tool}: {mode}"]
                proof = (f"the stand-in ran {len(ran)} times in mode {mode}, the first {ran[0] - event.at:.0f} s in"
                         if ran else f"the stand-in never ran in mode {mode}: no daemon sampled meanwhile")
            else:
                fault = what[1]
                reports = [t for t in self.config_reports if event.at <= t <= until + 2.0]
                cycles = [c for c in self.panel.cycles() if c.start >= event.at and c.end <= until
                          and screen_of(rows_of(c)) == "figures"]
                if reports:
                    ran = reports
                    proof = f"the daemon reported it {len(reports)} times, the first {reports[0] - event.at:.0f} s in"
                elif fault in ("other WANs", "rewritten while read") and cycles:
                    ran = cycles
                    proof = f"{len(cycles)} whole cycles read it"
                else:
                    ran = []
                    proof = "no daemon read it"
            event.effect = "done" if ran else "no-op"
            event.detail = f"{event.detail}; {proof}"
            log(f"  #{event.number} {event.kind}: {proof}")

    def watch_floods(self):
        """The simulator's FLOOD line ends the oldest flood still under way:
        its proof and its end."""
        with self.panel.lock:
            lines = self.panel.lines[self.flood_checked:]
            self.flood_checked = len(self.panel.lines)
        for t, line in lines:
            if not line.startswith("FLOOD "):
                continue
            open_floods = [f for f in self.floods if f[1] is None]
            if not open_floods:
                continue
            flood = open_floods[0]
            flood[1] = t
            sent = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
            event = flood[2]
            event.effect = "done" if sent.get("bytes", "0") not in ("0", "") else "no-op"
            event.detail = f"the simulator sent {sent.get('bytes', '?')} bytes (lost {sent.get('lost', '?')})"
            log(f"  #{event.number} {event.kind}: {event.detail}")

    # --- the state and the invariants ---------------------------------------------
    def check(self, name, ok, detail):
        self.checks[name] = self.checks.get(name, 0) + 1
        if not ok:
            raise Broken(name, detail)

    def read_state(self):
        """The unit's and the stopped screen's state, the unit's cgroup, the
        processes (with their cgroups and ages), who holds a USB serial port
        once the panel is gone, and apt's status: one command of few
        processes, since every process start is slow under TCG."""
        apt_marker = self.apt_running[0] if self.apt_running else "/nonexistent"
        # The state is as new as the read's start at least; a read takes up
        # to seconds under load, and what the panel got meanwhile may be newer
        # than the state read: the panel is compared up to the read's start.
        asked = now()
        out = self.g.out(
            f"systemctl show -p ActiveState,SubState,Result,MainPID,LoadState,ExecMainCode,ExecMainStatus,"
            f"StateChangeTimestampMonotonic,ExecMainExitTimestampMonotonic,ExecMainStartTimestampMonotonic,"
            f"InactiveExitTimestampMonotonic,ActiveEnterTimestampMonotonic,ActiveExitTimestampMonotonic "
            f"{UNIT} {SCREEN_UNIT} | sed '/^$/,$ s/^/screen./'; "
            f"echo procs=$(cat {UNIT_CGROUP_PROCS} 2>/dev/null); "
            # The state again: a start (a plug) between the state and the
            # cgroup's read puts its first process there.
            f"echo after=$(systemctl show -p ActiveState,InactiveExitTimestampMonotonic --value {UNIT} | "
            "paste -sd/); "
            "echo device=$([ -e /dev/ttyWCH0 ] && echo 1 || echo 0); "
            # Who holds the panel's port (a USB serial node) open, once the
            # panel is gone.
            "echo port=$([ -e /dev/ttyWCH0 ] || find /proc/[0-9]*/fd -lname '/dev/ttyUSB*' 2>/dev/null | "
            "cut -d/ -f3 | sort -u); "
            f"echo apt=$(cat {apt_marker}.status 2>/dev/null); "
            "echo ps=; ps -eo pid=,etimes=,comm=,cgroup:300=,args= 2>/dev/null", timeout=60)
        head, _, table = out.partition("ps=\n")
        state = dict(line.split("=", 1) for line in head.splitlines() if "=" in line)
        state["host"] = asked
        state["processes"] = [p for p in (line.split(None, 4) for line in table.splitlines()) if len(p) >= 4]
        return state

    def judge_processes(self, st):
        """From the process table: the age of the oldest stand-in that hangs
        (a sleep in the unit's cgroup), and the package's programs, the tools
        and their stand-ins (`timeout`, the stand-in shells, `sleep infinity`)
        outside the service's and the stopped screen's cgroups (and outside
        this command channel's, whose scripts name them). A process that is
        ending may outlive its unit's cgroup, which then reads "(deleted)".
        ps prints "-" where it read no cgroup but the root one: a process
        reaped between its reads, or one in the root cgroup. Such a process
        of ours is looked up once more, and passed over if it is gone (or its
        PID now names another program), else judged by its cgroup then."""
        hung, outside = 0, []
        for p in st["processes"]:
            pid, age, comm, cgroup = p[:4]
            args = p[4] if len(p) > 4 else ""
            ours = (comm in ("panel-statusd", SCREEN_COMM, "service-at-rest", "bmon", "sar", "sadc", "timeout") or
                    args == "sleep infinity" or args.startswith("/bin/sh /usr/local/bin/"))
            if cgroup == "-":
                if not ours:
                    continue
                again = self.g.out(f"cat /proc/{pid}/comm /proc/{pid}/cgroup 2>/dev/null || echo gone",
                                   timeout=60).splitlines()
                if again[:1] != [comm] or again[-1:] == ["gone"]:
                    continue
                cgroup = next((line for line in again[1:] if line.startswith("0::")), "(unreadable)")
            cgroup = cgroup.split("::", 1)[-1].removesuffix(" (deleted)")
            if cgroup.endswith(f"system.slice/{UNIT}"):
                if comm == "sleep" and age.isdigit():
                    hung = max(hung, int(age))
                continue
            if cgroup.endswith(f"system.slice/{SCREEN_UNIT}") or cgroup.endswith("system.slice/panel-vm-agent.service"):
                continue
            if ours:
                outside.append(f"{pid}:{comm}:{cgroup}")
        return hung, outside

    def poll_and_check(self):
        st = self.read_state()
        t = st["host"]
        if now() - t > SLOW_POLL:
            log(f"  [{t - self.started:7.1f} s] the state took {now() - t:.1f} s to read")
        name = f"{st.get('ActiveState')}/{st.get('SubState')}"
        if name != self.last_state:
            self.state_log.append((t, name))
            self.last_state = name
        if st.get("ActiveState") == "deactivating":
            # One stop: the poll may miss the unit's start between two stops
            # (while an event is applied), not its new activation's time.
            start = st.get("InactiveExitTimestampMonotonic")
            if self.stopping_since is None or start != self.stopping_start:
                self.stopping_since, self.stopping_start = t, start
        else:
            self.stopping_since = None
        if self.stopping_since is not None:
            self.check("bounded.stop-time", t - self.stopping_since <= STOP_TIME_LIMIT,
                       f"stopping for {t - self.stopping_since:.0f} s")
        hung, st["outside"] = self.judge_processes(st)
        if hung >= HANG_SEEN:
            self.hangs_seen.append(t)
        if self.apt_running and st.get("apt"):
            out = self.g.run(f"tail -n 5 {self.apt_running[0]}.out", check=False)[1]
            self.apt_finished(st["apt"], out)
        active = st.get("ActiveState")
        self.watch_floods()
        self.check_left_behind(st, active)
        self.check_recovery(st, active, t)
        self.check_truth(st, active, t)
        self.check_wire()
        if now() >= self.next_slow_check:
            self.check_journal()
            self.next_slow_check = now() + 30
        self.resolve_pending()

    def check_left_behind(self, st, active):
        procs = st.get("procs", "").split()
        # (systemctl prints the two in an order of its own.)
        same = sorted(st.get("after", "").split("/")) == sorted([active, st.get("InactiveExitTimestampMonotonic")])
        if active in ("inactive", "failed") and same:
            self.check("left.cgroup-empty-when-inactive", not procs,
                       f"the unit is {active}, its cgroup holds {' '.join(procs)}")
        self.check("left.no-process-outside-the-unit", not st["outside"], " ".join(st["outside"]))
        # The service ends failed where a failure met a stop (status 255
        # while it stopped, a tool killed after TimeoutStopSec=), and the
        # panel must then say stopped (truth.*); but nothing of the package
        # stays failed once it is removed, and the stopped-screen unit never
        # fails. (A failure that no stop met: recovery.*)
        failed = [u for u, state in ((UNIT, active), (SCREEN_UNIT, st.get("screen.ActiveState")))
                  if state == "failed"]
        if failed == [UNIT] and st.get("LoadState") == "loaded":
            failed = []
        self.check("left.no-failed-unit", not failed, " ".join(failed))
        if not self.world.plugged and self.plug_periods:
            gone = self.plug_periods[-1][1]
            # Never started while the panel is absent: a start after the
            # last unplug (and no plug since).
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
            # Nothing can write to the panel once it is gone: no process
            # (the daemon, a state screen) holds the port past the stop.
            if now() - gone > STOP_LIMIT + 5:
                port = st.get("port", "").strip()
                self.check("truth.nothing-written-unplugged", not port,
                           f"{now() - gone:.0f} s after the unplug, PID {port} holds a USB serial port open")

    def stopped_by_schedule(self, since):
        """Whether an event of the schedule stopped (or restarted, or
        removed) the unit from host time `since` on, or shortly before."""
        return any(a <= now() and (b is None or b + STOP_EFFECT >= since) for a, b in self.stops)

    def check_recovery(self, st, active, t):
        """After a failure that no stop, unplug or removal followed, the unit
        is active again: RestartSec after the stop's end at the earliest,
        within RECOVERY_LIMIT, with the restarting screen between."""
        left = st.get("ActiveExitTimestampMonotonic", "0")
        if left not in ("", "0") and (self.boot_id, left) != self.leave:
            self.leave = (self.boot_id, left)
            at = self.host_of(left)
            self.failure = None if self.stopped_by_schedule(at - CLOCK_SLACK) else at
            if self.failure is not None:
                log(f"  [{at - self.started:7.1f} s] the service left the active state by a failure")
        if self.failure is None:
            return
        if self.stopped_by_schedule(self.failure - CLOCK_SLACK):
            self.failure = None  # a stop followed: the failure ends at rest
            return
        entered = st.get("ActiveEnterTimestampMonotonic", "0")
        if active == "active" and entered not in ("", "0") and self.host_of(entered) > self.failure:
            back = self.host_of(entered)
            self.check("recovery.restart-paced-from-the-stop",
                       back - self.failure >= RESTART_SEC,
                       f"active again {back - self.failure:.1f} s after the failure (RestartSec is {RESTART_SEC:.0f} s,"
                       " counted from the stop's end)")
            if self.plugged_since(self.failure - 1.0) and not any(
                    self.failure - 2.0 <= k <= back for k in self.screen_killed):
                shown = [screen_of(rows_of(c)) for c in self.panel.cycles(self.plug_periods[-1][2])
                         if self.failure - CLOCK_SLACK <= c.end <= back + CLOCK_SLACK]
                self.check("recovery.restarting-screen-between",
                           any(restarting_reason_shown(n) is not None for n in shown),
                           f"from the failure to the start {back - self.failure:.1f} s later the panel showed "
                           f"{' -> '.join(shown) or 'nothing'}")
            self.failure = None
            return
        self.check("recovery.restarted-after-a-failure", t - self.failure <= RECOVERY_LIMIT,
                   f"the service failed {t - self.failure:.0f} s ago, no stop followed, and it is "
                   f"{active}/{st.get('SubState')} (result {st.get('Result')})")

    def expected_screens(self, st, active):
        """The screens that name the unit's state, and the host time from
        which the panel must show one of them; (None, None) where the state
        names none (a stop, a start before the daemon runs). An active unit
        is checked by check_active."""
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
        if st.get("MainPID") == "0" and ended:
            if sub in ("stop-sigterm", "stop-sigkill"):
                # The daemon gone by itself, but not yet what it ran:
                # systemd waits for that before ExecStopPost='s screen, and
                # a tool that ignores SIGTERM holds it for TimeoutStopSec=
                # (panel-statusd(8), SERVICE: after a failure;
                # bounded.stop-time bounds it).
                return None, None
            # Stopping or starting, the daemon gone: its figures must not
            # stay.
            return (lambda shown: shown != "figures"), max(changed, ended)
        return None, None

    def shown(self, before):
        """What the panel shows from the lines it decoded before host time
        `before`: each row keeps the text last written to it (a command
        frame changes none), named as a screen (screen_of), with the host
        time of its oldest row. A writer takes well under a second for its
        rows: while one writes, what stood before it counts."""
        with self.panel.lock:
            lines = [(t, line) for t, line in self.panel.lines if t < before]

        def display(until):
            rows = {}
            for t, line in lines:
                if t >= until:
                    break
                m = ROW_LINE.match(line)
                if m:
                    rows[int(m.group(1))] = (m.group(2), t)
            if sorted(rows) != [1, 3, 5, 7]:
                return "nothing whole", 0.0
            return (screen_of(tuple(rows[n][0] for n in (1, 3, 5, 7))),
                    min(rows[n][1] for n in (1, 3, 5, 7)))

        now_shown = display(before)
        if now_shown[0] != "unknown" or not lines or lines[-1][0] < before - WRITE_TIME:
            return now_shown
        return display(before - WRITE_TIME)

    def screen_killed_near(self, since, t):
        return any(since - 2.0 <= k <= t for k in self.screen_killed)

    def check_truth(self, st, active, t):
        if active == "active":
            self.check_active(st, t)
            return
        names, since = self.expected_screens(st, active)
        if names is None or since is None or not self.plugged_since(since - 1.0):
            return
        # A state screen's program killed around this change wrote no screen.
        if self.screen_killed_near(since, t):
            return
        if t - since <= SCREEN_LIMIT:
            return
        shown, _ = self.shown(t - 0.2)
        self.check("truth.panel-names-the-state", names(shown),
                   f"the unit is {active}/{st.get('SubState')} (load {st.get('LoadState')}, result "
                   f"{st.get('Result')}, exit code {st.get('ExecMainCode')} status {st.get('ExecMainStatus')}) "
                   f"since {t - since:.1f} s, but the panel shows {shown}")

    def hang_in_force(self, since, t):
        """Whether a fault that can hang a cycle was in force, or a hang was
        seen, between host times `since` and `t`."""
        return (any(a <= t and (b is None or b >= since) for _, a, b in self.hangs_in_force) or
                any(since <= h <= t for h in self.hangs_seen))

    def check_active(self, st, t):
        """The daemon runs: the panel shows its starting screen (written
        since this activation began) or figures of this daemon's own whole
        cycles, never those of an earlier daemon or an earlier plug; while no
        hang is in force a fresh whole cycle comes every CYCLE_LIMIT, and its
        rows change."""
        if not self.plug_periods or self.plug_periods[-1][1] is not None:
            return
        plugged = self.plug_periods[-1][0]
        started = self.host_of(st.get("ExecMainStartTimestampMonotonic", "0") or "0")
        began = max(self.host_of(st.get(k) or "0") for k in ("InactiveExitTimestampMonotonic",
                                                               "ActiveExitTimestampMonotonic"))
        changed = self.host_of(st.get("StateChangeTimestampMonotonic", "0"))
        since = max(changed, plugged)
        if t - since <= SCREEN_LIMIT:
            return
        shown, written = self.shown(t - 0.2)
        ok = ((shown == "figures" and written >= max(started, plugged) - CLOCK_SLACK) or
              (shown == "starting" and written >= max(began, plugged) - CLOCK_SLACK))
        own = [c for c in self.panel.cycles(self.plug_periods[-1][2])
               if c.start >= max(started, plugged) - CLOCK_SLACK and c.end < t and screen_of(rows_of(c)) == "figures"]
        latest = own[-1].end if own else max(started, plugged)
        hang = self.hang_in_force(latest - WATCHDOG_SEC, t)
        # A starting screen's program killed leaves the screen before it
        # until the daemon's first whole cycle: within FRESH_LIMIT, or later
        # where a hang holds that cycle back (truth.fresh-figures below).
        killed = [k for k in self.screen_killed if since - 5.0 <= k <= t]
        if not (killed and (t - killed[-1] <= FRESH_LIMIT or (not own and hang))):
            self.check("truth.panel-names-the-state", ok,
                       f"the unit is active (PID {st.get('MainPID')}, started {t - started:.1f} s ago, plugged "
                       f"{t - plugged:.1f} s ago), but the panel shows {shown}, written {t - written:.1f} s ago")
        if not hang:
            self.check("truth.fresh-figures", t - latest <= FRESH_LIMIT,
                       f"the daemon (PID {st.get('MainPID')}) runs with the panel plugged and no hang in force, "
                       f"and its last whole cycle ended {t - latest:.0f} s ago"
                       f"{'' if own else ' (none since its start)'}")
        if own:
            older = [c for c in own if c.end <= own[-1].end - SAME_ROWS_LIMIT]
            self.check("truth.figures-change", not older or rows_of(older[-1]) != rows_of(own[-1]),
                       f"the same rows {SAME_ROWS_LIMIT:.0f} s apart: {' | '.join(rows_of(own[-1]))}")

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
        """Whether the panel's line i (not a frame) is the first open's echo
        (tests/vm/README.md): the flood's own bytes, after a plug or a
        reboot's reset and before the first command frame since, of a flood
        under way since then or since the last command frame before it."""
        t, line = timed[i]
        hex_bytes = bad_hex(line)
        if not hex_bytes or hex_bytes != FLOOD_BYTE * (len(hex_bytes) // 2):
            return False
        # The last new tty before line i: (host time, its first line).
        opens = [(p[0], p[2]) for p in self.plug_periods] + self.resets
        new = max((o for o in opens if o[1] <= i), default=None, key=lambda o: o[1])
        if new is None or any(line.startswith("CMD ") for _, line in timed[new[1]:i]):
            return False
        since = max((u for u, line in timed[:new[1]] if line.startswith("CMD ")), default=0.0)
        return any(a <= t and (b is None or b >= min(since, new[0])) for a, b, _ in self.floods)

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
        """The unit's journal: the lines per minute, no watchdog abort that
        no real hang caused, nothing of the daemon's while the panel is gone;
        and what the stand-ins and the daemon report, as proofs."""
        out = self.g.out(
            f"journalctl -q -o json --output-fields=MESSAGE,_BOOT_ID,_PID,SYSLOG_IDENTIFIER -u {UNIT} -u {SCREEN_UNIT} "
            f"-t panel-statusd --since=-90s", timeout=60)
        for line in out.splitlines():
            try:
                e = json.loads(line)
            except ValueError:
                continue
            # (journald stamps the lines of one read of a stream alike: only
            # the cursor tells them apart.)
            key = (e.get("_BOOT_ID"), e.get("__CURSOR"))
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
            if not isinstance(msg, str):
                continue
            if msg.startswith("recv "):
                self.reads_seen[key] = (host, e.get("_PID"))
            if msg.startswith(STAND_IN_TRACE):
                self.traces.append((host, msg[len(STAND_IN_TRACE):].strip()))
                continue
            if msg.startswith(CONFIG_REPORT):
                self.config_reports.append(host)
            if "Watchdog timeout" in msg:
                # The cycle hangs only where a tool was seen hanging or the
                # daemon stopped: a garbled configuration, failing tools or a
                # tool that its time limit ends must not stop it. The abort
                # ends a cycle that began at most the watchdog's time and a
                # cycle before it.
                self.check("bounded.cycle-goes-on", self.hang_seen_before(host),
                           f"a watchdog abort at {host - self.started:.0f} s with no tool seen hanging and no "
                           "daemon seen stopped in the minutes before")
            if e.get("SYSLOG_IDENTIFIER") == "panel-statusd":
                for plugged, unplugged in zip(self.plug_periods, self.plug_periods[1:] + [[None, None, None]]):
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
            flooded = any(a <= t and (b is None or t - 60.0 <= b + 60.0) for a, b, _ in self.floods)
            bound = UNFLOODED_LINES_PER_MINUTE + (FLOOD_JOURNAL_LINES * max(1, len(readers)) if flooded else 0)
            self.check("bounded.journal-lines-per-minute", i - j + 1 <= bound,
                       f"{i - j + 1} lines in the minute up to {t - self.started:.0f} s (bound {bound}"
                       f"{f', the panel flooding, {len(readers)} daemon(s) reporting reads' if flooded else ''})")

    def hang_seen_before(self, host):
        return any(host - WATCHDOG_SEC - CYCLE_LIMIT <= h <= host + CLOCK_SLACK for h in self.hangs_seen)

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
        for _, (what, tool) in take_due(self.world, vnow):
            if what == "tool":
                self.set_tool(tool, "real")
                self.end_fault(("tool", tool), f"{tool} real again")
            else:
                self.set_config("restore")
                self.end_fault(("config",), "configuration restored")

    def clear_all(self):
        """The schedule's faults ended: tools real, the configuration back,
        the package installed, the panel plugged, the service started."""
        self.wait_apt()
        for tool in list(self.world.tools):
            self.set_tool(tool, "real")
            self.end_fault(("tool", tool), f"{tool} real again")
        self.world.tools = {}
        self.world.clears = []
        if self.world.config is not None:
            self.set_config("restore")
            self.end_fault(("config",), "configuration restored")
            self.world.config = None
        self.g.run("kill -CONT $(pgrep -x panel-statusd) 2>/dev/null; true")
        if self.world.installed is None:
            self.apt("install", f"install {GUEST_PACKAGES}/{self.packages['first'][0]}", None)
            self.world.installed = "first"
            self.wait_apt()
        if not self.world.plugged:
            self.plug()
            self.world.plugged = True
        self.stop_at(now())
        self.g.run(f"systemctl --no-block start {UNIT}")
        self.note("all cleared: tools real, configuration restored, installed, plugged, started")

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
            log(f"  {e.text()}")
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
        log("\n" + self.counts_text())
        log("checks made: " + ", ".join(f"{k} {n}" for k, n in sorted(self.checks.items())))
        if self.first_open_echo:
            log(f"not frames, excused: {self.first_open_echo} bytes of the kernel's echo at a new adapter's "
                "first open, of a flood under way during that plug (or boot) or since the last frame before it")

    def counts_text(self):
        done, noop = {}, {}
        for e in self.events:
            counts = done if e.effect == "done" else noop
            counts[e.kind] = counts.get(e.kind, 0) + 1
        text = (f"effective events {sum(done.values())} by kind: "
                + (", ".join(f"{k} {n}" for k, n in sorted(done.items())) or "none"))
        if noop:
            text += ("\nno-ops (left out of the counts) by kind: "
                     + ", ".join(f"{k} {n}" for k, n in sorted(noop.items())))
        return text


def shell_word(text):
    return "'" + text.replace("'", "'\\''") + "'"


# --- the catalog -------------------------------------------------------------------------
# Each kind: when it applies (by the world), what it draws, what it makes of
# the world, and what it does to the guest, with its proof.
def nothing_drawn(rng):
    return {}


def no_change(world, params, vclock):
    pass


def has_panel(w):
    return w.plugged


def no_panel(w):
    return not w.plugged


def installed(w):
    return w.installed is not None


def runs(w):
    return w.plugged and w.installed is not None


def set_plugged(value):
    def update(world, params, vclock):
        world.plugged = value
    return update


def ev_plug(s, p):
    return "done", s.plug()


def ev_unplug(s, p):
    return "done", s.unplug()


def draw_pause(low, high):
    return lambda rng: {"pause": rng.uniform(low, high)}


def ev_replug(s, p):
    gone = s.unplug()
    time.sleep(p["pause"])
    return "done", f"{gone}; plugged again {p['pause']:.1f} s later, {s.plug()}"


def draw_lasts(low, high):
    return lambda rng: {"lasts": rng.uniform(low, high)}


def tool_fault(tool, mode):
    def update(world, params, vclock):
        world.tools[tool] = mode
        world.clears.append((vclock + params["lasts"], ("tool", tool)))

    def apply(s, p):
        s.set_tool(tool, mode)
        s.pending.append([s.events[-1], ("tool", tool, mode), None])
        return "pending", f"for {p['lasts']:.0f} s"
    return update, apply


def tool_kind(name, tool, mode):
    update, apply = tool_fault(tool, mode)
    return Kind(name, lambda w: tool not in w.tools, draw_lasts(20, LONGEST_TOOL_FAULT), update, apply)


def signal_event(sig):
    def apply(s, p):
        pid = s.g.unit_state().get("MainPID", "0")
        if pid in ("", "0"):
            return "no-op", "no daemon ran"
        status, _ = s.g.run(f"kill -{sig} {pid}", check=False)
        if status != 0:
            return "no-op", f"PID {pid} was gone before the signal"
        if sig == "STOP":
            stopped = s.g.run(f"grep -q '^State:.*stopped' /proc/{pid}/status", check=False)[0] == 0
            if stopped:
                s.hangs_seen.append(now())
            return ("done", f"PID {pid} stopped") if stopped else ("no-op", f"PID {pid} not seen stopped")
        gone = s.g.wait(f"! kill -0 {pid} 2>/dev/null", 10)
        return ("done", f"PID {pid} ended") if gone else ("done", f"PID {pid} hit, still there 10 s later")
    return apply


def ev_kill_screen(s, p):
    s.stop_at(now())
    s.g.run(f"systemctl --no-block restart {UNIT}")
    status, out = s.g.run(f"end=$((SECONDS + 15)); while [ $SECONDS -lt $end ]; do "
                          f"p=$(pgrep -x {SCREEN_COMM}) && {{ kill -KILL $p; echo \"killed $p\"; exit 0; }}; "
                          "sleep 0.01; done; echo none", timeout=60, check=False)
    if out.startswith("killed"):
        s.screen_killed.append(now())
        return "done", f"after a restart: PID {out.split()[1]}"
    return "no-op", "after a restart, no state screen ran within 15 s"


def systemctl_event(verb):
    def apply(s, p):
        before = s.g.unit_state()
        # (A start ends a restart's wait too.)
        s.stop_at(now())
        status, _ = s.g.run(f"systemctl --no-block {verb} {UNIT}", check=False)
        changed = s.unit_changed(before)
        if changed is None:
            return "no-op", f"systemctl {verb} (status {status}): the unit stayed {before.get('ActiveState')}"
        return "done", changed
    return apply


def ev_stop_in_restart_wait(s, p):
    pid = s.g.unit_state().get("MainPID", "0")
    if pid in ("", "0"):
        return "no-op", "no daemon ran"
    s.stop_at(now())
    s.g.run(f"kill -KILL {pid}", check=False)
    waited = s.g.wait(f"[ \"$(systemctl show -P SubState {UNIT})\" = auto-restart ]", 20)
    time.sleep(p["pause"])
    s.stop_at(now())
    s.g.run(f"systemctl --no-block stop {UNIT}", check=False)
    if not waited:
        return "no-op", f"SIGKILL of PID {pid}, but no restart wait came; stopped anyway"
    return "done", f"SIGKILL of PID {pid}, stop {p['pause']:.1f} s into the wait"


def ev_restart_in_start(s, p):
    before = s.g.unit_state()
    s.stop_at(now())
    s.g.run(f"systemctl --no-block restart {UNIT}", check=False)
    changed = s.unit_changed(before, min(p["pause"], 5.0))
    time.sleep(max(0.0, p["pause"] - (now() - s.events[-1].at)))
    s.stop_at(now())
    s.g.run(f"systemctl --no-block restart {UNIT}", check=False)
    if changed is None:
        return "no-op", f"the first restart changed nothing; again {p['pause']:.1f} s later"
    return "done", f"{changed}; and again {p['pause']:.1f} s later"


def ev_daemon_reload(s, p):
    status, _ = s.g.run("systemctl daemon-reload", timeout=60, check=False)
    return ("done" if status == 0 else "no-op"), f"status {status}"


def set_installed(value):
    def update(world, params, vclock):
        world.installed = value
    return update


def ev_apt_upgrade(s, p):
    s.apt("upgrade", f"install {GUEST_PACKAGES}/{s.packages['upgrade'][0]}", s.events[-1])
    return "pending", s.packages["upgrade"][1]


def ev_apt_reinstall(s, p):
    which = s.world.installed
    s.apt("reinstall", f"install --reinstall {GUEST_PACKAGES}/{s.packages[which][0]}", s.events[-1])
    return "pending", s.packages[which][1]


def ev_apt_purge(s, p):
    s.purge_began = now()
    s.apt("purge", "purge panel-statusd", s.events[-1])
    return "pending", ""


def ev_apt_install(s, p):
    s.apt("install", f"install {GUEST_PACKAGES}/{s.packages['first'][0]}", s.events[-1])
    return "pending", s.packages["first"][1]


def config_kind(fault):
    def update(world, params, vclock):
        world.config = fault
        world.clears.append((vclock + params["lasts"], ("config", None)))

    def apply(s, p):
        s.set_config(fault)
        s.pending.append([s.events[-1], ("config", fault), None])
        return "pending", f"for {p['lasts']:.0f} s"
    return Kind(f"configuration: {fault}", lambda w: w.config is None, draw_lasts(30, 150), update, apply)


def ev_config_churn(s, p):
    s.guest_bg(f"end=$((SECONDS + 6)); while [ $SECONDS -lt $end ]; do head -c 90 {CONFIG_ORIGINAL} >{CONFIG}; "
               f"cat {CONFIG_ORIGINAL} >{CONFIG}; done")
    s.pending.append([s.events[-1], ("config", "rewritten while read"), now() + 7.0])
    return "pending", "rewritten in place for 6 s"


def ev_flood(s, p):
    s.panel.proc.send_signal(signal.SIGUSR1)
    s.floods.append([now(), None, s.events[-1]])
    return "pending", f"at the line's rate for {SCHEDULE_FLOOD_SECONDS:.0f} s"


def after_reboot(world, params, vclock):
    # /run is new: the tools are real again.
    world.tools = {}
    world.clears = [c for c in world.clears if c[1][0] != "tool"]


def ev_reboot(s, p):
    mark = s.panel.mark()
    was_running = s.g.unit_state().get("ActiveState") in ("active", "activating")
    old_boot = s.boot_id
    # The stand-ins' traces of this boot, before its journal is gone from
    # the runner's reach.
    s.end_fault(("tool",), "")
    s.resolve_pending()
    s.check_journal()
    t0 = now()
    s.stops.append([t0, None])
    # In the background: the guest may go down before the command channel
    # answers.
    s.guest_bg("systemctl reboot")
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
    reset = s.g.qmp.wait_event("RESET", t0, 5)
    with s.panel.lock:
        s.resets.append((reset, next((i for i in range(mark, len(s.panel.lines)) if s.panel.lines[i][0] >= reset),
                                     len(s.panel.lines))))
    s.g.wait_running()
    s.sync_clock()
    s.stops[-1][1] = now()
    for h in s.hangs_in_force:
        if h[2] is None:
            h[2] = now()
    s.apt_running = None
    names = [screen_of(rows_of(c)) for c in s.panel.cycles(mark) if c.end <= reset]
    if was_running:
        s.check("truth.stopped-screen-at-shutdown", names[-1:] == ["stopped"],
                f"from the reboot command to the guest's reset the panel showed {' -> '.join(names) or 'nothing'}")
    return "done", (f"reset {reset - t0:.0f} s after the command, up again after {now() - t0:.0f} s; "
                    f"the panel showed {' -> '.join(names) or 'nothing'} before the reset")


KINDS = [
    Kind("plug", no_panel, nothing_drawn, set_plugged(True), ev_plug),
    Kind("unplug", has_panel, nothing_drawn, set_plugged(False), ev_unplug),
    Kind("replug within 1 s", has_panel, draw_pause(0.1, 1.0), no_change, ev_replug),
    Kind("replug within RestartSec", has_panel, draw_pause(1.0, RESTART_SEC - 0.5), no_change, ev_replug),
    tool_kind("sar hangs", "sar", "hang"),
    tool_kind("sar fails (status 255)", "sar", "garbage"),
    tool_kind("bmon hangs", "bmon", "hang"),
    tool_kind("bmon fails", "bmon", "fail"),
    tool_kind("bmon ignores its time limit", "bmon", "ignore-limit"),
    Kind("SIGKILL of the daemon", runs, nothing_drawn, no_change, signal_event("KILL")),
    Kind("SIGSTOP of the daemon", runs, nothing_drawn, no_change, signal_event("STOP")),
    Kind("SIGTERM of the daemon", runs, nothing_drawn, no_change, signal_event("TERM")),
    Kind("SIGKILL of the state screen", runs, nothing_drawn, no_change, ev_kill_screen),
    Kind("systemctl stop", installed, nothing_drawn, no_change, systemctl_event("stop")),
    Kind("systemctl start", installed, nothing_drawn, no_change, systemctl_event("start")),
    Kind("systemctl restart", installed, nothing_drawn, no_change, systemctl_event("restart")),
    Kind("stop in the restart wait", runs, draw_pause(0.0, RESTART_SEC - 3.0), no_change, ev_stop_in_restart_wait),
    Kind("restart during a start", installed, draw_pause(0.2, 4.0), no_change, ev_restart_in_start),
    Kind("daemon-reload", lambda w: True, nothing_drawn, no_change, ev_daemon_reload),
    Kind("apt upgrade", lambda w: w.installed == "first", nothing_drawn, set_installed("upgrade"), ev_apt_upgrade),
    Kind("apt reinstall", installed, nothing_drawn, no_change, ev_apt_reinstall),
    Kind("apt purge", installed, nothing_drawn, set_installed(None), ev_apt_purge),
    Kind("apt install", lambda w: w.installed is None, nothing_drawn, set_installed("first"), ev_apt_install),
    config_kind("other WANs"),
    config_kind("garbage"),
    config_kind("truncated"),
    config_kind("deleted"),
    config_kind("over 1 MiB"),
    config_kind("unreadable"),
    Kind("configuration: rewritten while read", lambda w: w.config is None, nothing_drawn, no_change,
         ev_config_churn),
    Kind("panel floods the line", has_panel, nothing_drawn, no_change, ev_flood),
    Kind("reboot with the panel plugged", has_panel, nothing_drawn, after_reboot, ev_reboot),
]
KIND_NAMES = {k.name for k in KINDS}
# Where a precondition holds most of the time the panel would be gone as
# often as there: plugging comes back quickly.
WEIGHTS = {"plug": 6, "reboot with the panel plugged": 0.5}


def run_schedule(s, rng, kinds, minutes, events, planned):
    """Applies the plan, drawing it again as it goes: each draw must be the
    planned one (the draw reads nothing back from the guest)."""
    s.note(f"start, seed {s.seed}")
    s.note(f"the panel plugged for the start: {s.plug()}")
    s.world.plugged = True
    s.wait_until(now() + CYCLE_LIMIT)
    drawn = steps = 0
    while (events is None or drawn < events) and (minutes is None or s.vclock < minutes * 60):
        gap = draw_gap(rng)
        s.wait_gap(gap)
        step = draw_kind(rng, s.world, kinds, gap, s.vclock)
        s.check("schedule.applies-its-plan", steps < len(planned) and step == planned[steps],
                f"step {steps + 1} drew {step.text()}, the plan has "
                f"{planned[steps].text() if steps < len(planned) else 'no more steps'}")
        steps += 1
        if not step.kind:
            if not s.world.clears:
                s.note("no chosen kind applies, and nothing in force ends by itself: the schedule ends")
                break
            continue
        kind = next(k for k in kinds if k.name == step.kind)
        if kind.name.startswith("apt") or kind.name.startswith("reboot"):
            s.wait_apt()
        drawn += 1
        e = Event(drawn, kind.name, step.params, now(), now() - s.started, s.guest_now())
        s.events.append(e)
        e.effect, e.detail = kind.apply(s, step.params)
        log(f"  {e.text()}")
    s.check("schedule.applies-its-plan", steps == len(planned),
            f"{steps} steps applied, the plan has {len(planned)}")
    # The last event's effects are checked too: the screen SCREEN_LIMIT after
    # the unit's last change, also where a stop that a tool holds ends up to
    # STOP_TIME_LIMIT after the event; where a failure waits for its restart,
    # until the restart is due at the latest.
    t0 = now()
    end = t0 + SCREEN_LIMIT + 5
    while now() < end:
        s.wait_until(min(end, now() + POLL_INTERVAL))
        if s.state_log:
            end = min(t0 + STOP_TIME_LIMIT + SCREEN_LIMIT + 5, max(end, s.state_log[-1][0] + SCREEN_LIMIT + 5))
    while s.failure is not None and now() < s.failure + RECOVERY_LIMIT + 5:
        s.wait_until(min(now() + POLL_INTERVAL, s.failure + RECOVERY_LIMIT + 5))
    s.clear_all()
    s.liveness()
    s.resolve_pending(force=True)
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
    ap.add_argument("--plan", action="store_true", help="print the draw and end, without a guest")
    args = ap.parse_args()
    if args.list:
        for k in KINDS:
            print(k.name)
        return 0
    if (not args.build and not args.plan) or (args.minutes is None and args.events is None):
        ap.error("BUILD_DIR (or --plan) and --minutes M or --events K are needed")
    kinds = KINDS
    if args.kinds:
        wanted = [n.strip() for n in args.kinds.split(",") if n.strip()]
        unknown = [n for n in wanted if n not in KIND_NAMES]
        if unknown:
            ap.error(f"no such kind: {', '.join(unknown)} (--list names them)")
        kinds = [k for k in KINDS if k.name in wanted]
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    planned = plan(seed, kinds, args.minutes, args.events)
    if args.plan:
        print(f"seed {seed}: {sum(1 for p in planned if p.kind)} events in {len(planned)} steps")
        for n, step in enumerate(planned, 1):
            print(f"  {n:3d}. {step.text()}")
        return 0
    rng = random.Random(seed)
    build = os.path.abspath(args.build)
    # The commit of the tree as the run starts; "unknown" rather than the
    # later HEAD that the record would name by itself.
    commit = subprocess.run([RECORD, "--commit"], stdout=subprocess.PIPE, check=False).stdout.decode().strip() \
        or "unknown"
    log(f"fault schedule: seed {seed}, {sum(1 for p in planned if p.kind)} events planned")
    status, work = begin_guest_test("fault_schedule", build, "panel-vm-faults.")
    if status is not None:
        return status
    children = Children()
    image = None
    sched = None
    failed = True
    result = "passed"
    try:
        image, base, packages = prepare(build, work)
        panel = Panel(os.path.join(build, "tools/panel-sim/panel-sim"), work, children,
                      ["--flood-on-signal", "--flood-rate", "line", "--flood-ms",
                       str(int(SCHEDULE_FLOOD_SECONDS * 1000)), "--flood-hex", FLOOD_BYTE])
        guest = Guest(work, base, image, children)
        log(f"booted in {guest.boot(reboot=True):.0f} s")
        guest.run(f"mkdir -p {os.path.dirname(CONFIG_ORIGINAL)} && cp {CONFIG} {CONFIG_ORIGINAL}")
        sched = Schedule(guest, panel, packages, seed, work)
        sched.sync_clock()
        run_schedule(sched, rng, kinds, args.minutes, args.events, planned)
        failed = False
        sched.report(None)
    except Broken as e:
        log(f"broken after {now() - sched.started:.0f} s")
        sched.report(str(e))
        log(f"\nfault schedule: FAILED, seed {seed}: {e}")
        result = f"broken: {e.name} after {now() - sched.started:.0f} s"
    except TestFailure as e:
        if sched is not None:
            sched.report(f"the run itself: {e}")
        log(f"\nfault schedule: FAILED, seed {seed}: {e}")
        result = f"the run itself failed: {str(e).splitlines()[0]}"
    finally:
        end_guest_test(sched.g if sched is not None else None, children, image, work, failed)
    if not failed:
        log(f"\nfault schedule: passed, seed {seed}")
    if os.environ.get("PANEL_RECORD") == "1" and sched is not None:
        record_run(sched, args, result, commit)
    return 1 if failed else 0


RECORD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "record")


def record_run(sched, args, result, commit):
    """Appends the run to records/schedule.md through scripts/record, under
    the commit read at the run's start."""
    here = os.path.dirname(os.path.abspath(__file__))
    command = (f"python3 tests/vm/fault_schedule.py BUILD_DIR --seed {sched.seed}"
               + (f" --minutes {args.minutes:g}" if args.minutes is not None else f" --events {args.events}")
               + (f" --kinds {shell_word(args.kinds)}" if args.kinds else ""))
    done = sum(1 for e in sched.events if e.effect == "done")
    figures = (f"{(now() - sched.started) / 60:.1f} min, {done} effective events "
               f"({len(sched.events) - done} no-ops){'' if args.seed is not None else ', a fresh seed'}; {result}")
    subprocess.run([RECORD, os.path.join(here, "records", "schedule.md"), command, figures], check=False,
                   env=dict(os.environ, PANEL_RECORD_COMMIT=commit))


if __name__ == "__main__":
    sys.exit(main())
