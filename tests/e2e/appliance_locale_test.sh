#!/usr/bin/env bash
# The daemon in the appliance, started under a German or French locale: the
# real sar translates "Average:" there and prints decimal commas, which the
# CPU figure's parse cannot read. The daemon runs its tools under the C
# locale, so the CPU row stays valid and the daemon does not end with 255;
# bmon's rates, parsed the same way, still add up.
#
# The locales are generated with localedef into this test's own directory
# (LOCPATH), so the host's locale archive stays as it is.
set -eu
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
. "$(dirname "$0")/appliance_lib.sh"

readonly tolerance_percent=3 # see appliance_traffic_test.sh
locales=$E2E_TMP/locales
mkdir -p "$locales"
for locale in de_DE fr_FR; do
  if [ ! -e "/usr/share/i18n/locales/$locale" ] || ! command -v localedef >/dev/null; then
    echo "$E2E_NAME: generating $locale needs localedef and its source (Debian package locales)." >&2
    exit 1
  fi
  localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8" ||
    { echo "$E2E_NAME: localedef could not generate $locale.UTF-8." >&2; exit 1; }
done

# First, the fault that the daemon must be proof against: the real sar
# under these locales. The daemon's CPU command, run as it is, finds the
# average line only under the C locale.
readonly cpu_command='sar -u 1 2 |grep Average:'
sar_under() {
  env -i PATH=/usr/bin:/bin LOCPATH="$locales" "$@"
}
sar_under LC_ALL=C sh -c "$cpu_command" >"$E2E_TMP/command.C" || true
E2E_CHECKS=$((E2E_CHECKS + 1))
grep -q -x -E 'Average: +all( +[0-9]+\.[0-9]{2}){6}' "$E2E_TMP/command.C" ||
  e2e_fail "the daemon's CPU command under the C locale gives no average line: $(file_text "$E2E_TMP/command.C")"
sar_under LC_ALL=de_DE.UTF-8 sar -u 1 1 >"$E2E_TMP/sar.de"
sar_under LANG=fr_FR.UTF-8 sar -u 1 1 >"$E2E_TMP/sar.fr"
assert_contains "$E2E_TMP/sar.de" "Durchschn.:" "sar under de_DE.UTF-8"
# (A narrow no-break space stands before the colon.)
assert_contains "$E2E_TMP/sar.fr" "Moyenne" "sar under fr_FR.UTF-8"
for language in de fr; do
  E2E_CHECKS=$((E2E_CHECKS + 1))
  grep -q -E ' all( +[0-9]+,[0-9]{2}){6}$' "$E2E_TMP/sar.$language" ||
    e2e_fail "sar under the $language locale prints no decimal commas: $(tail -n 1 "$E2E_TMP/sar.$language")"
  sar_under LANG="${language}_${language^^}.UTF-8" sh -c "$cpu_command" >"$E2E_TMP/command.$language" || true
  assert_eq "" "$(file_text "$E2E_TMP/command.$language")" \
    "the daemon's CPU command under the $language locale, run as it is"
done

# The daemon under LANG and LC_ALL=de_DE.UTF-8, with the real bmon and sar
# and traffic on the Wi-Fi interface.
readonly wifi_up=24000 wifi_down=48000
appliance_run german --cycles 1 --timeout 90 \
  --env "LOCPATH=$locales" --env LANG=de_DE.UTF-8 --env LC_ALL=de_DE.UTF-8 \
  --rate "wlp182s0:$wifi_up:$wifi_down"
assert_eq sim-exited "$(run_value end.reason)" "german: end reason"
assert_eq stopped "$(run_value daemon.status)" "german: daemon status (255 would be a failed sar parse)"
assert_not_contains "$RUN/daemon.out" "Average is error" "german: the CPU figure's parse"
assert_cpu_row "$(row_text 7)" 51 "german: row 7"
row3=$(row_text 3)
if [[ "$row3" =~ ^Upl:(.{7})\ \ \ Downl:(.{7})$ ]]; then
  assert_near "$wifi_up" "$(rate_bytes "${BASH_REMATCH[1]}")" "$tolerance_percent" "german: upload ($row3)"
  assert_near "$wifi_down" "$(rate_bytes "${BASH_REMATCH[2]}")" "$tolerance_percent" "german: download ($row3)"
else
  e2e_fail "german: row 3 is no traffic row: $(e2e_visible "$row3")"
fi
assert_appliance_gone

# Under LANG=fr_FR.UTF-8 alone; bmon is left out to keep the cycle short.
appliance_run french --cycles 1 --timeout 60 --hide-tool bmon \
  --env "LOCPATH=$locales" --env LANG=fr_FR.UTF-8
assert_eq sim-exited "$(run_value end.reason)" "french: end reason"
assert_eq stopped "$(run_value daemon.status)" "french: daemon status"
assert_not_contains "$RUN/daemon.out" "Average is error" "french: the CPU figure's parse"
assert_cpu_row "$(row_text 7)" 51 "french: row 7"
assert_appliance_gone

e2e_finish
