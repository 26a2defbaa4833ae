#!/usr/bin/env bash
# panel-statusd-show on recorded report streams: a run of the real daemon in
# the sandbox (inputs/recorded.log: three cycles, the panel answering in the
# second, a different CPU figure each cycle), the same lines as the journal
# shows them with -o short-iso, and corrupted copies of it (of its first
# cycle: a non-zero byte in a row's fill, the command frame in a row's place,
# a length byte above 40 and one below 7, the four rows before their "send
# data", as when the input begins in the middle of a cycle). Golden output beside the
# inputs (NAME.expected); the errors are rows of the table.
#
# Usage: show_test.sh PANEL-STATUSD-SHOW
set -eu
# file_text: a file's text, which a check fails on when the file is missing.
# shellcheck source=SCRIPTDIR/../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"

tool="$(readlink -f "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
inputs="$here/inputs"
if [ ! -x "$tool" ]; then
  echo "show_test: $tool is not there or not executable." >&2
  exit 1
fi

work="$(mktemp -d)"
follower=
cleanup() {
  if [ -n "$follower" ]; then
    kill "$follower" 2>/dev/null || true
    wait "$follower" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
checks=0
check_eq() {
  local expected="$1" actual="$2" what="$3"
  checks=$((checks + 1))
  if [ "$expected" != "$actual" ]; then
    failures=$((failures + 1))
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$what" "$expected" "$actual" >&2
  fi
}

# Runs the tool in the inputs directory (so that messages name the file as
# given) with STDIN as standard input, and leaves its stdout, stderr and
# status in $work.
run_tool() {
  local stdin="$1" status=0
  shift
  (cd "$inputs" && "$tool" "$@" <"$stdin") >"$work/out" 2>"$work/err" || status=$?
  echo "$status" >"$work/status"
}

# arguments | standard input | exit status | golden stdout (a file beside
# this script, or - for none) | standard error
while IFS='|' read -r args stdin status golden err; do
  eval "set -- $args"
  run_tool "$stdin" "$@"
  what="panel-statusd-show $args"
  check_eq "$status" "$(file_text "$work/status")" "$what: exit status"
  if [ "$golden" = - ]; then
    check_eq "" "$(file_text "$work/out")" "$what: nothing on standard output"
  else
    check_eq "$(file_text "$here/$golden")" "$(file_text "$work/out")" "$what: the panel"
  fi
  check_eq "$err" "$(file_text "$work/err")" "$what: standard error"
done <<'EOF_CASES'
recorded.log|/dev/null|0|recorded.expected|
-|recorded.log|0|recorded.expected|
journal.log|/dev/null|0|journal.expected|
corrupt-checksum.log|/dev/null|1|-|panel-statusd-show: the last whole cycle in corrupt-checksum.log has a corrupt row frame at line 25: its checksum does not match.
corrupt-short.log|/dev/null|1|-|panel-statusd-show: the last whole cycle in corrupt-short.log has a corrupt row frame at line 24: it does not hold the 40 bytes of a row frame in hex.
rows-out-of-order.log|/dev/null|1|-|panel-statusd-show: the last whole cycle in rows-out-of-order.log has a corrupt row frame at line 24: it is for row 5 where row 3 was due.
fill-not-zero.log|/dev/null|1|-|panel-statusd-show: the last whole cycle in fill-not-zero.log has a corrupt row frame at line 6: bytes other than zero fill follow the frame.
not-a-text-frame.log|/dev/null|1|-|panel-statusd-show: the last whole cycle in not-a-text-frame.log has a corrupt row frame at line 7: it is no text frame (command 0x81).
length-above-40.log|/dev/null|1|-|panel-statusd-show: the last whole cycle in length-above-40.log has a corrupt row frame at line 8: its length byte says it is longer than 40 bytes.
length-below-7.log|/dev/null|1|-|panel-statusd-show: the last whole cycle in length-below-7.log has a corrupt row frame at line 8: its length byte says it is shorter than 7 bytes, the shortest frame.
begun-mid-cycle.log|/dev/null|1|-|panel-statusd-show: no whole cycle in begun-mid-cycle.log: no "send data" line followed by the four "new:" lines of rows 1, 3, 5 and 7.
no-whole-cycle.log|/dev/null|1|-|panel-statusd-show: no whole cycle in no-whole-cycle.log: no "send data" line followed by the four "new:" lines of rows 1, 3, 5 and 7.
/dev/null|/dev/null|1|-|panel-statusd-show: no whole cycle in /dev/null: no "send data" line followed by the four "new:" lines of rows 1, 3, 5 and 7.
missing.log|/dev/null|1|-|panel-statusd-show: missing.log: No such file or directory
--bogus|/dev/null|2|-|panel-statusd-show: unknown option --bogus (see --help).
a.log b.log|/dev/null|2|-|panel-statusd-show: give one input at most (see --help).
EOF_CASES

# Without an input it reads the service's journal, with the time stamps: a
# journalctl first on PATH records how it is asked and answers with the
# recorded journal.
stubs="$work/stubs"
mkdir "$stubs"
cat >"$stubs/journalctl" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/journalctl.args"
cat "$inputs/journal.log"
EOF
chmod +x "$stubs/journalctl"
: >"$work/journalctl.args"
for args in "" "--follow"; do
  status=0
  PATH="$stubs:$PATH" "$tool" $args >"$work/out" 2>"$work/err" </dev/null || status=$?
  check_eq 0 "$status" "from the journal ($args): exit status"
  check_eq "$(file_text "$here/journal.expected")" "$(file_text "$work/out")" "from the journal ($args): the panel"
  check_eq "" "$(file_text "$work/err")" "from the journal ($args): standard error"
done
check_eq "-u panel-statusd -o short-iso -n 1000 --no-pager
-u panel-statusd -o short-iso -n 1000 --no-pager -f" "$(file_text "$work/journalctl.args")" \
  "the journal is read with these arguments"

# --follow on a growing file shows each cycle once it is whole: the report
# lines come a cycle at a time, and each panel must appear before the next
# cycle is written.
send_lines="$(grep -n '^send data' "$inputs/recorded.log" | cut -d: -f1 | tr '\n' ' ')"
read -r c1 c2 c3 <<<"$send_lines"
: >"$work/growing.log"
"$tool" --follow "$work/growing.log" >"$work/follow.out" 2>"$work/follow.err" </dev/null &
follower=$!
# Waits (10 s at most) until the tool has printed N panels.
wait_panels() {
  local n="$1" tenths=100
  while [ "$(grep -c '^panel-statusd panel' "$work/follow.out")" -lt "$n" ]; do
    [ "$tenths" -gt 0 ] || return 1
    sleep 0.1
    tenths=$((tenths - 1))
  done
}
panels=0
for range in "$c1,$((c2 - 1))" "$c2,$((c3 - 1))" "$c3,\$"; do
  sed -n "${range}p" "$inputs/recorded.log" >>"$work/growing.log"
  panels=$((panels + 1))
  wait_panels "$panels" || { check_eq "$panels panels" "fewer" "--follow: a panel for cycle $panels"; break; }
done
kill "$follower"
wait "$follower" 2>/dev/null || true
follower=
check_eq "$(file_text "$here/follow.expected")" "$(file_text "$work/follow.out")" "--follow: one panel per cycle"
check_eq "" "$(file_text "$work/follow.err")" "--follow: standard error"

if [ "$failures" -ne 0 ]; then
  echo "show_test: $failures of $checks checks failed" >&2
  exit 1
fi
echo "show_test: $checks checks passed"
