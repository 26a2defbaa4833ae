#!/usr/bin/env bash
# Runs one CTest test RUNS times in a row while a build of a fresh sanitizer
# tree of the project loops beside it (cmake --build -j2, both cores of the
# project's machines busy), and appends the outcome to
# tests/reliability/records/under-load.md (scripts/record). It shows whether
# a test's timing checks keep their margin on a loaded machine.
#
#   tests/reliability/repeat_under_load.sh BUILD-DIR TEST-REGEX [RUNS [NAME=VALUE...]]
#
# TEST-REGEX must match exactly one test of BUILD-DIR; RUNS defaults to 20;
# each NAME=VALUE goes into the test's environment. Run as the test needs
# (the sandbox's tests as root). Exit status 0 when every run passed, 1 when
# one failed (its output is kept in the scratch directory named), 2 on a
# usage error. The runs recorded, each with its command:
# tests/reliability/records/under-load.md.
set -eu

if [ "$#" -lt 2 ]; then
  echo "usage: $0 BUILD-DIR TEST-REGEX [RUNS [NAME=VALUE...]]" >&2
  exit 2
fi
build=$1 regex=$2 runs=${3:-20}
shift $(($# < 3 ? $# : 3))
case "$runs" in '' | *[!0-9]* | 0) echo "$0: RUNS must be a whole number above 0" >&2; exit 2 ;; esac
for setting in "$@"; do
  [[ "$setting" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || { echo "$0: $setting is no NAME=VALUE" >&2; exit 2; }
done
root=$(cd "$(dirname "$0")/../.." && pwd)
record=$root/tests/reliability/records/under-load.md

tests=$(ctest --test-dir "$build" -N -R "$regex" | sed -n 's/^ *Test *#[0-9]*: //p')
if [ "$(printf '%s\n' "$tests" | grep -c .)" -ne 1 ]; then
  echo "$0: \"$regex\" matches $(printf '%s\n' "$tests" | grep -c .) tests of $build, not one: $tests" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/under-load.XXXXXX")
load_pid=
cleanup() {
  # The load loop leads its own process group: end it and the build in it.
  [ -z "$load_pid" ] || kill -TERM -- "-$load_pid" 2>/dev/null || true
  [ -z "$load_pid" ] || wait "$load_pid" 2>/dev/null || true
  rm -rf "$scratch/load"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# shellcheck disable=SC2016 # expanded by the loop's own shell
setsid bash -c 'while :; do
    rm -rf "$2"
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Debug -DPANEL_SANITIZE=ON >/dev/null 2>&1 || exit 1
    cmake --build "$2" -j2 >/dev/null 2>&1 || exit 1
    echo built >>"$3"
  done' load-loop "$root" "$scratch/load" "$scratch/builds" &
load_pid=$!
# Let the build get going before the first run.
sleep 20
kill -0 "$load_pid" 2>/dev/null || { echo "$0: the load build failed at once" >&2; exit 1; }

passed=0
for run in $(seq "$runs"); do
  if env PANEL_TEST_NO_SKIP=1 "$@" ctest --test-dir "$build" -R "$regex" --no-tests=error \
    --output-on-failure >"$scratch/run-$run.log" 2>&1; then
    passed=$((passed + 1))
  else
    echo "$0: run $run failed; its output: $scratch/run-$run.log" >&2
  fi
  kill -0 "$load_pid" 2>/dev/null || { echo "$0: the load build stopped (run $run)" >&2; exit 1; }
done

builds=$(grep -c . "$scratch/builds" 2>/dev/null || true)
"$root/scripts/record" "$record" "tests/reliability/repeat_under_load.sh $build $regex $runs${*:+ $*}" \
  "$tests: $passed of $runs runs passed, beside a looping cmake --build -j2 of a fresh sanitizer tree (${builds:-0} whole builds during the runs)"
echo "$tests: $passed of $runs runs passed; recorded in $record"
[ "$passed" -eq "$runs" ] || exit 1
rm -rf "$scratch"
