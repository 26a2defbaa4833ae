#!/usr/bin/env bash
# The real daemon under valgrind's memcheck in the sandbox, for three whole
# cycles with a WAN interface in the network configuration and bytes from the
# panel, until sar's output stops parsing in the fourth and the design ends
# it with status 255. Memcheck must find no error, and no memory definitely
# or indirectly lost. The daemon's threads never end, so what they hold when
# exit comes (thread stacks and their bookkeeping, standard output's buffer)
# is reported "possibly lost" or "still reachable": that is no leak, and it
# does not count.
#
#   valgrind.sh PANEL-STATUSD PANEL-SIM      (as root; skipped otherwise)
# The daemon must be a build without AddressSanitizer.
set -eu
# shellcheck source=SCRIPTDIR/../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init "$@"

valgrind=$(command -v valgrind || true)
if [ -z "$valgrind" ]; then
  e2e_skip "valgrind is missing; scripts/install-deps installs it."
fi

log=$E2E_TMP/memcheck.log
wrapper=$E2E_TMP/panel-statusd-under-memcheck
# Memcheck's own exit status 99 tells its errors apart from the daemon's 255.
cat >"$wrapper" <<EOF
#!/bin/sh
exec $(printf '%q' "$valgrind") --tool=memcheck --error-exitcode=99 \\
  --leak-check=full --show-leak-kinds=definite,indirect \\
  --errors-for-leak-kinds=definite,indirect \\
  --log-file=$(printf '%q' "$log") $(printf '%q' "$(readlink -f "$E2E_DAEMON")")
EOF
chmod 755 "$wrapper"
E2E_DAEMON=$wrapper

stubs=$(stub_dir)
stub_print "$stubs" bmon "x 1 2" "x 128 256"
# The fourth call prints what does not parse.
stub_script "$stubs" sar "count=$(printf '%q' "$E2E_TMP/sar-calls")
echo x >>\"\$count\"
if [ \"\$(wc -l <\"\$count\")\" -lt 4 ]; then
  echo 'Average:  all  0.50  0.00  0.25  0.00  0.00  99.25'
else
  echo 'Average: all'
fi"
config=$E2E_TMP/kvrnet.json
printf '{"network": {"ethernets": {"eth0": {"is_wan": true}, "eth1": {}}}}' >"$config"

sandbox_run memcheck --cycles 10 --timeout 240 --stub-dir "$stubs" --config "$config" \
  --sim-arg --reply-hex --sim-arg "01 02 03 fe ff"
assert_eq daemon-exited "$(run_value end.reason)" "the run under memcheck ended by"
assert_eq 255 "$(run_value daemon.status)" \
  "the daemon's status under memcheck (99: memcheck found errors)"
assert_eq 3 "$(summary_field cycles)" "whole cycles under memcheck"
assert_eq 0 "$(frames_count BAD)" "malformed frames under memcheck"
assert_eq "Upl:8.0000K   Downl:16.000K" "$(row_text 3 3)" "row 3 of the last cycle"
assert_contains "$RUN/daemon.out" "recv success,recv size is 5,data is  " "the panel's bytes dumped"
assert_contains "$RUN/daemon.out" "Average is error" "the end's report"
assert_contains "$log" "ERROR SUMMARY: 0 errors" "memcheck's error summary"
# Memcheck leaves out the LEAK SUMMARY when every block was freed, and
# says so instead.
leaks=$(file_text "$log" | awk '
  /All heap blocks were freed -- no leaks are possible/ { freed = 1 }
  /definitely lost:/ { sub(/.*definitely lost: /, ""); definitely = $0 }
  /indirectly lost:/ { sub(/.*indirectly lost: /, ""); indirectly = $0 }
  END {
    if (freed && definitely == "" && indirectly == "") print "none"
    else print "definitely lost: " definitely "; indirectly lost: " indirectly
  }')
case "$leaks" in
  none | "definitely lost: 0 bytes in 0 blocks; indirectly lost: 0 bytes in 0 blocks")
    E2E_CHECKS=$((E2E_CHECKS + 1)) ;;
  *) e2e_fail "memcheck's leak summary: $leaks" ;;
esac
if [ "$E2E_FAILURES" -gt 0 ]; then
  sed 's/^/    | /' "$log"
fi
# Printed for the record (tests/reliability/records/faults.md).
echo "memcheck's summary:"
sed -n '/HEAP SUMMARY/,$p' "$log" | sed 's/^==[0-9]*== /    /'

e2e_finish
