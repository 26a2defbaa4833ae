#!/usr/bin/env bash
# Builds the Debian package as the operator's guide says, twice, and checks what it
# promises: the same bytes from either build, lintian's approval, its control
# fields and dependencies, its exact file list with every directory 0755, a
# unit that systemd accepts and that stays hardened, an installation with
# `dpkg --root` into a throw-away root (every file where the unit expects it,
# the unit enabled for the panel's device) and its removal and purge. Also
# checks that `cmake --install --prefix` writes the unit for that prefix.
#
# Usage: package_test.sh SOURCE_DIR VERSION
# Exits 77 (skipped) after the checks that need no root when it cannot make a
# private mount namespace: the maintainer scripts run outside a chroot there,
# and a read-only view of the host is what keeps them off it.
set -eu

source_dir="$1"
version="$2"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in cmake cpack dpkg dpkg-deb dpkg-query systemd-analyze lintian sha256sum readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package_test: $tool is missing; run scripts/install-deps (packages cmake, dpkg-dev, systemd, lintian, coreutils and binutils)." >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

unit_name=panel-statusd.service
unit_path=/usr/lib/systemd/system/$unit_name
screen_unit_name=panel-statusd-stopped-screen.service
screen_unit_path=/usr/lib/systemd/system/$screen_unit_name
doc_dir=/usr/share/doc/panel-statusd
wants_link=/etc/systemd/system/dev-ttyWCH0.device.wants/$unit_name

# --- The package builds, twice, to the same bytes ---------------------------
# Each build starts from its own copy of the source, in directories of
# different names and depths, under its own umask and time zone, so that
# neither the build path, nor the umask, nor the clock's zone may reach the
# package. The copies hold the files of the working tree that git tracks or
# would track (uncommitted changes included, ignored build trees left out):
# a clone would test the last commit and silently miss the change being
# tested. Outside a git work tree the whole source tree is copied.
copy_source() {
  local dest="$1"
  mkdir -p "$dest"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" &&
       git ls-files -z --cached --others --exclude-standard |
       while IFS= read -r -d '' file; do
         # A tracked file deleted in the working tree is deleted in the copy.
         [ -e "$file" ] || [ -L "$file" ] && printf '%s\0' "$file"
       done | tar --null -T - -cf -) | tar -xf - -C "$dest" --no-same-permissions
  else
    tar -cf - -C "$source_dir" --exclude=./build . | tar -xf - -C "$dest" --no-same-permissions
  fi
}

# build_package COPY UMASK TZ: configures, builds and packages COPY as the
# README does; the package lands in COPY/build/pkg.
build_package() {
  local copy="$1" mask="$2" zone="$3"
  (
    umask "$mask"
    export TZ="$zone"
    cd "$copy"
    cmake -S . -B build/pkg -DCMAKE_BUILD_TYPE=Release -DPANEL_BUILD_TESTS=OFF &&
      cmake --build build/pkg -j2 &&
      cd build/pkg && cpack -G DEB
  ) >"$copy.log" 2>&1 || {
    cat "$copy.log" >&2
    echo "FAIL: the package did not build in $copy (umask $mask, TZ=$zone)" >&2
    exit 1
  }
}

arch="$(dpkg --print-architecture)"
deb_name="panel-statusd_${version}_${arch}.deb"
copy_a="$work/a/panel-statusd"
copy_b="$work/second-build/tree/src"
(umask 022 && copy_source "$copy_a")
(umask 002 && copy_source "$copy_b")
build_package "$copy_a" 022 UTC
build_package "$copy_b" 002 Asia/Kathmandu
deb="$copy_a/build/pkg/$deb_name"
deb_b="$copy_b/build/pkg/$deb_name"
for built in "$deb" "$deb_b"; do
  if [ ! -f "$built" ]; then
    ls -l "${built%/*}" >&2
    echo "FAIL: no package named $deb_name in ${built%/*}" >&2
    exit 1
  fi
done
sum_a="$(sha256sum <"$deb")"
sum_b="$(sha256sum <"$deb_b")"
if [ "$sum_a" != "$sum_b" ]; then
  fail "two builds of the same source differ: ${sum_a%% *} and ${sum_b%% *}"
  diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$deb_b") >&2 || true
  diff <(dpkg-deb -I "$deb") <(dpkg-deb -I "$deb_b") >&2 || true
fi

# --- lintian, as a Debian maintainer runs it ---------------------------------
# Every tag counts, pedantic ones included; the package's overrides say why
# each one they silence is what the design wants. ("running with root
# privileges is not recommended" is lintian's note about the caller.)
if ! lintian -EvIL +pedantic "$deb" >"$work/lintian.out" 2>"$work/lintian.err"; then
  fail "lintian failed: $(cat "$work/lintian.out" "$work/lintian.err")"
fi
if grep -q '^[EWIPXO]: ' "$work/lintian.out" ||
   grep -v '^running with root privileges is not recommended!$' "$work/lintian.err" | grep -q .; then
  fail "lintian reports: $(cat "$work/lintian.out" "$work/lintian.err")"
fi

# --- Control fields -----------------------------------------------------------
check_field() {
  local name="$1" expected="$2" actual
  actual="$(dpkg-deb -f "$deb" "$name")"
  [ "$actual" = "$expected" ] || fail "control field $name is '$actual', expected '$expected'"
}
check_field Package panel-statusd
check_field Version "$version"
check_field Architecture "$arch"
check_field Section admin
check_field Priority optional
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer field"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no Description field"

depends="$(dpkg-deb -f "$deb" Depends)"
# One relation per line, alternatives split too: "name (op version)".
relations="$(printf '%s\n' "$depends" | sed 's/[,|]/\n/g' | sed 's/^ *//; s/ *$//; /^$/d')"
for required in 'libcjson1 (>= 1.7.15)' bmon sysstat libc6; do
  case "$required" in
    *'('*) printf '%s\n' "$relations" | grep -qxF "$required" ;;
    *)     printf '%s\n' "$relations" | grep -q "^$required\( (.*)\)\?\$" ;;
  esac || fail "Depends lacks '$required': $depends"
done
duplicates="$(printf '%s\n' "$relations" | awk '{ print $1 }' | sort | uniq -d)"
[ -z "$duplicates" ] || fail "Depends names $(echo $duplicates) more than once: $depends"
# Every name must be a real package (the ones this machine built and tested
# with) and none an Essential one, which is always there.
while read -r name _; do
  if ! essential="$(dpkg-query -W -f='${Essential}' "$name" 2>/dev/null)"; then
    fail "Depends names '$name', which is not a package installed here"
  elif [ "$essential" = yes ]; then
    fail "Depends names '$name', which is Essential"
  fi
done <<<"$relations"
# The daemon speaks the service manager's notification protocol itself:
# every library it links is one more on the appliance to trust and patch.
dpkg-deb -x "$deb" "$work/contents"
needed="$(readelf -d "$work/contents/usr/sbin/panel-statusd" |
  sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | paste -s -d ' ')"
[ "$needed" = "libc.so.6 libcjson.so.1 libm.so.6" ] ||
  fail "the daemon links '$needed', expected 'libc.so.6 libcjson.so.1 libm.so.6'"
# The installed programs keep only the functions they call: of cJSON, the
# daemon reaches the parse, lookup, print and delete of the network
# configuration, never the copy, compare or number writers of the JSON layer
# (json_copy_new, json_is_equal, u32_to_json ...), and the state screen none.
cjson_imports() {
  readelf --dyn-syms -W "$1" | awk '$7 == "UND" && $8 ~ /^cJSON_/ { sub(/@.*/, "", $8); print $8 }' |
    sort | paste -s -d ' '
}
daemon_cjson="$(cjson_imports "$work/contents/usr/sbin/panel-statusd")"
[ "$daemon_cjson" = "cJSON_Delete cJSON_GetObjectItem cJSON_IsObject cJSON_Parse cJSON_PrintPreallocated" ] ||
  fail "the daemon calls cJSON's '$daemon_cjson', expected only what reading the network configuration needs"
screen_cjson="$(cjson_imports "$work/contents/usr/sbin/panel-statusd-screen")"
# (No import at all is also what readelf gives for a file it cannot read.)
readelf -h "$work/contents/usr/sbin/panel-statusd-screen" >/dev/null 2>&1 ||
  fail "panel-statusd-screen is no ELF file that readelf can read"
[ -z "$screen_cjson" ] || fail "panel-statusd-screen calls cJSON's '$screen_cjson', expected none"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
case "$maintainer" in
  *' <'*@*.*'>' ) case "$maintainer" in *@localhost*) fail "the Maintainer's address is on localhost: $maintainer" ;; esac ;;
  *) fail "the Maintainer field is no name with an address: '$maintainer'" ;;
esac

for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" 2>/dev/null | grep -q '^-rwxr-xr-x' ||
    fail "maintainer script $script is missing or not executable"
done

# --- File list: exactly these files, owned by root, with these modes ----------
expected_files="$(sort <<EOF
-rwxr-xr-x root/root ./usr/sbin/panel-statusd
-rwxr-xr-x root/root ./usr/sbin/panel-statusd-screen
-rwxr-xr-x root/root ./usr/bin/panel-statusd-show
-rwxr-xr-x root/root ./usr/libexec/panel-statusd/mark-stop-requested
-rwxr-xr-x root/root ./usr/libexec/panel-statusd/screen-after-end
-rwxr-xr-x root/root ./usr/libexec/panel-statusd/service-at-rest
-rwxr-xr-x root/root ./usr/libexec/panel-statusd/start-if-panel-returned
-rw-r--r-- root/root .$unit_path
-rw-r--r-- root/root .$screen_unit_path
-rw-r--r-- root/root .$doc_dir/README.md
-rw-r--r-- root/root .$doc_dir/changelog.gz
-rw-r--r-- root/root .$doc_dir/copyright
-rw-r--r-- root/root .$doc_dir/operators-guide.md
-rw-r--r-- root/root ./usr/share/man/man1/panel-statusd-show.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/panel-statusd.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/panel-statusd-screen.8.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/panel-statusd
EOF
)"
actual_files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)"
if [ "$actual_files" != "$expected_files" ]; then
  fail "file list differs from the promised one"
  diff <(echo "$expected_files") <(echo "$actual_files") >&2 || true
fi
# Every directory, the ones the package only shares included.
bad_dirs="$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print $1, $2, $6 }')"
[ -z "$bad_dirs" ] || fail "directories that are not root's with mode 0755: $bad_dirs"
[ -n "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/')" ] || fail "the package lists no directory at all"

# --- The unit: systemd accepts it, and it keeps its promises --------------------
# Checks the unit under ROOT, with the targets that its default dependencies
# name copied from this machine's systemd.
check_unit() {
  local root="$1" host_units output
  for host_units in /usr/lib/systemd/system /lib/systemd/system; do
    [ -f "$host_units/sysinit.target" ] && break
  done
  cp -n "$host_units"/*.target "$root/usr/lib/systemd/system/"
  # systemd-analyze verify only warns (status 0) on unknown keys and bad
  # values: any output at all is a fault. It would look for the manual page
  # of Documentation= on this machine; the installation checks it in the root.
  local unit
  for unit in "$unit_name" "$screen_unit_name"; do
    if ! output="$(systemd-analyze verify --man=no --root="$root" "$unit" 2>&1)" || [ -n "$output" ]; then
      fail "systemd-analyze verify rejects $unit: $output"
    fi
    # 1.5 of 10: the options the daemon's work allows, and no fewer.
    if ! output="$(systemd-analyze security --offline=yes --root="$root" --threshold=15 \
                     "$unit" 2>&1)"; then
      fail "the exposure of $unit is above 1.5: $(echo "$output" | tail -n 1)"
    fi
  done
  # What the service does, beyond what the exposure score sees.
  local line
  while read -r line; do
    grep -qxF "$line" "$root$unit_path" || fail "the unit lacks the line '$line'"
  done <<EOF
ExecStart=/usr/sbin/panel-statusd
ExecStartPre=-/usr/sbin/panel-statusd-screen starting
ExecStopPost=-/usr/libexec/panel-statusd/screen-after-end
ExecStop=-+/usr/libexec/panel-statusd/mark-stop-requested
RuntimeDirectory=panel-statusd
Documentation=man:panel-statusd(8)
BindsTo=dev-ttyWCH0.device
After=dev-ttyWCH0.device
Type=notify
NotifyAccess=main
WatchdogSec=60s
Restart=on-failure
RestartForceExitStatus=SIGTERM SIGINT SIGHUP SIGPIPE
RestartSec=10s
StartLimitIntervalSec=0
StandardOutput=journal
Environment=LC_ALL=C
SupplementaryGroups=dialout
DeviceAllow=/dev/ttyWCH0 rw
WantedBy=dev-ttyWCH0.device
OnSuccess=$screen_unit_name
OnFailure=$screen_unit_name
TimeoutStopSec=15s
EOF
  # The stopped screen after a stop that skips ExecStopPost=: the same
  # program under the same device rule, quiet without the panel, ahead of a
  # start that follows, and never cut off by a shutdown.
  while read -r line; do
    grep -qxF "$line" "$root$screen_unit_path" || fail "$screen_unit_name lacks the line '$line'"
  done <<EOF
Type=oneshot
ExecStart=-/usr/sbin/panel-statusd-screen stopped
ExecCondition=+/usr/libexec/panel-statusd/start-if-panel-returned
ExecCondition=+/usr/libexec/panel-statusd/service-at-rest
ConditionPathExists=/dev/ttyWCH0
Before=panel-statusd.service
DefaultDependencies=no
Before=shutdown.target
SupplementaryGroups=dialout
DevicePolicy=closed
DeviceAllow=/dev/ttyWCH0 rw
EOF
  ! grep -q '^\[Install\]' "$root$screen_unit_path" || fail "$screen_unit_name can be enabled on its own"
}

# --- cmake --install honours the prefix ----------------------------------------
if cmake --install "$copy_a/build/pkg" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  grep -qxF "ExecStart=$work/prefix/sbin/panel-statusd" "$work/prefix/lib/systemd/system/$unit_name" ||
    fail "cmake --install --prefix wrote a unit that does not start $work/prefix/sbin/panel-statusd"
  [ -x "$work/prefix/sbin/panel-statusd" ] || fail "cmake --install put no executable in $work/prefix/sbin"
  [ -x "$work/prefix/bin/panel-statusd-show" ] || fail "cmake --install put no panel-statusd-show in $work/prefix/bin"
  grep -qxF "ExecStopPost=-$work/prefix/libexec/panel-statusd/screen-after-end" "$work/prefix/lib/systemd/system/$unit_name" ||
    fail "cmake --install --prefix wrote a unit that does not run $work/prefix/libexec/panel-statusd/screen-after-end"
  grep -qxF "exec $work/prefix/sbin/panel-statusd-screen stopped" "$work/prefix/libexec/panel-statusd/screen-after-end" ||
    fail "cmake --install --prefix wrote a screen-after-end that does not run $work/prefix/sbin/panel-statusd-screen"
  [ -x "$work/prefix/sbin/panel-statusd-screen" ] || fail "cmake --install put no panel-statusd-screen in $work/prefix/sbin"
  grep -qxF "ExecStart=-$work/prefix/sbin/panel-statusd-screen stopped" "$work/prefix/lib/systemd/system/$screen_unit_name" ||
    fail "cmake --install --prefix wrote no $screen_unit_name that runs $work/prefix/sbin/panel-statusd-screen"
  for condition in start-if-panel-returned service-at-rest; do
    grep -qxF "ExecCondition=+$work/prefix/libexec/panel-statusd/$condition" "$work/prefix/lib/systemd/system/$screen_unit_name" ||
      fail "cmake --install --prefix wrote no $screen_unit_name that runs $work/prefix/libexec/panel-statusd/$condition"
  done
  for script in service-at-rest start-if-panel-returned screen-after-end mark-stop-requested; do
    [ -x "$work/prefix/libexec/panel-statusd/$script" ] ||
      fail "cmake --install put no $script in $work/prefix/libexec/panel-statusd"
  done
else
  cat "$work/install.log" >&2
  fail "cmake --install --prefix failed"
fi

# --- Installation into a throw-away root ----------------------------------------
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "package_test: not root or no mount namespaces: checking the unpacked package instead of a dpkg --root installation." >&2
  dpkg-deb -x "$deb" "$work/unpacked"
  check_unit "$work/unpacked"
  [ "$failures" -eq 0 ] || exit 1
  # scripts/test found root and mount namespaces: a skip is a failure there.
  if [ -n "${PANEL_TEST_NO_SKIP-}" ]; then
    echo "FAIL: package_test would skip the installation, but its prerequisites should be there." >&2
    exit 1
  fi
  exit 77
fi

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc/kvrnet"
: >"$root/var/lib/dpkg/status"

# Runs dpkg on the throw-away root in a mount namespace where the host is
# read-only and its /run (which tells a running systemd) is hidden: maintainer
# scripts run outside a chroot here and must touch nothing but the root.
dpkg_in_root() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m sh -c '
    set -eu
    work="$1"; shift
    mount --bind "$work" "$work"
    mount -o remount,bind,ro /
    mount -t tmpfs tmpfs /run
    exec dpkg "$@"
  ' sh "$work" --root="$root" --admindir="$root/var/lib/dpkg" --log=/dev/null \
    --force-script-chrootless --force-depends "$@" </dev/null >>"$work/dpkg.log" 2>&1
}

# Three installations, each after the purge of the one before: with a
# network configuration that only root may read, and with one in a directory
# that only root may search (the package must say that the service cannot
# read it), then with one that everybody may read (no such note).
# Columns: the file's mode, its directory's mode (read from descriptor 3,
# so that nothing in the loop takes them from standard input).
while read -r config_mode dir_mode <&3; do
  echo '{"network": {"ethernets": {}}}' >"$root/etc/kvrnet/kvrnet.json"
  chmod "$config_mode" "$root/etc/kvrnet/kvrnet.json"
  chmod "$dir_mode" "$root/etc/kvrnet"
  : >"$work/dpkg.log"
  if ! dpkg_in_root --install "$deb"; then
    cat "$work/dpkg.log" >&2
    fail "dpkg --root --install failed (config mode $config_mode, directory $dir_mode)"
    continue
  fi
  if [ "$config_mode" != 644 ] || [ "$dir_mode" != 755 ]; then
    grep -q 'kvrnet.json is not readable by other users' "$work/dpkg.log" ||
      fail "installing says nothing about a network configuration the service cannot read (mode $config_mode, directory $dir_mode)"
  else
    ! grep -q 'kvrnet.json' "$work/dpkg.log" ||
      fail "installing complains about a readable network configuration: $(cat "$work/dpkg.log")"
  fi

  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' panel-statusd)" = "install ok installed" ] ||
    fail "dpkg does not record panel-statusd as installed"
  if [ ! -f "$root$unit_path" ]; then
    fail "no unit at $unit_path"
    continue
  fi
  exec_start="$(sed -n 's/^ExecStart=//p' "$root$unit_path")"
  case "$exec_start" in
    /*' '* | '') fail "ExecStart is not one absolute path without arguments: '$exec_start'" ;;
    /*) [ -f "$root$exec_start" ] && [ -x "$root$exec_start" ] ||
          fail "ExecStart names $exec_start, which is no executable in the installed tree" ;;
    *) fail "ExecStart is not an absolute path: '$exec_start'" ;;
  esac
  docs="$(sed -n 's|^Documentation=||p' "$root$unit_path")"
  printf '%s\n' "$docs" | grep -qxF 'man:panel-statusd(8)' ||
    fail "the unit's Documentation= does not name the manual page panel-statusd(8)"
  for doc in $docs; do
    case "$doc" in
      file:*) doc_file="${doc#file:}" ;;
      man:*'('*')') page="${doc#man:}"
                    section="${page#*(}"; section="${section%)}"; page="${page%%(*}"
                    doc_file="/usr/share/man/man$section/$page.$section.gz" ;;
      *) doc_file="$doc" ;;
    esac
    [ -f "$root$doc_file" ] || fail "the unit's Documentation= names $doc, which is not installed ($doc_file)"
  done
  for f in README.md operators-guide.md copyright changelog.gz; do
    [ -f "$root$doc_dir/$f" ] || fail "no $doc_dir/$f"
  done
  [ -L "$root$wants_link" ] && [ "$(readlink "$root$wants_link")" = "$unit_path" ] ||
    fail "postinst did not enable the unit for the panel's device ($wants_link)"
  if [ "$config_mode" = 600 ]; then
    check_unit "$root"
  fi

  if ! dpkg_in_root --remove panel-statusd; then
    cat "$work/dpkg.log" >&2
    fail "dpkg --root --remove failed"
  fi
  for f in "$exec_start" "$unit_path" "$screen_unit_path" "$doc_dir/README.md"; do
    [ ! -e "$root$f" ] || fail "$f is still there after removal"
  done
  if ! dpkg_in_root --purge panel-statusd; then
    cat "$work/dpkg.log" >&2
    fail "dpkg --root --purge failed"
  fi
  [ ! -L "$root$wants_link" ] || fail "the device's enablement is still there after purge"
  if dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' panel-statusd 2>/dev/null |
     grep -qv 'not-installed'; then
    fail "dpkg still knows panel-statusd after purge"
  fi
done 3<<'EOF_MODES'
600 755
644 700
644 755
EOF_MODES

# --- An upgrade from a version that was enabled for every boot ---------------------
# Such a version left a link in multi-user.target.wants, unless the admin
# disabled it, and deb-systemd-helper's record of that link. Enabled, the
# enablement moves to the device: a boot link left behind would hold up
# every boot without a panel until the start job for the device times out.
# Disabled, it stays disabled.
boot_link=/etc/systemd/system/multi-user.target.wants/$unit_name
dsh_dir=/var/lib/systemd/deb-systemd-helper-enabled
for old_state in enabled disabled; do
  : >"$work/dpkg.log"
  if ! dpkg_in_root --install "$deb"; then
    cat "$work/dpkg.log" >&2
    fail "dpkg --root --install failed (before the upgrade from a boot-enabled version)"
    continue
  fi
  rm -f "$root$wants_link"
  rm -rf "${root:?}$dsh_dir"
  mkdir -p "$root$dsh_dir/multi-user.target.wants" "$root${boot_link%/*}"
  echo "$boot_link" >"$root$dsh_dir/$unit_name.dsh-also"
  : >"$root$dsh_dir/multi-user.target.wants/$unit_name"
  [ "$old_state" = disabled ] || ln -s "$unit_path" "$root$boot_link"

  if ! dpkg_in_root --install "$deb"; then
    cat "$work/dpkg.log" >&2
    fail "dpkg --root --install failed (the upgrade from a boot-enabled version, $old_state)"
  fi
  [ ! -e "$root$boot_link" ] && [ ! -L "$root$boot_link" ] ||
    fail "the upgrade ($old_state before) left the boot link $boot_link"
  if [ "$old_state" = enabled ]; then
    [ -L "$root$wants_link" ] && [ "$(readlink "$root$wants_link")" = "$unit_path" ] ||
      fail "the upgrade did not move the enablement to the panel's device ($wants_link)"
    [ "$(cat "$root$dsh_dir/$unit_name.dsh-also")" = "$wants_link" ] ||
      fail "deb-systemd-helper's record after the upgrade: $(cat "$root$dsh_dir/$unit_name.dsh-also")"
  else
    [ ! -L "$root$wants_link" ] || fail "the upgrade enabled a unit that the admin had disabled"
  fi
  if ! dpkg_in_root --purge panel-statusd; then
    cat "$work/dpkg.log" >&2
    fail "dpkg --root --purge failed (after the upgrade)"
  fi
  [ ! -L "$root$wants_link" ] || fail "the device's enablement is still there after purge (upgrade, $old_state)"
done

if [ "$failures" -ne 0 ]; then
  echo "package_test: $failures check(s) failed" >&2
  exit 1
fi
echo "package_test: the package builds, installs, enables, upgrades, removes and purges as promised"
