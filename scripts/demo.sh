#!/bin/sh
# Sets up what is missing, builds Pelorin.dll and the demo, runs the demo under
# Wine (it crashes on purpose) and shows the report it left.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc)" --target Pelorin demo >/dev/null
bin=build/win32/bin
prefix=$PWD/build/win32/wineprefix
scripts/wine-prefix.sh start "$prefix"
rm -f "$bin/Demo.ZRL"
echo "Running the demo under Wine; it crashes on purpose..."
(cd "$bin" && WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all wine demo.exe) || true
scripts/wine-prefix.sh stop "$prefix"
echo
echo "---- $bin/Demo.ZRL ----"
cat "$bin/Demo.ZRL"
