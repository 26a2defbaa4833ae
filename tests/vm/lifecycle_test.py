#!/usr/bin/env python3
"""The appliance's whole life with its panel, on a booted guest.

A QEMU guest (TCG) runs Debian 12 with real systemd and udev and the package
built from the tree. The panel is an emulated USB serial adapter, plugged and
unplugged through QMP, whose far end is the panel simulator. The scenarios
(SCENARIOS, at the end) run in order on the same guest; each measured time is
checked against its bound in the table, and a table of the times is printed
at the end. The guest's plumbing is in vmguest.py.

Usage: lifecycle_test.py BUILD_DIR
  BUILD_DIR: a configured release build tree (panel-sim, appliance-traffic and
  the programs built; the packages are made from it with cpack).
Environment: PANEL_VM_CACHE (the base image's cache directory, default
/var/cache/panel-statusd-vm); PANEL_VM_KEEP=1 keeps the work directory;
PANEL_VM_SCENARIOS="plug,unplug mid-cycle" runs only the named scenarios
(after the boot, in the table's order: for work on one of them);
PANEL_TEST_NO_SKIP=1 makes a skip a failure; PANEL_RECORD=1 appends the run
to records/lifecycle.md (scripts/record).
Exit status: 0 all passed, 1 a failure, 77 skipped: a prerequisite is missing
(one sentence says which).
"""

import os
import platform
import re
import subprocess
import sys
import time
from typing import Callable, NamedTuple, Optional

sys.dont_write_bytecode = True  # no compiled Python in the tree

from vmguest import (GUEST_PACKAGES, MODEL_ROW, SCREENS, UNIT, UNIT_CGROUP_PROCS, UPGRADE_SUFFIX,  # noqa: E402
                     Children, Guest, Panel, TestFailure, bad_hex, base_image, begin_guest_test, end_guest_test,
                     is_status_cycle, log, make_package, now, package_version, prepare_disk, rows_of, screen_of)

# --- the design's figures --------------------------------------------------------
# The unit's restart delay after a failure.
RESTART_SEC = 10.0
# The unit's watchdog, counted from the end of the last whole cycle.
WATCHDOG_SEC = 60.0
# A cycle ends 100 ms (the pause after row 7) plus the 3 s sleep after its
# last row frame; only then does the daemon tell the watchdog.
CYCLE_END_AFTER_ROWS = 0.1 + 3.0
# What the guest's uplinks carry to counted interfaces (tests/vm/guest,
# panel-vm-uplinks): upload and download in bytes/s.
EXPECTED_UP, EXPECTED_DOWN = 12000.0, 24000.0

# --- the bounds of this guest ------------------------------------------------------
# One refresh cycle of the guest: eight bmon calls (six modems, one WAN
# uplink, the Wi-Fi), each stopped after 3 s by the guest's timeout
# stand-in, sar 2 s and 3.4 s of pauses: 29.4 s by the design. A panel that
# is plugged in or a daemon that is started shows its first whole cycle
# within CYCLE_LIMIT. Under TCG every command starts slower, the more so on
# a busy machine (the periods measured: tests/vm/records/lifecycle.md). 50 s
# stays below two guest cycles (58.8 s), so a daemon whose first cycle is
# lost or cut, and whose first whole cycle is its second, fails.
CYCLE_LIMIT = 50.0
# From any moment on, the first cycle that starts after it: the cycle under
# way then is not whole after it, so the next one ends within two cycles.
NEXT_WHOLE_CYCLE_LIMIT = 2 * CYCLE_LIMIT
# The start: the node from the plug, the daemon ready and the first frame on
# the panel take seconds, more with the machine's two cores busy (the times
# measured: tests/vm/records/lifecycle.md). The bounds tell a start on the device's
# appearance from none, or from one that waits for systemd's start timeout
# (90 s) for a readiness that never comes.
NODE_LIMIT = 15.0
START_LIMIT = 30.0
# Ready at the start, not after a cycle: the daemon says it is ready once its
# port is open and its threads run, before its first cycle's tools (eight
# bmon samples of 2 s and sar's 2 s, 18 s at the least whatever the load).
# Its first whole cycle ends at least 10 s after the readiness that the
# journal shows, or after the end of an apt that started it (which waits
# for it); a daemon that said so only after a cycle would end its first one
# before.
READY_BEFORE_CYCLE = 10.0
# The stop after an unplug, from the kernel's "USB disconnect" to systemd's
# "Stopped" line, which comes after the state screen's program
# (ExecStopPost=) has run: under TCG on a busy machine, starting a program
# under the unit's hardening takes seconds (the daemon's end to the stop's
# end after a failure, recorded in every run; tests/vm/records/lifecycle.md). 10 s still tells a
# unit that follows the device from one that waits for a stop timeout (90 s)
# or never stops.
STOP_LIMIT = 10.0
# Journal times are those of arrival at journald, which lags under load.
RESTART_LOW, RESTART_HIGH = RESTART_SEC - 1.0, RESTART_SEC + 3.0
# The watchdog's abort against the simulator's clock: the clock offset's own
# error (at most OFFSET_ERROR_LIMIT: half a round trip of the command channel,
# recorded in tests/vm/records/lifecycle.md), the journal's arrival lag and the simulator's
# line (written 50 ms after a frame's fill). 1.5 s tells the design's
# watchdog from one told before the 3 s sleep or with another WatchdogSec.
WATCHDOG_TOLERANCE = 1.5
OFFSET_ERROR_LIMIT = 0.5
# Watched after the panel has gone: a restart paced by RestartSec and a
# daemon's next cycle both fall inside.
SILENCE = RESTART_SEC + CYCLE_LIMIT
RATE_TOLERANCE = 0.25
# A state screen after the daemon's end: the screen's program starts under
# the unit's hardening under TCG, which takes seconds on a busy machine
# (tests/vm/records/lifecycle.md); 8 s still tells a screen at the daemon's end from one
# at the next start (RestartSec and a start later) or none.
SCREEN_LIMIT = 8.0
# A panel that floods the line: random bytes at the line's rate (57600 baud,
# 8N1: 5,760 bytes a second) for FLOOD_SECONDS, after the starting screen and
# the first whole cycle (ten frames). A receiver that dumps every read put
# thousands of lines a minute into the unit's journal and overran the
# watchdog here (tests/vm/records/lifecycle.md); the receiver's budget keeps the
# unit's output under JOURNAL_LINES_PER_MINUTE.
FLOOD_SECONDS = 180
FLOOD_AFTER_FRAMES = 10
JOURNAL_LINES_PER_MINUTE = 1000

class Bound(NamedTuple):
    low: Optional[float] = None
    high: Optional[float] = None

    def holds(self, seconds):
        return (seconds is not None and (self.high is None or seconds <= self.high) and
                (self.low is None or seconds >= self.low))

    def text(self):
        if self.low is not None and self.high is not None:
            return f"{self.low:g}-{self.high:g} s"
        if self.high is not None:
            return f"at most {self.high:g} s"
        if self.low is not None:
            return f"at least {self.low:g} s"
        return ""


RECORDED = Bound()
WITHIN_CYCLE = Bound(high=CYCLE_LIMIT)


class Scenario(NamedTuple):
    name: str
    body: Callable  # body(run): drives the guest and checks
    bounds: dict    # every measure the body makes: its Bound


class Run:
    """What a scenario works with: the guest, the panel, the packages, and
    its checks and measures (bounded by the scenario's table entry)."""

    def __init__(self, guest, panel, packages, make_panel=None):
        self.guest = guest
        self.panel = panel
        self.make_panel = make_panel  # make_panel(sim_args, name): another Panel, for a fault
        self.packages = packages  # "first", "upgrade": (file name, version)
        self.results = []  # (scenario, measure, seconds, bound, ok)
        self.durations = []  # (scenario, seconds)
        self.failures = []
        self.scenario = None

    def measure(self, what, seconds):
        if what not in self.scenario.bounds:
            raise TestFailure(f"{self.scenario.name}: the measure '{what}' has no bound in SCENARIOS")
        bound = self.scenario.bounds[what]
        ok = bound.holds(seconds)
        shown = "never" if seconds is None else f"{seconds:.1f} s"
        log(f"  {'ok  ' if ok else 'FAIL'} {what}: {shown}{' (bound ' + bound.text() + ')' if bound.text() else ''}")
        self.results.append((self.scenario.name, what, seconds, bound.text(), ok))
        if not ok:
            self.failures.append(f"{self.scenario.name}: {what}: {shown}, bound {bound.text()}")

    def check(self, what, ok, detail=""):
        detail = f": {detail}" if detail else ""
        log(f"  {'ok  ' if ok else 'FAIL'} {what}{detail}")
        if not ok:
            self.failures.append(f"{self.scenario.name if self.scenario else 'whole run'}: {what}{detail}")


def screen_name(cycle):
    return screen_of(rows_of(cycle))


def screens_since(panel, since, after=None):
    """What the panel showed from line `since` on (of cycles that ended after
    host time `after`): the names of its whole cycles, repeats folded into
    one (the daemon's rows every cycle)."""
    names = []
    for c in panel.cycles(since):
        if after is not None and c.end <= after:
            continue
        name = screen_name(c)
        if names[-1:] != [name]:
            names.append(name)
    return names


def elapsed(t, t0):
    """Seconds from t0 to t, or None where t never came."""
    return None if t is None else t - t0


# --- the scenarios' parts ------------------------------------------------------------
RATE_TEXT_AWK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sandbox",
                             "rate_text.awk")


def rate_bytes(text):
    """A rate text of the panel ("93.750K") in bytes per second, by the rule
    that the sandbox's scripts share."""
    out = subprocess.run(["awk", "-v", f"text={text}", "-f", RATE_TEXT_AWK], stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True, check=True).stdout.strip()
    if not out:
        raise TestFailure(f"not a rate text: {text!r}")
    return float(out)


def row3_rates(text):
    m = re.fullmatch(r"Upl:(\S+)   Downl:(\S+)", text.rstrip())
    return (rate_bytes(m.group(1)), rate_bytes(m.group(2))) if m else None


def row3_is_traffic(text):
    rates = row3_rates(text)
    return rates is not None and (
        abs(rates[0] - EXPECTED_UP) <= RATE_TOLERANCE * EXPECTED_UP and
        abs(rates[1] - EXPECTED_DOWN) <= RATE_TOLERANCE * EXPECTED_DOWN)


def row3_figures(text):
    rates = row3_rates(text)
    if rates is None:
        return f"{text!r} is not Upl:...   Downl:..."
    return (f"{text} = {rates[0]:.0f} / {rates[1]:.0f} B/s, expected {EXPECTED_UP:.0f} / "
            f"{EXPECTED_DOWN:.0f} within {RATE_TOLERANCE:.0%}")


def plug_panel(r, expect_row3=False):
    g, panel = r.guest, r.panel
    since = panel.mark()
    g0 = g.uptime()
    t0 = g.plug(panel)
    t_node = g.wait("[ -e /dev/ttyWCH0 ]", NODE_LIMIT)
    r.measure("device_add to /dev/ttyWCH0", elapsed(t_node, t0))
    node = g.out("readlink /dev/ttyWCH0 || true").strip()
    r.check("/dev/ttyWCH0 is the first adapter, ttyUSB0", node == "ttyUSB0", node or "missing")
    g.wait(f"systemctl is-active -q {UNIT}", START_LIMIT)
    r.measure("new USB device to the service ready (guest journal)",
              g.log_interval(g0, r"new .*USB device number", r"^Started panel-statusd"))
    t_cmd, _ = panel.first(since, lambda line: line.startswith("CMD "), START_LIMIT)
    r.measure("device_add to the first frame", elapsed(t_cmd, t0))
    cycle = panel.wait_cycle(since, max(1.0, t0 + CYCLE_LIMIT + 5 - now()))
    r.measure("device_add to the first whole cycle", None if cycle is None else cycle.end - t0)
    offset, _ = g.clock_offset()
    ready = g.log_time(g0, r"^Started panel-statusd")
    r.measure("ready (journal) to the first whole cycle (panel)",
              None if cycle is None or ready is None else cycle.end - (ready + offset))
    shown = screens_since(panel, since)
    r.check("the starting screen, then the figures", shown[:2] == ["starting", "figures"], " -> ".join(shown))
    if expect_row3 and cycle:
        # The first cycle after boot runs bmon cold: under emulation its
        # second sample of an uplink can come before bmon has a rate, and
        # that uplink reads zero. The next cycle runs it warm.
        seen = [cycle.rows[3].rstrip()]
        if not row3_is_traffic(seen[0]):
            later = panel.wait_cycle(cycle.index + 1, CYCLE_LIMIT + 5)
            if later:
                seen.append(later.rows[3].rstrip())
        r.check("row 3 shows the uplinks' real traffic under the unit's hardening "
                "(first or second whole cycle)", row3_is_traffic(seen[-1]),
                "; ".join(row3_figures(text) for text in seen))


# A guest condition: the stand-in sar hangs, in the unit's cgroup.
SAR_HANGS = f"grep -qx sleep $(sed 's|.*|/proc/&/comm|' {UNIT_CGROUP_PROCS})"


def unplug_panel(r, mid_cycle):
    """Pulls the panel (with `mid_cycle`, in the middle of a cycle whose sar
    hangs, so that the unit has more than the daemon to stop; without, while
    a cycle's bmon calls run); the service must stop, leave nothing, write
    nothing more, and stay silent for RestartSec and a cycle."""
    g, panel = r.guest, r.panel
    if mid_cycle:
        g.set_sar("hang")
        busy = g.wait(SAR_HANGS, CYCLE_LIMIT + 5) is not None
        r.check("unplugged in the middle of a cycle (its sar hanging)", busy)
        g.set_sar("real")
    else:
        # A daemon that has just begun a cycle's lines when the panel goes
        # rightly says so ("send data", "send error!") before its stop. The
        # pull comes 8 s after a cycle's last row: the next cycle's "send
        # data" came 5 s before it, and its next line follows the cycle's
        # tools (18 s of them at the least), so any line after the
        # disconnect is one too many. (The cycle's command frame may have
        # come before this point: its last row is waited for.)
        t_rows, _ = panel.first(panel.mark(), lambda line: line.startswith("TEXT ") and " row=7 " in line,
                                CYCLE_LIMIT + 5)
        r.check("a cycle's last row before the pull", t_rows is not None)
        time.sleep(max(0.0, t_rows + 8.0 - now()) if t_rows else 0.0)
    g0 = g.uptime()
    t0, t_deleted = g.unplug()
    r.measure("device_del to DEVICE_DELETED", t_deleted - t0)
    t_stopped = g.wait(f"[ \"$(systemctl is-active {UNIT})\" = inactive ]", 10)
    r.check("the service stops", t_stopped is not None)
    r.measure("USB disconnect to the service stopped (guest journal)",
              g.log_interval(g0, r"USB disconnect", r"^Stopped panel-statusd"))
    # The two halves: udev and systemd noticing the device's end, and the
    # stop itself.
    r.measure("USB disconnect to systemd's stopping (guest journal)",
              g.log_interval(g0, r"USB disconnect", r"^Stopping panel-statusd"))
    r.measure("stopping to stopped (guest journal)",
              g.log_interval(g0, r"^Stopping panel-statusd", r"^Stopped panel-statusd"))
    r.check("no panel-statusd process", not g.daemon_processes())
    procs = g.unit_processes()
    r.check("nothing left in the unit's cgroup", not procs, "; ".join(procs))
    gone = g.wait("[ ! -e /dev/ttyWCH0 ] && [ ! -e /dev/ttyUSB0 ]", 10)
    r.check("/dev/ttyWCH0 and ttyUSB0 are gone", gone is not None)
    state = g.unit_state()
    r.check("stopped, not failed", state.get("ActiveState") == "inactive" and state.get("Result") == "success",
            str(state))
    # Silent while the panel is absent: no restart, no line, no write.
    jmark = len(g.journal())
    time.sleep(max(0.0, SILENCE - (now() - t0)))
    later = g.journal()[jmark:]
    r.check(f"silent while absent ({now() - t0:.0f} s: RestartSec and a cycle)", not later,
            "; ".join(m for _, m in later[:5]))
    state2 = g.unit_state()
    r.check("still stopped, never restarted", state2.get("ActiveState") == "inactive" and
            state2.get("NRestarts") == state.get("NRestarts") and not g.daemon_processes(), str(state2))
    # Neither the daemon (its write reports) nor the state screen (a
    # complaint) wrote to the journal once the panel had gone.
    t_disconnect = g.log_time(g0, r"USB disconnect")
    said = [m for ts, m in g.unit_output() if t_disconnect is not None and ts > t_disconnect]
    r.check("no line of the daemon or its state screen after the disconnect", t_disconnect is not None and
            not said, "; ".join(said[:3]))


def after_failure(r, reason, screen, jmark, pmark, ended=None):
    """After the daemon failed: from the journal its end (or `ended`, in
    guest seconds, for an end that systemd logs only at debug level: a
    SIGTERM, SIGINT, SIGHUP or SIGPIPE), the restart (RestartSec later) and
    the new daemon's readiness; on the panel the restarting `screen` within
    SCREEN_LIMIT of the end, the starting screen and a fresh whole cycle.
    Returns the guest journal's lines since `jmark`."""
    g = r.guest
    offset, _ = g.clock_offset()
    stop_done = starting = started = None
    deadline = now() + CYCLE_LIMIT + RESTART_SEC + 90
    while now() < deadline and started is None:
        for ts, msg in g.journal()[jmark:]:
            if ended is None and "Main process exited" in msg:
                ended = ts
                r.check(f"the journal says why ({reason})", reason in msg, msg)
            elif ended is not None and stop_done is None and (
                    "Failed with result" in msg or "Deactivated successfully" in msg):
                # ExecStopPost= has run; RestartSec counts from here. (systemd
                # counts an end by SIGTERM, SIGINT, SIGHUP or SIGPIPE a success.)
                stop_done = ts
            elif stop_done is not None and starting is None and "Scheduled restart job" in msg:
                starting = ts
            elif starting is not None and msg.startswith("Started "):
                started = ts
                break
        if started is None:
            time.sleep(1)
    r.measure("the daemon's end to the stop's end (ExecStopPost, journal)",
              None if stop_done is None else stop_done - ended)
    r.measure("the stop's end to the restart (journal)", None if starting is None else starting - stop_done)
    r.measure("restart to ready (journal)", None if started is None else started - starting)
    # (The failed daemon may have finished a cycle after `pmark`.)
    cycle = r.panel.wait_cycle(pmark, CYCLE_LIMIT + 5, lambda c: is_status_cycle(c) and (
        ended is None or c.end > ended + offset))
    r.measure("ready to a fresh whole cycle",
              None if cycle is None or started is None else cycle.end - (started + offset))
    if ended is not None:
        ended_host = ended + offset
        shown = screens_since(r.panel, pmark, after=ended_host - OFFSET_ERROR_LIMIT)
        # (The failed daemon's last rows may have come just before its end.)
        shown = shown[1:] if shown[:1] == ["figures"] else shown
        r.check(f"the {screen} screen, the starting screen, then the figures",
                shown[:3] == [screen, "starting", "figures"], " -> ".join(shown))
        first = next((c for c in r.panel.cycles(pmark)
                      if c.end > ended_host - OFFSET_ERROR_LIMIT and screen_name(c) == screen), None)
        r.measure("the daemon's end (journal) to the restarting screen (panel)",
                  None if first is None else first.end - ended_host)
    return g.journal()[jmark:]


def apt(r, what, command):
    """Runs apt-get in the guest, non-interactive; checks it succeeded and
    returns the host times of its start and end."""
    t0 = now()
    status, out = r.guest.run(r.guest.apt_command(command), timeout=300, check=False)
    t1 = now()
    r.check(f"apt-get {what} succeeds", status == 0, out.strip().splitlines()[-1] if status and out.strip() else "")
    r.measure(f"apt-get {what}", t1 - t0)
    return t0, t1


def installed_version(g):
    return g.run("dpkg-query -W -f='${db:Status-Abbrev} ${Version}' panel-statusd", check=False)[1].strip()


# --- the scenarios -------------------------------------------------------------------------
def boot_without_panel(r):
    g = r.guest
    r.measure("boot to a running system", g.boot())
    state = g.unit_state()
    r.check("the service is inactive", state.get("ActiveState") == "inactive", str(state))
    # (systemd also forgets a unit that stopped cleanly: the empty journal
    # below is what shows that it never ran.)
    r.check("it never started", state.get("InactiveExitTimestampMonotonic") == "0" and
            state.get("NRestarts") == "0", str(state))
    enabled = g.run(f"systemctl is-enabled {UNIT}", check=False)[1].strip()
    r.check("the package enabled it", enabled == "enabled", enabled)
    lines = g.journal()
    r.check("the journal has no line of it", not lines, "; ".join(m for _, m in lines[:5]))
    r.check("no panel-statusd process", not g.daemon_processes())
    # The uplinks' traffic, for row 3 (the service itself must not depend on
    # it).
    up = g.run("systemctl is-active panel-vm-uplinks.service", check=False)[1].strip()
    r.check("the test's uplinks run", up == "active", up)


def plug(r):
    plug_panel(r, expect_row3=True)


def replug(r):
    plug_panel(r)


def show_on_journal(r):
    """panel-statusd-show on the guest's real journal: the rows of the last
    whole cycle there, as the panel got them."""
    panel = r.panel
    cycle = panel.wait_cycle(panel.mark(), NEXT_WHOLE_CYCLE_LIMIT)
    r.check("a whole cycle came", cycle is not None)
    if cycle is None:
        return
    for attempt in range(2):
        status, out = r.guest.run("panel-statusd-show", check=False)
        shown = re.findall(r"^\|(.*)\|$", out, re.M)
        last = panel.cycles(cycle.index)[-1]
        expected = [last.rows[n].ljust(32) for n in (1, 3, 5, 7)]
        if status == 0 and shown == expected:
            break
        # journald may not have written the last row's line yet.
        time.sleep(2)
    r.check("panel-statusd-show ran on the journal", status == 0, "" if status == 0 else out.strip())
    r.check("its rows are those of the last whole cycle the panel decoded", shown == expected,
            f"shown {shown}, panel {expected}")


def unplug_mid_cycle(r):
    unplug_panel(r, mid_cycle=True)


def final_unplug(r):
    unplug_panel(r, mid_cycle=False)


# A stop held this long by a test-only drop-in (an ExecStopPost= that
# sleeps), so that a panel plugged in again comes back while the service
# still stops, as it can on a busy appliance, whose stop takes seconds. The
# plug comes once the sleep runs; 12 s leaves room for its node on a busy
# machine and stays below TIMEOUT_STOP_SEC, which would end the sleep.
SLOW_STOP_SEC = 12
SLOW_STOP_DROPIN = f"/run/systemd/system/{UNIT}.d/50-vm-slow-stop.conf"
REFUSED_START = "Requested transaction contradicts existing jobs"


def refused_starts(g):
    """How often systemd refused a start against a stop under way, this boot."""
    return int(g.out(f"journalctl -q -b --no-pager | grep -c '{REFUSED_START}' || true").strip() or 0)


class SlowStop:
    """The unit's stops held SLOW_STOP_SEC by the test-only drop-in while
    inside the `with`."""

    def __init__(self, g):
        self.g = g

    def __enter__(self):
        self.g.run(f"mkdir -p {os.path.dirname(SLOW_STOP_DROPIN)} && "
                   f"printf '[Service]\\nExecStopPost=/bin/sleep {SLOW_STOP_SEC}\\n' >{SLOW_STOP_DROPIN} && "
                   "systemctl daemon-reload")

    def __exit__(self, *exc):
        self.g.run(f"rm -f {SLOW_STOP_DROPIN} && systemctl daemon-reload")


STOPPING = f"[ \"$(systemctl show -P ActiveState {UNIT})\" = deactivating ]"
# The stop in the drop-in's sleep: the daemon has ended and the unit's own
# ExecStopPost= (its screen) has run; what is left is the sleep.
IN_SLOW_STOP = (f"[ \"$(systemctl show -P SubState {UNIT})\" = stop-post ] && "
                f"grep -qx sleep $(sed 's|.*|/proc/&/comm|' {UNIT_CGROUP_PROCS})")


def reseat_while_stopping(r):
    """Pulls the panel and plugs it in again, all while the unit still
    stops (SlowStop), the plug once the unit's own stop screen has run;
    checks that it did. Returns the host time of the plug."""
    g, panel = r.guest, r.panel
    g.unplug()
    gone = g.wait("[ ! -e /dev/ttyWCH0 ]", 10)
    stopping = g.wait(IN_SLOW_STOP, 20)
    r.check("the panel pulled while the service stops", gone is not None and stopping is not None)
    t0 = g.plug(panel)
    back = g.wait("[ -e /dev/ttyWCH0 ]", NODE_LIMIT)
    state = g.unit_state()
    r.check("the panel is back while the service still stops",
            back is not None and state.get("ActiveState") == "deactivating", str(state))
    return t0


def stays_stopped(r, pmark, t_stopping):
    """After a stop that must hold: the unit inactive once the stop has ended
    and still inactive START_LIMIT later, no daemon, no start asked for since
    the stop began, and the stopped screen last on the panel."""
    g, panel = r.guest, r.panel
    ended = g.wait(f"[ \"$(systemctl is-active {UNIT})\" = inactive ]", SLOW_STOP_SEC + 20)
    r.check("the stop ended", ended is not None)
    time.sleep(START_LIMIT)
    state = g.unit_state()
    r.check("still stopped", state.get("ActiveState") == "inactive" and not g.daemon_processes(), str(state))
    offset, _ = g.clock_offset()
    since_stop = [m for ts, m in g.journal() if ts + offset > t_stopping]
    # The stop's own lines show that the journal was read over that time.
    starts = [m for m in since_stop if m.startswith("Starting panel-statusd")]
    r.check("no start since the stop began", any(m.startswith("Stopped panel-statusd") for m in since_stop)
            and not starts, "; ".join(starts) or f"{len(since_stop)} journal lines, none of the stop")
    shown = screens_since(panel, pmark)
    r.check("the stopped screen last, no starting screen", shown[-1:] == ["stopped"] and "starting" not in shown,
            " -> ".join(shown))


def operator_stop_reseated(r):
    """`systemctl stop`, and the panel re-seated while the stop runs: the
    operator's stop holds (the service stays stopped, the stopped screen
    last); a plug after the stop has ended starts it again."""
    g, panel = r.guest, r.panel
    with SlowStop(g):
        pmark = panel.mark()
        t_stop = now()
        g.run(f"systemctl --no-block stop {UNIT}")
        r.check("the service stops", g.wait(STOPPING, 10) is not None)
        reseat_while_stopping(r)
        stays_stopped(r, pmark, t_stop)
    plug_panel_again(r)


def plug_panel_again(r):
    """Pulls the panel and plugs it in again with the service at rest: it
    starts (the starting screen, then the figures)."""
    g, panel = r.guest, r.panel
    g.unplug()
    r.check("the panel pulled", g.wait("[ ! -e /dev/ttyWCH0 ]", 10) is not None)
    pmark = panel.mark()
    t0 = g.plug(panel)
    t_active = g.wait(f"systemctl is-active -q {UNIT}", START_LIMIT)
    r.measure("device_add after the stop to the service active", elapsed(t_active, t0))
    r.check("a whole cycle of figures follows", panel.wait_cycle(pmark, CYCLE_LIMIT + 5) is not None)
    shown = screens_since(panel, pmark)
    r.check("the starting screen, then the figures", shown[:2] == ["starting", "figures"], " -> ".join(shown))


def disable_now_during_stop(r):
    """The panel pulled, `systemctl disable --now` while the unplug's stop
    runs, and the panel plugged in again during it: the service stays
    stopped (the stopped screen last); enabled and started again after."""
    g, panel = r.guest, r.panel
    with SlowStop(g):
        pmark = panel.mark()
        t_stop = now()
        g.unplug()
        r.check("the service stops with the panel pulled", g.wait(STOPPING, 10) is not None)
        g.run(f"systemctl disable --now --no-block {UNIT}")
        enabled = g.run(f"systemctl is-enabled {UNIT}", check=False)[1].strip()
        r.check("disabled during the stop", enabled == "disabled" and g.wait(IN_SLOW_STOP, 20) is not None,
                f"{enabled}, {g.unit_state()}")
        g.plug(panel)
        back = g.wait("[ -e /dev/ttyWCH0 ]", NODE_LIMIT)
        state = g.unit_state()
        r.check("the panel is back while the service still stops",
                back is not None and state.get("ActiveState") == "deactivating", str(state))
        stays_stopped(r, pmark, t_stop)
    g.run(f"systemctl enable {UNIT}")
    pmark = panel.mark()
    g.run(f"systemctl start {UNIT}", timeout=60)
    r.check("enabled and started again: the figures", panel.wait_cycle(pmark, CYCLE_LIMIT + 5) is not None)


def replug_during_stop(r):
    """The panel pulled and plugged in again while the unplug's stop still
    runs: systemd refuses the start that the device's return asks for (it
    meets the stop's job), and the service must start all the same once the
    stop has ended (start-if-panel-returned): the starting screen, then the
    figures."""
    g, panel = r.guest, r.panel
    with SlowStop(g):
        refused_before = refused_starts(g)
        pmark = panel.mark()
        t0 = reseat_while_stopping(r)
        t_active = g.wait(f"systemctl is-active -q {UNIT}", SLOW_STOP_SEC + START_LIMIT)
        r.measure("device_add to the service active again", elapsed(t_active, t0))
        refused_after = refused_starts(g)
        r.check("systemd refused the start that the device's return asked for (the case at hand)",
                refused_after > refused_before, f"{refused_before} -> {refused_after} refusals")
        cycle = panel.wait_cycle(pmark, SLOW_STOP_SEC + CYCLE_LIMIT + 10)
        r.check("a whole cycle of figures follows", cycle is not None)
        shown = screens_since(panel, pmark)
        r.check("the starting screen, then the figures", shown == ["starting", "figures"], " -> ".join(shown))


def hung_sar(r):
    g, panel = r.guest, r.panel
    jmark = len(g.journal())
    g.set_sar("hang")
    t0 = now()
    t_hang = g.wait(SAR_HANGS, CYCLE_LIMIT + 5)
    r.measure("the next sar call (hangs from here)", elapsed(t_hang, t0))
    if t_hang is None:
        return
    # The restarted daemon gets the real sar again.
    g.set_sar("real")
    restart_mark = panel.mark()
    entries = after_failure(r, "status=6/ABRT", "watchdog", jmark, restart_mark)
    offset, error = g.clock_offset()
    r.check(f"the guest's clock is known within {OFFSET_ERROR_LIMIT} s", error <= OFFSET_ERROR_LIMIT,
            f"{error:.3f} s")
    abort = [ts for ts, m in entries if "Watchdog timeout" in m]
    r.check("systemd names the watchdog", bool(abort))
    # The watchdog counts from the end of the last whole cycle before the
    # hang, which the panel saw.
    before = [c for c in panel.cycles() if c.index < restart_mark and is_status_cycle(c)]
    last_end = before[-1].end + CYCLE_END_AFTER_ROWS if before else None
    r.measure("the last whole cycle's end (panel) to the watchdog's abort (journal)",
              None if not abort or last_end is None else abort[0] + offset - last_end)
    # The aborted daemon's hung pipeline went with it.
    left = [p for p in g.unit_processes() if p.endswith(" sleep")]
    r.check("nothing of the hung cycle is left", not left, "; ".join(left))


def cpu_seconds(g, pids):
    """CPU seconds (user and system) used so far by each of the guest
    processes `pids` (shell words), as a list; one that has ended is left
    out."""
    out = g.run(f"t=$(getconf CLK_TCK); for p in {pids}; do "
                "awk -v t=$t '{ print ($14 + $15) / t }' /proc/$p/stat 2>/dev/null; done", check=False)[1]
    return [float(x) for x in out.split()]


def panel_floods(r):
    """A panel that floods the line for FLOOD_SECONDS at the line's rate,
    plugged in place of the panel (none is plugged before or after): the
    daemon is never aborted, its cycles keep their period, the unit's
    journal stays under JOURNAL_LINES_PER_MINUTE, every byte of the flood is
    dumped or counted, and the rows are exact when the flood stops."""
    g = r.guest
    flood = r.make_panel(["--flood-after", str(FLOOD_AFTER_FRAMES), "--flood-ms", str(FLOOD_SECONDS * 1000),
                          "--flood-rate", "line"], "flood")
    jmark = len(g.journal())
    omark = len(g.unit_output())
    g.plug(flood)
    if g.wait(f"systemctl is-active -q {UNIT}", CYCLE_LIMIT) is None:
        raise TestFailure(f"the service was not active within {CYCLE_LIMIT} s of the flooding panel's plug")
    before = g.unit_state()
    # The CPU of journald and of the daemon: at the flood's start, its end,
    # and two quiet cycles after it.
    pids = f"$(pidof systemd-journald) {before.get('MainPID')}"
    t_frames, _ = flood.first(0, lambda line: line.startswith(("CMD ", "TEXT ")) and
                              sum(1 for _, x in flood.lines if x.startswith(("CMD ", "TEXT "))) >=
                              FLOOD_AFTER_FRAMES, 2 * CYCLE_LIMIT)
    r.check(f"the first {FLOOD_AFTER_FRAMES} frames came before the flood", t_frames is not None)
    if t_frames is None:
        return
    cpu_start, at_start = cpu_seconds(g, pids), now()
    t_end, i_end = flood.first(0, lambda line: line.startswith("FLOOD "), 2 * CYCLE_LIMIT + FLOOD_SECONDS + 30)
    r.check("the flood ran its time", t_end is not None)
    if t_end is None:
        return
    frame_times = [t for t, line in flood.lines if line.startswith(("CMD ", "TEXT "))]
    t_start = frame_times[FLOOD_AFTER_FRAMES - 1]
    cpu_end, at_end = cpu_seconds(g, pids), now()
    sent = dict(f.split("=") for f in flood.lines[i_end][1].split()[1:])
    r.check("the line took every byte of the flood at its rate", sent.get("lost") == "0" and
            abs(int(sent.get("bytes", 0)) - 5760 * FLOOD_SECONDS) <= 0.01 * 5760 * FLOOD_SECONDS,
            flood.lines[i_end][1])
    # Two whole cycles after the flood: the quiet period, and the rows.
    after = flood.wait_cycle(i_end, NEXT_WHOLE_CYCLE_LIMIT)
    later = after and flood.wait_cycle(after.index + 1, CYCLE_LIMIT + 5)
    r.check("two whole cycles after the flood", later is not None)
    if later is None:
        return
    cpu_after, at_after = cpu_seconds(g, pids), now()
    if len(cpu_start) == len(cpu_end) == len(cpu_after) == 2:
        for k, who in enumerate(("journald", "the daemon")):
            r.measure(f"{who}'s CPU in the flood, s per minute",
                      (cpu_end[k] - cpu_start[k]) * 60 / (at_end - at_start))
            r.measure(f"{who}'s CPU after it, s per minute",
                      (cpu_after[k] - cpu_end[k]) * 60 / (at_after - at_end))
    else:
        r.check("the CPU of journald and the daemon read", False, f"{cpu_start} {cpu_end} {cpu_after}")
    starts = [c.start for c in flood.cycles() if is_status_cycle(c)]
    periods = [(b - a, a, b) for a, b in zip(starts, starts[1:])]
    in_flood = [p for p, a, b in periods if b > t_start and a < t_end]
    r.measure("a quiet cycle's period (after the flood)", later.start - after.start)
    r.measure("the longest cycle's period in the flood", max(in_flood) if in_flood else None)
    r.check(f"whole cycles in the flood ({FLOOD_SECONDS} s)", len(in_flood) >= FLOOD_SECONDS // CYCLE_LIMIT,
            " ".join(f"{p:.1f}" for p in in_flood) + " s")
    # Never aborted, never restarted.
    state = g.unit_state()
    r.check("the same daemon throughout, never restarted",
            state.get("MainPID") == before.get("MainPID") and state.get("NRestarts") == before.get("NRestarts")
            and state.get("ActiveState") == "active", f"{before} -> {state}")
    aborts = [m for _, m in g.journal()[jmark:] if "Watchdog timeout" in m]
    r.check("no watchdog abort", not aborts, "; ".join(aborts[:2]))
    # The unit's journal lines in any 60 s (journal times of arrival).
    said = g.unit_output()[omark:]
    times = [ts for ts, _ in said]
    busiest, j = 0, 0
    for i in range(len(times)):
        while j < len(times) and times[j] < times[i] + 60:
            j += 1
        busiest = max(busiest, j - i)
    r.check(f"the unit's journal under {JOURNAL_LINES_PER_MINUTE} lines in any minute",
            0 < busiest < JOURNAL_LINES_PER_MINUTE, f"{busiest} at most")
    dumped = sum(int(m.group(1)) for _, msg in said
                 for m in [re.match(r"recv success,recv size is (\d+),", msg)] if m)
    left_out = sum(int(m.group(1)) for _, msg in said
                   for m in [re.match(r"recv flood, (\d+) bytes in \d+ reads not shown", msg)] if m)
    r.check("every byte of the flood dumped or counted", dumped + left_out == int(sent.get("bytes", -1)),
            f"{dumped} dumped + {left_out} left out, {sent.get('bytes')} sent")
    # The rows: the daemon's own, as its journal has them, on the panel whole.
    for attempt in range(3):
        shown = re.findall(r"^\|(.*)\|$", g.run("panel-statusd-show", check=False)[1], re.M)
        last = flood.cycles(later.index)[-1]
        if shown == [last.rows[n].ljust(32) for n in (1, 3, 5, 7)]:
            break
        time.sleep(2)  # journald may not have written the last row's line yet
    r.check("the rows after the flood exact: the panel's last whole cycle is the journal's",
            last.rows[1] == MODEL_ROW and shown == [last.rows[n].ljust(32) for n in (1, 3, 5, 7)],
            f"shown {shown}, panel {rows_of(last)}")
    bad = flood.bad_lines()
    r.check("every byte the flooding panel got was a well-formed frame", not bad, "; ".join(bad[:3]))
    # Leave the guest as it was: no panel plugged, the service stopped.
    g.unplug()
    r.check("the service stops with the flooding panel pulled",
            g.wait(f"[ \"$(systemctl is-active {UNIT})\" = inactive ]", 10) is not None)


# A panel that sends from before its plug (a panel that greets, a wrong
# device on the port). A newly plugged adapter's tty has the kernel's default
# settings, echo on, until the first program to open it makes the line raw,
# and what the panel sends while open(2) itself runs can be echoed back to
# it: no program can prevent that (README.md, "The first open's echo").
CHATTER_PLUGS = 4
# What the panel sends: "A" again and again, which an echo gives back as it
# is, so that what comes back is told from anything a program wrote.
CHATTER_BYTE = "41"
# The flood lasts this long from the simulator's start: its bytes wait in the
# adapter's socket until the port's first open, and none flow any more when
# the adapter is pulled (QEMU 7.2 once died in that device_del while they
# did: "qemu-system-x86 ... segfault" in the host's kernel log).
CHATTER_FLOOD_MS = 3000


def panel_sends_from_plug(r):
    """CHATTER_PLUGS times, a panel that floods the line at the line's rate
    from before its plug (for CHATTER_FLOOD_MS) is plugged in, and pulled
    once the daemon has written its first frame: the starting screen comes first, and every byte
    from its first frame on is a well-formed frame; what came before it, if
    anything, is the panel's own bytes (the kernel's echo), counted."""
    g = r.guest
    for n in range(1, CHATTER_PLUGS + 1):
        chatter = r.make_panel(["--flood-after", "0", "--flood-ms", str(CHATTER_FLOOD_MS), "--flood-rate", "line",
                                "--flood-hex", CHATTER_BYTE], f"chatter{n}")
        g.plug(chatter)
        # The starting screen's command frame, then the daemon's: by then
        # both programs have opened the port.
        t_daemon, _ = chatter.first(0, lambda line: line.startswith("CMD ") and
                                    sum(1 for _, x in chatter.lines if x.startswith("CMD ")) >= 2,
                                    START_LIMIT + 10)
        r.check(f"plug {n}: the starting screen and the daemon's first frame came", t_daemon is not None)
        time.sleep(2)
        g.unplug()
        r.check(f"plug {n}: the service stops with the panel pulled",
                g.wait(f"[ \"$(systemctl is-active {UNIT})\" = inactive ]", 10) is not None)
        shown = screens_since(chatter, 0)
        r.check(f"plug {n}: the starting screen first", shown[:1] == ["starting"], " -> ".join(shown))
        with chatter.lock:
            lines = [line for _, line in chatter.lines]
        first_frame = next((i for i, line in enumerate(lines) if line.startswith("CMD ")), len(lines))
        before = "".join(bad_hex(line) for line in lines[:first_frame])
        later = [line for line in lines[first_frame:] if line.startswith("BAD ")]
        r.check(f"plug {n}: every byte from the first frame on was a well-formed frame", not later,
                "; ".join(later[:2]))
        r.check(f"plug {n}: before it, only the panel's own bytes came back ({len(before) // 2} bytes)",
                before == CHATTER_BYTE * (len(before) // 2), before[:64])
        # (The flood ends CHATTER_FLOOD_MS after the simulator's start, before
        # the pull.)
        t_flood, i_flood = chatter.first(0, lambda line: line.startswith("FLOOD "), 5)
        sent = dict(f.split("=") for f in chatter.lines[i_flood][1].split()[1:]) if t_flood else {}
        r.check(f"plug {n}: the panel sent from its plug", int(sent.get("bytes", "0")) > 0,
                chatter.lines[i_flood][1] if t_flood else "no FLOOD line")
        chatter.proc.terminate()


def status_255(r):
    g = r.guest
    jmark = len(g.journal())
    pmark = r.panel.mark()
    g.set_sar("garbage")
    t0 = now()
    t_exit = g.wait(f"[ \"$(systemctl show -P ExecMainStatus {UNIT})\" = 255 ]", CYCLE_LIMIT + 5)
    r.measure("garbled sar output to the exit", elapsed(t_exit, t0))
    g.set_sar("real")
    entries = after_failure(r, "status=255", "status 255", jmark, pmark)
    r.check("the daemon said why", any("Average is error" in m for _, m in entries))


def sigkill(r):
    g = r.guest
    jmark = len(g.journal())
    pmark = r.panel.mark()
    g.run(f"kill -KILL {g.unit_state().get('MainPID')}")
    after_failure(r, "status=9/KILL", "SIGKILL", jmark, pmark)


def signalled_from_outside(r, command, signal_number, screen):
    """Signals the daemon by `command` (not the unit's stop): the restarting
    screen names the signal and the daemon is started again RestartSec
    later. systemd logs such an end only at debug level: its time and
    status are read in the restart wait, before the new daemon's start
    replaces them."""
    g = r.guest
    jmark = len(g.journal())
    pmark = r.panel.mark()
    before = g.unit_state()
    g.run(command.format(pid=before.get("MainPID")))
    waiting = g.wait(f"[ \"$(systemctl show -P SubState {UNIT})\" = auto-restart ]", SCREEN_LIMIT + 10)
    r.check("the unit waits to restart", waiting is not None, str(g.unit_state()))
    if waiting is None:
        return
    ended = dict(line.split("=", 1) for line in g.out(
        f"systemctl show -p ExecMainExitTimestampMonotonic,ExecMainStatus,Result {UNIT}").splitlines())
    r.check(f"killed by signal {signal_number}, result success",
            ended.get("ExecMainStatus") == str(signal_number) and ended.get("Result") == "success", str(ended))
    after_failure(r, "", screen, jmark, pmark,
                  ended=int(ended.get("ExecMainExitTimestampMonotonic", "0")) / 1e6)
    restarts = g.unit_state().get("NRestarts")
    r.check("systemd counted the restart", restarts == str(int(before.get("NRestarts", "0")) + 1),
            f"{before.get('NRestarts')} -> {restarts}")


def outside_sigterm(r):
    signalled_from_outside(r, "kill -TERM {pid}", 15, "SIGTERM")


def systemctl_kill_sighup(r):
    signalled_from_outside(r, f"systemctl kill -s SIGHUP {UNIT}", 1, "SIGHUP")


def stop_in_restart_wait(r):
    """`systemctl stop` while the unit waits RestartSec to restart after a
    failure: systemd ends the wait without ExecStopPost=, and the stopped
    screen must replace the restarting one all the same; then the service
    stays stopped and empty, and `systemctl start` brings the figures back."""
    g, panel = r.guest, r.panel
    pmark = panel.mark()
    jmark = len(g.journal())
    g.run(f"kill -KILL {g.unit_state().get('MainPID')}")
    waiting = g.wait(f"[ \"$(systemctl show -P SubState {UNIT})\" = auto-restart ]", SCREEN_LIMIT + 10)
    r.check("the unit waits to restart", waiting is not None)
    if waiting is None:
        return
    restarting = panel.wait_cycle(pmark, SCREEN_LIMIT, lambda c: screen_name(c) == "SIGKILL")
    r.check("the restarting screen is up before the stop", restarting is not None)
    t0 = now()
    g.run(f"systemctl stop {UNIT}")
    r.check("the stop came inside the wait", now() - waiting < RESTART_SEC, f"{now() - waiting:.1f} s after it began")
    screen = panel.wait_cycle(pmark, SCREEN_LIMIT + 5,
                              lambda c: c.start > t0 and screen_name(c) == "stopped")
    r.measure("systemctl stop to the stopped screen (panel)", None if screen is None else screen.end - t0)
    state = g.unit_state()
    r.check("inactive", state.get("ActiveState") == "inactive", str(state))
    r.check("no panel-statusd process", not g.daemon_processes())
    procs = g.unit_processes()
    r.check("nothing left in the unit's cgroup", not procs, "; ".join(procs))
    # Past the moment the restart was due, nothing has started.
    time.sleep(max(0.0, waiting + RESTART_SEC + 3 - now()))
    state = g.unit_state()
    r.check("never restarted", state.get("ActiveState") == "inactive", str(state))
    # The wait had begun before the stop; with no restart scheduled since
    # the kill, the stop is what ended it (a stop after the restart would
    # leave the stopped screen through ExecStopPost= and prove nothing).
    scheduled = [m for _, m in g.journal()[jmark:] if "Scheduled restart job" in m]
    r.check("no restart scheduled: the stop ended the wait", not scheduled, "; ".join(scheduled))
    shown = screens_since(panel, pmark)
    r.check("the restarting screen, then the stopped screen, and it stays",
            shown[-2:] == ["SIGKILL", "stopped"], " -> ".join(shown))
    pmark = panel.mark()
    g.run(f"systemctl start {UNIT}", timeout=60)
    r.check("a start brings the figures back", panel.wait_cycle(pmark, CYCLE_LIMIT + 5) is not None)


def operator_stop(r):
    """`systemctl stop` with the panel plugged: the stopped screen, within
    SCREEN_LIMIT of the stop's start; then `systemctl start`."""
    g, panel = r.guest, r.panel
    g0 = g.uptime()
    pmark = panel.mark()
    g.run(f"systemctl stop {UNIT}")
    state = g.unit_state()
    r.check("stopped, not failed", state.get("ActiveState") == "inactive" and state.get("Result") == "success",
            str(state))
    r.check("no panel-statusd process", not g.daemon_processes())
    offset, _ = g.clock_offset()
    stopping = g.log_time(g0, r"^Stopping panel-statusd")
    screen = panel.wait_cycle(pmark, 10, lambda c: screen_name(c) == "stopped")
    r.measure("the stop (journal) to the stopped screen (panel)",
              None if screen is None or stopping is None else screen.end - (stopping + offset))
    pmark = panel.mark()
    t0 = now()
    g.run(f"systemctl start {UNIT}", timeout=60)
    cycle = panel.wait_cycle(pmark, CYCLE_LIMIT + 5)
    r.measure("systemctl start to the first whole cycle", None if cycle is None else cycle.end - t0)
    shown = screens_since(panel, pmark)
    # (The stop's second stopped screen may come after the first, ahead of
    # the start, which waits for it.)
    shown = shown[1:] if shown[:1] == ["stopped"] else shown
    r.check("the starting screen, then the figures", shown[:2] == ["starting", "figures"], " -> ".join(shown))


# The unit's TimeoutStopSec=: a stop that meets a process ignoring SIGTERM
# kills it this long after.
TIMEOUT_STOP_SEC = 15
# A guest condition: the stand-in bmon's "ignore-limit" runs in the unit's
# cgroup: a sleep for ever with SIGTERM (15, bit 14 of SigIgn) ignored.
# (A subshell: its exits end the condition, not the script that waits on it.)
BMON_IGNORES_SIGTERM = (f"(for p in $(cat {UNIT_CGROUP_PROCS}); do "
                        "[ \"$(cat /proc/$p/comm 2>/dev/null)\" = sleep ] || continue; "
                        "ign=$(awk '/^SigIgn:/ { print $2 }' /proc/$p/status 2>/dev/null); "
                        "[ -n \"$ign\" ] && [ $(( 0x$ign & 0x4000 )) -ne 0 ] && exit 0; done; exit 1)")


def stop_timed_out(g, jmark):
    """Whether the unit's journal from line `jmark` on has a stop that ended
    failed on TimeoutStopSec=."""
    return any("Failed with result 'timeout'" in m for _, m in g.journal()[jmark:])


def bmon_ignores_sigterm(r, what):
    """Holds the daemon's cycle on a bmon that ignores SIGTERM, checked as
    `what`; later bmon calls are real again (the held one stays)."""
    r.guest.set_tool("bmon", "ignore-limit")
    hung = r.guest.wait(BMON_IGNORES_SIGTERM, CYCLE_LIMIT + 5)
    r.check(what, hung is not None)
    r.guest.set_tool("bmon", "real")


def tool_ignores_sigterm(r):
    """A cycle's bmon that ignores SIGTERM (its time limit's and the stop's):
    `systemctl stop` ends TimeoutStopSec later, not systemd's 90 s, the unit
    failed (result timeout) with nothing left and the stopped screen last on
    the panel. Then the panel pulled and plugged in again during such a stop:
    systemd refuses the start the device asks for, and once the stop has
    ended the service starts again by itself."""
    g, panel = r.guest, r.panel
    bmon_ignores_sigterm(r, "a cycle's bmon ignores SIGTERM")
    pmark = panel.mark()
    t0 = now()
    g.run(f"systemctl stop {UNIT}", timeout=120, check=False)
    t_stopped = now()
    r.measure("systemctl stop, a tool ignoring SIGTERM", t_stopped - t0)
    state = g.unit_state()
    r.check("failed, result timeout", state.get("ActiveState") == "failed" and state.get("Result") == "timeout",
            str(state))
    procs = g.unit_processes()
    r.check("nothing left in the unit's cgroup", not procs, "; ".join(procs))
    # (The daemon ends at the SIGTERM, and ExecStopPost= writes the stopped
    # screen then; the unit's end, failed, writes it once more through
    # OnFailure=.)
    screen = panel.wait_cycle(pmark, SCREEN_LIMIT, lambda c: c.end > t0 and screen_name(c) == "stopped")
    r.measure("systemctl stop to the stopped screen (panel)", None if screen is None else screen.end - t0)
    again = panel.wait_cycle(screen.index + 1 if screen else pmark, SCREEN_LIMIT,
                             lambda c: screen_name(c) == "stopped")
    r.check("the stopped screen written again at the failed end, TimeoutStopSec after the first",
            again is not None and screen is not None and again.start - screen.end >= TIMEOUT_STOP_SEC - 5,
            "never" if again is None or screen is None else f"{again.start - screen.end:.1f} s after the first")
    shown = screens_since(panel, pmark)
    shown = shown[1:] if shown[:1] == ["figures"] else shown
    r.check("the stopped screen alone after the daemon's last figures", shown == ["stopped"], " -> ".join(shown))

    g.run(f"systemctl start {UNIT}", timeout=60)
    bmon_ignores_sigterm(r, "again a cycle's bmon ignores SIGTERM")
    refused_before = refused_starts(g)
    pmark = panel.mark()
    jmark = len(g.journal())
    g.unplug()
    t0 = g.plug(panel)
    back = g.wait("[ -e /dev/ttyWCH0 ]", NODE_LIMIT)
    state = g.unit_state()
    r.check("the panel is back while the service still stops",
            back is not None and state.get("ActiveState") == "deactivating", str(state))
    t_active = g.wait(f"systemctl is-active -q {UNIT}", TIMEOUT_STOP_SEC + START_LIMIT)
    r.measure("device_add to the service active again (the stop failed)", elapsed(t_active, t0))
    refused_after = refused_starts(g)
    r.check("systemd refused the start that the device's return asked for",
            refused_after > refused_before, f"{refused_before} -> {refused_after} refusals")
    r.check("the stop ended failed (result timeout)", stop_timed_out(g, jmark))
    cycle = panel.wait_cycle(pmark, CYCLE_LIMIT + 5)
    r.check("a whole cycle of figures follows", cycle is not None)
    shown = screens_since(panel, pmark)
    r.check("the starting screen, then the figures, last", shown[-2:] == ["starting", "figures"],
            " -> ".join(shown))


def upgrade_with_apt(r):
    """The newer package installed with apt while the panel is plugged: the
    daemon is restarted on the new binary and the rows go on."""
    g = r.guest
    deb, version = r.packages["upgrade"]
    old_pid = g.unit_state().get("MainPID", "0")
    r.check("the daemon runs before the upgrade", old_pid != "0", old_pid)
    pmark = r.panel.mark()
    _, t_done = apt(r, "install of the newer package", f"install {GUEST_PACKAGES}/{deb}")
    status = installed_version(g)
    r.check(f"{version} is installed", status == f"ii  {version}", status)
    state = g.unit_state()
    new_pid = state.get("MainPID", "0")
    r.check("the daemon was restarted (a new PID)", new_pid not in ("0", old_pid), f"{old_pid} -> {new_pid}")
    exe_status, exe = g.run(f"readlink /proc/{new_pid}/exe; [ /proc/{new_pid}/exe -ef /usr/sbin/panel-statusd ]",
                            check=False)
    r.check("it runs the installed file (/proc/PID/exe)", exe_status == 0, exe.strip())
    r.check("only the new daemon runs", g.daemon_processes() == [new_pid], " ".join(g.daemon_processes()))
    # (The old daemon is gone by apt's end.)
    cycle = r.panel.wait_cycle(pmark, CYCLE_LIMIT + 5, lambda c: is_status_cycle(c) and c.end > t_done)
    r.measure("apt's end to a whole cycle of the new daemon", None if cycle is None else cycle.end - t_done)
    shown = screens_since(r.panel, pmark)
    r.check("across the restart: the stopped screen, the starting screen, the figures",
            "stopped" in shown and shown[shown.index("stopped"):][:3] == ["stopped", "starting", "figures"],
            " -> ".join(shown))


def remove_with_apt(r):
    """The package removed, then purged, with apt while the panel is plugged:
    the remove stops the daemon and keeps the unit's enablement (an admin's
    choice outlives a remove and a later install), only the purge drops it,
    and nothing of the package stays."""
    g = r.guest
    g0 = g.uptime()
    pmark = r.panel.mark()
    enablement = (f"ls /etc/systemd/system/*.wants/ /var/lib/systemd/deb-systemd-helper-enabled/*.wants/ "
                  f"2>/dev/null | grep -x {UNIT} || true")
    apt(r, "remove", "remove panel-statusd")
    r.check("the package is removed, its configuration kept", installed_version(g).startswith("rc"),
            installed_version(g))
    r.check("the journal says the service was stopped", g.log_time(g0, r"^Stopped panel-statusd") is not None)
    r.check("no panel-statusd process", not g.daemon_processes(), " ".join(g.daemon_processes()))
    kept = g.out(enablement).split()
    r.check("the remove kept its enablement (the device's wants link and deb-systemd-helper's record)",
            kept == [UNIT, UNIT], " ".join(kept))
    shown = screens_since(r.panel, pmark)
    r.check("the panel was left with the stopped screen", shown[-1:] == ["stopped"], " -> ".join(shown))
    apt(r, "purge", "purge panel-statusd")
    r.check("the package is gone", not installed_version(g).startswith(("ii", "rc")), installed_version(g))
    procs = g.unit_processes()
    r.check("nothing left in the unit's cgroup", not procs, "; ".join(procs))
    state = g.unit_state()
    r.check("systemd forgot the unit", state.get("LoadState") == "not-found" and
            state.get("ActiveState") == "inactive", str(state))
    left = g.out(enablement).strip()
    r.check("the purge dropped its enablement", not left, left)


def install_with_apt(r):
    """The package installed with apt on the running system with the panel
    plugged: the daemon starts at once."""
    g = r.guest
    deb, version = r.packages["first"]
    pmark = r.panel.mark()
    _, t_done = apt(r, "install on the running system", f"install {GUEST_PACKAGES}/{deb}")
    status = installed_version(g)
    r.check(f"{version} is installed", status == f"ii  {version}", status)
    enabled = g.run(f"systemctl is-enabled {UNIT}", check=False)[1].strip()
    r.check("the package enabled it", enabled == "enabled", enabled)
    state = g.unit_state()
    r.check("the daemon was started", state.get("ActiveState") == "active" and state.get("MainPID") != "0",
            str(state))
    cycle = r.panel.wait_cycle(pmark, CYCLE_LIMIT + 5)
    r.measure("apt's end to the first whole cycle", None if cycle is None else cycle.end - t_done)
    shown = screens_since(r.panel, pmark)
    r.check("the starting screen, then the figures", shown[:2] == ["starting", "figures"], " -> ".join(shown))


def remove_during_failed_stop(r):
    """`apt-get remove` while a cycle's bmon ignores SIGTERM: the removal's
    stop ends failed after TimeoutStopSec, and the package's removal must
    leave no failed unit behind (systemctl --failed would list the gone unit
    for good); the stopped screen is the panel's last. Then the package is
    installed again and the figures come back."""
    g, panel = r.guest, r.panel
    bmon_ignores_sigterm(r, "a cycle's bmon ignores SIGTERM")
    jmark = len(g.journal())
    pmark = panel.mark()
    apt(r, "remove, the stop held by the tool", "remove panel-statusd")
    r.check("the package is removed, its configuration kept", installed_version(g).startswith("rc"),
            installed_version(g))
    r.check("the removal's stop ended failed (result timeout)", stop_timed_out(g, jmark))
    failed = g.out("systemctl list-units --failed --plain --no-legend 'panel-statusd*'").strip()
    r.check("no unit of the package left failed", not failed, failed)
    procs = g.unit_processes()
    r.check("nothing left in the unit's cgroup", not procs, "; ".join(procs))
    shown = screens_since(panel, pmark)
    r.check("the panel was left with the stopped screen", shown[-1:] == ["stopped"], " -> ".join(shown))
    deb, version = r.packages["first"]
    pmark = panel.mark()
    apt(r, "install again", f"install {GUEST_PACKAGES}/{deb}")
    r.check("a whole cycle of figures follows", panel.wait_cycle(pmark, CYCLE_LIMIT + 5) is not None)


PLUG_BOUNDS = {
    "device_add to /dev/ttyWCH0": Bound(high=NODE_LIMIT),
    "new USB device to the service ready (guest journal)": Bound(high=START_LIMIT),
    "device_add to the first frame": Bound(high=START_LIMIT),
    "device_add to the first whole cycle": WITHIN_CYCLE,
    "ready (journal) to the first whole cycle (panel)": Bound(READY_BEFORE_CYCLE, CYCLE_LIMIT),
}
UNPLUG_BOUNDS = {
    "device_del to DEVICE_DELETED": RECORDED,
    "USB disconnect to the service stopped (guest journal)": Bound(high=STOP_LIMIT),
    "USB disconnect to systemd's stopping (guest journal)": RECORDED,
    "stopping to stopped (guest journal)": RECORDED,
}
RESTART_BOUNDS = {
    "the daemon's end (journal) to the restarting screen (panel)": Bound(high=SCREEN_LIMIT),
    "the daemon's end to the stop's end (ExecStopPost, journal)": RECORDED,
    "the stop's end to the restart (journal)": Bound(RESTART_LOW, RESTART_HIGH),
    "restart to ready (journal)": Bound(high=START_LIMIT),
    "ready to a fresh whole cycle": Bound(READY_BEFORE_CYCLE, CYCLE_LIMIT),
}

# The scenarios, in the order they run on one guest; each leaves the guest as
# the next expects it (the panel plugged or not). A new scenario is a body
# above and a row here with the bounds of everything it measures.
SCENARIOS = [
    Scenario("boot with no panel", boot_without_panel, {"boot to a running system": RECORDED}),
    Scenario("panel sends from its plug", panel_sends_from_plug, {}),
    Scenario("panel floods the line", panel_floods, {
        "a quiet cycle's period (after the flood)": RECORDED,
        "the longest cycle's period in the flood": WITHIN_CYCLE,
        "journald's CPU in the flood, s per minute": RECORDED,
        "journald's CPU after it, s per minute": RECORDED,
        "the daemon's CPU in the flood, s per minute": RECORDED,
        "the daemon's CPU after it, s per minute": RECORDED}),
    Scenario("plug", plug, PLUG_BOUNDS),
    Scenario("panel-statusd-show", show_on_journal, {}),
    Scenario("unplug mid-cycle", unplug_mid_cycle, UNPLUG_BOUNDS),
    Scenario("re-plug", replug, PLUG_BOUNDS),
    Scenario("re-plug during the stop", replug_during_stop, {
        "device_add to the service active again": Bound(high=SLOW_STOP_SEC + START_LIMIT)}),
    Scenario("systemctl stop with the panel re-seated", operator_stop_reseated, {
        "device_add after the stop to the service active": Bound(high=START_LIMIT)}),
    Scenario("disable --now during the unplug's stop", disable_now_during_stop, {}),
    Scenario("sar never returns", hung_sar, {
        "the next sar call (hangs from here)": WITHIN_CYCLE,
        "the last whole cycle's end (panel) to the watchdog's abort (journal)":
            Bound(WATCHDOG_SEC - WATCHDOG_TOLERANCE, WATCHDOG_SEC + WATCHDOG_TOLERANCE),
        **RESTART_BOUNDS}),
    Scenario("status 255", status_255, {"garbled sar output to the exit": WITHIN_CYCLE, **RESTART_BOUNDS}),
    Scenario("SIGKILL", sigkill, RESTART_BOUNDS),
    Scenario("SIGTERM from outside", outside_sigterm, RESTART_BOUNDS),
    Scenario("systemctl kill -s SIGHUP", systemctl_kill_sighup, RESTART_BOUNDS),
    Scenario("stop in the restart wait", stop_in_restart_wait, {
        "systemctl stop to the stopped screen (panel)": Bound(high=SCREEN_LIMIT)}),
    Scenario("systemctl stop and start", operator_stop, {
        "the stop (journal) to the stopped screen (panel)": Bound(high=SCREEN_LIMIT),
        "systemctl start to the first whole cycle": WITHIN_CYCLE}),
    Scenario("a tool ignores SIGTERM at the stop", tool_ignores_sigterm, {
        "systemctl stop, a tool ignoring SIGTERM": Bound(TIMEOUT_STOP_SEC, TIMEOUT_STOP_SEC + 10),
        "systemctl stop to the stopped screen (panel)": Bound(high=SCREEN_LIMIT),
        "device_add to the service active again (the stop failed)": Bound(high=TIMEOUT_STOP_SEC + START_LIMIT)}),
    Scenario("upgrade with apt", upgrade_with_apt, {
        "apt-get install of the newer package": RECORDED,
        "apt's end to a whole cycle of the new daemon": WITHIN_CYCLE}),
    Scenario("remove with apt", remove_with_apt, {"apt-get remove": RECORDED, "apt-get purge": RECORDED}),
    Scenario("install with apt", install_with_apt, {
        "apt-get install on the running system": RECORDED,
        "apt's end to the first whole cycle": Bound(READY_BEFORE_CYCLE, CYCLE_LIMIT)}),
    Scenario("remove with a tool ignoring SIGTERM", remove_during_failed_stop, {
        "apt-get remove, the stop held by the tool": RECORDED,
        "apt-get install again": RECORDED}),
    Scenario("final unplug", final_unplug, UNPLUG_BOUNDS),
]


# --- the run ---------------------------------------------------------------------------------
def chosen_scenarios():
    names = os.environ.get("PANEL_VM_SCENARIOS")
    if not names:
        return SCENARIOS
    wanted = {n.strip() for n in names.split(",") if n.strip()}
    unknown = wanted - {s.name for s in SCENARIOS}
    if unknown:
        raise TestFailure(f"PANEL_VM_SCENARIOS names no scenario: {', '.join(sorted(unknown))}")
    return [s for s in SCENARIOS if s.name == SCENARIOS[0].name or s.name in wanted]


def prepare(build, work):
    """The two packages (the tree's, and the same under a newer version), the
    base image and this run's disk; returns the disk, base and packages."""
    t = now()
    first = make_package(build, os.path.join(work, "deb"))
    version = package_version(first)
    upgrade = make_package(build, os.path.join(work, "deb-upgrade"), version + UPGRADE_SUFFIX)
    log(f"packages {os.path.basename(first)} and {os.path.basename(upgrade)} built in {now() - t:.1f} s")
    t = now()
    base = base_image()
    log(f"base image {base} ready in {now() - t:.1f} s")
    t = now()
    image = os.path.join(work, "root.img")
    prepare_disk(base, first, os.path.join(build, "sandbox/appliance-traffic"), image, [first, upgrade])
    log(f"disk with the package installed by apt in {now() - t:.1f} s")
    packages = {"first": (os.path.basename(first), version),
                "upgrade": (os.path.basename(upgrade), version + UPGRADE_SUFFIX)}
    return image, base, packages


def summary(run, started):
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    log(f"\nMeasured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {platform.node()} "
        f"({os.cpu_count()} cores, load average {load}) by `{' '.join(sys.argv)}`; "
        f"the run took {now() - started:.0f} s.")
    log("\n| Scenario | Measure | Time | Bound |")
    log("|---|---|---|---|")
    for scenario, what, seconds, bound, ok in run.results:
        shown = "never" if seconds is None else f"{seconds:.1f} s"
        log(f"| {scenario} | {what} | {shown}{'' if ok else ' FAIL'} | {bound} |")
    log("\n| Scenario | Took |")
    log("|---|---|")
    for scenario, seconds in run.durations:
        log(f"| {scenario} | {seconds:.0f} s |")
    if run.failures:
        log("\nFailures:")
        for f in run.failures:
            log(f"  {f}")
    log(f"\nvm lifecycle: {'FAILED' if run.failures else 'passed'}")


def main():
    if len(sys.argv) != 2:
        print("usage: lifecycle_test.py BUILD_DIR", file=sys.stderr)
        return 2
    try:
        scenarios = chosen_scenarios()
    except TestFailure as e:
        print(f"lifecycle_test: FAIL: {e}", file=sys.stderr)
        return 1
    build = os.path.abspath(sys.argv[1])
    started = now()
    status, work = begin_guest_test("lifecycle_test", build, "panel-vm.")
    if status is not None:
        return status
    children = Children()
    run = None
    image = None
    try:
        image, base, packages = prepare(build, work)
        panel = Panel(os.path.join(build, "tools/panel-sim/panel-sim"), work, children)
        guest = Guest(work, base, image, children)
        sim = os.path.join(build, "tools/panel-sim/panel-sim")
        run = Run(guest, panel, packages,
                  lambda sim_args, name: Panel(sim, work, children, sim_args, name))
        for scenario in scenarios:
            log(f"== {scenario.name}")
            run.scenario = scenario
            t = now()
            scenario.body(run)
            run.durations.append((scenario.name, now() - t))
            log(f"   ({scenario.name}: {now() - t:.1f} s)")
        run.scenario = None
        bad = panel.bad_lines()
        run.check("every byte the panel got was a well-formed frame", not bad, "; ".join(bad[:3]))
        send_errors = [m for _, m in guest.journal() if "send error" in m]
        run.check("the daemon never reported a failed write", not send_errors,
                  f"{len(send_errors)} 'send error!' lines")
    except TestFailure as e:
        print(f"lifecycle_test: FAIL: {e}", file=sys.stderr)
        if run is None:
            return 1
        run.failures.append(str(e))
    finally:
        end_guest_test(run.guest if run is not None else None, children, image, work,
                       run is None or run.failures)
    summary(run, started)
    if os.environ.get("PANEL_RECORD") == "1":
        record_run(run, started)
    return 1 if run.failures else 0


def record_run(run, started):
    """Appends the run's result and measures to records/lifecycle.md through
    scripts/record."""
    here = os.path.dirname(os.path.abspath(__file__))
    names = os.environ.get("PANEL_VM_SCENARIOS")
    command = (f'PANEL_VM_SCENARIOS="{names}" ' if names else "") + \
        "python3 tests/vm/lifecycle_test.py BUILD_DIR"
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    result = "passed" if not run.failures else f"FAILED: {run.failures[0]}"
    measures = "; ".join(
        f"{scenario}: {what} {'never' if seconds is None else f'{seconds:.1f} s'}"
        f"{'' if ok else ' FAIL'}" for scenario, what, seconds, _, ok in run.results)
    figures = f"{result}; run {now() - started:.0f} s, load average {load}; {measures}"
    subprocess.run([os.path.join(here, "..", "..", "scripts", "record"),
                    os.path.join(here, "records", "lifecycle.md"), command, figures], check=False)


if __name__ == "__main__":
    sys.exit(main())
