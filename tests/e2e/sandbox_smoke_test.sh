#!/usr/bin/env bash
# The sandbox itself: one cycle of the daemon with stub tools reaches the
# simulator, every fixture reaches the daemon, and each way a run can end
# (cycles seen, the daemon's own exit, the time limit, an interruption, a
# failure of the sandbox) leaves no process or mount behind and the host as
# it was.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

stubs=$(stub_dir)
stub_print "$stubs" sar \
  "Linux 6.1.0 (appliance)   01/02/2025   _x86_64_   (2 CPU)" \
  "Average:        all      0.50      0.00      0.25      0.00      0.00     99.25"
stub_record "$stubs" bmon "$E2E_TMP/bmon.argv" "x 100 200" "x 1000 2000"
config=$E2E_TMP/kvrnet.json
echo '{"network": {"ethernets": {"eth9": {"is_wan": true}}}}' >"$config"

host_snapshot "$E2E_TMP/host.before"

# One whole cycle, every fixture in place.
sandbox_run one-cycle --cycles 1 --stub-dir "$stubs" --config "$config"
assert_eq sim-exited "$(run_value end.reason)" "end reason"
assert_eq stopped "$(run_value daemon.status)" "daemon status"
assert_eq 0 "$(run_value sim.status)" "simulator status"
assert_eq 1 "$(frames_count CMD)" "command frames"
assert_eq 4 "$(frames_count TEXT)" "text frames"
assert_eq "1 3 5 7" "$(awk '/^TEXT / { sub(/row=/, "", $3); printf "%s%s", sep, $3; sep = " " }' "$RUN/frames.txt")" "rows"
# 6 modem, 1 WAN and the Wi-Fi interface, 1000 and 2000 bytes/s each.
assert_eq "Upl:62.500K   Downl:125.00K" "$(row_text 3)" "row 3 from the bmon stub"
assert_eq "Runtime:1D 1H 1M" "$(row_text 5)" "row 5 from the uptime fixture"
assert_eq "CPU:0.75%   Temp:45" "$(row_text 7)" "row 7 from the sar stub and thermal fixture"
assert_eq "-p eth9" "$(stub_call_args "$E2E_TMP/bmon.argv" 7 | tail -n 2 | xargs)" \
  "the WAN interface of the configuration, sampled after the six modems"
assert_file_line "$RUN/daemon.out" 1 "send data"
assert_no_leftovers
assert_host_unchanged "$E2E_TMP/host.before"
read -r uptime_seconds _ </proc/uptime
[ "$uptime_seconds" != 90061.42 ] || e2e_fail "the host's /proc/uptime shows the fixture"

# The other ends of a run, one row each: name, expected end reason, daemon
# status, and the options.
while IFS='|' read -r name reason status options; do
  # shellcheck disable=SC2086 # the options are words
  sandbox_run "$name" --stub-dir "$stubs" $options
  assert_eq "$reason" "$(run_value end.reason)" "$name: end reason"
  assert_eq "$status" "$(run_value daemon.status)" "$name: daemon status"
  assert_eq 0 "$(run_value sim.status)" "$name: simulator status"
  assert_eq 1 "$(grep -c '^SUMMARY ' "$RUN/frames.txt")" "$name: the simulator's summary"
  assert_no_leftovers
  assert_host_unchanged "$E2E_TMP/host.before"
done <<'EOF'
no-device|daemon-exited|255|--no-device
time-limit|timeout|stopped|--timeout 2
EOF

# An interruption (SIGTERM here: a background job ignores SIGINT) ends the
# run in order.
new_run_dir interrupted
"$E2E_RUN_PANEL" --daemon "$E2E_DAEMON" --sim "$E2E_SIM" --workdir "$RUN" \
  --stub-dir "$stubs" 2>"$RUN/run-panel.log" &
launcher=$!
wait_for_text_frames 4 "$launcher" || true  # counted below
kill -TERM "$launcher"
status=0
wait "$launcher" || status=$?
assert_eq 143 "$status" "interrupted: run-panel's status"
assert_eq interrupted "$(run_value end.reason)" "interrupted: end reason"
assert_eq stopped "$(run_value daemon.status)" "interrupted: daemon status"
assert_eq 4 "$(frames_count TEXT)" "interrupted: text frames"
assert_no_leftovers
assert_host_unchanged "$E2E_TMP/host.before"

# A failure half-way (the simulator refuses its arguments): run-panel fails
# and still leaves nothing behind.
sandbox_try bad-simulator --sim-arg --no-such-option
assert_eq 1 "$RUN_STATUS" "bad simulator: run-panel's status"
assert_contains "$RUN/run-panel.log" "panel-sim ended before it made its pseudo-terminal"
assert_no_leftovers
assert_host_unchanged "$E2E_TMP/host.before"

e2e_finish
