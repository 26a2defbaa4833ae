#!/usr/bin/env bash
# What the daemon tells its service manager: with NOTIFY_SOCKET naming a
# datagram socket of this test's own (notify_sink, from $NOTIFY_SINK), by a
# file system path or by a name in the abstract namespace ("@name"), READY=1
# once the port is open and both threads run, then one WATCHDOG=1 per
# finished cycle, each exactly those bytes, all from the daemon's main
# process; nothing without the port or without its second thread
# (second_thread_fails, preloaded from $SECOND_THREAD_FAILS); no WATCHDOG=1
# while a cycle hangs. Without
# NOTIFY_SOCKET, with one nobody listens on, or with one too long for a
# socket address (a path of 108 bytes or more), the daemon runs exactly as
# it does with one; the last two are reported on standard error. A path of
# 107 bytes, the longest that fits, is a socket like any other. While a
# message waits on a full socket, the tools that the daemon starts do not
# inherit it.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

[ -x "${NOTIFY_SINK:-}" ] ||
  { echo "$E2E_NAME: NOTIFY_SINK must name the notify_sink program of the build." >&2; exit 1; }
[ -f "${SECOND_THREAD_FAILS:-}" ] ||
  { echo "$E2E_NAME: SECOND_THREAD_FAILS must name the second_thread_fails library of the build." >&2; exit 1; }

sink_pid=
stop_sink() {
  [ -n "$sink_pid" ] || return 0
  kill -TERM "$sink_pid" 2>/dev/null || true
  wait "$sink_pid" || e2e_fail "notify_sink ended with status $? (see $E2E_TMP/sink.err)"
  sink_pid=
}
# The sink goes first; e2e_at_exit then sees the test's own exit status.
holder_pid=
at_exit() {
  local status=$?
  set +e
  stop_sink
  [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null
  (exit "$status")
  e2e_at_exit
}
trap at_exit EXIT

# Starts a fresh sink on SOCKET (a path, or "@name"), logging to
# $E2E_TMP/NAME.notify, which the sink makes once it is bound.
start_sink() {
  local log=$E2E_TMP/$1.notify _
  "$NOTIFY_SINK" "$2" "$log" 2>>"$E2E_TMP/sink.err" &
  sink_pid=$!
  for _ in $(seq 50); do
    [ ! -e "$log" ] || return 0
    sleep 0.1
  done
  e2e_fail "notify_sink bound no socket at $2 within 5 s"
  exit 1
}

stubs=$(stub_dir)
stub_print "$stubs" bmon "x 1 2" "x 250 500"
# sar: a good figure in cycles 1 and 2; in cycle 3 none, which ends the
# daemon by design (status 255).
stub_script "$stubs" sar "calls=$(printf '%q' "$stubs/.sar.calls")
echo x >>\"\$calls\"
if [ \"\$(wc -l <\"\$calls\")\" -ge 3 ]; then echo 'Average: all'; exit 0; fi
echo 'Average:  all  0.50  0.00  0.25  0.00  0.00  99.25'"
hung=$(stub_dir)
stub_print "$hung" bmon "x 1 2" "x 250 500"
stub_script "$hung" sar 'exec sleep 3600'

# AddressSanitizer wants its own runtime first among the loaded libraries;
# without it the setting does nothing.
asan_link_order=ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
abstract_name=@panel-statusd-notify-test.$$
daemon_id=$(stat -L -c '%d:%i' "$E2E_DAEMON")
long_name=/tmp/$(printf 'x%.0s' $(seq 120)).sock
# A socket address holds a path of 108 bytes with its terminator: one of
# 107 bytes fits exactly, one of 108 does not.
short_tmp_dir
limit_name() {
  local name=$E2E_SHORT_TMP/
  while [ "${#name}" -lt "$1" ]; do name=${name}x; done
  echo "$name"
}
limit_name=$(limit_name 107)
over_limit_name=$(limit_name 108)

# name | NOTIFY_SOCKET: the sink's path or abstract name, none, a path nobody
#   listens on, or one too long for a socket address | run-panel options |
#   the messages in order | the daemon's status
while IFS='|' read -r name socket options messages status; do
  rm -f "$stubs/.sar.calls"
  sink_socket=$E2E_TMP/$name.sock
  [ "$socket" != abstract ] || sink_socket=$abstract_name
  [ "$socket" != at-limit ] || sink_socket=$limit_name
  start_sink "$name" "$sink_socket"
  case "$socket" in
    path|abstract|at-limit) env_option=(--env "NOTIFY_SOCKET=$sink_socket") ;;
    over-limit) env_option=(--env "NOTIFY_SOCKET=$over_limit_name") ;;
    dead) env_option=(--env "NOTIFY_SOCKET=$E2E_TMP/nobody-listens.sock") ;;
    long) env_option=(--env "NOTIFY_SOCKET=$long_name") ;;
    none) env_option=() ;;
  esac
  eval "set -- $options"  # shell words
  sandbox_run "$name" ${env_option[@]+"${env_option[@]}"} "$@"
  stop_sink
  log=$E2E_TMP/$name.notify
  # Byte for byte, one datagram a line (the sink shows a zero byte or a
  # newline in a message as \x00 or \x0a): no terminator goes with it.
  # shellcheck disable=SC2086 # one message a word
  if [ -n "$messages" ]; then printf '%s\n' $messages; fi >"$E2E_TMP/$name.expected"
  [ ! -e "$log" ] || sed 's/^[^ ]* //' "$log" >"$E2E_TMP/$name.messages"
  assert_same_file "$E2E_TMP/$name.expected" "$E2E_TMP/$name.messages" "$name: the messages"
  assert_eq "$status" "$(run_value daemon.status)" "$name: the daemon's status"
  # Each one from the daemon's main process: the daemon's executable, under
  # a parent that is not the daemon (a process the daemon started runs its
  # executable too until it runs another, or a tool's).
  assert_eq "" "$(file_text "$log.senders" | awk -v exe="$daemon_id" '$3 != exe || $4 == exe' | head -n 3)" \
    "$name: messages not sent by the daemon's main process (PID PPID EXE PARENT-EXE; the daemon is $daemon_id)"
  if [ -n "$messages" ]; then
    assert_eq 1 "$(file_text "$log.senders" | awk '{ print $1 }' | sort -u | wc -l)" "$name: one sending process"
  fi
done <<'EOF_CASES'
three-cycles|path|--stub-dir $stubs|READY=1 WATCHDOG=1 WATCHDOG=1|255
abstract|abstract|--stub-dir $stubs|READY=1 WATCHDOG=1 WATCHDOG=1|255
panel-gone|path|--stub-dir $stubs --sim-arg --close-after --sim-arg 1|READY=1 WATCHDOG=1 WATCHDOG=1|255
no-device|path|--stub-dir $stubs --no-device||255
no-thread|path|--stub-dir $stubs --env LD_PRELOAD=$SECOND_THREAD_FAILS --env $asan_link_order||255
sar-hangs|path|--stub-dir $hung --timeout 12|READY=1|stopped
no-socket|none|--stub-dir $stubs||255
dead-socket|dead|--stub-dir $stubs||255
long-socket|long|--stub-dir $stubs||255
limit-socket|at-limit|--stub-dir $stubs|READY=1 WATCHDOG=1 WATCHDOG=1|255
over-limit-socket|over-limit|--stub-dir $stubs||255
EOF_CASES

# The sender's cycles went on after the panel went.
assert_eq 2 "$(grep -c -F $'send error!\r' "$E2E_TMP/panel-gone/daemon.out" || true)" \
  "panel-gone: \"send error!\" in cycles 2 and 3"
# A hang of several normal cycles' length (each about 3.5 s here) passed
# without a sign of life, as it must for the watchdog to fire.
assert_eq 1 "$(grep -c '^send data' "$E2E_TMP/sar-hangs/daemon.out" || true)" \
  "sar-hangs: cycles begun"

# The notifications change nothing else: the same reports and frames with
# either socket, without one, with a dead one and with one too long; the last
# two are reported on standard error, once per message, and nothing else is.
for name in abstract no-socket dead-socket long-socket limit-socket over-limit-socket; do
  assert_eq "$(file_text "$E2E_TMP/three-cycles/daemon.out")" "$(file_text "$E2E_TMP/$name/daemon.out")" \
    "$name: standard output as with the socket"
  assert_eq "$(file_text "$E2E_TMP/three-cycles/frames.txt" | grep -v '^SUMMARY')" \
    "$(file_text "$E2E_TMP/$name/frames.txt" | grep -v '^SUMMARY')" "$name: frames as with the socket"
done
for name in three-cycles abstract no-socket limit-socket; do
  assert_eq "" "$(file_text "$E2E_TMP/$name/daemon.err")" "$name: nothing on standard error"
done
# reports REASON: what a socket that cannot be reached gives in three cycles.
reports() {
  printf 'sd_notify %s failed: %s\n' READY=1 "$1" WATCHDOG=1 "$1" WATCHDOG=1 "$1"
}
assert_eq "$(reports 'No such file or directory')" "$(file_text "$E2E_TMP/dead-socket/daemon.err")" \
  "dead-socket: the reports"
for name in long-socket over-limit-socket; do
  assert_eq "$(reports 'File name too long')" "$(file_text "$E2E_TMP/$name/daemon.err")" \
    "$name: the reports"
done
# Without its receiver the daemon would only look alive: it ends at once,
# before it tells the manager that it is ready.
assert_eq "pthread_create failed: Resource temporarily unavailable" \
  "$(file_text "$E2E_TMP/no-thread/daemon.err")" "no-thread: the report"

# The tools must not hold the manager's socket. A manager whose socket is
# full (this test fills its queue and reads nothing) keeps the daemon's
# READY=1 waiting in its send, the socket open, while the first cycle runs
# its tools: bmon's stub logs how many sockets the daemon holds, and lists
# from inside the tool the descriptors it inherited.
full_socket=$E2E_SHORT_TMP/full.sock
python3 -c '
import socket, sys, time
holder = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
holder.bind(sys.argv[1])
# Each sender may also run out of its own send buffer: full is when a
# fresh sender cannot send one datagram.
senders, queued, sent = [], 0, 1
while sent:
    senders.append(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM))
    sent = 0
    try:
        while True:
            senders[-1].sendto(b"x", socket.MSG_DONTWAIT, sys.argv[1])
            sent += 1
    except BlockingIOError:
        pass
    queued += sent
with open(sys.argv[1] + ".queued", "w") as out:
    out.write(f"{queued}\n")
time.sleep(300)
' "$full_socket" 2>>"$E2E_TMP/holder.err" &
holder_pid=$!
for _ in $(seq 50); do
  [ ! -s "$full_socket.queued" ] || break
  sleep 0.1
done
assert_int "$(file_text "$full_socket.queued")" -ge 1 "datagrams queued on the full socket"
watching=$(stub_dir)
stub_print "$watching" sar 'Average:  all  0.50  0.00  0.25  0.00  0.00  99.25'
stub_lines_file "$watching/.bmon.out" "x 1 2" "x 250 500"
# shellcheck disable=SC2016 # expanded by the stub
stub_script "$watching" bmon "$(printf '%s\n' \
  "$(stub_daemon_functions)" \
  "daemon=\$(daemon_pid $(printf '%q' "$(readlink -f "$E2E_DAEMON")"))" \
  'sockets=0' \
  'for fd in "/proc/$daemon/fd/"*; do case "$(readlink "$fd")" in socket:*) sockets=$((sockets + 1)) ;; esac; done' \
  "echo \"\$sockets\" >>$(printf '%q' "$E2E_TMP/daemon.sockets")" \
  '# ls lists its own descriptors, of which the one on the listed directory is its own.' \
  "ls -l /proc/self/fd/ | awk '\$(NF - 1) == \"->\" && \$NF !~ \"^/proc/[0-9]+/fd\$\" { printf \"%s%s\", sep, \$(NF - 2); sep = \" \" } END { print \"\" }' >>$(printf '%q' "$E2E_TMP/tool.fds")" \
  "exec cat $(printf '%q' "$watching/.bmon.out")")"
sandbox_run socket-full --cycles 1 --timeout 60 --stub-dir "$watching" --env "NOTIFY_SOCKET=$full_socket"
kill "$holder_pid" 2>/dev/null || true
wait "$holder_pid" 2>/dev/null || true
holder_pid=
assert_eq sim-exited "$(run_value end.reason)" "socket-full: the run ended by"
assert_eq "$(printf '1\n%.0s' {1..7})" "$(file_text "$E2E_TMP/daemon.sockets")" \
  "socket-full: sockets the daemon held in each of the cycle's 7 bmon calls"
assert_eq "$(printf '0 1 2\n%.0s' {1..7})" "$(file_text "$E2E_TMP/tool.fds")" \
  "socket-full: the descriptors that a program started by bmon inherited"

e2e_finish
