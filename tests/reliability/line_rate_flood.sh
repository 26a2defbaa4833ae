#!/usr/bin/env bash
# A panel that floods the line at the line's rate (57600 baud, 8N1: 5,760
# random bytes a second, panel-sim --flood-rate line) for 100 s, with the
# real daemon in the sandbox:
#   - the cycles keep their period: each within 1 s of a quiet cycle's, so
#     neither the flood nor the receiver's work on it holds the cycle up
#     (standard output is a file here, which never makes the sender wait;
#     the journal's stream can, which the booted guest's flood shows);
#   - the daemon's output stays under 1,000 lines in any minute (unbounded,
#     two lines for each of hundreds of reads a second: bench/records/footprint.md);
#   - every byte the line took is accounted for: 200 reads dumped whole in
#     each minute the flood touches, then one "recv flood" count of the
#     rest; the receiver kept up (no byte lost on the line);
#   - every row of every cycle exact, no malformed frame, the daemon running
#     at the end.
# About 150 s. FLOOD_SECONDS (default 100) sets the flood's length: 590
# gives a flood of ten minutes' windows, in about 11 minutes.
#
#   line_rate_flood.sh PANEL-STATUSD PANEL-SIM      (as root; skipped otherwise)
set -eu
# shellcheck source=SCRIPTDIR/../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init "$@"

# The flood begins after three quiet cycles (15 frames). The receiver's
# first minute opens with its first read, each next one with the first read
# after the one before has ended; the last one's count comes when it ends,
# 20 s or more after the flood (it must end 20 to 50 s into a minute), in
# time for the quiet cycles that end the run (about 3.5 s each).
flood_seconds=${FLOOD_SECONDS:-100}
if ! [[ "$flood_seconds" =~ ^[0-9]+$ ]] || [ $((flood_seconds % 60)) -lt 20 ] ||
   [ $((flood_seconds % 60)) -gt 50 ]; then
  echo "line_rate_flood: FLOOD_SECONDS must end 20 to 50 s into a minute (100, 590), not $flood_seconds" >&2
  exit 2
fi
readonly FLOOD_AFTER=15 FLOOD_MS=$((flood_seconds * 1000)) MINUTES=$((flood_seconds / 60 + 1))
readonly CYCLES=$(((MINUTES * 60 + 35) * 10 / 35))

stubs=$(stub_dir)
stub_print "$stubs" bmon "x 1 2" "x 128 256"
# sar, once a cycle, logs the time and where the flood is, from the
# simulator's lines and the daemon's output: before it (no dump yet), in it,
# after it (the simulator's FLOOD line).
cycles_log=$E2E_TMP/cycles
# shellcheck disable=SC2016 # expanded by the stub
printf -v sar_body '%s\n' \
  "run=$(printf '%q' "$E2E_TMP/flood")" \
  'if grep -q "^FLOOD " "$run/frames.txt"; then phase=after' \
  'elif grep -q -a "^recv " "$run/daemon.out"; then phase=in' \
  'else phase=before; fi' \
  "echo \"\$(date +%s.%N) \$phase\" >>$(printf '%q' "$cycles_log")" \
  "echo 'Average:  all  0.50  0.00  0.25  0.00  0.00  99.25'"
stub_script "$stubs" sar "$sar_body"

new_run_dir flood
"$E2E_RUN_PANEL" --daemon "$E2E_DAEMON" --sim "$E2E_SIM" --workdir "$RUN" --cycles "$CYCLES" \
  --timeout $((CYCLES * 4 + 60)) --stub-dir "$stubs" \
  --sim-arg --flood-after --sim-arg "$FLOOD_AFTER" --sim-arg --flood-ms --sim-arg "$FLOOD_MS" \
  --sim-arg --flood-rate --sim-arg line </dev/null 2>"$RUN/run-panel.log" &
launcher=$!
# The daemon's output lines so far, five times a second.
lines_log=$E2E_TMP/lines
while kill -0 "$launcher" 2>/dev/null; do
  if [ -e "$RUN/daemon.out" ]; then
    echo "$(date +%s.%N) $(wc -l <"$RUN/daemon.out")" >>"$lines_log"
  fi
  sleep 0.2
done
status=0
wait "$launcher" || status=$?
assert_eq 0 "$status" "run-panel's status"
sed 's/^/    /' "$RUN/run-panel.log"
assert_eq sim-exited "$(run_value end.reason)" "the run ended by"
assert_eq stopped "$(run_value daemon.status)" "the daemon kept running to the end"
assert_clean_run
assert_eq "$CYCLES" "$(summary_field cycles)" "whole cycles"

# --- the flood as the simulator sent it ---
flood=$(sed -n 's/^FLOOD //p' "$RUN/frames.txt")
flood_bytes=$(summary_field flood)
assert_eq "bytes=$flood_bytes lost=0 ms=$FLOOD_MS" "$flood" \
  "the flood: every byte due taken by the line, for its whole time"
# 5,760 bytes a second, within 1 %.
assert_int "$flood_bytes" -ge $((5760 * flood_seconds * 99 / 100)) \
  "the flood's bytes against $((5760 * flood_seconds)) within 1 %"
assert_int "$flood_bytes" -le $((5760 * flood_seconds * 101 / 100)) \
  "the flood's bytes against $((5760 * flood_seconds)) within 1 %"

# --- the rows ---
assert_eq "" "$(awk '
    $1 == "TEXT" {
      n[$3]++
      text = substr($0, index($0, " text=") + 6)
      if ($3 == "row=1" && text != "MODEL:KVR28640-E   Ver:2.3.4" ||
          $3 == "row=3" && text != "Upl:7.0000K   Downl:14.000K" ||
          $3 == "row=5" && text != "Runtime:1D 1H 1M" ||
          $3 == "row=7" && text != "CPU:0.75%   Temp:45" ||
          $3 !~ /^row=[1357]$/) print
    }' "$RUN/frames.txt" | head -n 3)" "rows that are not the expected ones"
assert_eq "$((4 * CYCLES))" "$(frames_count TEXT)" "rows written"

# --- the cycle period ---
# The time between one cycle's sar and the next: quiet where both ends lie
# outside the flood. Each one within 1 s of the quiet cycles' median.
awk '{ if (NR > 1) print $1 - t, p "-" $2; t = $1; p = $2 }' "$cycles_log" >"$E2E_TMP/periods"
quiet=$(awk '$2 == "before-before" || $2 == "after-after" { print $1 }' "$E2E_TMP/periods" | sort -n |
  awk '{ v[NR] = $1 } END { if (NR >= 5) print v[int((NR + 1) / 2)] }')
if [ -z "$quiet" ]; then
  e2e_fail "fewer than 5 quiet cycles to time: $(tr '\n' ' ' <"$E2E_TMP/periods")"
else
  echo "quiet cycle: $quiet s; cycles in the flood: $(grep -c -e '-in' "$E2E_TMP/periods" || true)"
  assert_eq "" "$(awk -v quiet="$quiet" '$1 - quiet > 1 || quiet - $1 > 1' "$E2E_TMP/periods")" \
    "cycle periods (s, where) more than 1 s off the quiet cycle's $quiet s"
fi
assert_int "$(grep -c -e '-in' "$E2E_TMP/periods" || true)" -ge $((flood_seconds / 4)) \
  "cycles timed in the flood"

# --- lines a minute ---
# Any 60 s lies within two samples at most 60.4 s apart: from each sample,
# the lines up to the first sample 60 s or more later.
samples=$(file_text "$lines_log" | awk 'END { print NR }')
busiest=$(file_text "$lines_log" | awk '{ t[NR] = $1; n[NR] = $2 }
  END { j = 1
        for (i = 1; i <= NR; i++) {
          while (j <= NR && t[j] - t[i] < 60) j++
          if (j > NR) break
          if (n[j] - n[i] > most) most = n[j] - n[i]
        }
        print most + 0 }')
echo "most output lines in a minute: $busiest, from $samples samples"
if [ "$samples" -lt 500 ] || [ "$busiest" -ge 1000 ]; then
  e2e_fail "output lines in a minute: $busiest (bound 1,000), from $samples samples"
fi

# --- every byte accounted for ---
awk '
  /^recv success,recv size is [0-9]+,data is  \r$/ {
    n = $0; sub(/^recv success,recv size is /, "", n); sub(/,.*/, "", n)
    getline bytes
    print "dump", n, split(bytes, hex, " ")
    next
  }
  /^recv flood/ {
    if ($0 ~ /^recv flood, [0-9]+ bytes in [0-9]+ reads not shown \(over 200 reads in 60 s\)$/)
      print "flood", $3, $6
    else
      print "malformed", $0
  }' "$RUN/daemon.out" >"$E2E_TMP/events"
assert_eq "" "$(awk '$1 == "dump" && ($2 != $3 || $2 < 1 || $2 > 100) || $1 == "malformed"' \
  "$E2E_TMP/events" | head -n 3)" "dumps outside 1..100 bytes or unlike their hex, malformed reports"
assert_eq "$(for _ in $(seq "$MINUTES"); do printf 'dump*200 flood*1 '; done | sed 's/ $//')" "$(awk '
    $1 != last { if (n) { printf "%s%s*%d", sep, last, n; sep = " " } last = $1; n = 0 }
    { n++ }
    END { if (n) printf "%s%s*%d", sep, last, n }' "$E2E_TMP/events")" \
  "the dumps and reports, in order"
assert_eq "$flood_bytes" "$(awk '{ total += $2 } END { print total + 0 }' "$E2E_TMP/events")" \
  "bytes dumped and left out against the bytes the simulator sent"

e2e_finish
