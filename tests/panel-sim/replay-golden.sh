#!/bin/sh
# Replays a recording through panel-sim and compares its lines with the
# golden ones. Usage: replay-golden.sh PANEL_SIM RECORDING EXPECTED
set -eu
sim="$1"
recording="$2"
expected="$3"
[ -x "$sim" ] || { echo "replay-golden: the simulator $sim has not been built." >&2; exit 1; }

out="$(mktemp)"
trap 'rm -f "$out"' EXIT

"$sim" --replay "$recording" --lines "$out"
diff -u "$expected" "$out"
