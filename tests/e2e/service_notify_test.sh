#!/usr/bin/env bash
# What the daemon tells its service manager: with NOTIFY_SOCKET naming a
# datagram socket of this test's own (notify_sink, from $NOTIFY_SINK), READY=1
# once the port is open and then one WATCHDOG=1 per finished cycle, all from
# the daemon's main process; nothing without the port; no WATCHDOG=1 while a
# cycle hangs. Without NOTIFY_SOCKET, or with one nobody listens on, the
# daemon runs exactly as it does with one.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

[ -x "${NOTIFY_SINK:-}" ] ||
  { echo "$E2E_NAME: NOTIFY_SINK must name the notify_sink program of the build." >&2; exit 1; }

sink_pid=
stop_sink() {
  [ -n "$sink_pid" ] || return 0
  kill -TERM "$sink_pid" 2>/dev/null || true
  wait "$sink_pid" || e2e_fail "notify_sink ended with status $? (see $E2E_TMP/sink.err)"
  sink_pid=
}
# The sink goes first; e2e_at_exit then sees the test's own exit status.
at_exit() {
  local status=$?
  set +e
  stop_sink
  (exit "$status")
  e2e_at_exit
}
trap at_exit EXIT

# Starts a fresh sink at $E2E_TMP/NAME.sock, logging to $E2E_TMP/NAME.notify.
start_sink() {
  local socket=$E2E_TMP/$1.sock _
  : >"$E2E_TMP/$1.notify"
  "$NOTIFY_SINK" "$socket" "$E2E_TMP/$1.notify" 2>>"$E2E_TMP/sink.err" &
  sink_pid=$!
  for _ in $(seq 50); do
    [ ! -S "$socket" ] || return 0
    sleep 0.1
  done
  e2e_fail "notify_sink made no socket at $socket within 5 s"
  exit 1
}

stubs=$(stub_dir)
stub_print "$stubs" bmon "x 1 2" "x 250 500"
# sar: a good figure in cycles 1 and 2; in cycle 3 none, which ends the
# daemon by design (status 255).
stub_script "$stubs" sar "calls=$(printf '%q' "$stubs/.sar.calls")
echo x >>\"\$calls\"
if [ \"\$(wc -l <\"\$calls\")\" -ge 3 ]; then echo 'Average: all'; exit 0; fi
echo 'Average:  all  0.50  0.00  0.25  0.00  0.00  99.25'"
hung=$(stub_dir)
stub_print "$hung" bmon "x 1 2" "x 250 500"
stub_script "$hung" sar 'exec sleep 3600'

# name | NOTIFY_SOCKET: the sink's, none, or a dead one | run-panel options |
#   the messages in order | the daemon's status
while IFS='|' read -r name socket options messages status; do
  rm -f "$stubs/.sar.calls"
  start_sink "$name"
  case "$socket" in
    sink) env_option=(--env "NOTIFY_SOCKET=$E2E_TMP/$name.sock") ;;
    dead) env_option=(--env "NOTIFY_SOCKET=$E2E_TMP/nobody-listens.sock") ;;
    none) env_option=() ;;
  esac
  eval "set -- $options"  # shell words
  sandbox_run "$name" ${env_option[@]+"${env_option[@]}"} "$@"
  stop_sink
  log=$E2E_TMP/$name.notify
  assert_eq "$messages" "$(awk '{ print $2 }' "$log" | paste -s -d ' ')" "$name: the messages"
  assert_eq "$status" "$(run_value daemon.status)" "$name: the daemon's status"
  if [ -s "$log" ]; then
    assert_eq 1 "$(awk '{ print $1 }' "$log" | sort -u | wc -l)" "$name: one sending process"
  fi
done <<'EOF_CASES'
three-cycles|sink|--stub-dir $stubs|READY=1 WATCHDOG=1 WATCHDOG=1|255
panel-gone|sink|--stub-dir $stubs --sim-arg --close-after --sim-arg 1|READY=1 WATCHDOG=1 WATCHDOG=1|255
no-device|sink|--stub-dir $stubs --no-device||255
sar-hangs|sink|--stub-dir $hung --timeout 12|READY=1|stopped
no-socket|none|--stub-dir $stubs||255
dead-socket|dead|--stub-dir $stubs||255
EOF_CASES

# The sender's cycles went on after the panel went.
assert_eq 2 "$(grep -c -F $'send error!\r' "$E2E_TMP/panel-gone/daemon.out" || true)" \
  "panel-gone: \"send error!\" in cycles 2 and 3"
# A hang of several normal cycles' length (each about 3.5 s here) passed
# without a sign of life, as it must for the watchdog to fire.
assert_eq 1 "$(grep -c '^send data' "$E2E_TMP/sar-hangs/daemon.out" || true)" \
  "sar-hangs: cycles begun"

# The notifications change nothing else: the same reports and frames with
# the socket, without it and with a dead one; a dead one is reported on
# standard error, once per message, and nothing else is.
for name in no-socket dead-socket; do
  assert_eq "$(cat "$E2E_TMP/three-cycles/daemon.out")" "$(cat "$E2E_TMP/$name/daemon.out")" \
    "$name: standard output as with the socket"
  assert_eq "$(grep -v '^SUMMARY' "$E2E_TMP/three-cycles/frames.txt")" \
    "$(grep -v '^SUMMARY' "$E2E_TMP/$name/frames.txt")" "$name: frames as with the socket"
done
assert_eq "" "$(cat "$E2E_TMP/three-cycles/daemon.err" "$E2E_TMP/no-socket/daemon.err")" \
  "nothing on standard error with a socket or without one"
assert_eq "sd_notify READY=1 failed: No such file or directory
sd_notify WATCHDOG=1 failed: No such file or directory
sd_notify WATCHDOG=1 failed: No such file or directory" "$(cat "$E2E_TMP/dead-socket/daemon.err")" \
  "dead-socket: the reports"

e2e_finish
