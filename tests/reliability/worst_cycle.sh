#!/usr/bin/env bash
# The longest cycle the daemon allows, run once against its watchdog: the
# real, unmodified panel-statusd in the appliance sandbox (sandbox/appliance)
# with the real bmon, timeout and sar, the six modem uplinks, the six WAN
# uplinks of sandbox/kvrnet.worst-case.json and the Wi-Fi: 14 commands a
# cycle. The first cycle runs with a panel that reads; after its last frame
# the simulator stops reading for 60 s (panel-sim --stall-after 5), so that in
# the second cycle each of the 5 frames waits its full second for room on the
# line. Prints the length of both cycles, each from one "send data" report to
# the next (the daemon tells the watchdog WATCHDOG=1 once per cycle, after
# its sleep), against WatchdogSec=60s. With PANEL_RECORD=1 they are appended
# to records/worst_cycle.md beside this script (scripts/record).
#
#   worst_cycle.sh BUILD-DIR      (as root; BUILD-DIR holds panel-statusd,
#                                  panel-sim and appliance-traffic)
set -eu

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BUILD-DIR" >&2
  exit 2
fi
build=$(readlink -f "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
for file in "$build/panel-statusd" "$build/tools/panel-sim/panel-sim" \
  "$build/sandbox/appliance-traffic"; do
  [ -x "$file" ] || { echo "worst_cycle: $file is not there; build the project first." >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "worst_cycle: the appliance sandbox needs root." >&2; exit 1; }

watchdog_sec=$(sed -n 's/^WatchdogSec=\([0-9]*\)s$/\1/p' "$repo/packaging/panel-statusd.service.in")
work=$(mktemp -d "${TMPDIR:-/tmp}/worst-cycle.XXXXXX")
appliance_pid=
cleanup() {
  if [ -n "$appliance_pid" ]; then
    kill -TERM "$appliance_pid" 2>/dev/null || true
    wait "$appliance_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

"$repo/sandbox/appliance" --daemon "$build/panel-statusd" \
  --traffic "$build/sandbox/appliance-traffic" --name panel-worst \
  --config "$repo/sandbox/kvrnet.worst-case.json" --workdir "$work/run" --timeout 100 \
  --sim-arg --stall-after --sim-arg 5 --sim-arg --stall-ms --sim-arg 60000 \
  >"$work/appliance.log" 2>&1 &
appliance_pid=$!

# The time of each "send data" as the line reaches daemon.out (standard
# output is line-buffered), until three have come or the run has ended.
starts=()
while [ "${#starts[@]}" -lt 3 ] && IFS= read -r line; do
  [ "$line" != "send data" ] || starts+=("$EPOCHREALTIME")
done < <(tail -n +1 -F --pid="$appliance_pid" "$work/run/daemon.out" 2>/dev/null)
kill -TERM "$appliance_pid" 2>/dev/null || true
wait "$appliance_pid" 2>/dev/null || true
appliance_pid=

if [ "${#starts[@]}" -lt 3 ]; then
  echo "worst_cycle: the daemon began ${#starts[@]} cycles, not 3; the run is kept in $work." >&2
  exit 1
fi
# Every WAN and Wi-Fi sample parsed: each of the 14 commands ran for real.
if grep -q 'sscanf is error\|wans_ifname_init' "$work/run/daemon.out"; then
  echo "worst_cycle: an interface gave no reading or the configuration was refused; the run is kept in $work:" >&2
  grep 'sscanf is error\|wans_ifname_init' "$work/run/daemon.out" | sort | uniq -c >&2
  exit 1
fi
awk -v a="${starts[0]}" -v b="${starts[1]}" -v c="${starts[2]}" -v w="$watchdog_sec" 'BEGIN {
  printf "cycle 1 (the panel reads):        %.2f s, %.2f s below WatchdogSec=%ds\n", b - a, w - (b - a), w
  printf "cycle 2 (every frame waits 1 s):  %.2f s, %.2f s below WatchdogSec=%ds\n", c - b, w - (c - b), w
}' | tee "$work/figures"
if [ "${PANEL_RECORD:-}" = 1 ]; then
  "$repo/scripts/record" "$repo/tests/reliability/records/worst_cycle.md" "tests/reliability/worst_cycle.sh $1" \
    "$(awk 'NR > 1 { printf "; " } { printf "%s", $0 }' "$work/figures" | tr -s ' '); load average $(cut -d' ' -f1-3 /proc/loadavg)"
fi
rm -rf "$work"
