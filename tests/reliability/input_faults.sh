#!/usr/bin/env bash
# Hostile input from outside, fed to the real daemon in the sandbox: tool
# output that is huge, binary, empty, NaN, infinite, negative or short of
# fields; kernel files that are missing, empty or hold no number; the network
# configuration replaced by garbage while the daemon runs. The daemon either
# keeps running with every frame well formed and every row as the design
# makes it, or, where the design says so (sar output that does not parse),
# ends with status 255 after "Average is error".
#
# The stub tools change their output from one cycle to the next: the bmon
# stub counts cycles (its call for rmnet_mhi0.1 opens one) and, at the start
# of cycle K, puts case K's texts into the uptime and thermal fixtures and the
# network configuration, which the sandbox binds in place; so one run of the
# daemon goes through a whole table of cases.
#
#   input_faults.sh PANEL-STATUSD PANEL-SIM      (as root; skipped otherwise)
set -eu
# shellcheck source=SCRIPTDIR/../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init "$@"
# The fixtures and the configuration change only inside the sandbox.
host_snapshot "$E2E_TMP/host.before"

# Only a backstop: every run ends after its cycles or with the daemon, and a
# cycle takes about 3.5 s with instant stubs.
readonly run_timeout=90

# Writes the per-cycle stubs into DIR: bmon prints CASES/K.bmon (K the
# current cycle) and, opening a cycle, copies CASES/K.uptime, K.temp and
# K.config (those that exist) over the files FIXTURES/uptime, FIXTURES/temp
# and CONFIG in place; it logs the interface it was asked for in
# CASES/interfaces. sar prints CASES/K.sar.
cycle_stubs() {
  local dir=$1 cases=$2 fixtures=$3 config=$4 body
  # shellcheck disable=SC2016 # expanded by the stub
  printf -v body '%s\n' \
    "cases=$(printf '%q' "$cases")" \
    "fixtures=$(printf '%q' "$fixtures")" \
    "config=$(printf '%q' "$config")" \
    'interface=${@: -1}' \
    'printf "%s\n" "$interface" >>"$cases/interfaces"' \
    'cycle=$(cat "$cases/cycle" 2>/dev/null || echo 0)' \
    'if [ "$interface" = rmnet_mhi0.1 ]; then' \
    '  cycle=$((cycle + 1))' \
    '  echo "$cycle" >"$cases/cycle"' \
    '  echo "== cycle $cycle" >>"$cases/interfaces"' \
    '  [ ! -e "$cases/$cycle.uptime" ] || cat "$cases/$cycle.uptime" >"$fixtures/uptime"' \
    '  [ ! -e "$cases/$cycle.temp" ] || cat "$cases/$cycle.temp" >"$fixtures/temp"' \
    '  [ ! -e "$cases/$cycle.config" ] || cat "$cases/$cycle.config" >"$config"' \
    'fi' \
    '[ ! -e "$cases/$cycle.bmon" ] || exec cat "$cases/$cycle.bmon"'
  stub_script "$dir" bmon "$body"
  # shellcheck disable=SC2016 # expanded by the stub
  printf -v body '%s\n' \
    "cases=$(printf '%q' "$cases")" \
    'cycle=$(cat "$cases/cycle" 2>/dev/null || echo 0)' \
    '[ ! -e "$cases/$cycle.sar" ] || exec cat "$cases/$cycle.sar"'
  stub_script "$dir" sar "$body"
}

# A mebibyte of TEXT repeated, cut to size, appended to FILE.
append_mebibyte() {
  yes -- "$2" | head -c 1048576 >>"$1" || true
}

# --- 1. Tool output, kernel files and the configuration, one case per cycle -----
#
# Cycle K of one run takes row K of both tables.
#
# Tool cases. Columns: bmon's output | row 3 | sar's output | row 7 up to the
# temperature | /proc/uptime | row 5 | thermal zone | temperature | the file
# that gets a mebibyte more (bmon: digits after the samples; sar: more
# average lines). Outputs are printf formats. Every stubbed interface gives
# the same sample, so row 3 sums it over the 6 modems, the WANs of the
# cycle's configuration case and the Wi-Fi interface.
readonly tool_cases=(
  'x 1 2\nx 128 256\n|Upl:8.0000K   Downl:16.000K|Average:  all  0.50  0.00  0.25  0.00  0.00  99.25\n|CPU:0.75%|90061.42 180000.00\n|Runtime:1D 1H 1M|45678\n|45|-'
  '|Upl:0.0000b   Downl:0.0000b|Average: all 1 2 3 4 5 nan\n|CPU:0.00%||Runtime:0D 0H 0M||0|-'
  'x nan nan\nx nan nan\n|Upl:nan   G   Downl:nan   G|Average: all 1 2 3 4 5 inf\n|CPU:0.00%|abc\n|Runtime:0D 0H 0M|abc\n|0|-'
  'x inf inf\nx inf -inf\n|Upl:inf   G   Downl:-inf  b|Average: all 1 2 3 4 5 -inf\n|CPU:100.00%|99999999999999999999\n|Runtime:0D 0H 0M|99999999999\n|0|-'
  'x -1 -2\nx -128 -256\n|Upl:-9216.b   Downl:-18432b|Average: all 1 2 3 4 5 -250.5\n|CPU:100.00%|-90061\n|Runtime:-1D -1H -1M|-5500\n|-5|-'
  'x 1 2\nx 3\n|Upl:0.0000b   Downl:0.0000b|Average: all 1 2 3 4 5 1e300\n|CPU:0.00%|2147483647.99 1\n|Runtime:24855D 3H 14M|2147483647\n|2147483|-'
  '\001\376\377~\000\200 binary\n|Upl:0.0000b   Downl:0.0000b|Average: all 0.50 0.00 0.25 0.00 0.00 99.25\n|CPU:0.75%|\001\377\000\n|Runtime:0D 0H 0M|\377\000 45678\n|0|sar'
  'x 1 2\nx 128 256\n|Upl:8.0000K   Downl:16.000K|Average: all 1 2 3 4 5 0\n|CPU:100.00%|  42 x\n|Runtime:0D 0H 0M|\n45678\n|45|bmon'
)

# Configuration cases: the network configuration replaced while the daemon
# runs. Columns: what the file holds (a printf format) | "pad" to put a
# mebibyte of blank lines before it | the WAN interfaces the cycle samples
# (comma-separated).
# A file of this run that the WAN name "$(touch ...)" would make, were it
# run as shell text (the path short enough for a name of 31 bytes).
short_tmp_dir
readonly ran=$E2E_SHORT_TMP/ran
# shellcheck disable=SC2016 # the $( ) are a WAN name's own characters
readonly config_cases=(
  '{"network": {"ethernets": {"eth0": {"is_wan": true}}}}||eth0'
  '{{{ not JSON at all||'
  '\177ELF\002\001\001\000\000\000\377\376{"network"||'
  # Too long for the loader's buffer: whether it refuses the file or parses
  # its first mebibyte less one byte, it sees no document.
  '{"network": {"ethernets": {"eth0": {"is_wan": true}}}}|pad|'
  '{"network": {"ethernets": {"it'"'"'s": {"is_wan": true}, "$(touch '"$ran"')": {"is_wan": true}, "eth9": {"is_wan": false}}}}||it'"'"'s,$(touch '"$ran"')'
  '{"network": {"ethernets": {"eth0": {"is_wan": true}||'
  '||'
  '{"network": {"ethernets": {"eth0": {"is_wan": true}}}}||eth0'
)

stubs=$(stub_dir)
cases=$E2E_TMP/cases
mkdir -p "$cases"
config=$E2E_TMP/kvrnet.json
printf '{"network": {"ethernets": {}}}' >"$config"
cycle_stubs "$stubs" "$cases" "$E2E_TMP/hostile/fixtures" "$config"
k=0
for line in "${tool_cases[@]}"; do
  k=$((k + 1))
  IFS='|' read -r bmon _ sar _ uptime _ temp _ huge <<<"$line"
  # shellcheck disable=SC2059 # the columns are printf formats
  {
    printf -- "$bmon" >"$cases/$k.bmon"
    printf -- "$sar" >"$cases/$k.sar"
    printf -- "$uptime" >"$cases/$k.uptime"
    printf -- "$temp" >"$cases/$k.temp"
  }
  case "$huge" in
    bmon) append_mebibyte "$cases/$k.bmon" 9999999999 ;;
    sar) append_mebibyte "$cases/$k.sar" "Average: all 1 2 3 4 5 6" ;;
  esac
  IFS='|' read -r text pad _ <<<"${config_cases[k - 1]}"
  : >"$cases/$k.config"
  [ -z "$pad" ] || append_mebibyte "$cases/$k.config" " "
  # shellcheck disable=SC2059 # a printf format
  printf -- "$text" >>"$cases/$k.config"
done

sandbox_run hostile --cycles "${#tool_cases[@]}" --timeout "$run_timeout" --stub-dir "$stubs" \
  --config "$config"
assert_eq sim-exited "$(run_value end.reason)" "the hostile cases' run ended by"
assert_eq stopped "$(run_value daemon.status)" "the daemon kept running through the hostile cases"
assert_clean_run
k=0
for line in "${tool_cases[@]}"; do
  k=$((k + 1))
  IFS='|' read -r _ row3 _ cpu _ row5 _ temperature _ <<<"$line"
  assert_eq "MODEL:KVR28640-E   Ver:2.3.4" "$(row_text 1 "$k")" "row 1 of case $k"
  assert_eq "$row3" "$(row_text 3 "$k")" "row 3 of case $k"
  assert_eq "$row5" "$(row_text 5 "$k")" "row 5 of case $k"
  assert_eq "$cpu   Temp:$temperature" "$(row_text 7 "$k")" "row 7 of case $k"
  # The interfaces bmon was asked for between the modems and the Wi-Fi.
  IFS='|' read -r _ _ wans <<<"${config_cases[k - 1]}"
  sampled=$(awk -v cycle="== cycle $k" '
    $0 == cycle { on = 1; next }
    /^== cycle / { on = 0 }
    on && !/^rmnet_mhi[0-5]\.1$/ && $0 != "wlp182s0"' "$cases/interfaces")
  assert_eq "$(tr ',' '\n' <<<"$wans")" "$sampled" "the WAN interfaces of case $k"
done
assert_contains "$RUN/daemon.out" "sim sscanf is error" "samples that do not parse are reported"
assert_contains "$RUN/daemon.out" "wifi_sscanf is error " \
  "the Wi-Fi sample that does not parse is reported"
assert_contains "$RUN/daemon.out" "wans_ifname_init: json_parse_from_file is error" \
  "a configuration that does not load is reported"
assert_eq absent "$([ -e "$ran" ] && echo present || echo absent)" \
  "a WAN name is never run as shell text"

# --- 2. Kernel files missing ------------------------------------------------------

stubs=$(stub_dir)
stub_print "$stubs" bmon "x 1 2" "x 128 256"
stub_print "$stubs" sar "Average:  all  0.50  0.00  0.25  0.00  0.00  99.25"
sandbox_run kernel-files-missing --cycles 1 --timeout "$run_timeout" --stub-dir "$stubs" \
  --no-uptime --no-temp
assert_eq stopped "$(run_value daemon.status)" "the daemon kept running without kernel files"
assert_clean_run
assert_eq "Runtime:0D 0H 0M" "$(row_text 5)" "row 5 without /proc/uptime"
assert_eq "CPU:0.75%   Temp:0" "$(row_text 7)" "row 7 without the thermal zone"
assert_contains "$RUN/daemon.err" "uptime_fp open failed" "the missing uptime is reported"
assert_contains "$RUN/daemon.err" "temp_fp open failed" "the missing thermal zone is reported"

# --- 3. sar output that does not parse: the design ends the daemon -----------------
#
# Columns: name | sar's output (a printf format; "-" for no sar at all) | a
# mebibyte more of this line. The binary bytes hold no NUL, so that grep
# passes the line on whole and the daemon's parser is what refuses it.
readonly fatal_sar_cases=(
  'empty||'
  'missing-fields|Average: all 1 2 3\n|'
  'binary|Average: all 0.50 0.00 \001\377\376 0.00 0.00 99.25\n|'
  'huge-garbage||Average: nothing but words'
  'other-locale|Durchschnitt: all 0,50 0,00 0,25 0,00 0,00 99,25\n|'
  'not-installed|-|'
)
for line in "${fatal_sar_cases[@]}"; do
  IFS='|' read -r name sar huge <<<"$line"
  stubs=$(stub_dir)
  stub_print "$stubs" bmon "x 1 2" "x 128 256"
  hide=()
  if [ "$sar" = - ]; then
    hide=(--hide-tool sar)
  else
    # shellcheck disable=SC2059 # a printf format
    printf -- "$sar" >"$stubs/.sar.out"
    [ -z "$huge" ] || append_mebibyte "$stubs/.sar.out" "$huge"
    stub_script "$stubs" sar "exec cat $(printf '%q' "$stubs/.sar.out")"
  fi
  sandbox_run "sar-$name" --cycles 1 --timeout "$run_timeout" --stub-dir "$stubs" \
    ${hide[@]+"${hide[@]}"}
  assert_eq daemon-exited "$(run_value end.reason)" "sar case $name: the run ended by"
  assert_eq 255 "$(run_value daemon.status)" "sar case $name: the daemon's status"
  assert_eq "Average is error" "$(tail -n 1 "$RUN/daemon.out")" "sar case $name: the last report"
  assert_not_contains "$RUN/daemon.err" "binary file matches" \
    "sar case $name: the text reached the daemon's parser"
  assert_clean_run
  # The cycle ends before its rows: the command frame is all the panel got.
  assert_eq 1 "$(frames_count CMD)" "sar case $name: command frames"
  assert_eq 0 "$(frames_count TEXT)" "sar case $name: text frames"
done

assert_host_unchanged "$E2E_TMP/host.before"
e2e_finish
