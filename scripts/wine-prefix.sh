#!/bin/sh
# Prepares or stops the private Wine prefix of a build tree.
#   wine-prefix.sh start PREFIX   create it if new, turn the crash debugger off,
#                                 keep a wineserver running for the test run
#   wine-prefix.sh stop PREFIX    stop that prefix's wineserver (and only its)
set -e
cmd=$1 prefix=$2
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
case "$cmd" in
start)
  mkdir -p "$prefix"
  # Several first users may race here: one creates the prefix, the rest wait.
  exec 9>"$prefix.lock"
  flock 9
  wineserver -p </dev/null >/dev/null 2>&1 9>&- || true  # one may be running already
  if [ ! -f "$prefix/.pelorin-ready" ]; then
    wineboot -i >/dev/null 2>&1 9>&- || true
    # An unhandled exception must end the process, not start winedbg.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1 9>&-
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 9>&-
    touch "$prefix/.pelorin-ready"
  fi
  # Start Wine's service processes now, detached from anybody's output.
  wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1 || true
  # Wait until it is gone: a new run on this prefix must not meet it half-way down.
  wineserver -w </dev/null >/dev/null 2>&1 || true
  ;;
*) echo "usage: $0 start|stop PREFIX" >&2; exit 2 ;;
esac
