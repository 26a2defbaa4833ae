#!/usr/bin/env bash
# The long run: the real, unmodified panel-statusd in the sandbox for
# SOAK_CYCLES whole cycles (default 10,000), its memory sampled from /proc in
# every cycle. Instant stub tools stand in for bmon and sar, and a preloaded
# shim (instant_sleep) makes the daemon's pauses return at once, so that a
# cycle costs only its shell commands. The network configuration
# changes in every cycle among twelve forms (no, one, six of eight and two
# WANs; names the shell would interpret; names of 31 and 32 bytes; garbage,
# an empty file, binary bytes, 900 nested arrays, "ethernets" an array, half
# a mebibyte of padding). After the last cycle sar's stub prints what does
# not parse, so that the daemon ends by the design's own exit (status 255),
# where the sanitizer build's leak check runs.
#
# Checked: every cycle reached the panel with its four rows as the
# configuration of that cycle makes them, no malformed frame, and (in a build
# without AddressSanitizer, whose quarantine holds freed memory) the resident
# and the anonymous memory at the end of the run the same as at the end of
# the warm-up (a tenth of the cycles, at least two rounds of the
# configurations), never more than a page above it in between (a page
# touched for a moment and given back: records/soak.md), and the
# anonymous memory between cycles below the size of the
# largest configuration, the half mebibyte that the loader's buffer for it
# takes in that cycle (how the loader sizes its buffer: src/JSON.h).
#
#   soak.sh PANEL-STATUSD PANEL-SIM      (as root; skipped otherwise)
#
# SOAK_CYCLES  the number of cycles (default 10000; what runs took:
#              tests/reliability/records/soak.md)
# PANEL_RECORD=1 appends the run's figures to that record (scripts/record).
# SOAK_SHIM    the instant_sleep library (default: the one in the daemon's
#              build directory, tests/reliability/libinstant_sleep.so)
set -eu
# shellcheck source=SCRIPTDIR/../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"
e2e_init "$@"

cycles=${SOAK_CYCLES:-10000}
shim=${SOAK_SHIM:-$(dirname "$E2E_DAEMON")/tests/reliability/libinstant_sleep.so}
if [[ ! "$cycles" =~ ^[1-9][0-9]*$ ]]; then
  echo "soak: SOAK_CYCLES needs a whole number above 0, not $cycles" >&2
  exit 2
fi
if [ ! -f "$shim" ]; then
  echo "soak: $shim is not there; build the target instant_sleep or set SOAK_SHIM." >&2
  exit 1
fi
shim=$(readlink -f "$shim")

# The configurations, one file each, and the WANs each gives.
forms=$E2E_TMP/forms
mkdir -p "$forms"
wan() { printf '"%s": {"is_wan": %s}' "$1" "${2:-true}"; }
ethernets() { printf '{"network": {"ethernets": {%s}}}' "$1"; }
form_wans=()
add_form() {
  printf '%s' "$2" >"$forms/${#form_wans[@]}.json"
  form_wans+=("$1")
}
add_form 0 "$(ethernets '')"
add_form 1 "$(ethernets "$(wan eth0)")"
add_form 1 "$(ethernets "$(wan eth0 false), $(wan eth1), \"eth2\": {}")"
add_form 6 "$(ethernets "$(for i in 1 2 3 4 5 6 7; do wan "e$i"; printf ', '; done; wan e8)")"
add_form 0 'not JSON at all {"network":'
add_form 0 ''
# shellcheck disable=SC2016 # a name the shell would expand, were it not quoted
add_form 2 "$(ethernets "$(wan "it's"), $(wan '$(echo x)')")"
add_form 1 "$(ethernets "$(wan "$(printf 'x%.0s' {1..32})"), $(wan "$(printf 'y%.0s' {1..31})")")"
add_form 0 "$(printf '[%.0s' {1..900})$(printf ']%.0s' {1..900})"
add_form 0 "{\"network\": {\"ethernets\": [$(wan eth0)]}}"
padding_form=$forms/${#form_wans[@]}.json
add_form 2 "{\"padding\": \"$(head -c 524288 /dev/zero | tr '\0' p)\", \"network\": {\"ethernets\": {$(wan eth0), $(wan eth1)}}}"
add_form 0 "$(printf '\176\001\377{"network"')"

# Instant stubs in the plain shell, builtins only where they can: the cycle
# starts eight of them. bmon's call for rmnet_mhi0.1 opens a cycle and puts
# that cycle's configuration in place; sar's call, the last of a cycle, logs
# the daemon's memory.
stubs=$(stub_dir)
config=$E2E_TMP/kvrnet.json
: >"$config"
memory=$E2E_TMP/memory
cat >"$stubs/bmon" <<EOF
#!/bin/sh
for last; do :; done
if [ "\$last" = rmnet_mhi0.1 ]; then
  cycle=0
  [ ! -e $(printf '%q' "$E2E_TMP/cycle") ] || read -r cycle <$(printf '%q' "$E2E_TMP/cycle")
  cycle=\$((cycle + 1))
  echo "\$cycle" >$(printf '%q' "$E2E_TMP/cycle")
  cat $(printf '%q' "$forms")/\$(((cycle - 1) % ${#form_wans[@]})).json >$(printf '%q' "$config")
fi
printf 'x 1 2\nx 128 256\n'
EOF
cat >"$stubs/sar" <<EOF
#!/bin/sh
$(stub_daemon_functions)
read -r cycle <$(printf '%q' "$E2E_TMP/cycle")
daemon=\$(daemon_pid $(printf '%q' "$(readlink -f "$E2E_DAEMON")"))
rss= anon=
while read -r key value _; do
  case "\$key" in VmRSS:) rss=\$value ;; RssAnon:) anon=\$value ;; esac
done </proc/\$daemon/status
echo "\$cycle \$rss \$anon" >>$(printf '%q' "$memory")
if [ "\$cycle" -gt $cycles ]; then
  echo 'Average: all'
else
  echo 'Average:  all  0.50  0.00  0.25  0.00  0.00  99.25'
fi
EOF
chmod 755 "$stubs/bmon" "$stubs/sar"

# AddressSanitizer wants its own runtime first among the loaded libraries.
asan=no
if ldd "$E2E_DAEMON" | grep -q libasan; then asan=yes; fi
asan_env=()
[ "$asan" = no ] ||
  asan_env=(--env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")

started=$SECONDS
sandbox_run soak --timeout $((120 + cycles)) --stub-dir "$stubs" --config "$config" \
  --env "LD_PRELOAD=$shim" "${asan_env[@]}"
seconds=$((SECONDS - started))
assert_eq daemon-exited "$(run_value end.reason)" "the long run ended by"
# 255: sar's last output did not parse; a leak found by LeakSanitizer at the
# exit would have made it 1.
assert_eq 255 "$(run_value daemon.status)" "the long run's status"
assert_eq "Average is error" "$(tail -n 1 "$RUN/daemon.out")" "the long run's last report"
assert_eq "" "$(file_text "$RUN/daemon.err" | head -c 2000)" "the daemon's standard error"
assert_eq 0 "$(frames_count BAD)" "malformed frames"
assert_eq "$cycles" "$(summary_field cycles)" "whole cycles on the panel"

# Every cycle's rows; the rate of an interface is 1 and 2 Kibit/s.
bad_rows=$(awk -v forms="${#form_wans[@]}" -v wans="${form_wans[*]}" '
  BEGIN { split(wans, w, " ") }
  function kibit(n) { return sprintf(n < 10 ? "%d.0000K" : "%d.000K", n) }
  /^CMD / { cycle++ }
  /^TEXT / {
    text = substr($0, index($0, " text=") + 6)
    n = 7 + w[(cycle - 1) % forms + 1]
    if ($3 == "row=1") want = "MODEL:KVR28640-E   Ver:2.3.4"
    else if ($3 == "row=3") want = "Upl:" kibit(n) "   Downl:" kibit(2 * n)
    else if ($3 == "row=5") want = "Runtime:1D 1H 1M"
    else want = "CPU:0.75%   Temp:45"
    if (text != want) print "cycle " cycle " " $3 ": " text " (not " want ")"
  }' "$RUN/frames.txt")
assert_eq "" "$(head -n 5 <<<"$bad_rows")" "rows that differ from their cycle's configuration"

# Memory: one sample per cycle and one in the cycle that ended the run.
assert_eq $((cycles + 1)) "$(wc -l <"$memory")" "memory samples"
warm=$((cycles / 10))
[ "$warm" -ge $((2 * ${#form_wans[@]})) ] || warm=$((2 * ${#form_wans[@]}))
[ "$warm" -lt "$cycles" ] || warm=$((cycles - 1))
read -r _ warm_rss warm_anon < <(awk -v c="$warm" '$1 == c' "$memory")
read -r end_rss end_anon < <(awk -v c="$cycles" '$1 == c { print $2, $3 }' "$memory")
read -r max_rss max_anon < <(awk -v c="$warm" '
  $1 >= c && $2 > r { r = $2 } $1 >= c && $3 > a { a = $3 } END { print r, a }' "$memory")
echo "soak: $cycles cycles in $seconds s; after the warm-up (cycle $warm): VmRSS $warm_rss KiB," \
  "RssAnon $warm_anon KiB; at the end: VmRSS $end_rss KiB, RssAnon $end_anon KiB; highest" \
  "after the warm-up: VmRSS $max_rss KiB, RssAnon $max_anon KiB"
# A sample without a figure (a status file without RssAnon, say) would make
# every bound below hold.
assert_eq "" "$(file_text "$memory" | awk '!($0 ~ /^[0-9]+ [0-9]+ [0-9]+$/)' | head -n 3)" \
  "memory samples that are not a cycle, VmRSS and RssAnon in whole KiB"
if [ "$asan" = yes ]; then
  echo "soak: AddressSanitizer build: the figures are not judged, its leak check at the exit is."
elif [[ "$warm_rss $warm_anon" =~ ^[0-9]+\ [0-9]+$ ]]; then
  assert_int "$end_anon" -eq "$warm_anon" "RssAnon at the end, against $warm_anon KiB after the warm-up, in KiB"
  assert_int "$end_rss" -eq "$warm_rss" "VmRSS at the end, against $warm_rss KiB after the warm-up, in KiB"
  assert_int "$max_anon" -le $((warm_anon + 4)) \
    "the highest RssAnon after the warm-up, at most a page above its $warm_anon KiB, in KiB"
  assert_int "$max_rss" -le $((warm_rss + 4)) \
    "the highest VmRSS after the warm-up, at most a page above its $warm_rss KiB, in KiB"
  # Every buffer of a cycle goes with it: the loader's buffer for the half
  # mebibyte of padding must not stay resident between cycles (as it would
  # with glibc's sliding mmap threshold, which main fixes).
  largest=$(( $(stat -c %s "$padding_form") / 1024 ))
  assert_int "$max_anon" -lt "$largest" \
    "the daemon's anonymous memory between cycles, below the $largest KiB configuration (its loader's buffer stays resident otherwise), in KiB"
else
  e2e_fail "no memory figures after the warm-up (cycle $warm): VmRSS '$warm_rss', RssAnon '$warm_anon'"
fi

if [ "${PANEL_RECORD:-}" = 1 ]; then
  result=passed
  [ "$E2E_FAILURES" -eq 0 ] || result="$E2E_FAILURES checks failed"
  [ "$asan" = no ] || result="$result (AddressSanitizer build: memory not judged)"
  repo=$(cd "$(dirname "$0")/../.." && pwd)
  "$repo/scripts/record" "$repo/tests/reliability/records/soak.md" \
    "env SOAK_CYCLES=$cycles tests/reliability/soak.sh $E2E_DAEMON ${2:-}" \
    "$result; $cycles cycles in $seconds s; after warm-up (cycle $warm) VmRSS $warm_rss KiB, RssAnon $warm_anon KiB; at the end VmRSS $end_rss KiB, RssAnon $end_anon KiB; highest after warm-up VmRSS $max_rss KiB, RssAnon $max_anon KiB; load average $(cut -d' ' -f1-3 /proc/loadavg)"
fi

e2e_finish
