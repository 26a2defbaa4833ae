#!/usr/bin/env bash
# The appliance with the real bmon, timeout and sar: UDP traffic at known
# rates on a modem, a WAN and the Wi-Fi interface, and on the non-WAN
# Ethernet interface beside them, which must not count. The traffic row of the
# second cycle carries the sums, the CPU row the real sar's load, the runtime
# and temperature rows the fixtures; the panel's recording replays to the same
# lines; the teardown leaves nothing behind.
#
# Tolerance: 3 % of each sum. bmon measures one rate interval of about a
# second from the kernel's counters, and the generator paces its 250-byte
# frames on absolute times, so each flow is off by at most one frame per
# interval (750 bytes/s for the three upload flows: below 2 % of their sum)
# unless the machine stalls the generator.
# The smallest counted flow is 14 % of its sum and the non-WAN flows would add
# 45 % or more, so a sample missed or counted wrongly lies far outside.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
. "$(dirname "$0")/appliance_lib.sh"

readonly tolerance_percent=3
# Bytes per second on the link; upload leaves the appliance.
readonly modem_up=24000 modem_down=64000 # rmnet_mhi1.1
readonly wan_up=12000 wan_down=32000     # enp2s0, the second WAN interface
readonly wifi_up=6000 wifi_down=16000    # wlp182s0
readonly lan_up=50000 lan_down=50000     # enp3s0, not WAN
readonly expected_up=$((modem_up + wan_up + wifi_up))
readonly expected_down=$((modem_down + wan_down + wifi_down))

config=$E2E_TMP/kvrnet.json
cp "$E2E_LIB_DIR/../../sandbox/kvrnet.sample.json" "$config"
recording=$E2E_TMP/panel.rec

appliance_run two-cycles --cycles 2 --timeout 150 --config "$config" --record "$recording" \
  --uptime "200000.75 390000.00" --temp 38500 \
  --rate "rmnet_mhi1.1:$modem_up:$modem_down" --rate "enp2s0:$wan_up:$wan_down" \
  --rate "wlp182s0:$wifi_up:$wifi_down" --rate "enp3s0:$lan_up:$lan_down"

assert_eq sim-exited "$(run_value end.reason)" "end reason"
assert_eq stopped "$(run_value daemon.status)" "daemon status (the daemon ran on until stopped)"
assert_eq 2 "$(summary_field cycles)" "whole cycles seen by the panel"
assert_eq 0 "$(summary_field bad)" "malformed frames"
# Every one of the 6 + 2 + 1 samples of a cycle came from an interface that
# bmon found and parsed.
assert_not_contains "$RUN/daemon.out" "sscanf is error" "a sample that did not parse"

row3=$(row_text 3 2)
if [[ "$row3" =~ ^Upl:(.{7})\ \ \ Downl:(.{7})$ ]]; then
  assert_near "$expected_up" "$(rate_bytes "${BASH_REMATCH[1]}")" "$tolerance_percent" \
    "upload of cycle 2 ($row3)"
  assert_near "$expected_down" "$(rate_bytes "${BASH_REMATCH[2]}")" "$tolerance_percent" \
    "download of cycle 2 ($row3)"
else
  e2e_fail "row 3 of cycle 2 is no traffic row: $(e2e_visible "$row3")"
fi

for cycle in 1 2; do
  assert_eq "MODEL:KVR28640-E   Ver:2.3.4" "$(row_text 1 "$cycle")" "row 1 of cycle $cycle"
  # 200000 s: 2 days, 7 hours, 33 minutes.
  assert_eq "Runtime:2D 7H 33M" "$(row_text 5 "$cycle")" "row 5 of cycle $cycle"
  assert_cpu_row "$(row_text 7 "$cycle")" 38 "row 7 of cycle $cycle"
done

# The recording replays to the very lines the live run wrote.
replayed=$E2E_TMP/replayed.txt
"$E2E_SIM" --replay "$recording" --lines "$replayed" >/dev/null
assert_eq "$(file_text "$RUN/frames.txt")" "$(file_text "$replayed")" "the replay of the recording"

assert_appliance_gone

e2e_finish
