# shellcheck shell=bash
# Helpers for the tests of the appliance sandbox (sandbox/appliance), sourced
# after lib.sh and e2e_init. The traffic generator comes from
# $APPLIANCE_TRAFFIC (set by CTest) or from BUILD/sandbox next to the daemon.
#
#   appliance_run NAME [appliance options]
#       Runs sandbox/appliance into the fresh work dir $E2E_TMP/NAME ($RUN),
#       with namespaces of this test's own (appliance_netns NAME); its output
#       is in $RUN/appliance.log. A failure ends the test.
#   appliance_try NAME [appliance options]
#       The same, but only sets RUN and RUN_STATUS.
#   appliance_netns NAME            the appliance namespace of run NAME
#   rate_bytes TEXT                 the bytes/s that a 7-character rate text
#                                   of the panel stands for ("328.12K" ->
#                                   42000); nothing when TEXT is no rate text
#   assert_near EXPECTED ACTUAL PERCENT WHAT
#                                   ACTUAL lies within PERCENT % of EXPECTED
#   assert_cpu_row ROWTEXT TEMP WHAT
#                                   "CPU:L%   Temp:TEMP" with 0 <= L <= 100
#   assert_appliance_gone           nothing of the run in $RUN is left: no
#                                   namespace, no mount of one, no process
#                                   that it started, no interface of it in
#                                   the host's namespace, nor what run-panel
#                                   leaves (assert_no_leftovers)

E2E_APPLIANCE=$(cd "$E2E_LIB_DIR/../.." && pwd)/sandbox/appliance
E2E_TRAFFIC=${APPLIANCE_TRAFFIC:-$(dirname "$E2E_DAEMON")/sandbox/appliance-traffic}
[ -x "$E2E_TRAFFIC" ] || {
  echo "$E2E_NAME: the traffic generator $E2E_TRAFFIC is not there; build the target appliance-traffic." >&2
  exit 1
}
# Whether /run/netns was a mount point before this test: a run must not
# leave one behind that it made.
E2E_NETNS_DIR_MOUNTED=no
! mountpoint -q /run/netns 2>/dev/null || E2E_NETNS_DIR_MOUNTED=yes

appliance_netns() {
  echo "e2e$$-$1"
}

appliance_try() {
  local name=$1
  shift
  new_run_dir "$name"
  "$E2E_APPLIANCE" --daemon "$E2E_DAEMON" --sim "$E2E_SIM" --traffic "$E2E_TRAFFIC" \
    --name "$(appliance_netns "$name")" --workdir "$RUN" "$@" \
    </dev/null >"$RUN/appliance.log" 2>&1 || RUN_STATUS=$?
}

appliance_run() {
  appliance_try "$@"
  if [ "$RUN_STATUS" -ne 0 ]; then
    e2e_fail "the appliance run '$1' failed with status $RUN_STATUS:"
    sed 's/^/    /' "$RUN/appliance.log"
    exit 1
  fi
}

rate_bytes() {
  awk -v text="$1" -f "$E2E_LIB_DIR/../../sandbox/rate_text.awk"
}

assert_near() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local expected=$1 actual=$2 percent=$3 what=$4
  if [ -n "$actual" ] && awk -v e="$expected" -v a="$actual" -v p="$percent" \
    'BEGIN { d = a - e; if (d < 0) d = -d; exit !(d <= e * p / 100) }'; then
    return 0
  fi
  e2e_fail "$what: ${actual:-(nothing)} is not within $percent % of $expected"
}

assert_cpu_row() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local row=$1 temp=$2 what=$3
  if [[ "$row" =~ ^CPU:([0-9]{1,3}\.[0-9]{2})%\ \ \ Temp:(-?[0-9]+)$ ]] &&
    [ "${BASH_REMATCH[2]}" = "$temp" ] &&
    awk -v l="${BASH_REMATCH[1]}" 'BEGIN { exit !(l >= 0 && l <= 100) }'; then
    return 0
  fi
  e2e_fail "$what: $(e2e_visible "$row") is no CPU row with a load of 0 to 100 % and Temp:$temp"
}

# The names of the appliance's interfaces and of their far-side peers.
appliance_interfaces() {
  echo rmnet_mhi0.1 rmnet_mhi1.1 rmnet_mhi2.1 rmnet_mhi3.1 rmnet_mhi4.1 rmnet_mhi5.1 \
    enp1s0 enp2s0 enp3s0 wlp182s0 enp4s0 enp5s0 enp6s0 enp7s0 \
    far-mhi0 far-mhi1 far-mhi2 far-mhi3 far-mhi4 far-mhi5 \
    far-enp1s0 far-enp2s0 far-enp3s0 far-wlp182s0 far-enp4s0 far-enp5s0 far-enp6s0 far-enp7s0
}

assert_appliance_gone() {
  assert_no_leftovers
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local ns_names name found=''
  ns_names="$(appliance_netns "$(basename "$RUN")") $(appliance_netns "$(basename "$RUN")")-far"
  for name in $ns_names; do
    [ ! -e "/run/netns/$name" ] || found="$found /run/netns/$name"
    ! ip netns list | awk '{ print $1 }' | grep -q -x -F -e "$name" ||
      found="$found (ip netns list: $name)"
    ! grep -q -F -e "/run/netns/$name " /proc/self/mountinfo || found="$found (mount of /run/netns/$name)"
  done
  if [ "$E2E_NETNS_DIR_MOUNTED" = no ] && mountpoint -q /run/netns 2>/dev/null &&
    [ -z "$(ls -A /run/netns)" ]; then
    found="$found (the mount on /run/netns that ip netns add made)"
  fi
  # Each process the appliance started, by PID and start time (a PID alone
  # may have been given to another process meanwhile).
  local pid start_time what now
  if [ -e "$RUN/appliance.pids" ]; then
    while read -r pid start_time what; do
      now=$(awk '{ print $22 }' "/proc/$pid/stat" 2>/dev/null) || continue
      [ "$now" != "$start_time" ] || found="$found ($what, PID $pid)"
    done <"$RUN/appliance.pids"
  fi
  for name in $(appliance_interfaces); do
    ! ip link show dev "$name" >/dev/null 2>&1 || found="$found (interface $name in the host)"
  done
  ! grep -q -F "still in the network namespace" "$RUN/appliance.log" ||
    found="$found (processes found in the namespace at the teardown)"
  [ -z "$found" ] || e2e_fail "the appliance run in $RUN left behind:$found"
}
