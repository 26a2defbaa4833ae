#!/usr/bin/env bash
# panel-statusd-screen, the state screen that the service unit writes before
# the daemon starts and after it ends, run in the sandbox in the daemon's
# place with the simulator as the panel: each state's screen as the panel
# decodes it (golden files in state_screen/, written from the screens'
# design), the reason of a restart from what systemd passes to
# ExecStopPost=, at the longest status, signal name and result name that
# it shows; the frames paced as the daemon paces its rows; and the ends that
# must cost a start or a stop nothing: no device or a node without its
# device (at once, quietly), a panel gone half-way, a line that takes no
# bytes or takes them only now and then (within the one deadline of 1 s), a
# port it may not open, a panel that answers.
#
# Usage: state_screen_test.sh PANEL-STATUSD-SCREEN PANEL-SIM
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

golden_dir=$(cd "$(dirname "$0")" && pwd)/state_screen

# True when the run's daemon.seconds holds a time of at most MAX seconds.
ran_within() {
  awk -v t="$(run_value daemon.seconds)" -v max="$1" \
    'BEGIN { exit !(t ~ /^[0-9]+[.][0-9]+$/ && t + 0 <= max + 0) }'
}

# Every run: status 0 and nothing on standard output; the program is done
# within its deadline of 1 s and the start of a process: 1.8 s tells that
# from a second deadline's wait (2 s or more), with room for a start under
# the sanitizers on a loaded machine (0.7 s seen).
check_run() {
  local name=$1
  assert_eq daemon-exited "$(run_value end.reason)" "$name: the run ended by"
  assert_eq 0 "$(run_value daemon.status)" "$name: status"
  assert_eq 0 "$(wc -c <"$RUN/daemon.out")" "$name: bytes on standard output"
  E2E_CHECKS=$((E2E_CHECKS + 1))
  ran_within 1.8 || e2e_fail "$name: ran $(run_value daemon.seconds) s, more than 1.8 s"
}

# --- pacing ---------------------------------------------------------------------
# Each frame 100 ms after the one before, as the daemon writes its rows: the
# simulator notes when it reads each frame. A gap of 25 ms or more tells a
# pause from none (frames written back to back arrive within a few ms),
# while the simulator may read one frame up to 75 ms late and the next on
# time (67 ms seen under load, tests/reliability/records/under-load.md); 250 .. 700 ms from
# the first frame to the last tell four pauses from none and from eight,
# however late the reads in between.
sandbox_run pacing --timeout 20 --daemon-arg starting --sim-arg --times --sim-arg "$E2E_TMP/pacing.times"
check_run pacing
assert_eq 1 "$(frames_count CMD)" "pacing: command frames"
assert_eq 4 "$(frames_count TEXT)" "pacing: text frames"
assert_eq "paused paused paused paused" \
  "$(file_text "$E2E_TMP/pacing.times" | awk '
      NR > 1 { gap = $2 - last; printf "%s%s", (NR > 2 ? " " : ""), (gap >= 25 ? "paused" : gap " ms") }
      { last = $2 }')" "pacing: the gaps between the 5 frames"
assert_eq "250..700" "$(file_text "$E2E_TMP/pacing.times" | awk '
    NR == 1 { first = $2 } END { span = $2 - first; print (NR == 5 && span >= 250 && span <= 700 ? "250..700" : span " ms") }')" \
  "pacing: from the first frame to the last"
# STATE_SCREEN_PACING_ONLY=1 ends the test here: the pacing alone, for runs
# of it under load (tests/reliability/repeat_under_load.sh).
[ "${STATE_SCREEN_PACING_ONLY:-}" != 1 ] || e2e_finish

# --- the screens ----------------------------------------------------------------
# name (the golden file) | run-panel options: the program's argument and the
# environment that systemd gives ExecStopPost=
while IFS='|' read -r name options; do
  eval "set -- $options"  # shell words
  sandbox_run "$name" --timeout 20 "$@"
  check_run "$name"
  assert_eq 0 "$(wc -c <"$RUN/daemon.err")" "$name: bytes on standard error"
  assert_same_file "$golden_dir/$name.frames" "$RUN/frames.txt" "$name: the screen"
done <<'EOF_CASES'
starting|--daemon-arg starting
stopped|--daemon-arg stopped --env SERVICE_RESULT=success --env EXIT_CODE=killed --env EXIT_STATUS=TERM
restarting-watchdog|--daemon-arg stopped --env SERVICE_RESULT=watchdog --env EXIT_CODE=dumped --env EXIT_STATUS=ABRT
restarting-status-255|--daemon-arg stopped --env SERVICE_RESULT=exit-code --env EXIT_CODE=exited --env EXIT_STATUS=255
restarting-sigkill|--daemon-arg stopped --env SERVICE_RESULT=signal --env EXIT_CODE=killed --env EXIT_STATUS=KILL
EOF_CASES

# Every other end: rows 3 and 7 as in a golden screen, row 5 as given.
# SERVICE_RESULT | EXIT_CODE | EXIT_STATUS ("-": not set) | golden screen | row 5
index=0
while IFS='|' read -r result code status golden row5; do
  index=$((index + 1))
  env_options=()
  [ "$result" = - ] || env_options+=(--env "SERVICE_RESULT=$result")
  [ "$code" = - ] || env_options+=(--env "EXIT_CODE=$code")
  [ "$status" = - ] || env_options+=(--env "EXIT_STATUS=$status")
  what="SERVICE_RESULT=$result EXIT_CODE=$code EXIT_STATUS=$status"
  sandbox_run "end-$index" --timeout 20 --daemon-arg stopped ${env_options[@]+"${env_options[@]}"}
  check_run "$what"
  for row in 1 3 7; do
    assert_eq "$(row_text "$row" 1 "$golden_dir/$golden.frames")" "$(row_text "$row")" "$what: row $row"
  done
  assert_eq "$row5" "$(row_text 5)" "$what: row 5"
  assert_eq 4 "$(frames_count TEXT)" "$what: text frames"
done <<'EOF_CASES'
-|-|-|stopped|No figures until started
success|exited|0|stopped|No figures until started
watchdog|killed|KILL|restarting-watchdog|Cycle hung, ended by watchdog
core-dump|dumped|SEGV|restarting-sigkill|Crashed with SIGSEGV
signal|killed|RTMIN+15|restarting-sigkill|Killed by SIGRTMIN+15
signal|killed|KILL; reboot|restarting-sigkill|Ended by a signal
signal|killed|VERYLONGSIGNAL|restarting-sigkill|Ended by a signal
timeout|killed|TERM|restarting-sigkill|Start or stop timed out
oom-kill|killed|KILL|restarting-sigkill|Out of memory
exit-code|exited|1|restarting-sigkill|Exited with status 1
exit-code|exited|254|restarting-sigkill|Exited with status 254
exit-code|exited|1000|restarting-sigkill|Failed: exit-code
core-dump|dumped|ABCDEFGHIJK|restarting-sigkill|Crashed with SIGABCDEFGHIJK
core-dump|dumped|ABCDEFGHIJKL|restarting-sigkill|Ended by a signal
resources|-|-|restarting-sigkill|Failed: resources
start-limit-hit-abcdefg|-|-|restarting-sigkill|Failed: start-limit-hit-abcdefg
start-limit-hit-abcdefgh|-|-|restarting-sigkill|The service failed
$(reboot)|-|-|restarting-sigkill|The service failed
EOF_CASES

# --- ends that must cost nothing -----------------------------------------------
# "At once" is at most 0.9 s: a program that waited out its deadline runs
# 1 s or more (the deadline starts before the open), while a start of the
# program under the sanitizers on a loaded machine has taken 0.7 s.
# No panel: nothing written, nothing printed, done at once (the open fails
# with ENOENT; a program that waited for the device would take its deadline).
sandbox_run no-device --timeout 20 --no-device --daemon-arg stopped --env SERVICE_RESULT=success
check_run no-device
assert_eq 0 "$(wc -c <"$RUN/daemon.err")" "no device: bytes on standard error"
E2E_CHECKS=$((E2E_CHECKS + 1))
ran_within 0.9 || e2e_fail "no device: ran $(run_value daemon.seconds) s, not at once (0.9 s)"

# The panel goes after the command frame: the next write fails (EIO) and the
# program ends quietly, well before its deadline.
sandbox_run panel-gone --timeout 20 --daemon-arg starting --sim-arg --close-after --sim-arg 1
check_run panel-gone
assert_eq 0 "$(wc -c <"$RUN/daemon.err")" "panel gone: bytes on standard error"
assert_eq 1 "$(frames_count CMD)" "panel gone: the command frame got through"
E2E_CHECKS=$((E2E_CHECKS + 1))
ran_within 0.9 || e2e_fail "panel gone: ran $(run_value daemon.seconds) s, not at once (0.9 s)"

# The line takes no bytes after the command frame, for 10 s: the program
# gives up at its deadline of 1 s (check_run's bound), where one that waited
# for the line would take 10 s. (What close() would wait for unsent output on
# a serial driver, its closing_wait, a pseudo-terminal does not have: the
# booted guest's USB serial adapter has.)
sandbox_run stalled --timeout 30 --daemon-arg starting \
  --sim-arg --stall-after --sim-arg 1 --sim-arg --stall-ms --sim-arg 10000
check_run stalled
assert_eq "panel-statusd-screen: cannot write the screen to /dev/ttyWCH0: the panel did not take the screen within 1 s" \
  "$(file_text "$RUN/daemon.err")" "stalled: the report"

# A line that takes a frame now and then: after each frame the line is full
# for 400 ms, so every later frame waits some 300 ms for room. Each wait
# alone is well below 1 s; the one deadline ends the program at 1 s with one
# or more rows written, where a program that gave each wait its own second
# would write all four.
sandbox_run slow-line --timeout 30 --daemon-arg starting \
  --sim-arg --stall-after --sim-arg 1 --sim-arg --stall-each --sim-arg --stall-ms --sim-arg 400
check_run slow-line
assert_eq "panel-statusd-screen: cannot write the screen to /dev/ttyWCH0: the panel did not take the screen within 1 s" \
  "$(file_text "$RUN/daemon.err")" "slow line: the report"
texts=$(frames_count TEXT)
E2E_CHECKS=$((E2E_CHECKS + 1))
case $texts in
  1 | 2 | 3) ;;
  *) e2e_fail "slow line: $texts text frames, expected 1 to 3 (some waits, then the deadline)" ;;
esac

# A device node left without its device (a tty whose driver is gone: no
# driver has this major number, so the open fails with ENXIO): quiet and at
# once, as for a panel gone.
free_major=$(awk 'NR > 1 && /^ *[0-9]+ / { used[$1] = 1 } END { for (m = 240; m <= 254; m++) if (!used[m]) { print m; exit } }' /proc/devices)
if [ -z "$free_major" ]; then
  e2e_fail "no free character major in 240 .. 254 for a node without a device"
else
  mknod "$E2E_TMP/node-without-device" c "$free_major" 0
  sandbox_run no-driver --timeout 20 --daemon-arg stopped --device-file "$E2E_TMP/node-without-device"
  check_run no-driver
  assert_eq "" "$(file_text "$RUN/daemon.err")" "node without its device: standard error"
  E2E_CHECKS=$((E2E_CHECKS + 1))
  ran_within 0.9 || e2e_fail "node without its device: ran $(run_value daemon.seconds) s, not at once (0.9 s)"
fi

# A port that is there but may not be opened, or that is no terminal: one
# line on standard error, status 0 (a start must not fail for a screen). A
# panel that answers the screen fills the port's input, which the program
# never reads and must not wait for: the screen is done, nothing reported.
# name | run-panel options | the line on standard error | text frames
while IFS='|' read -r name options report texts; do
  eval "set -- $options"  # shell words
  sandbox_run "$name" --timeout 20 --daemon-arg starting "$@"
  check_run "$name"
  assert_eq "$report" "$(cat "$RUN/daemon.err")" "$name: the report"
  assert_eq "$texts" "$(frames_count TEXT)" "$name: text frames"
done <<'EOF_CASES'
device-denied|--device-denied|panel-statusd-screen: cannot open /dev/ttyWCH0: Permission denied|0
not-a-terminal|--device-file /dev/null|panel-statusd-screen: cannot set the line of /dev/ttyWCH0: Inappropriate ioctl for device|0
panel-answers|--sim-arg --reply-hex --sim-arg "06 15 06 15 06 15 06 15" --sim-arg --reply-after --sim-arg 1||4
EOF_CASES
assert_eq 8 "$(sed -n 's/^REPLY bytes=//p' "$E2E_TMP/panel-answers/frames.txt")" \
  "panel-answers: bytes the panel sent during the screen"

# A wrong command line: the usage on standard error, status 2, nothing sent.
sandbox_run usage --timeout 20 --daemon-arg restarting
assert_eq 2 "$(run_value daemon.status)" "usage: status"
assert_contains "$RUN/daemon.err" "Usage: panel-statusd-screen starting|stopped" "usage: the text"
assert_eq 0 "$(frames_count CMD)" "usage: nothing sent"

e2e_finish
