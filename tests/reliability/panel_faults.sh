#!/usr/bin/env bash
# Faults on the panel's side of the serial line, with the real daemon in the
# sandbox:
#   - the panel goes away while the daemon runs (panel-sim --close-after):
#     every command frame that cannot be written is reported "send error!",
#     the sender's cycles go on, and the receiver, which the hung-up line can
#     never give anything again, prints nothing and no longer wakes up;
#   - the panel sends a mebibyte at once: the receiver dumps its first 200
#     reads whole and reports the rest of the minute's reads in one count;
#     dumps and count, in reads of at most 100 bytes, account for every byte
#     sent, each dumped byte unchanged at its offset, while the frames it
#     sends stay well formed;
#   - the panel stops reading for a while (panel-sim --stall-after) with the
#     line's output buffer full: the sender waits for room, and every frame
#     arrives whole once the panel reads again; also when the line takes a
#     frame only now and then (--stall-each), each frame within its 1 s, and
#     when the stall outlasts the cycle's sleep (the next command frame
#     has a second of its own);
#   - the panel floods the line and then goes away: the receiver reports
#     the reads it left out at the hang-up, every byte accounted for.
# Each run ends when its case is through: sar's stub then prints what does
# not parse, on which the design ends the daemon with status 255.
#
#   panel_faults.sh PANEL-STATUSD PANEL-SIM      (as root; skipped otherwise)
set -eu
# shellcheck source=SCRIPTDIR/../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init "$@"

daemon_path=$(readlink -f "$E2E_DAEMON")
readonly daemon_path

# Stubs that answer at once; bmon also logs, in LOG, how many threads the
# daemon has, and in LOG.receiver how often its receiver has gone to sleep
# so far (voluntary context switches). sar
# stops parsing, which ends the daemon by design, in the cycle where the
# shell condition ENOUGH (in sar's stub) first holds.
counting_stubs() {
  local dir=$1 log=$2 enough=$3 body
  # shellcheck disable=SC2016 # expanded by the stub
  printf -v body '%s\n' \
    "$(stub_daemon_functions)" \
    "log=$(printf '%q' "$log")" \
    "if pid=\$(daemon_pid $(printf '%q' "$daemon_path")); then" \
    '  ls "/proc/$pid/task" | wc -l >>"$log"' \
    '  receiver=$(receiver_tid "$pid")' \
    '  awk '"'"'/^voluntary_ctxt_switches:/ { print $2 }'"'"' \' \
    '    "/proc/$pid/task/$receiver/status" >>"$log.receiver"' \
    'fi' \
    'printf "x 1 2\nx 128 256\n"'
  stub_script "$dir" bmon "$body"
  # shellcheck disable=SC2016 # expanded by the stub
  printf -v body '%s\n' \
    "calls=$(printf '%q' "$dir/.sar.calls")" \
    'echo x >>"$calls"' \
    "if $enough; then echo 'Average: all'; exit 0; fi" \
    "echo 'Average:  all  0.50  0.00  0.25  0.00  0.00  99.25'"
  stub_script "$dir" sar "$body"
}

count_lines() {
  grep -c -a -F -e "$2" "$1" || true
}

# --- 1. The panel goes away ----------------------------------------------------------
#
# The simulator closes the line after the first cycle and the next command
# frame; in the fifth cycle sar's stub ends the daemon.
stubs=$(stub_dir)
threads=$E2E_TMP/threads
# shellcheck disable=SC2016 # expanded by the stub
counting_stubs "$stubs" "$threads" '[ "$(wc -l <"$calls")" -ge 5 ]'
sandbox_run panel-gone --timeout 120 --stub-dir "$stubs" --sim-arg --close-after --sim-arg 6
assert_eq daemon-exited "$(run_value end.reason)" "the run with the panel gone ended by"
assert_eq 255 "$(run_value daemon.status)" "the daemon's status after sar's stub stopped parsing"
assert_clean_run
assert_eq 6 "$(summary_field frames)" "frames the panel took before it went"
assert_eq 5 "$(count_lines "$RUN/daemon.out" "send data")" "cycles begun"
# Cycle 2's command frame reached the panel; every later one failed, and
# the cycles went on with their rows all the same.
assert_eq 3 "$(count_lines "$RUN/daemon.out" $'send error!\r')" "\"send error!\" reports"
assert_eq 16 "$(count_lines "$RUN/daemon.out" "new:")" "row frames of the four whole cycles"
# Sender and receiver (and the idle main thread) lived on to the last cycle:
# seven bmon calls a cycle, each seeing three threads.
assert_eq 35 "$(grep -c -x 3 "$threads" || true)" "bmon calls that saw all three threads"
assert_eq 35 "$(wc -l <"$threads")" "bmon calls"
# From cycle 3 on, long after the hang-up, the receiver never woke again
# (polling the dead line would have woken it about 800 times a second).
assert_eq 1 "$(sed -n '15,35p' "$threads.receiver" | sort -u | wc -l)" \
  "different wake-up counts of the receiver in cycles 3 to 5"
assert_not_contains "$RUN/daemon.out" "recv success" "a report of the receiver after the hang-up"

# --- 2. A mebibyte from the panel at once --------------------------------------------
#
# Sent once the simulator has seen the first frame, after the daemon's
# start-up has flushed the line. The receiver takes about 100 bytes a
# millisecond: the first 200 reads are dumped, the rest of the minute's
# reads only counted, and one "recv flood" line reports them when the minute
# since the first read ends. The first sar call that finds every byte
# accounted for ends the daemon.
burst=$E2E_TMP/burst.bin
head -c 1048576 /dev/urandom >"$burst"
stubs=$(stub_dir)
# The bytes the daemon has reported so far, dumped or left out.
cat >"$E2E_TMP/accounted" <<EOF
awk '/^recv success,recv size is / { sub(/^recv success,recv size is /, ""); n += \$0 + 0 }
     /^recv flood, / { n += \$3 }
     END { print n + 0 }' $(printf '%q' "$E2E_TMP/burst/daemon.out")
EOF
counting_stubs "$stubs" "$E2E_TMP/threads-burst" \
  "[ \"\$(sh $(printf '%q' "$E2E_TMP/accounted"))\" -ge 1048576 ]"
sandbox_run burst --timeout 150 --stub-dir "$stubs" \
  --sim-arg --reply-file --sim-arg "$burst" --sim-arg --reply-after --sim-arg 1
assert_eq daemon-exited "$(run_value end.reason)" "the run with the burst ended by"
assert_eq 255 "$(run_value daemon.status)" "the daemon's status after sar's stub stopped parsing"
assert_clean_run
# The cycles went on through the burst's minute: some 14 of them, at about
# 4.3 s each with these stubs, which look into the daemon at every call.
assert_int "$(summary_field cycles)" -ge 10 "whole cycles written during the burst's minute"
assert_eq "$(summary_field cycles)" "$(frames_count TEXT | awk '{ print $1 / 4 }')" \
  "text frames in whole cycles during the burst"
assert_eq 1048576 "$(sed -n 's/^REPLY bytes=//p' "$RUN/frames.txt")" "bytes the panel sent"

# Each dump: "recv success,recv size is N,data is  " and CR, then the N bytes
# in hex on the next line; each "recv flood, N bytes in M reads not shown
# (over 200 reads in 60 s)" moves the offset on by N. dumped.hex holds, for
# each dumped byte, its offset in the burst and its hex; events the dumps
# ("dump N COUNT") and the reports ("flood N M"), in order.
awk -v events="$E2E_TMP/events" '
  /^recv success,recv size is [0-9]+,data is  \r$/ {
    n = $0; sub(/^recv success,recv size is /, "", n); sub(/,.*/, "", n)
    getline bytes
    count = split(bytes, hex, " ")
    print "dump", n, count > events
    for (i = 1; i <= count; i++) print offset + i - 1, hex[i]
    offset += n
    next
  }
  /^recv flood/ {
    if ($0 ~ /^recv flood, [0-9]+ bytes in [0-9]+ reads not shown \(over 200 reads in 60 s\)$/) {
      print "flood", $3, $6 > events
      offset += $3
    } else {
      print "malformed", $0 > events
    }
  }' "$RUN/daemon.out" >"$E2E_TMP/dumped.hex"
assert_eq "" "$(file_text "$E2E_TMP/events" | awk '$1 == "dump" && $2 != $3')" \
  "dumps whose size and hex disagree"
assert_eq "" "$(file_text "$E2E_TMP/events" | awk '$1 == "dump" && ($2 < 1 || $2 > 100)')" \
  "reads outside 1..100 bytes"
assert_eq "" "$(file_text "$E2E_TMP/events" | awk '$1 == "malformed"')" "malformed flood reports"
# The minute's 200 dumped reads, then its one report, whose reads of at most
# 100 bytes each can hold its bytes.
assert_eq "dump*200 flood*1" "$(file_text "$E2E_TMP/events" | awk '
    $1 != last { if (n) { printf "%s%s*%d", sep, last, n; sep = " " } last = $1; n = 0 }
    { n++ }
    END { if (n) printf "%s%s*%d", sep, last, n }')" \
  "the dumps and reports, in order"
assert_eq "" "$(file_text "$E2E_TMP/events" | awk '$1 == "flood" && ($3 * 100 < $2 || $3 > $2)')" \
  "flood reports whose reads cannot hold their bytes"
assert_eq 1048576 "$(file_text "$E2E_TMP/events" | awk '{ total += $2 } END { print total + 0 }')" \
  "bytes dumped and left out"
# Every dumped byte is the byte sent at its offset.
od -An -v -tx1 "$burst" | tr -s ' ' '\n' | sed '/^$/d' >"$E2E_TMP/sent.hex"
assert_eq "" "$(awk 'NR == FNR { dumped[$1] = $2; n++; next }
                     (FNR - 1) in dumped { seen++; if (dumped[FNR - 1] != $1) print FNR - 1, dumped[FNR - 1], $1 }
                     END { if (seen != n) print n - seen, "dumped bytes past the end of the burst" }' \
                "$E2E_TMP/dumped.hex" "$E2E_TMP/sent.hex" | head -n 3)" \
  "dumped bytes (offset, dumped, sent) that differ from the ones sent"
if [ ! -s "$E2E_TMP/dumped.hex" ]; then
  e2e_fail "no dumped byte to compare with the ones sent"
fi

# --- 3. The panel stops reading ---------------------------------------------------------
#
# After the first cycle's row 1 the simulator fills the line's buffer and
# reads nothing for 600 ms. Rows 3, 5 and 7 follow at 100 ms intervals: the
# first finds no room, and the sender waits (up to 1 s) rather than drop or
# cut it.
stubs=$(stub_dir)
stub_print "$stubs" bmon "x 1 2" "x 128 256"
stub_print "$stubs" sar "Average:  all  0.50  0.00  0.25  0.00  0.00  99.25"
sandbox_run stall --cycles 2 --timeout 60 --stub-dir "$stubs" --sim-arg --stall-after --sim-arg 2
assert_eq sim-exited "$(run_value end.reason)" "the run with the stalled panel ended by"
assert_eq stopped "$(run_value daemon.status)" "the daemon kept running"
assert_clean_run
assert_int "$(summary_field stall)" -ge 4096 "bytes the simulator put in the line's buffer"
assert_eq "CMD TEXT TEXT TEXT TEXT CMD TEXT TEXT TEXT TEXT" \
  "$(frame_kinds)" \
  "every frame of two cycles, in order, with a stall in the first"
assert_eq "1 3 5 7 1 3 5 7" "$(frame_rows)" \
  "the rows of two cycles"
assert_eq "Upl:7.0000K   Downl:14.000K" "$(row_text 3 1)" "row 3 written during the stall"
assert_eq "CPU:0.75%   Temp:45" "$(row_text 7 1)" "row 7 of the stalled cycle"

# --- 4. The panel takes a frame now and then --------------------------------------------
#
# From the first command frame on, the simulator fills the line again after
# every frame and reads nothing for 700 ms: each row waits some 600 ms for
# room, within the 1 s that a frame has from its start, and goes out whole.
sandbox_run slow-line --cycles 2 --timeout 60 --stub-dir "$stubs" \
  --sim-arg --stall-after --sim-arg 1 --sim-arg --stall-each --sim-arg --stall-ms --sim-arg 700 \
  --sim-arg --times --sim-arg "$E2E_TMP/slow-line.times"
assert_eq sim-exited "$(run_value end.reason)" "the run with the slow line ended by"
assert_clean_run
# The line was full after each of the first nine frames (each stall puts
# more than 4 KiB in it), and each row of a cycle came about the stall's
# 700 ms after the one before, not the 100 ms of a row's pause: every row
# waited for room. The stall's end and the frames' times are whole
# milliseconds, each taken with up to 1 ms of error: 690 ms leaves them
# room.
assert_int "$(summary_field stall)" -ge $((9 * 4096)) "bytes the simulator put in the line's buffer"
assert_eq "2 3 4 5 7 8 9 10" "$(file_text "$E2E_TMP/slow-line.times" | awk '
    NR > 1 && $2 - last >= 690 && NR != 6 { printf "%s%s", sep, NR; sep = " " } { last = $2 }')" \
  "the rows that came 690 ms or more after the frame before"
assert_eq "CMD TEXT TEXT TEXT TEXT CMD TEXT TEXT TEXT TEXT" \
  "$(frame_kinds)" \
  "every frame of two cycles on the slow line, in order"
assert_eq "1 3 5 7 1 3 5 7" "$(frame_rows)" \
  "the rows of two cycles on the slow line"
assert_not_contains "$RUN/daemon.out" "send error!" "the slow line's command frames"

# --- 5. The panel stops reading past the cycle's sleep ----------------------------------
#
# After the first cycle's row 7 the line is full for 3.5 s: the next command
# frame, written some 3.1 s after row 7 (the row's pause and the cycle's
# 3 s sleep), waits about 0.4 s for room, within its own 1 s, and goes out.
# A deadline taken before the sleep, or once for all cycles, would have run
# out. (The margin either way is about half a second: the wait would end
# past the frame's second only if the simulator read 0.5 s late, and the
# frame would find room at once only if the daemon wrote 0.4 s late.)
sandbox_run stall-past-sleep --cycles 2 --timeout 60 --stub-dir "$stubs" \
  --sim-arg --stall-after --sim-arg 5 --sim-arg --stall-ms --sim-arg 3500 \
  --sim-arg --times --sim-arg "$E2E_TMP/stall-past-sleep.times"
assert_eq sim-exited "$(run_value end.reason)" "the run with the stall past the sleep ended by"
assert_clean_run
assert_int "$(summary_field stall)" -ge 4096 "bytes the simulator put in the line's buffer"
# (The stall held: 3490 ms or more, as the slow line's rows are judged.)
assert_int "$(file_text "$E2E_TMP/stall-past-sleep.times" | awk 'NR == 5 { last = $2 } NR == 6 { print $2 - last }')" \
  -ge 3490 "milliseconds from row 7 to the next command frame"
assert_eq "CMD TEXT TEXT TEXT TEXT CMD TEXT TEXT TEXT TEXT" "$(frame_kinds)" \
  "every frame of two cycles, in order, with the stall past the sleep"
assert_eq 2 "$(count_lines "$RUN/daemon.out" $'send success, data is  ~\a\r')" \
  "command frames reported sent"
assert_not_contains "$RUN/daemon.out" "send error!" "the command frame after the stall"

# --- 6. The panel floods the line and then goes away ------------------------------------
#
# After the first command frame the simulator floods for 1 s as fast as the
# line takes the bytes (some thousand reads of the receiver), and closes the
# line with the next command frame, about 3.5 s later, when the receiver has
# long read every byte. The hang-up ends the receiver's window early: its
# report of the reads left out comes then, not a minute later, and the dumps
# and the report account for every byte that the line took. sar's stub ends
# the daemon in the fourth cycle.
stubs=$(stub_dir)
counting_stubs "$stubs" "$E2E_TMP/threads-flood-gone" '[ "$(wc -l <"$calls")" -ge 4 ]'
sandbox_run flood-then-gone --timeout 120 --stub-dir "$stubs" \
  --sim-arg --flood-after --sim-arg 1 --sim-arg --flood-rate --sim-arg full --sim-arg --flood-ms --sim-arg 1000 \
  --sim-arg --close-after --sim-arg 6
assert_eq daemon-exited "$(run_value end.reason)" "the run with the flood and the hang-up ended by"
assert_eq 255 "$(run_value daemon.status)" "the daemon's status after sar's stub stopped parsing"
assert_clean_run
flood_bytes=$(sed -n 's/^FLOOD bytes=\([0-9]*\) .*/\1/p' "$RUN/frames.txt")
assert_int "${flood_bytes:-0}" -ge 20000 "bytes the flood put on the line"
# dumps, then "flood BYTES READS" for each report
assert_eq "dumps=200 flood" "$(awk '
    /^recv success,recv size is / { dumps++ }
    /^recv flood, [0-9]+ bytes in [0-9]+ reads not shown \(over 200 reads in 60 s\)$/ {
      printf "dumps=%d flood", dumps; dumps = 0 }
    /^recv flood/ && !/reads not shown/ { print "malformed" }
    END { if (dumps) printf " dumps=%d", dumps }' "$RUN/daemon.out")" \
  "the receiver's dumps and its report at the hang-up"
assert_eq "${flood_bytes:-none}" "$(awk '
    /^recv success,recv size is / { sub(/^recv success,recv size is /, ""); n += $0 + 0 }
    /^recv flood, / { n += $3 }
    END { print n + 0 }' "$RUN/daemon.out")" "bytes dumped and reported left out"
assert_eq "" "$(awk '/^recv flood, / && ($6 < 1 || $6 * 100 < $3 || $6 > $3) { print }' "$RUN/daemon.out")" \
  "a report whose reads cannot hold its bytes"
assert_eq 2 "$(count_lines "$RUN/daemon.out" $'send error!\r')" "\"send error!\" reports in cycles 3 and 4"

e2e_finish
