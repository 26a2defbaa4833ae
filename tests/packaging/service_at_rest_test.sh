#!/bin/bash
# The stopped-screen unit's condition (packaging/service-at-rest) against a
# stand-in systemctl first on PATH: true only for an inactive or failed
# service with no job queued, false on anything systemctl leaves unsaid; and
# a service whose panel came back after its last start (a start that systemd
# refused during the stop) is started, if enabled, instead of being at rest.
# Usage: service_at_rest_test.sh SCRIPT
set -u
script="$1"
[ -x "$script" ] || { echo "service_at_rest_test: $script is not executable" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The stand-in answers from the case, for panel-statusd.service: STATE
# (ActiveState), STARTED (InactiveExitTimestampMonotonic), JOBS (list-jobs),
# ENABLED (is-enabled); for dev-ttyWCH0.device: DEVICE (ActiveState) and
# PLUGGED (ActiveEnterTimestampMonotonic). SHOW_FAILS and JOBS_FAIL make
# those calls fail. Anything else it is asked is unknown (exit 1), so that a
# script asking the wrong question gets no answer it could act on. A start
# is written to $STARTS.
cat >"$work/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$CALLS"
unit="$(for a in "$@"; do last="$a"; done; echo "$last")"
case "$1 $2 $3" in
  "show -P ActiveState"|"show -P InactiveExitTimestampMonotonic"|"show -P ActiveEnterTimestampMonotonic")
    [ -z "$SHOW_FAILS" ] || exit 1
    case "$unit $3" in
      "panel-statusd.service ActiveState") printf '%s\n' "$STATE" ;;
      "panel-statusd.service InactiveExitTimestampMonotonic") printf '%s\n' "$STARTED" ;;
      "dev-ttyWCH0.device ActiveState") printf '%s\n' "$DEVICE" ;;
      "dev-ttyWCH0.device ActiveEnterTimestampMonotonic") printf '%s\n' "$PLUGGED" ;;
      *) exit 1 ;;
    esac ;;
  "list-jobs --no-legend panel-statusd.service")
    [ -z "$JOBS_FAIL" ] || exit 1
    [ -z "$JOBS" ] || printf '%s\n' "$JOBS" ;;
  "is-enabled panel-statusd.service ")
    printf '%s\n' "$ENABLED"; [ "$ENABLED" = enabled ] ;;
  "--no-block start panel-statusd.service")
    echo start >>"$STARTS" ;;
  *) exit 1 ;;
esac
STUB
# The package's state as dpkg tells it: PACKAGE.
cat >"$work/dpkg-query" <<'STUB'
#!/bin/sh
echo "dpkg-query $*" >>"$CALLS"
[ "$*" = '-W -f ${Status} panel-statusd' ] || exit 1
printf '%s' "$PACKAGE"
STUB
chmod 755 "$work/systemctl" "$work/dpkg-query"

failures=0
cases=0
fail() {
  echo "FAIL: $why: $*" >&2
  failures=$((failures + 1))
}
# expected status | start asked (y/n) | STATE | JOBS | DEVICE | ENABLED | PLUGGED | STARTED | SHOW_FAILS | JOBS_FAIL | PACKAGE | why
while IFS='|' read -r expected start state jobs device enabled plugged started show_fails jobs_fail package why; do
  [ -n "$expected" ] || continue
  cases=$((cases + 1))
  : >"$work/calls"
  : >"$work/starts"
  PATH="$work:$PATH" CALLS="$work/calls" STARTS="$work/starts" STATE="$state" JOBS="$jobs" \
    DEVICE="$device" ENABLED="$enabled" PLUGGED="$plugged" STARTED="$started" \
    SHOW_FAILS="$show_fails" JOBS_FAIL="$jobs_fail" PACKAGE="${package:-install ok installed}" "$script" >"$work/out" 2>&1
  status=$?
  [ "$status" = "$expected" ] || fail "status $status, expected $expected"
  [ ! -s "$work/out" ] || fail "printed $(cat "$work/out")"
  grep -q 'panel-statusd.service' "$work/calls" || fail "never asked about panel-statusd.service"
  if [ "$start" = y ]; then
    [ "$(cat "$work/starts")" = start ] || fail "no start asked for (calls: $(tr '\n' ';' <"$work/calls"))"
  else
    [ ! -s "$work/starts" ] || fail "a start asked for"
  fi
done <<'CASES'
0|n|inactive||inactive|enabled|0|5000000||||at rest, the panel gone (a stop after an unplug)
0|n|inactive||active|enabled|4000000|5000000|||||at rest, the panel there since before the last start (systemctl stop, a stop in the restart wait)
1|n|inactive|41 panel-statusd.service start waiting|active|enabled|4000000|5000000||||the restart leaving the wait: its start job queued
1|n|inactive|42 panel-statusd.service restart running|active|enabled|4000000|5000000||||a restart job running
1|n|activating||active|enabled|4000000|5000000||||starting
1|n|active||active|enabled|4000000|5000000||||running
1|n|deactivating||active|enabled|6000000|5000000||||stopping, the panel back: the stop's end decides
0|n|failed||active|enabled|4000000|5000000||||failed, a stop that had to kill: at rest
1|y|failed||active|enabled|6000000|5000000||||the panel plugged in again during a stop that failed: started
1|n|failed|43 panel-statusd.service start waiting|active|enabled|4000000|5000000||||a restart's stop that ended failed: its start job queued
1|n||||||||x|||systemctl show fails
1|n|inactive||active|enabled|4000000|5000000||x||systemctl list-jobs fails
1|y|inactive||active|enabled|6000000|5000000||||the panel plugged in again during the stop: started, not at rest
1|y|inactive||active|enabled|6000000|0||||never started, the panel there: started
0|n|inactive||active|disabled|6000000|5000000||||the panel back, the service disabled: at rest
0|n|inactive||active|enabled|6000000|5000000|||purge ok installed|the panel back while the package is purged: at rest
0|n|inactive||active|enabled|6000000|5000000|||deinstall ok installed|the panel back while the package is removed: at rest
0|n|inactive||active|enabled|6000000|||||no start time: at rest
0|n|inactive||active|enabled|n/a|5000000||||no plug time: at rest
CASES

echo "service_at_rest_test: $cases cases, $failures failure(s)"
[ "$cases" -eq 19 ] && [ "$failures" -eq 0 ]
