#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks what
# it promises: its control fields and dependencies, its exact file list, a unit
# that systemd accepts and that stays hardened, an installation with
# `dpkg --root` into a throw-away root (every file where the unit expects it,
# the unit enabled for the panel's device) and its removal and purge. Also
# checks that `cmake --install --prefix` writes the unit for that prefix.
#
# Usage: package_test.sh BUILD_DIR VERSION
# Exits 77 (skipped) after the checks that need no root when it cannot make a
# private mount namespace: the maintainer scripts run outside a chroot there,
# and a read-only view of the host is what keeps them off it.
set -eu

build_dir="$1"
version="$2"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in cpack dpkg dpkg-deb dpkg-query systemd-analyze; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package_test: $tool is missing; run scripts/install-deps (packages cmake, dpkg-dev and systemd)." >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

unit_name=panel-statusd.service
unit_path=/usr/lib/systemd/system/$unit_name
doc_dir=/usr/share/doc/panel-statusd
wants_link=/etc/systemd/system/dev-ttyWCH0.device.wants/$unit_name

# --- The package builds -------------------------------------------------------
if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" \
     >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB did not build the package" >&2
  exit 1
fi
arch="$(dpkg --print-architecture)"
deb="$work/out/panel-statusd_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls -l "$work/out" >&2
  echo "FAIL: no package named ${deb##*/}" >&2
  exit 1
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
for required in 'libcjson1 (>= 1.7.15)' bmon sysstat coreutils libc6 libsystemd0; do
  case "$required" in
    *'('*) printf '%s\n' "$relations" | grep -qxF "$required" ;;
    *)     printf '%s\n' "$relations" | grep -q "^$required\( (.*)\)\?\$" ;;
  esac || fail "Depends lacks '$required': $depends"
done
# Every name must be a real package: the ones this machine built and tested with.
while read -r name _; do
  dpkg-query -W "$name" >/dev/null 2>&1 ||
    fail "Depends names '$name', which is not a package installed here"
done <<<"$relations"

for script in postinst prerm postrm; do
  dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" 2>/dev/null | grep -q '^-rwxr-xr-x' ||
    fail "maintainer script $script is missing or not executable"
done

# --- File list: exactly these files, owned by root, with these modes ----------
expected_files="$(sort <<EOF
-rwxr-xr-x root/root ./usr/sbin/panel-statusd
-rw-r--r-- root/root .$unit_path
-rw-r--r-- root/root .$doc_dir/README.md
-rw-r--r-- root/root .$doc_dir/copyright
-rw-r--r-- root/root .$doc_dir/operators-guide.md
EOF
)"
actual_files="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort)"
if [ "$actual_files" != "$expected_files" ]; then
  fail "file list differs from the promised one"
  diff <(echo "$expected_files") <(echo "$actual_files") >&2 || true
fi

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
  # values: any output at all is a fault.
  if ! output="$(systemd-analyze verify --root="$root" "$unit_name" 2>&1)" || [ -n "$output" ]; then
    fail "systemd-analyze verify rejects the unit: $output"
  fi
  # 1.5 of 10: the options the daemon's work allows, and no fewer.
  if ! output="$(systemd-analyze security --offline=yes --root="$root" --threshold=15 \
                   "$unit_name" 2>&1)"; then
    fail "the unit's exposure is above 1.5: $(echo "$output" | tail -n 1)"
  fi
  # What the service does, beyond what the exposure score sees.
  local line
  while read -r line; do
    grep -qxF "$line" "$root$unit_path" || fail "the unit lacks the line '$line'"
  done <<EOF
ExecStart=/usr/sbin/panel-statusd
BindsTo=dev-ttyWCH0.device
After=dev-ttyWCH0.device
Type=notify
NotifyAccess=main
WatchdogSec=60s
Restart=on-failure
RestartSec=10s
StartLimitIntervalSec=0
StandardOutput=journal
Environment=LC_ALL=C
SupplementaryGroups=dialout
DeviceAllow=/dev/ttyWCH0 rw
WantedBy=dev-ttyWCH0.device
EOF
}

# --- cmake --install honours the prefix ----------------------------------------
if cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  grep -qxF "ExecStart=$work/prefix/sbin/panel-statusd" "$work/prefix/lib/systemd/system/$unit_name" ||
    fail "cmake --install --prefix wrote a unit that does not start $work/prefix/sbin/panel-statusd"
  [ -x "$work/prefix/sbin/panel-statusd" ] || fail "cmake --install put no executable in $work/prefix/sbin"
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

# Two installations: the first with a network configuration that only root
# may read (the package must say that the service cannot read it), the second,
# after a purge, with one that everybody may read (no such note).
for config_mode in 600 644; do
  echo '{"network": {"ethernets": {}}}' >"$root/etc/kvrnet/kvrnet.json"
  chmod "$config_mode" "$root/etc/kvrnet/kvrnet.json"
  : >"$work/dpkg.log"
  if ! dpkg_in_root --install "$deb"; then
    cat "$work/dpkg.log" >&2
    fail "dpkg --root --install failed (config mode $config_mode)"
    continue
  fi
  if [ "$config_mode" = 600 ]; then
    grep -q 'kvrnet.json is not readable by other users' "$work/dpkg.log" ||
      fail "installing says nothing about a network configuration the service cannot read"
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
  doc="$(sed -n 's|^Documentation=file:||p' "$root$unit_path")"
  [ -f "$root$doc" ] || fail "the unit's Documentation= names $doc, which is not installed"
  for f in README.md operators-guide.md copyright; do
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
  for f in "$exec_start" "$unit_path" "$doc_dir/README.md"; do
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
done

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
