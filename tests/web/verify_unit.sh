#!/bin/sh
# verify_unit.sh PROGRAM UNIT SYSTEMD_ANALYZE: the unit as installed, its program this build's.
set -e
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$1|" "$2" > "$d/satcon-decode.service"
grep -q "^ExecStart=$1 " "$d/satcon-decode.service"
"$3" verify --man=no "$d/satcon-decode.service"
