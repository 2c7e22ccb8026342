#!/bin/sh
# CTest's emulator for the win32 build: runs a Windows program under 32-bit Wine
# in the build tree's private prefix.   wine-run.sh PREFIX PROGRAM [ARGS...]
#
# The program's output goes through a file: Wine's own service processes, when
# the first program starts them, inherit its output handles and would keep
# CTest's pipe open (and CTest waiting) long after the test has ended.
prefix=$1; shift
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}"
if [ ! -f "$prefix/.pelorin-ready" ]; then
  "$(dirname "$0")/wine-prefix.sh" start "$prefix" || exit 1
fi
out=$(mktemp)
wine "$@" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
rm -f "$out"
exit $rc
