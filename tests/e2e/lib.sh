# shellcheck shell=bash
# Helpers for the end-to-end tests of panel-statusd: the real daemon runs in
# the sandbox (sandbox/run-panel) with panel-sim as its panel, and stub
# programs first on its PATH where a test needs exact or hostile tool output.
#
# A test is a bash script NAME.sh here, registered in CMakeLists.txt with
# panel_e2e_test(NAME); CTest runs it with the daemon and the simulator as
# its two arguments, and counts it skipped (status 77) when not run as root
# (e2e_skip; under scripts/test as root a skip fails instead):
#
#   #!/usr/bin/env bash
#   set -eu
#   . "$(dirname "$0")/lib.sh"
#   e2e_init "$@"
#
#   stubs=$(stub_dir)
#   stub_print "$stubs" sar "Average:     all   0.50   0.00   0.25   0.00   0.00  99.25"
#   stub_record "$stubs" bmon "$E2E_TMP/bmon.argv" "x 1 2" "x 100 200"
#
#   sandbox_run one-cycle --cycles 1 --stub-dir "$stubs"
#   assert_eq "CPU:0.75%   Temp:45" "$(row_text 7)" "row 7"
#   assert_file_line "$RUN/daemon.out" 1 "send data"
#   assert_contains "$RUN/daemon.out" $'send success, data is  ~\a\r'
#   assert_eq wlp182s0 "$(stub_call_args "$E2E_TMP/bmon.argv" 7 | tail -n 1)" "the cycle's last bmon"
#
#   e2e_finish
#
# Running the sandbox
#   sandbox_run NAME [run-panel options]
#       Runs the sandbox into the fresh work dir $E2E_TMP/NAME, which it
#       leaves in $RUN (frames.txt, daemon.out, daemon.err, daemon.status,
#       sim.status, end.reason, ...; see sandbox/README.md). --daemon, --sim
#       and --workdir are filled in. A failure of the sandbox itself ends the
#       test (status 1) with run-panel's own words.
#   sandbox_try NAME [run-panel options]
#       The same, but only sets RUN and RUN_STATUS (run-panel's exit status),
#       for tests of the sandbox itself.
#   new_run_dir NAME
#       Makes $E2E_TMP/NAME the fresh work dir $RUN, for a test that starts
#       run-panel itself (in the background, say).
#
# Stub programs (each made in DIR as an executable NAME; DIR from stub_dir)
#   stub_dir                        makes a new empty stub dir, prints its path
#   stub_print DIR NAME [LINE...]   prints the LINEs (none: no output)
#   stub_record DIR NAME LOG [LINE...]
#                                   appends "== NAME" and then its arguments,
#                                   one per line, to LOG (a newline inside an
#                                   argument shows as \n), then prints LINEs
#   stub_script DIR NAME BODY       runs BODY, a bash script text, with the
#                                   stub's arguments, e.g. for bytes that a
#                                   line cannot carry, or output that depends
#                                   on the interface ("${@: -1}" is the last
#                                   argument, which for bmon is the interface)
#   stub_call_args LOG K            the arguments of call K (from 1), one per line
#   (To have a tool missing altogether: sandbox_run ... --hide-tool bmon.)
#
# Reading a run (in $RUN unless a file is given)
#   row_text ROW [CYCLE [FILE]]     text of the row in the CYCLE-th cycle (1)
#   frames_count KIND [FILE]        number of CMD, TEXT, BAD or REPLY lines
#   summary_field NAME [FILE]       a field of the simulator's SUMMARY line
#   (Each of these three prints "(no FILE)" when the file is missing, and
#   summary_field "(no NAME in the SUMMARY)" when there is no such field, so
#   that a check of the value fails, even against an empty text.)
#   run_value NAME                  first line of $RUN/NAME (daemon.status, ...)
#   file_text FILE                  the text of FILE, or "(no FILE)" when it
#                                   is missing, so that a check of it fails
#                                   even against an empty text:
#                                   assert_eq "" "$(file_text "$RUN/daemon.err")"
#   wait_for_text_frames N PID      waits (30 s at most) until $RUN holds N
#                                   TEXT lines or the process PID, a run in
#                                   the background, has ended; status 1 when
#                                   the count was not reached
#
# The daemon seen from a stub (a tool it runs): stub_daemon_functions prints
# the two functions below for a stub's body, which then calls them.
#   daemon_pid EXE                  the nearest ancestor of the stub running
#                                   the executable EXE (the daemon runs its
#                                   tools through a shell); status 1 if none
#   receiver_tid PID                the thread ID of the daemon's receiver
#
# Assertions: each prints "FAIL: ..." with both values (control characters
# made visible, "$" marking the end) and the test goes on; e2e_finish reports
# and ends the test.
#   assert_eq EXPECTED ACTUAL [WHAT]
#   assert_int ACTUAL OP LIMIT [WHAT]     ACTUAL is a whole number and
#                                         "[ ACTUAL OP LIMIT ]" holds (OP:
#                                         -lt, -le, -ge, -gt, ...); anything
#                                         but a number fails
#   assert_contains FILE TEXT [WHAT]      some line of FILE contains TEXT
#   assert_not_contains FILE TEXT [WHAT]  FILE exists and no line contains TEXT
#   assert_file_line FILE N EXPECTED      line N of FILE is exactly EXPECTED
#   assert_same_file GOLDEN FILE [WHAT]   both files exist and are the same;
#                                         the differences shown otherwise
#   assert_clean_run                      the run in $RUN wrote no malformed
#                                         frame, and the daemon reported no
#                                         assertion, sanitizer finding or
#                                         undefined behaviour
#   assert_no_leftovers                   no process or mount of the run in
#                                         $RUN remains, nor its scaffold
#   host_snapshot FILE / assert_host_unchanged FILE
#                                         what a run could change on the host,
#                                         before and after: the mounts on
#                                         /dev, /etc, /proc and /sys, and each
#                                         file and directory that the daemon
#                                         or its tools open (not unrelated
#                                         activity, such as an apt-get
#                                         touching /etc beside the test)
#   e2e_fail MESSAGE                      a failure of the test's own making
#   e2e_finish                            prints the count; status 1 on failure
#
# $E2E_TMP is a scratch dir of the test, removed at the end when every check
# passed and kept (its path printed) otherwise. short_tmp_dir makes a second
# one, $E2E_SHORT_TMP, under /tmp with a short path (for a file named in a
# WAN name of at most 31 bytes), kept and removed in the same way.

E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_RUN_PANEL=$(cd "$E2E_LIB_DIR/../.." && pwd)/sandbox/run-panel
E2E_NAME=$(basename "$0" .sh)
E2E_CHECKS=0
E2E_FAILURES=0
E2E_SHORT_TMP=
RUN=
RUN_STATUS=

e2e_init() {
  if [ "$#" -ne 2 ]; then
    echo "usage: $0 PANEL-STATUSD PANEL-SIM" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    e2e_skip "the end-to-end tests need root, since the sandbox mounts file systems in a private namespace."
  fi
  E2E_DAEMON=$1
  E2E_SIM=$2
  local file
  for file in "$E2E_DAEMON" "$E2E_SIM" "$E2E_RUN_PANEL"; do
    [ -x "$file" ] || { echo "$E2E_NAME: $file is not there or not executable." >&2; exit 1; }
  done
  E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/$E2E_NAME.XXXXXX")
  trap e2e_at_exit EXIT
}

e2e_at_exit() {
  local status=$?
  if [ "$status" -eq 0 ] && [ "$E2E_FAILURES" -eq 0 ]; then
    rm -rf "$E2E_TMP" ${E2E_SHORT_TMP:+"$E2E_SHORT_TMP"}
  else
    echo "$E2E_NAME: the test's files are kept in $E2E_TMP $E2E_SHORT_TMP"
  fi
}

short_tmp_dir() {
  E2E_SHORT_TMP=$(mktemp -d /tmp/pe.XXXXXX)
}

# Ends the test as skipped (status 77) with REASON, or, where scripts/test
# found everything the tests need (PANEL_TEST_NO_SKIP set), as failed: a test
# that does not run must not pass for one that did.
e2e_skip() {
  if [ -n "${PANEL_TEST_NO_SKIP-}" ]; then
    echo "FAIL: $E2E_NAME would skip, but its prerequisites should be there: $1"
    exit 1
  fi
  echo "$E2E_NAME: skipped: $1"
  exit 77
}

e2e_fail() {
  E2E_FAILURES=$((E2E_FAILURES + 1))
  echo "FAIL: $*"
}

e2e_finish() {
  echo "$E2E_NAME: $E2E_CHECKS checks, $E2E_FAILURES failed"
  [ "$E2E_FAILURES" -eq 0 ] || exit 1
  exit 0
}

# Prints TEXT so that carriage returns, escapes and a missing or extra blank
# at the end can be seen: "send success\r$".
e2e_visible() {
  printf '%s\n' "$1" | sed -n l
}

# --- running the sandbox ----------------------------------------------------

# Makes $E2E_TMP/NAME the fresh work dir $RUN of a run.
new_run_dir() {
  RUN=$E2E_TMP/$1
  rm -rf "$RUN"
  mkdir -p "$RUN"
  RUN_STATUS=0
}

sandbox_try() {
  new_run_dir "$1"
  shift
  "$E2E_RUN_PANEL" --daemon "$E2E_DAEMON" --sim "$E2E_SIM" --workdir "$RUN" "$@" \
    </dev/null 2>"$RUN/run-panel.log" || RUN_STATUS=$?
}

sandbox_run() {
  sandbox_try "$@"
  if [ "$RUN_STATUS" -ne 0 ]; then
    e2e_fail "the sandbox run '$1' failed with status $RUN_STATUS:"
    sed 's/^/    /' "$RUN/run-panel.log"
    exit 1
  fi
}

# --- stub programs -----------------------------------------------------------

stub_dir() {
  mktemp -d "$E2E_TMP/stubs.XXXXXX"
}

# Writes the stub NAME in DIR running BODY under bash.
stub_script() {
  local dir=$1 name=$2 body=$3
  printf '#!/bin/bash\n%s\n' "$body" >"$dir/$name"
  chmod 755 "$dir/$name"
}

# The lines lie in a file of their own, which the stub copies out: no
# quoting can alter them.
stub_lines_file() {
  local file=$1
  shift
  if [ "$#" -gt 0 ]; then printf '%s\n' "$@"; fi >"$file"
}

stub_print() {
  local dir=$1 name=$2
  shift 2
  stub_lines_file "$dir/.$name.out" "$@"
  stub_script "$dir" "$name" "exec cat $(printf '%q' "$dir/.$name.out")"
}

stub_record() {
  local dir=$1 name=$2 log=$3 body
  shift 3
  stub_lines_file "$dir/.$name.out" "$@"
  # shellcheck disable=SC2016 # the stub expands these itself
  printf -v body '%s\n' \
    'printf -v nl "\n"' \
    '{' \
    "  echo $(printf '%q' "== $name")" \
    '  for arg in "$@"; do printf "%s\n" "${arg//"$nl"/\\n}"; done' \
    "} >>$(printf '%q' "$log")" \
    "exec cat $(printf '%q' "$dir/.$name.out")"
  stub_script "$dir" "$name" "$body"
}

stub_call_args() {
  [ -e "$1" ] || return 0
  awk -v call="$2" '/^== / { n++; next } n == call' "$1"
}

# --- reading a run -------------------------------------------------------------

row_text() {
  [ -e "${3:-$RUN/frames.txt}" ] || { echo "(no ${3:-$RUN/frames.txt})"; return 0; }
  awk -v row="row=$1" -v cycle="${2:-1}" '
    /^CMD / { n++ }
    /^TEXT / && n == cycle && $3 == row { print substr($0, index($0, " text=") + 6); exit }
  ' "${3:-$RUN/frames.txt}"
}

frames_count() {
  local file=${2:-$RUN/frames.txt}
  if [ -e "$file" ]; then grep -c "^$1 " "$file" || true; else echo "(no $file)"; fi
}

# The kinds of the well-formed frames in order ("CMD TEXT ..."), and the
# rows of the text frames in order ("1 3 5 7 ..."), of FILE (the run's
# frames by default).
frame_kinds() {
  local file=${1:-$RUN/frames.txt}
  [ -e "$file" ] || { echo "(no $file)"; return 0; }
  awk '$1 == "CMD" || $1 == "TEXT" { printf "%s%s", sep, $1; sep = " " }' "$file"
}

frame_rows() {
  local file=${1:-$RUN/frames.txt}
  [ -e "$file" ] || { echo "(no $file)"; return 0; }
  awk '$1 == "TEXT" { sub(/row=/, "", $3); printf "%s%s", sep, $3; sep = " " }' "$file"
}

# True when the run's frames file holds at least N text frames; a missing
# file or a count that is no number is false.
text_frames_at_least() {
  local count
  count=$(frames_count TEXT)
  [[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -ge "$1" ]
}

# (A run may not have made its frames file yet: it then holds no frame.)
wait_for_text_frames() {
  local _
  for _ in $(seq 300); do
    text_frames_at_least "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  text_frames_at_least "$1"
}

summary_field() {
  local file=${2:-$RUN/frames.txt}
  [ -e "$file" ] || { echo "(no $file)"; return 0; }
  awk -v name="$1" '
    /^SUMMARY / { for (i = 2; i <= NF; i++) if (index($i, name "=") == 1) { print substr($i, length(name) + 2); found = 1 } }
    END { if (!found) print "(no " name " in the SUMMARY)" }
  ' "$file"
}

run_value() {
  [ -e "$RUN/$1" ] || { echo "(no $1)"; return 0; }
  head -n 1 "$RUN/$1"
}

file_text() {
  if [ -e "$1" ]; then cat "$1"; else echo "(no $1)"; fi
}

# --- the daemon seen from a stub ------------------------------------------------
#
# Plain sh and its builtins: the long run's stubs call it in every cycle.
daemon_pid() {
  local exe=$1 pid=$$ key value _
  while [ "$pid" -gt 1 ]; do
    value=1
    while read -r key value _; do
      [ "$key" != PPid: ] || break
    done <"/proc/$pid/status"
    pid=$value
    if [ "/proc/$pid/exe" -ef "$exe" ]; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# For a tool that the daemon DAEMON started: the receiver, the one thread
# of the daemon that is neither its main thread nor the sender, which
# started this tool (its children are the tool's ancestors), whatever order
# the threads were made in.
receiver_tid() {
  local daemon=$1 pid=$$ child='' key value _ task children found=''
  while [ "$pid" -gt 1 ] && [ "$pid" != "$daemon" ]; do
    child=$pid
    value=1
    while read -r key value _; do
      [ "$key" != PPid: ] || break
    done <"/proc/$pid/status"
    pid=$value
  done
  [ "$pid" = "$daemon" ] || return 1
  for task in "/proc/$daemon/task/"*; do
    task=${task##*/}
    [ "$task" != "$daemon" ] || continue
    children=''
    read -r children <"/proc/$daemon/task/$task/children" || true
    case " $children " in *" $child "*) continue ;; esac
    found="$found $task"
  done
  found=${found# }
  case "$found" in '' | *' '*) return 1 ;; esac
  echo "$found"
}

stub_daemon_functions() {
  declare -f daemon_pid receiver_tid
}

# --- assertions ----------------------------------------------------------------

assert_eq() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  [ "$1" != "$2" ] || return 0
  e2e_fail "${3:-values differ}:"
  echo "    expected: $(e2e_visible "$1")"
  echo "    actual:   $(e2e_visible "$2")"
}

assert_int() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local actual=$1 op=$2 limit=$3 what=${4:-a number out of bounds}
  if [[ "$actual" =~ ^-?[0-9]+$ ]] && test "$actual" "$op" "$limit"; then return 0; fi
  e2e_fail "$what: $(e2e_visible "$actual") is not a whole number $op $limit"
}

assert_contains() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  [ -e "$1" ] && grep -q -F -e "$2" "$1" && return 0
  e2e_fail "${3:-$1 lacks a line}: no line of $1 contains $(e2e_visible "$2")"
  [ -e "$1" ] && head -n 20 "$1" | sed -n l | sed 's/^/    | /'
  return 0
}

assert_not_contains() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  if [ ! -e "$1" ]; then
    e2e_fail "${3:-$1 has an unwanted line}: $1 does not exist"
    return 0
  fi
  grep -q -F -e "$2" "$1" || return 0
  e2e_fail "${3:-$1 has an unwanted line}: $1 contains $(e2e_visible "$2"):"
  grep -n -F -e "$2" "$1" | head -n 5 | sed -n l | sed 's/^/    | /'
}

assert_file_line() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local file=$1 number=$2 expected=$3 actual
  if [ ! -e "$file" ]; then
    e2e_fail "$file does not exist"
    return 0
  fi
  if [ "$(wc -l <"$file")" -lt "$number" ]; then
    e2e_fail "$file has no line $number (it has $(wc -l <"$file"))"
    return 0
  fi
  actual=$(sed -n "${number}{p;q}" "$file")
  [ "$actual" != "$expected" ] || return 0
  e2e_fail "line $number of $file:"
  echo "    expected: $(e2e_visible "$expected")"
  echo "    actual:   $(e2e_visible "$actual")"
}

assert_same_file() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local golden=$1 file=$2 what=${3:-$2 differs from $1}
  if [ ! -e "$golden" ] || [ ! -e "$file" ]; then
    e2e_fail "$what: $([ -e "$golden" ] || echo "$golden") $([ -e "$file" ] || echo "$file") missing"
    return 0
  fi
  cmp -s "$golden" "$file" && return 0
  e2e_fail "$what (- expected, + actual):"
  diff -u "$golden" "$file" | tail -n +3 | sed -n l | sed 's/^/    | /'
}

assert_clean_run() {
  local name
  name=$(basename "$RUN")
  assert_eq 0 "$(frames_count BAD)" "malformed frames in the run $name"
  assert_not_contains "$RUN/daemon.err" "Assertion" "assertion in $name"
  assert_not_contains "$RUN/daemon.err" "Sanitizer" "sanitizer report in $name"
  assert_not_contains "$RUN/daemon.err" "runtime error" "undefined behaviour in $name"
}

assert_no_leftovers() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local dir=$RUN pids='' file
  # Every process of a run sees its overlays, whose options name the run's
  # scaffold; the simulator and the supervisor name the work dir too.
  while IFS= read -r file; do
    file=${file#/proc/}
    pids="$pids ${file%%/*}"
  done < <(grep -l -F "$dir/.sandbox/" /proc/[0-9]*/mountinfo 2>/dev/null)
  pids="$pids $(pgrep -f -- "$dir/" | tr '\n' ' ')"
  pids=$(echo "$pids" | xargs)
  if [ -n "$pids" ]; then
    e2e_fail "processes of the run in $dir are left behind:"
    ps -o pid,args -p "${pids// /,}" | sed 's/^/    /'
  fi
  if [ -e "$dir/.sandbox" ]; then
    e2e_fail "the sandbox's scaffold $dir/.sandbox is left behind"
  fi
}

host_snapshot() {
  {
    echo "# mounts"
    findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS | awk '$1 ~ "^/(dev|etc|proc|sys)(/|$)"'
    echo "# files"
    local path
    # The daemon writes only to its port; it reads the configuration, the
    # kernel files and, through the shell, the tools.
    for path in /dev/ttyWCH0 /etc/kvrnet /etc/kvrnet/kvrnet.json /usr/bin/bmon /usr/bin/sar \
      /usr/bin/timeout /usr/bin/grep; do
      stat -c '%n %F %s %Y' "$path" 2>/dev/null || echo "$path absent"
    done
    [ ! -d /etc/kvrnet ] || ls -A /etc/kvrnet
    [ ! -f /etc/kvrnet/kvrnet.json ] || md5sum /etc/kvrnet/kvrnet.json
    echo "# thermal zones"
    ls -A /sys/class/thermal
  } >"$1"
}

assert_host_unchanged() {
  E2E_CHECKS=$((E2E_CHECKS + 1))
  local now=$E2E_TMP/host.now
  host_snapshot "$now"
  cmp -s "$1" "$now" && return 0
  e2e_fail "the host changed:"
  diff "$1" "$now" | sed 's/^/    /'
}
