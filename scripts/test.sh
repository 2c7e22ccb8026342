#!/bin/sh
# Sets up what is missing, builds both builds and runs every test:
#   win32: Pelorin.dll and its tests, run under 32-bit Wine
#   host:  the byte-interpreting code natively, sanitized: unit, differential and fuzz tests
# and checks the sources' format.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=${PELORIN_JOBS:-$(nproc)}  # PELORIN_JOBS: fewer on a shared machine

cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"

status=0
# The house style (scripts/format.sh): CI fails on a file that is not formatted.
sh scripts/format.sh --check || status=1
ctest --preset win32 -j "$jobs" || status=1
ctest --preset host -j "$jobs" || status=1
exit $status
