#!/bin/sh
# Usage: deb-member-modes.sh PACKAGE.deb
# Sets the mode in the header of every member of the package's ar archive to
# 0644. cpack gives them the modes that its temporary files got from the
# umask, so that the package's bytes would depend on the umask of the build;
# dpkg-deb writes 0644.
# An ar header is 60 bytes: name 16, date 12, uid 6, gid 6, mode 8, size 10,
# and the two bytes "`\n"; each member's data is padded to an even length.
set -eu

deb="$1"
[ "$(head -c 8 "$deb")" = '!<arch>' ] || {
  echo "deb-member-modes: $deb is no ar archive." >&2
  exit 1
}
total="$(stat -c %s "$deb")"
offset=8
while [ "$offset" -lt "$total" ]; do
  magic="$(dd if="$deb" bs=1 skip=$((offset + 58)) count=2 2>/dev/null | od -An -c | tr -d ' ')"
  size="$(dd if="$deb" bs=1 skip=$((offset + 48)) count=10 2>/dev/null | tr -d ' ')"
  case "$magic:$size" in
    '`\n:'[0-9]*) ;;
    *) echo "deb-member-modes: $deb has a broken ar header at byte $offset." >&2; exit 1 ;;
  esac
  printf '100644  ' | dd of="$deb" bs=1 seek=$((offset + 40)) conv=notrunc 2>/dev/null
  offset=$((offset + 60 + size + size % 2))
done
