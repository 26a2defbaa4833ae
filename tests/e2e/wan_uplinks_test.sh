#!/usr/bin/env bash
# The WAN uplinks of the network configuration: which interfaces are sampled
# and in which order, hostile names arriving at bmon literally with nothing
# else run, their traffic in the totals, a changed file taking effect in the
# next cycle, and a broken file reported and survived.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

# Files that a WAN name would make, were it run as shell text: fresh paths of
# this run, short enough for a name of at most 31 bytes.
short_tmp_dir
markers=("$E2E_SHORT_TMP/1" "$E2E_SHORT_TMP/2" "$E2E_SHORT_TMP/3")

# bmon records, per call, its argument count and its last argument (the
# interface; a newline in it shows as \n), and reports 1000/2000 bytes/s for
# wan1, 10/20 for every other WAN name but wan3, whose output does not parse,
# and nothing for the modems and Wi-Fi.
calls=$E2E_TMP/bmon.calls
stubs=$(stub_dir)
stub_print "$stubs" sar "Average:        all      0.50      0.00      0.25      0.00      0.00     99.25"
stub_script "$stubs" bmon "
last=\${@: -1}
printf '%s %s\n' \"\$#\" \"\${last//\$'\n'/\\\\n}\" >>'$calls'
case \"\$last\" in
  wan1) echo 'x 1 2'; echo 'x 1000 2000' ;;
  rmnet_mhi*|wlp182s0) echo 'x 0 0'; echo 'x 0 0' ;;
  wan3) echo 'x 1 2'; echo 'x 3' ;;
  *) echo 'x 1 1'; echo 'x 10 20' ;;
esac"

config=$E2E_TMP/kvrnet.json
cat >"$config" <<JSON
{
  "network": {
    "version": 2,
    "ethernets": {
      "eth0": {"is_wan": false, "dhcp4": true},
      "wan1": {"is_wan": true},
      "lan1": {"dhcp4": false},
      "\$(touch ${markers[0]})": {"is_wan": true},
      "\`touch ${markers[1]}\`": {"is_wan": true},
      "x;touch ${markers[2]}": {"is_wan": true},
      "it's two words": {"is_wan": true},
      "new\\nline": {"IS_WAN": true},
      "wan7": {"is_wan": true}
    }
  }
}
JSON

# Cycle 1 with that file, cycle 2 after it changed, cycle 3 after it broke.
new_run_dir three-cycles
"$E2E_RUN_PANEL" --daemon "$E2E_DAEMON" --sim "$E2E_SIM" --workdir "$RUN" --cycles 3 \
  --stub-dir "$stubs" --config "$config" </dev/null 2>"$RUN/run-panel.log" &
launcher=$!
# The daemon sleeps 3 s between cycles: change the file in place (the
# sandbox binds it) right after a cycle's rows.
wait_for_text_frames 4 "$launcher" || e2e_fail "no 4 text frames in time"
# "Wan1" is looked up as wan1, the first of the two, which is no WAN.
echo '{"network": {"ethernets": {"wan2": {"is_wan": true}, "wan1": {"is_wan": false}, "Wan1": {"is_wan": true}, "wan3": {"is_wan": true}}}}' >"$config"
wait_for_text_frames 8 "$launcher" || e2e_fail "no 8 text frames in time"
printf '{"network": {"ethernets": {"wan2": {"is_wan": tr' >"$config"
status=0
wait "$launcher" || status=$?
assert_eq 0 "$status" "run-panel's status"
assert_eq sim-exited "$(run_value end.reason)" "end reason"
assert_eq stopped "$(run_value daemon.status)" "the daemon keeps running"
assert_eq 0 "$(frames_count BAD)" "malformed frames"

modems="4 rmnet_mhi0.1
4 rmnet_mhi1.1
4 rmnet_mhi2.1
4 rmnet_mhi3.1
4 rmnet_mhi4.1
4 rmnet_mhi5.1"
# Cycle 1: the six modems, the first six WAN entries in document order, each
# name one literal argument, then the Wi-Fi.
assert_eq "$modems
4 wan1
4 \$(touch ${markers[0]})
4 \`touch ${markers[1]}\`
4 x;touch ${markers[2]}
4 it's two words
4 new\\nline
4 wlp182s0" "$(sed -n 1,13p "$calls")" "cycle 1: interfaces sampled"
for marker in "${markers[@]}"; do
  [ ! -e "$marker" ] || e2e_fail "a WAN name ran a command: $marker exists"
done
assert_contains "$RUN/daemon.out" "wans_ifname_init: more than 6 wan ifnames, the rest are skipped" \
  "the seventh WAN entry is reported"
# wan1 1000 + 5 x 10 up, 2000 + 5 x 20 down, in 1024 bit/s units.
assert_eq "Upl:8.2031K   Downl:16.406K" "$(row_text 3 1)" "cycle 1: the WAN samples in the totals"

# Cycle 2: the changed file, without Wan1; wan3's sample does not parse and
# counts as zero.
assert_eq "$modems
4 wan2
4 wan3
4 wlp182s0" "$(sed -n 14,22p "$calls")" "cycle 2: the changed file"
assert_eq "Upl:80.000b   Downl:160.00b" "$(row_text 3 2)" "cycle 2: wan2 alone in the totals"
assert_eq 1 "$(grep -c '^wan_sscanf is error $' "$RUN/daemon.out")" \
  "cycle 2: wan3's sample that does not parse is reported, with the trailing blank"

# Cycle 3: the broken file is reported, no WAN is sampled, the rows go on.
assert_eq "$modems
4 wlp182s0" "$(sed -n 23,29p "$calls")" "cycle 3: no WAN"
assert_eq 1 "$(grep -c '^wans_ifname_init: json_parse_from_file is error$' "$RUN/daemon.out")" \
  "cycle 3: the broken file is reported once"
assert_eq "Upl:0.0000b   Downl:0.0000b" "$(row_text 3 3)" "cycle 3: row 3"
assert_eq "CPU:0.75%   Temp:45" "$(row_text 7 3)" "cycle 3: row 7"
assert_eq 29 "$(wc -l <"$calls")" "bmon calls in three cycles"

e2e_finish
