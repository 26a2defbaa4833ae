#!/usr/bin/env python3
"""panel-sim --flood-on-signal: each SIGUSR1 starts the flood afresh, for its
--flood-ms at its --flood-rate; one SIGUSR1 during a flood ends the running
one's report there and starts a new one. Every byte the line carried is in a
FLOOD line, and nothing is sent before the first signal or between floods.

Usage: flood_on_signal_test.py PANEL_SIM"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

RATE = 2000          # bytes a second
FLOOD_MS = 1000


def fail(message):
    print(f"flood_on_signal_test: FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def read_for(fd, seconds):
    """The bytes the pseudo-terminal's reader gets in the next `seconds`."""
    got = bytearray()
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return bytes(got)
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            got += os.read(fd, 65536)


def main():
    sim = sys.argv[1]
    work = tempfile.mkdtemp(prefix="flood-signal.")
    path_file, lines = os.path.join(work, "pty"), os.path.join(work, "lines")
    proc = subprocess.Popen([sim, "--pty", path_file, "--lines", lines, "--flood-on-signal",
                             "--flood-ms", str(FLOOD_MS), "--flood-rate", str(RATE), "--flood-hex", "5a"])
    try:
        deadline = time.monotonic() + 5
        while not (os.path.exists(path_file) and open(path_file).read().endswith("\n")):
            if time.monotonic() > deadline or proc.poll() is not None:
                fail("the simulator wrote no pseudo-terminal path")
            time.sleep(0.02)
        fd = os.open(open(path_file).read().strip(), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIFLUSH)

        quiet = read_for(fd, 0.8)
        if quiet:
            fail(f"{len(quiet)} bytes before any signal")
        # A whole flood, then a pause, then two signals 200 ms apart: the
        # second cuts the first short and starts a whole one.
        proc.send_signal(signal.SIGUSR1)
        first = read_for(fd, FLOOD_MS / 1000 + 0.7)
        proc.send_signal(signal.SIGUSR1)
        second = read_for(fd, 0.2)
        proc.send_signal(signal.SIGUSR1)
        rest = read_for(fd, FLOOD_MS / 1000 + 0.7)
        after = read_for(fd, 0.5)
        os.close(fd)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        reported = open(lines).read().splitlines()
        floods = [dict(f.split("=") for f in line.split()[1:]) for line in reported if line.startswith("FLOOD ")]
        summary = next((dict(f.split("=") for f in line.split()[1:])
                        for line in reported if line.startswith("SUMMARY ")), None)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"read {len(first)}, {len(second)}, {len(rest)} bytes; FLOOD lines {floods}")
    if len(floods) != 3:
        fail(f"{len(floods)} FLOOD lines for three floods")
    # The cut-short flood ran about 200 ms, the whole ones 1000 ms: 700 ms
    # (1400 bytes) tells the two apart however late this script sends its
    # signal on a loaded machine. A whole flood may miss the bytes that fell
    # due while the simulator was not scheduled at its very end (48 bytes,
    # 24 ms, seen under load): 90 % of its bytes still tells its rate from
    # half of it or from the line's. The bytes sent just before the third
    # signal may be read after it, so the last two floods are held to what
    # was read after the second signal together.
    whole = RATE * FLOOD_MS // 1000
    for name, got, flood, low, high in (("first", first, floods[0], 0.9 * whole, whole + 2),
                                        ("cut short", None, floods[1], 0.1 * RATE, 0.7 * RATE),
                                        ("last", None, floods[2], 0.9 * whole, whole + 2)):
        if got is not None and int(flood["bytes"]) != len(got):
            fail(f"the {name} flood: read {len(got)} bytes, FLOOD says {flood}")
        if not low <= int(flood["bytes"]) <= high:
            fail(f"the {name} flood: FLOOD says {flood}, expected {low:.0f}-{high:.0f} bytes")
        if flood["lost"] != "0":
            fail(f"the {name} flood lost bytes on a line that was read: {flood}")
    if set(first + second + rest) - {0x5a}:
        fail("a flood carried other bytes than its pattern")
    if len(second) + len(rest) != int(floods[1]["bytes"]) + int(floods[2]["bytes"]):
        fail(f"read {len(second)} + {len(rest)} bytes after the second signal, "
             f"FLOOD lines say {floods[1]['bytes']} + {floods[2]['bytes']}")
    if int(floods[1]["ms"]) > 700:
        fail(f"the flood cut short by the next signal lasted {floods[1]['ms']} ms")
    if after:
        fail(f"{len(after)} bytes after the last flood's end")
    # The summary's flood count is the last flood's, as the README says.
    if summary is None or summary.get("flood") != floods[2]["bytes"]:
        fail(f"the summary {summary} does not count the last flood's {floods[2]['bytes']} bytes")
    print("flood_on_signal_test: ok")


if __name__ == "__main__":
    main()
