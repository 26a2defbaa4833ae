#!/bin/bash
# The stopped-screen unit's condition (packaging/service-at-rest) against a
# stand-in systemctl first on PATH: true only for an inactive service with no
# job queued, false on anything systemctl leaves unsaid.
# Usage: service_at_rest_test.sh SCRIPT
set -u
script="$1"
[ -x "$script" ] || { echo "service_at_rest_test: $script is not executable" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The stand-in answers from the case about panel-statusd.service only: STATE
# for `show -P ActiveState` (SHOW_FAILS: exit 1, no output), JOBS for
# `list-jobs` (JOBS_FAIL: exit 1). Any other unit is inactive with no job,
# and any other property unknown, so that a script asking the wrong question
# reads "at rest" where the case says otherwise.
cat >"$work/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$CALLS"
unit="$(for a in "$@"; do last="$a"; done; echo "$last")"
case "$1" in
  show)
    [ -z "$SHOW_FAILS" ] || exit 1
    [ "$unit" = panel-statusd.service ] || { echo inactive; exit 0; }
    [ "$2 $3" = "-P ActiveState" ] || exit 1
    printf '%s\n' "$STATE" ;;
  list-jobs)
    [ -z "$JOBS_FAIL" ] || exit 1
    [ "$unit" = panel-statusd.service ] || exit 0
    [ -z "$JOBS" ] || printf '%s\n' "$JOBS" ;;
  *) exit 1 ;;
esac
STUB
chmod 755 "$work/systemctl"

failures=0
cases=0
while IFS='|' read -r expected state jobs show_fails jobs_fail why; do
  [ -n "$expected" ] || continue
  cases=$((cases + 1))
  : >"$work/calls"
  PATH="$work:$PATH" CALLS="$work/calls" STATE="$state" JOBS="$jobs" SHOW_FAILS="$show_fails" \
    JOBS_FAIL="$jobs_fail" "$script" >"$work/out" 2>&1
  status=$?
  if [ "$status" != "$expected" ]; then
    echo "FAIL: $why: status $status, expected $expected" >&2
    failures=$((failures + 1))
  fi
  if [ -s "$work/out" ]; then
    echo "FAIL: $why: printed $(cat "$work/out")" >&2
    failures=$((failures + 1))
  fi
  if ! grep -q 'panel-statusd.service' "$work/calls"; then
    echo "FAIL: $why: never asked about panel-statusd.service" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
0|inactive||||at rest: the stop in the restart wait, any other stop
1|inactive|41 panel-statusd.service start waiting|||the restart leaving the wait: its start job queued
1|inactive|42 panel-statusd.service restart running|||a restart job running
1|activating||||starting
1|active||||running
1|deactivating||||stopping
1|failed||||failed: not a rest this unit is started for
1||||x|systemctl show fails
1|inactive|||x|systemctl list-jobs fails
CASES

echo "service_at_rest_test: $cases cases, $failures failure(s)"
[ "$cases" -eq 9 ] && [ "$failures" -eq 0 ]
