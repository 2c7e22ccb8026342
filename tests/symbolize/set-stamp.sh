#!/bin/sh
# set-stamp.sh FILE STAMP: writes STAMP (hexadecimal) into a PE file's header
# as its TimeDateStamp, so that two builds of a test module never share a
# stamp by chance (linked in the same second) and the identity tests do not
# depend on when the build ran.
set -e
file=$1
value=$((0x$2))
nt=$(od -An -tu4 -j60 -N4 "$file" | tr -d ' ')
bytes=""
for i in 0 1 2 3; do
  bytes="$bytes\\$(printf %03o $(((value >> (8 * i)) & 255)))"
done
# shellcheck disable=SC2059
printf "$bytes" | dd of="$file" bs=1 seek=$((nt + 8)) conv=notrunc status=none
