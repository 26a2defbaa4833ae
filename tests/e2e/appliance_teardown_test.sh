#!/usr/bin/env bash
# The appliance's teardown: after every way a run can end (the cycles seen,
# the daemon's exit with status 255, an interruption, a failure half-way) no
# network namespace, mount, interface or process of the run is left, and a
# namespace that the run did not make is left alone. bmon is left out where
# the traffic does not matter, to keep the cycles short.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
. "$(dirname "$0")/appliance_lib.sh"

host_snapshot "$E2E_TMP/host.before"

# Each row: name, the appliance's exit status, end reason, daemon status,
# and the options.
while IFS='|' read -r name status reason daemon_status options; do
  # shellcheck disable=SC2086 # the options are words
  appliance_try "$name" --timeout 60 $options
  assert_eq "$status" "$RUN_STATUS" "$name: the appliance's exit status"
  assert_eq "$reason" "$(run_value end.reason)" "$name: end reason"
  assert_eq "$daemon_status" "$(run_value daemon.status)" "$name: daemon status"
  assert_appliance_gone
  assert_host_unchanged "$E2E_TMP/host.before"
done <<'EOF'
normal-end|0|sim-exited|stopped|--cycles 1 --hide-tool bmon
status-255|0|daemon-exited|255|--hide-tool bmon --hide-tool sar
EOF
assert_contains "$E2E_TMP/status-255/daemon.out" "Average is error" "status-255: the daemon's reason"

# An interruption (SIGTERM: a background job ignores SIGINT) once the panel
# shows the first rows.
new_run_dir interrupted
"$E2E_APPLIANCE" --daemon "$E2E_DAEMON" --sim "$E2E_SIM" --traffic "$E2E_TRAFFIC" \
  --name "$(appliance_netns interrupted)" --workdir "$RUN" --hide-tool bmon \
  </dev/null >"$RUN/appliance.log" 2>&1 &
appliance_pid=$!
wait_for_text_frames 4 "$appliance_pid" || true  # counted below
assert_eq 4 "$(frames_count TEXT)" "interrupted: rows shown before the interruption"
kill -TERM "$appliance_pid"
status=0
wait "$appliance_pid" || status=$?
assert_eq 143 "$status" "interrupted: the appliance's exit status"
assert_eq interrupted "$(run_value end.reason)" "interrupted: end reason"
assert_eq stopped "$(run_value daemon.status)" "interrupted: daemon status"
assert_appliance_gone

# Failures half-way: after the network is made (a traffic generator that
# ends at once), and in run-panel (a simulator that refuses its arguments).
new_run_dir generator-fails
status=0
"$E2E_APPLIANCE" --daemon "$E2E_DAEMON" --sim "$E2E_SIM" --traffic /bin/false \
  --name "$(appliance_netns generator-fails)" --workdir "$RUN" \
  </dev/null >"$RUN/appliance.log" 2>&1 || status=$?
assert_eq 1 "$status" "generator-fails: the appliance's exit status"
assert_contains "$RUN/appliance.log" "the traffic generator ended at once"
assert_appliance_gone

appliance_try simulator-fails --sim-arg --no-such-option
assert_eq 1 "$RUN_STATUS" "simulator-fails: the appliance's exit status"
assert_contains "$RUN/appliance.log" "panel-sim ended before it made its pseudo-terminal"
assert_appliance_gone

# A namespace of the same name that this run did not make: the run refuses
# to start and leaves that namespace as it is.
taken=$(appliance_netns taken)
netns_dir_existed=no
[ ! -d /run/netns ] || netns_dir_existed=yes
ip netns add "$taken"
appliance_try taken --cycles 1
assert_eq 1 "$RUN_STATUS" "taken: the appliance's exit status"
assert_contains "$RUN/appliance.log" "the network namespace $taken exists already"
assert_eq "$taken" "$(ip netns list | awk -v name="$taken" '$1 == name { print $1 }')" \
  "taken: the namespace that was there before"
ip netns delete "$taken"
if [ "$E2E_NETNS_DIR_MOUNTED" = no ] && [ -z "$(ls -A /run/netns)" ]; then
  umount /run/netns 2>/dev/null || true
  [ "$netns_dir_existed" = yes ] || rmdir /run/netns 2>/dev/null || true
fi
assert_appliance_gone
assert_host_unchanged "$E2E_TMP/host.before"

e2e_finish
