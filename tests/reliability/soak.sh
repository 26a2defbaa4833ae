#!/usr/bin/env bash
# The long run: status_cycle_soak runs show_serial, the daemon's whole status
# cycle, SOAK_CYCLES times (default 10,000) in one process inside the sandbox,
# so that the cycle reads the sandbox's uptime and thermal fixtures and a
# network configuration that the program rewrites before every cycle. The
# tools are instant stubs. The program checks every frame and its memory
# (see status_cycle_soak.cpp); this script checks that it ran to the end and
# prints its memory figures.
#
#   soak.sh PANEL-STATUSD PANEL-SIM      (as root; skipped otherwise)
#
# SOAK_PROGRAM  the status_cycle_soak program (default: the one in the
#               daemon's build directory, tests/reliability/status_cycle_soak)
# SOAK_CYCLES   the number of cycles (default 10000; with the stubs a cycle
#               takes some 20 to 200 ms, depending on the machine)
set -eu
# shellcheck source=SCRIPTDIR/../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init "$@"

cycles=${SOAK_CYCLES:-10000}
program=${SOAK_PROGRAM:-$(dirname "$E2E_DAEMON")/tests/reliability/status_cycle_soak}
if [[ ! "$cycles" =~ ^[1-9][0-9]*$ ]]; then
  echo "soak: SOAK_CYCLES needs a whole number above 0, not $cycles" >&2
  exit 2
fi
if [ ! -x "$program" ]; then
  echo "soak: $program is not there; build the target status_cycle_soak or set SOAK_PROGRAM." >&2
  exit 1
fi

# Instant stubs, in the plain shell: the cycle starts seven or more of them.
stubs=$(stub_dir)
printf '#!/bin/sh\nprintf "x 1 2\\nx 128 256\\n"\n' >"$stubs/bmon"
printf '#!/bin/sh\necho "Average:  all  0.50  0.00  0.25  0.00  0.00  99.25"\n' >"$stubs/sar"
chmod 755 "$stubs/bmon" "$stubs/sar"

config=$E2E_TMP/kvrnet.json
: >"$config"

# The program stands in for the daemon: the sandbox runs it with the
# settings in its environment and ends the run when it ends.
E2E_DAEMON=$program
started=$SECONDS
sandbox_run soak --timeout $((120 + cycles)) --stub-dir "$stubs" --config "$config" \
  --env "SOAK_CYCLES=$cycles" --env "SOAK_CONFIG=$config"
assert_eq daemon-exited "$(run_value end.reason)" "the long run ended by"
assert_eq 0 "$(run_value daemon.status)" "the long run's status"
assert_contains "$RUN/daemon.out" "status_cycle_soak: all checks held" "the long run's checks"
if [ "$E2E_FAILURES" -gt 0 ]; then
  tail -n 20 "$RUN/daemon.err" | sed 's/^/    | /'
fi
grep '^cycles: ' "$RUN/daemon.out" || true
echo "soak: $cycles cycles in $((SECONDS - started)) s"

e2e_finish
