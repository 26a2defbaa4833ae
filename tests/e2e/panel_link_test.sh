#!/usr/bin/env bash
# The panel link and the status screen as the panel and the operator see
# them: the bytes on the wire, the report lines, the rows built from known
# tool output and kernel files, the replies dumped, and the fatal ends.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

# The hex dump of a text frame as the daemon reports it: "%02x " per byte.
text_frame_dump() {
  local text=$1 row=$2 i byte sum n=${#1}
  local -a bytes=(126 $((n + 8)) 0 0 128 "$row" 0)
  for ((i = 0; i < n; i++)); do
    printf -v byte '%d' "'${text:i:1}"
    bytes+=("$byte")
  done
  sum=0
  for byte in "${bytes[@]}"; do sum=$((sum + byte)); done
  bytes+=($((sum % 256)))
  while [ "${#bytes[@]}" -lt 40 ]; do bytes+=(0); done
  for byte in "${bytes[@]}"; do printf '%02x ' "$byte"; done
}

sar_line="Average:        all      0.50      0.00      0.25      0.00      0.00     99.25"
stubs=$(stub_dir)
stub_print "$stubs" sar "Linux 6.1.0 (appliance)   12/16/2026   _x86_64_   (2 CPU)" "$sar_line"
# Every interface sends 250 and receives 500 bytes/s in its later sample.
stub_print "$stubs" bmon "x 1 2" "x 250 500"

# The same, and the stubs look at the daemon from inside the sandbox: bmon
# logs the daemon's session and controlling terminal, how many of its
# descriptors lead to the port (none: the port is close-on-exec), which descriptors a program it starts inherits (the
# standard three alone: nothing of the daemon's reaches its tools), and the
# port's line settings as the port itself holds
# them ("stty -g", once); sar logs the wake-ups of the daemon's receiver
# thread so far (receiver_watching_sar).
daemon_path=$(readlink -f "$E2E_DAEMON")
# Makes DIR's sar log the receiver's wake-ups so far in LOG, one line a call.
receiver_watching_sar() {
  local dir=$1 log=$2
  stub_lines_file "$dir/.sar.out" "Linux 6.1.0 (appliance)   12/16/2026   _x86_64_   (2 CPU)" "$sar_line"
  # shellcheck disable=SC2016 # expanded by the stub
  stub_script "$dir" sar "$(printf '%s\n' \
    "$(stub_daemon_functions)" \
    "daemon=\$(daemon_pid $(printf '%q' "$daemon_path"))" \
    'receiver=$(receiver_tid "$daemon")' \
    "awk '/^voluntary_ctxt_switches:/ { print \$2 }' \"/proc/\$daemon/task/\$receiver/status\" >>$(printf '%q' "$log")" \
    "exec cat $(printf '%q' "$dir/.sar.out")")"
}
watching=$(stub_dir)
receiver_watching_sar "$watching" "$E2E_TMP/receiver.wakeups"
stub_lines_file "$watching/.bmon.out" "x 1 2" "x 250 500"
# shellcheck disable=SC2016 # expanded by the stubs
stub_script "$watching" bmon "$(printf '%s\n' \
  'port=0' \
  'for fd in /proc/$$/fd/*; do [ ! "$fd" -ef /dev/ttyWCH0 ] || port=$((port + 1)); done' \
  "echo \"\$port\" >>$(printf '%q' "$E2E_TMP/port.fds")" \
  '# ls lists its own descriptors, of which the one on the listed directory is its own.' \
  "ls -l /proc/self/fd/ | awk '\$(NF - 1) == \"->\" && \$NF !~ \"^/proc/[0-9]+/fd\$\" { printf \"%s%s\", sep, \$(NF - 2); sep = \" \" } END { print \"\" }' >>$(printf '%q' "$E2E_TMP/tool.fds")" \
  "$(stub_daemon_functions)" \
  "daemon=\$(daemon_pid $(printf '%q' "$daemon_path"))" \
  '# After "PID (comm) ": state, parent, process group, session, controlling terminal.' \
  'stat=$(cat "/proc/$daemon/stat"); set -- ${stat##*) }' \
  "echo \"\$daemon \$4 \$5\" >>$(printf '%q' "$E2E_TMP/daemon.session")" \
  "settings=$(printf '%q' "$E2E_TMP/port.settings")" \
  '[ -e "$settings" ] || stty -F /dev/ttyWCH0 -g >"$settings"' \
  "exec cat $(printf '%q' "$watching/.bmon.out")")"

# --- two cycles: the wire and the reports ----------------------------------
sandbox_run two-cycles --cycles 2 --stub-dir "$watching"
assert_eq "0" "$(frames_count BAD)" "malformed frames"
# The line as the port holds it while the daemon runs: "stty -g" gives the
# input, output, control and local modes and the control characters in hex.
# Raw (no input, output or local mode), 57600 baud (B57600 is 0x1001 in the
# control modes), CS8 (0x30), CREAD (0x80), CLOCAL (0x800), one stop bit
# (CSTOPB clear), VMIN and VTIME 0 with every other control character. (A
# pseudo-terminal keeps CS8 and CREAD set and parity off whatever it is
# told, so those three are not seen here.)
assert_eq "0:0:18b1:0$(printf ':0%.0s' {1..32})" "$(cat "$E2E_TMP/port.settings")" \
  "the port's line settings"
# As under the service manager, the daemon leads a session of its own, and
# the port it opened did not become its controlling terminal (0): opened
# without O_NOCTTY it would, and the line's hang-up would end the daemon.
assert_eq 14 "$(awk '$2 == $1 && $3 == 0' "$E2E_TMP/daemon.session" | wc -l)" \
  "bmon calls that saw the daemon lead its session without a controlling terminal"
assert_eq "$(printf '0\n%.0s' {1..14})" "$(file_text "$E2E_TMP/port.fds")" \
  "descriptors of the port that the tools inherited, in each of the 14 bmon calls"
assert_eq "$(printf '0 1 2\n%.0s' {1..14})" "$(file_text "$E2E_TMP/tool.fds")" \
  "the descriptors that a program started by bmon inherited, in each of the 14 bmon calls"
# The receiver waits in poll(): over the whole second cycle, with the panel
# quiet, it does not wake (a receiver that polls every millisecond wakes
# some 3,500 times in it).
assert_eq 2 "$(wc -l <"$E2E_TMP/receiver.wakeups")" "receiver figures, one per cycle"
receiver_wakeups=$(awk 'NR == 1 { first = $1 } NR == 2 { print $1 - first }' "$E2E_TMP/receiver.wakeups")
if [ "$receiver_wakeups" -gt 2 ]; then
  e2e_fail "the receiver thread woke $receiver_wakeups times over a quiet cycle (at most 2 allowed)"
fi
assert_eq "CMD TEXT TEXT TEXT TEXT CMD TEXT TEXT TEXT TEXT" \
  "$(awk '$1 == "CMD" || $1 == "TEXT" { printf "%s%s", sep, $1; sep = " " }' "$RUN/frames.txt")" \
  "the command frame opens every cycle"
assert_eq "len=7 pad=1 hex=7e070000810006
len=7 pad=1 hex=7e070000810006" "$(awk '$1 == "CMD" { print $3, $4, $5 }' "$RUN/frames.txt")" \
  "the command frame, identical in each cycle, 8 bytes with its trailing zero"
assert_eq "1 40
3 40
5 40
7 40
1 40
3 40
5 40
7 40" "$(awk '$1 == "TEXT" { split($3, r, "="); split($4, l, "="); split($5, p, "="); print r[2], l[2] + p[2] }' "$RUN/frames.txt")" \
  "rows 1, 3, 5, 7 in order, each 40 bytes with its fill"
# 7 interfaces (6 modems, no WAN configured, Wi-Fi): 1750 and 3500 bytes/s.
for cycle in 1 2; do
  assert_eq "MODEL:KVR28640-E   Ver:2.3.4" "$(row_text 1 "$cycle")" "row 1, cycle $cycle"
  assert_eq "Upl:13.671K   Downl:27.343K" "$(row_text 3 "$cycle")" "row 3, cycle $cycle"
  assert_eq "Runtime:1D 1H 1M" "$(row_text 5 "$cycle")" "row 5, cycle $cycle"
  assert_eq "CPU:0.75%   Temp:45" "$(row_text 7 "$cycle")" "row 7, cycle $cycle"
done

# The report lines of one cycle, exactly, carriage returns included; the
# second cycle repeats them.
expected=$E2E_TMP/cycle.expected
{
  printf 'send data\n'
  printf '7e 07 00 00 81 00 06 00 \n'
  printf 'send success, data is  ~\a\r\n'
  # No WAN configuration: its report comes between the samples.
  printf 'wans_ifname_init: json_parse_from_file is error\n'
  printf 'new:%s\n' "$(text_frame_dump "MODEL:KVR28640-E   Ver:2.3.4" 1)"
  printf 'new:%s\n' "$(text_frame_dump "Upl:13.671K   Downl:27.343K" 3)"
  printf 'new:%s\n' "$(text_frame_dump "Runtime:1D 1H 1M" 5)"
  printf 'new:%s\n' "$(text_frame_dump "CPU:0.75%   Temp:45" 7)"
} >"$expected"
assert_eq "$(cat "$expected" "$expected")" "$(head -n 16 "$RUN/daemon.out")" "the reports of two cycles"
assert_eq "" "$(file_text "$RUN/daemon.err")" "nothing on standard error"

# --- the panel answers: 150 bytes come as a read of 100 and one of 50 ------
reply=$(for i in $(seq 0 149); do printf '%02x' $((i % 256)); done)
sandbox_run reply --cycles 1 --stub-dir "$stubs" --sim-arg --reply-hex --sim-arg "$reply" \
  --sim-arg --reply-after --sim-arg 1
first=$(for i in $(seq 0 99); do printf '%02x ' "$i"; done)
second=$(for i in $(seq 100 149); do printf '%02x ' "$i"; done)
assert_eq "recv success,recv size is 100,data is  "$'\r'"
$first
recv success,recv size is 50,data is  "$'\r'"
$second" "$(grep -A1 --no-group-separator '^recv success' "$RUN/daemon.out")" "the reply dumped in reads of at most 100 bytes"

# A panel that sends nothing produces no receiver output at all.
assert_not_contains "$RUN/../two-cycles/daemon.out" "recv success" "no reply, no dump"

# --- figures from the kernel files and the tools -----------------------------
sar_only=$(stub_dir)
stub_print "$sar_only" sar "$sar_line"

# name | run-panel options | row 3 | row 5 | row 7 | a report line
while IFS='|' read -r name options row3 row5 row7 report; do
  eval "set -- $options"  # the options are shell words, quotes allowed
  sandbox_run "$name" --cycles 1 --stub-dir "$stubs" "$@"
  assert_eq "$row3" "$(row_text 3)" "$name: row 3"
  assert_eq "$row5" "$(row_text 5)" "$name: row 5"
  assert_eq "$row7" "$(row_text 7)" "$name: row 7"
  [ -z "$report" ] || assert_contains "$RUN/daemon.out" "$report" "$name: report"
  assert_eq stopped "$(run_value daemon.status)" "$name: the daemon keeps running"
done <<'EOF_CASES'
uptime-59|--uptime '59.99 1.0'|Upl:13.671K   Downl:27.343K|Runtime:0D 0H 0M|CPU:0.75%   Temp:45|
negative-temp|--temp -5500|Upl:13.671K   Downl:27.343K|Runtime:1D 1H 1M|CPU:0.75%   Temp:-5|
temp-below-int-min|--temp -3000000000|Upl:13.671K   Downl:27.343K|Runtime:1D 1H 1M|CPU:0.75%   Temp:0|temp is error
temp-not-a-number|--temp garbage|Upl:13.671K   Downl:27.343K|Runtime:1D 1H 1M|CPU:0.75%   Temp:0|temp is error
uptime-empty|--uptime ''|Upl:13.671K   Downl:27.343K|Runtime:0D 0H 0M|CPU:0.75%   Temp:45|uptime is error
no-thermal-zone|--no-temp|Upl:13.671K   Downl:27.343K|Runtime:1D 1H 1M|CPU:0.75%   Temp:0|
no-uptime|--no-uptime|Upl:13.671K   Downl:27.343K|Runtime:0D 0H 0M|CPU:0.75%   Temp:45|
no-bmon|--hide-tool bmon --stub-dir $sar_only|Upl:0.0000b   Downl:0.0000b|Runtime:1D 1H 1M|CPU:0.75%   Temp:45|wifi_sscanf is error 
EOF_CASES
assert_contains "$E2E_TMP/no-thermal-zone/daemon.err" "temp_fp open failed " "no thermal zone: perror"
assert_contains "$E2E_TMP/no-uptime/daemon.err" "uptime_fp open failed " "no uptime: perror"
assert_eq 6 "$(grep -c '^sim sscanf is error$' "$E2E_TMP/no-bmon/daemon.out")" "no bmon: one report per modem"
assert_eq 1 "$(grep -c '^wifi_sscanf is error $' "$E2E_TMP/no-bmon/daemon.out")" "no bmon: one for the Wi-Fi"

# --- fatal ends: status 255 and the report ----------------------------------
# (sar's output that does not parse: tests/reliability/input_faults.sh.)
# The port cannot be opened: the report on standard output is the same
# whatever the reason; standard error names the reason, the open's error
# even when the report itself could not be written (standard output closed,
# or full).
# name | run-panel options | the report reaches daemon.out | the line on
# standard error
while IFS='|' read -r name options reported reason; do
  eval "set -- $options"
  sandbox_run "$name" --timeout 30 "$@" --stub-dir "$stubs"
  assert_eq 255 "$(run_value daemon.status)" "$name: status"
  report=
  [ "$reported" = no ] || report="/dev/ttyWCH0 open faild"$'\r'
  assert_eq "$report" "$(file_text "$RUN/daemon.out")" "$name: the only report"
  assert_eq "$reason" "$(file_text "$RUN/daemon.err")" "$name: the reason on standard error"
done <<'EOF_CASES'
no-device|--no-device|yes|/dev/ttyWCH0: No such file or directory
device-denied|--device-denied|yes|/dev/ttyWCH0: Permission denied
no-device-stdout-closed|--no-device --stdout closed|no|/dev/ttyWCH0: No such file or directory
device-denied-stdout-full|--device-denied --stdout full|no|/dev/ttyWCH0: Permission denied
EOF_CASES

# A command that cannot be started. A stub lowers the daemon's limit of open
# files (prlimit) to just above the descriptor of the daemon's pipe from the
# stub: once that pipe is closed, the file that the cycle may open next still
# fits, but the next command's pipe needs two descriptors, so popen fails for
# the command right after the stub's. Columns: name | the call that
# lowers the limit (bmon's interface, or sar, whose call in cycle 1 makes
# cycle 2's first command fail) | a configuration with a WAN or none | the
# text frames the panel gets. The end of standard output: expected_end_of.
bmon_format="echo \$(timeout 2 bmon -o format:fmt='\$(element:name) \$(attr:txrate:bytes) \$(attr:rxrate:bytes)"
# The sampling command up to its newline: "BMON" below.
expected_end_of() {
  local text
  case "$1" in
    sim) text="popen failed: n 1024, format BMON
' -p  rmnet_mhi%d.1), cmd BMON
' -p  rmnet_mhi0.1)
sim ret is error" ;;
    wan) text="popen failed: n 1024, format BMON
' -p  %s), cmd BMON
' -p  'eth0')
wan ret < 0 is error" ;;
    # The Wi-Fi and sar commands end the daemon without a report of their own.
    wifi) text="popen failed: n 1024, format BMON
' -p  wlp182s0), cmd BMON
' -p  wlp182s0)" ;;
    sar) text="popen failed: n 1024, format sar -u 1 2 |grep Average:, cmd sar -u 1 2 |grep Average:" ;;
  esac
  printf '%s' "${text//BMON/$bmon_format}"
}
wan_config=$E2E_TMP/one-wan.json
echo '{"network": {"ethernets": {"eth0": {"is_wan": true}}}}' >"$wan_config"
while IFS='|' read -r name trigger config texts; do
  expected_end=$(expected_end_of "$name")
  limiting=$(stub_dir)
  # shellcheck disable=SC2016 # expanded by the stub
  lower_limit=$(printf '%s\n' \
    "$(stub_daemon_functions)" \
    "pid=\$(daemon_pid $(printf '%q' "$daemon_path"))" \
    'for fd in "/proc/$pid/fd/"*; do' \
    '  case "$(readlink "$fd")" in pipe:*) limit=$((${fd##*/} + 1)) ;; esac' \
    'done' \
    'prlimit --pid "$pid" --nofile="$limit:$limit"')
  # shellcheck disable=SC2016 # expanded by the stub
  stub_script "$limiting" bmon "$(printf '%s\n' \
    "if [ \"\${@: -1}\" = $trigger ]; then" "$lower_limit" 'fi' \
    "printf 'x 1 2\nx 250 500\n'")"
  stub_script "$limiting" sar "$(printf '%s\n' \
    "if [ sar = $trigger ]; then" "$lower_limit" 'fi' \
    "echo '$sar_line'")"
  options=()
  [ "$config" = none ] || options=(--config "$wan_config")
  # The leak check at the exit needs files of its own; it is not what these
  # runs are about.
  sandbox_run "popen-fails-$name" --timeout 60 --stub-dir "$limiting" "${options[@]}" \
    --env ASAN_OPTIONS=detect_leaks=0
  assert_eq daemon-exited "$(run_value end.reason)" "popen fails for $name: the run ended by"
  assert_eq 255 "$(run_value daemon.status)" "popen fails for $name: status"
  assert_eq "$texts" "$(frames_count TEXT)" "popen fails for $name: text frames"
  assert_eq "$expected_end" "$(tail -n "$(wc -l <<<"$expected_end")" "$RUN/daemon.out")" \
    "popen fails for $name: the end of the reports"
done <<'EOF_CASES'
sim|sar|none|4
wan|rmnet_mhi5.1|wan|0
wifi|rmnet_mhi5.1|none|0
sar|wlp182s0|none|0
EOF_CASES

# The line settings refused: /dev/null, no terminal, as the port. The daemon
# reports it and goes on with the port as it is. Every read of /dev/null
# comes back empty, but the line has not hung up: the receiver goes on
# reading (it would wake about a thousand times a second between two sar
# calls; one that gave up after an empty read would not wake at all).
nulled=$(stub_dir)
stub_print "$nulled" bmon "x 1 2" "x 250 500"
receiver_watching_sar "$nulled" "$E2E_TMP/receiver-null.wakeups"
sandbox_run not-a-terminal --timeout 9 --device-file /dev/null --stub-dir "$nulled"
assert_eq timeout "$(run_value end.reason)" "not a terminal: the run ended by"
assert_eq stopped "$(run_value daemon.status)" "not a terminal: the daemon keeps running"
assert_eq $'com set error!\r\nsend data' "$(head -n 2 "$RUN/daemon.out")" \
  "not a terminal: the first reports"
assert_contains "$RUN/daemon.out" $'send success, data is  ~\a\r' "not a terminal: the cycle goes on"
rows=$(grep -c '^new:' "$RUN/daemon.out" || true)
[ "$rows" -ge 4 ] || e2e_fail "not a terminal: $rows rows written, not the first cycle's four"
receiver_wakeups=$(file_text "$E2E_TMP/receiver-null.wakeups" |
  awk 'NR == 1 { first = $1 } NR == 2 { print $1 - first }')
if [ "${receiver_wakeups:-0}" -lt 100 ]; then
  e2e_fail "not a terminal: the receiver woke ${receiver_wakeups:-no} times between the first two cycles' sar calls (it stopped reading)"
fi

e2e_finish
