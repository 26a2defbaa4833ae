#!/bin/bash
# The stopped-screen unit's two checks against a stand-in systemctl first on
# PATH: service-at-rest (status 0 only for an inactive or failed service
# with no job queued, 1 on anything systemctl leaves unsaid) and
# start-if-panel-returned (always status 0; a start only for a service
# stopped by its panel's unplug, whose panel is back and was plugged in
# after the stop began, and only if it is enabled and dpkg is not removing
# it). Then the stop's mark of panel-statusd.service: mark-stop-requested
# (ExecStop=) marks only a stop that finds the daemon running (MAINPID
# set), and screen-after-end (ExecStopPost=) turns an end by a signal that
# systemd counts as clean into the restarting screen unless it finds that
# mark; this part needs root and a mount namespace.
# Usage: stopped_screen_checks_test.sh LIBEXEC_SOURCE_DIR
set -u
dir="$1"
for script in service-at-rest start-if-panel-returned mark-stop-requested; do
  [ -x "$dir/$script" ] || { echo "stopped_screen_checks_test: $dir/$script is not executable" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The stand-in answers from the case, for panel-statusd.service: STATE
# (ActiveState), ENABLED (UnitFileState), RUN (its times, "InactiveExit,
# ExecMainStart,ActiveExit,ExecMainExit"), JOBS (list-jobs); for
# dev-ttyWCH0.device:
# DEVICE (ActiveState), PLUGGED (ActiveEnterTimestampMonotonic) and
# UNPLUGGED (InactiveEnterTimestampMonotonic); to show -P PROPERTY UNIT, and
# to show -p PROPERTY... UNIT in the property's own order. FAILS=show or
# FAILS=list-jobs makes those calls fail (and says so in $CALLS). Anything
# else it is asked is unknown (exit 1), so that a script asking the wrong
# question gets no answer it could act on. A start is written to $STARTS.
cat >"$work/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$CALLS"
# The value of property $2 of unit $1, or status 1.
answer() {
  case "$1 $2" in
    "panel-statusd.service ActiveState") printf '%s\n' "$STATE" ;;
    "panel-statusd.service UnitFileState") printf '%s\n' "$ENABLED" ;;
    "panel-statusd.service InactiveExitTimestampMonotonic") echo "$RUN" | cut -d, -f1 ;;
    "panel-statusd.service ExecMainStartTimestampMonotonic") echo "$RUN" | cut -d, -f2 ;;
    "panel-statusd.service ActiveExitTimestampMonotonic") echo "$RUN" | cut -d, -f3 ;;
    "panel-statusd.service ExecMainExitTimestampMonotonic") echo "$RUN" | cut -d, -f4 ;;
    "dev-ttyWCH0.device ActiveState") printf '%s\n' "$DEVICE" ;;
    "dev-ttyWCH0.device ActiveEnterTimestampMonotonic") printf '%s\n' "$PLUGGED" ;;
    "dev-ttyWCH0.device InactiveEnterTimestampMonotonic") printf '%s\n' "$UNPLUGGED" ;;
    *) return 1 ;;
  esac
}
case "$1" in
  show)
    [ "$FAILS" != show ] || { echo "show failed" >>"$CALLS"; exit 1; }
    shift
    if [ "$1" = -P ] && [ $# -eq 3 ]; then
      answer "$3" "$2" || exit 1
      exit 0
    fi
    unit="$(for a in "$@"; do last="$a"; done; echo "$last")"
    out=
    while [ $# -gt 1 ]; do
      [ "$1" = -p ] || exit 1
      out="$out$2=$(answer "$unit" "$2")
" || exit 1
      shift 2
    done
    # systemd's own order, not the order asked in.
    printf '%s' "$out" | sort -r ;;
  list-jobs)
    [ "$*" = "list-jobs --no-legend panel-statusd.service" ] || exit 1
    [ "$FAILS" != list-jobs ] || { echo "list-jobs failed" >>"$CALLS"; exit 1; }
    [ -z "$JOBS" ] || printf '%s\n' "$JOBS" ;;
  --no-block)
    [ "$*" = "--no-block start panel-statusd.service" ] || exit 1
    echo start >>"$STARTS" ;;
  *) exit 1 ;;
esac
STUB
# The package's state as dpkg tells it: PACKAGE, or "-" for a package dpkg
# does not know (installed with cmake --install).
cat >"$work/dpkg-query" <<'STUB'
#!/bin/sh
echo "dpkg-query $*" >>"$CALLS"
[ "$*" = '-W -f ${Status} panel-statusd' ] || exit 1
if [ "$PACKAGE" = - ]; then
  echo "dpkg-query: no packages found matching panel-statusd" >&2
  exit 1
fi
printf '%s' "$PACKAGE"
STUB
chmod 755 "$work/systemctl" "$work/dpkg-query"

failures=0
cases=0
fail() {
  echo "FAIL: $script: $why: $*" >&2
  failures=$((failures + 1))
}
# The times are monotonic microseconds. RUNNING is a service started at
# 1000000, its daemon at 1500000, stopped while running at 5000000 and the
# daemon ended at 5200000.
RUNNING=1000000,1500000,5000000,5200000
# script | expected status | start asked (y/n) | STATE | JOBS | DEVICE | ENABLED | RUN (empty: RUNNING) | UNPLUGGED | PLUGGED | FAILS | PACKAGE | why
while IFS='|' read -r script expected start state jobs device enabled run unplugged plugged fails package why; do
  [ -n "$script" ] || continue
  cases=$((cases + 1))
  : >"$work/calls"
  : >"$work/starts"
  PATH="$work:$PATH" CALLS="$work/calls" STARTS="$work/starts" STATE="$state" JOBS="$jobs" \
    DEVICE="$device" ENABLED="$enabled" RUN="${run:-$RUNNING}" UNPLUGGED="$unplugged" PLUGGED="$plugged" \
    FAILS="$fails" PACKAGE="${package:-install ok installed}" "$dir/$script" >"$work/out" 2>&1
  status=$?
  [ "$status" = "$expected" ] || fail "status $status, expected $expected"
  [ ! -s "$work/out" ] || fail "printed $(cat "$work/out")"
  grep -q 'panel-statusd.service' "$work/calls" || fail "never asked about panel-statusd.service"
  [ -z "$fails" ] || grep -qx "$fails failed" "$work/calls" || fail "systemctl $fails was never made to fail"
  if [ "$start" = y ]; then
    [ "$(cat "$work/starts")" = start ] || fail "no start asked for (calls: $(tr '\n' ';' <"$work/calls"))"
  else
    [ ! -s "$work/starts" ] || fail "a start asked for"
  fi
done <<'CASES'
service-at-rest|0|n|inactive||active|enabled||||||inactive, no job: at rest
service-at-rest|0|n|failed||active|enabled||||||failed, no job (a stop that had to kill): at rest
service-at-rest|1|n|inactive|41 panel-statusd.service start waiting|active|enabled||||||the restart leaving the wait: its start job queued
service-at-rest|1|n|inactive|42 panel-statusd.service restart running|active|enabled||||||a restart job running
service-at-rest|1|n|failed|43 panel-statusd.service start waiting|active|enabled||||||a restart's stop that ended failed: its start job queued
service-at-rest|1|n|activating||active|enabled||||||starting
service-at-rest|1|n|active||active|enabled||||||running
service-at-rest|1|n|deactivating||active|enabled||||||stopping
service-at-rest|1|n|inactive||active|enabled||||show||systemctl show fails
service-at-rest|1|n|inactive||active|enabled||||list-jobs||systemctl list-jobs fails
start-if-panel-returned|0|y|inactive||active|enabled||4990000|6000000|||the unplug's stop, the panel plugged in again during it: started
start-if-panel-returned|0|y|inactive||active|enabled||5000000|6000000|||the stop began at the unplug's very time: the unplug's
start-if-panel-returned|0|y|failed||active|enabled||4990000|6000000|||the unplug's stop ended failed, the panel back: started
start-if-panel-returned|0|n|inactive||active|enabled||5500000|6000000|||systemctl stop, the panel re-seated during it: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled||1000000|2000000|||systemctl stop, the panel there since before it: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled||4990000|5000000|||systemctl stop begun at the plug's very time, the panel there: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled||0|2000000|||systemctl stop, the panel never pulled: stays stopped
start-if-panel-returned|0|n|inactive||inactive|enabled||4990000|6000000|||the panel gone again, its times not yet moved on: no start that waits for a missing device
start-if-panel-returned|0|n|inactive||active|disabled||4990000|6000000|||the unplug's stop, the panel back, the service disabled (disable --now): stays stopped
start-if-panel-returned|0|n|inactive|44 panel-statusd.service start waiting|active|enabled||4990000|6000000|||a start queued already
start-if-panel-returned|0|n|deactivating||active|enabled||4990000|6000000|||still stopping: the stop's end decides
start-if-panel-returned|0|n|active||active|enabled||4990000|6000000|||running
start-if-panel-returned|0|n|inactive||active|enabled||4990000|6000000||deinstall ok installed|the panel back while dpkg removes the package: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled||4990000|6000000||purge ok half-configured|the panel back while dpkg purges the package: stays stopped
start-if-panel-returned|0|y|inactive||active|enabled||4990000|6000000||-|installed with cmake --install, unknown to dpkg: started
start-if-panel-returned|0|y|inactive||active|enabled||4990000|6000000||deinstall ok config-files|installed with cmake --install beside a removed package: started
start-if-panel-returned|0|n|inactive||active|enabled||4990000|6000000|show||systemctl show fails: no start
start-if-panel-returned|0|n|inactive||active|enabled||4990000|6000000|list-jobs||systemctl list-jobs fails: no start
start-if-panel-returned|0|n|inactive||active|enabled|0,0,0,0|4990000|6000000|||never started: no start
start-if-panel-returned|0|n|inactive||active|enabled||n/a|6000000|||no unplug time: no start
start-if-panel-returned|0|y|inactive||active|enabled|5000000,5100000,2000000,5400000|5300000|6000000|||stopped while starting, its daemon spawned, the panel pulled during the start and back: started
start-if-panel-returned|0|y|inactive||active|enabled|5000000,1500000,2000000,2100000|5300000|6000000|||stopped while starting, before its daemon (the last run's times): started
start-if-panel-returned|0|y|failed||active|enabled|1000000,4500000,4000000,4800000|4700000|6000000|||stopped during the restart after a failure, the panel pulled after the failure: started
start-if-panel-returned|0|y|failed||active|enabled|1000000,1500000,4000000,3900000|4700000|6000000|||stopped in the restart wait or before the restart's daemon, the panel pulled after the failure: started
start-if-panel-returned|0|n|inactive||active|enabled|1000000,4500000,4000000,4800000|3000000|3500000|||stopped during the restart after a failure, the panel there since before it: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled|5000000,5100000,2000000,5400000|1000000|1500000|||stopped while starting, the panel there since before: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled|5000000,5100000,2000000,5400000|3000000|4000000|||systemctl stop during a start that a plug began: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled|5000000,5100000,2000000,5400000|5300000|4000000|||the device active, its last plug before its last unplug (read between the two): no start
start-if-panel-returned|0|n|inactive||active|enabled|1000000,1500000,5000000,4000000|4990000|6000000|||the daemon ended before the last active exit (a restart's stop) and the panel was pulled before that exit: stays stopped
start-if-panel-returned|0|n|inactive||active|enabled||4990000||||no plug time: no start
CASES

echo "stopped_screen_checks_test: $cases cases, $failures failure(s)"
[ "$cases" -eq 40 ] && [ "$failures" -eq 0 ] || exit 1

# --- The stop's mark ----------------------------------------------------------
# Each row runs mark-stop-requested and then screen-after-end, as a stop of
# the service does, in a mount namespace of its own whose /run is a fresh
# tmpfs holding the service's runtime directory (systemd makes it for the
# service and removes it, the mark with it, when the service ends).
# screen-after-end is made from its template with a stand-in
# panel-statusd-screen that writes what it was given.
if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  if [ -n "${PANEL_TEST_NO_SKIP-}" ]; then
    echo "FAIL: stopped_screen_checks_test would skip the stop's mark, but root and mount namespaces should be there." >&2
    exit 1
  fi
  echo "stopped_screen_checks_test: skipped the stop's mark: not root or no mount namespaces" >&2
  exit 77
fi
mkdir "$work/sbin"
cat >"$work/sbin/panel-statusd-screen" <<'STUB'
#!/bin/sh
printf '%s|%s|%s|%s\n' "$*" "${SERVICE_RESULT-unset}" "${EXIT_CODE-unset}" "${EXIT_STATUS-unset}" >>"$SCREEN_CALLS"
STUB
chmod 755 "$work/sbin/panel-statusd-screen"
sed "s|@PANEL_SBINDIR@|$work/sbin|g" "$dir/screen-after-end.in" >"$work/screen-after-end"
chmod 755 "$work/screen-after-end"
if grep -q @ "$work/screen-after-end"; then
  echo "FAIL: screen-after-end.in holds a name other than @PANEL_SBINDIR@" >&2
  exit 1
fi
# In the namespace: the stop's two commands, with MAINPID ("-": unset) and
# systemd's SERVICE_RESULT, EXIT_CODE and EXIT_STATUS ("-": unset).
cat >"$work/stop.sh" <<'STOP'
#!/bin/bash
set -u
mount -t tmpfs tmpfs /run && mkdir /run/panel-statusd || exit 90
if [ "$1" = - ]; then
  env -u MAINPID "$MARK"
else
  env MAINPID="$1" "$MARK"
fi
echo "mark-stop-requested: status $?"
[ ! -e /run/panel-statusd/stop-requested ] || echo marked
settings=()
for pair in "SERVICE_RESULT=$2" "EXIT_CODE=$3" "EXIT_STATUS=$4"; do
  [ "${pair#*=}" = - ] || settings+=("$pair")
done
env -u SERVICE_RESULT -u EXIT_CODE -u EXIT_STATUS ${settings[@]+"${settings[@]}"} "$SCREEN_AFTER_END"
echo "screen-after-end: status $?"
STOP
chmod 755 "$work/stop.sh"

mark_cases=0
# MAINPID | SERVICE_RESULT | EXIT_CODE | EXIT_STATUS | marked (y/n) | the screen program's arguments|SERVICE_RESULT|EXIT_CODE|EXIT_STATUS | why
while IFS='|' read -r mainpid result code status marked a_args a_result a_code a_status why; do
  [ -n "$mainpid" ] || continue
  mark_cases=$((mark_cases + 1))
  script=stop-mark
  : >"$work/screen-calls"
  out="$(MARK="$dir/mark-stop-requested" SCREEN_AFTER_END="$work/screen-after-end" SCREEN_CALLS="$work/screen-calls" \
    unshare --mount --propagation private "$work/stop.sh" "$mainpid" "$result" "$code" "$status" 2>&1)"
  expected="mark-stop-requested: status 0"
  [ "$marked" = n ] || expected="$expected
marked"
  expected="$expected
screen-after-end: status 0"
  [ "$out" = "$expected" ] || fail "printed: $(printf '%s' "$out" | tr '\n' ';')"
  [ "$(cat "$work/screen-calls")" = "$a_args|$a_result|$a_code|$a_status" ] ||
    fail "the screen was given $(tr '\n' ';' <"$work/screen-calls")"
done <<'CASES'
4242|success|killed|TERM|y|stopped|success|killed|TERM|systemctl stop of the running daemon: the stopped screen
-|success|killed|TERM|n|stopped|signal|killed|TERM|a SIGTERM from outside (ExecStop= after the daemon's end, MAINPID unset): the restarting screen
-|success|killed|HUP|n|stopped|signal|killed|HUP|systemctl kill -s SIGHUP: the restarting screen
-|success|killed|PIPE|n|stopped|signal|killed|PIPE|a SIGPIPE: the restarting screen
-|success|exited|0|n|stopped|success|exited|0|an end with status 0, no signal: as systemd tells it
-|exit-code|exited|255|n|stopped|exit-code|exited|255|status 255: as systemd tells it
4242|exit-code|exited|255|y|stopped|exit-code|exited|255|status 255 during the stop: as systemd tells it, mark or not
-|signal|killed|KILL|n|stopped|signal|killed|KILL|SIGKILL: as systemd tells it
-|watchdog|dumped|ABRT|n|stopped|watchdog|dumped|ABRT|the watchdog's abort: as systemd tells it
-|watchdog|killed|ABRT|n|stopped|watchdog|killed|ABRT|the watchdog's abort without a core: as systemd tells it
-|-|-|-|n|stopped|unset|unset|unset|nothing from systemd: the stopped screen
CASES

echo "stopped_screen_checks_test: the stop's mark, $mark_cases cases, $failures failure(s)"
[ "$mark_cases" -eq 11 ] && [ "$failures" -eq 0 ]
