#!/bin/sh
# The server's benchmark on SQLite and on PostgreSQL 15 (a cluster of its own
# on a free loopback port, stopped at the end):
#   bench/server/run.sh [reports] [reports for the page times]
# With PELORIN_BEFORE_SERVER=BINARY (an older build's pelorin-server), that
# binary's ingest and uploads are measured too, in the same run, before this
# build's, on each database.
set -e
cd "$(dirname "$0")/../.."
bin=build/host/bin
cmake --build --preset host --target server_bench pelorin-server pelorin-symbolize >/dev/null
symbols=""
[ -d build/win32/bin ] && symbols="--symbols build/win32/bin"
count=${1:-1000}
pages=${2:-1000000}
before=${PELORIN_BEFORE_SERVER:-}
run() { # [--database URL]
  if [ -n "$before" ]; then
    echo "before: $before"
    "$bin/server_bench" "$before" "$bin/pelorin-symbolize" tests/server/crash.zrl "$@" \
      $symbols --reports "$count" --pages 0
    echo "this build:"
  fi
  "$bin/server_bench" "$bin/pelorin-server" "$bin/pelorin-symbolize" tests/server/crash.zrl "$@" \
    $symbols --reports "$count" --pages "$pages"
}
run
state=$(mktemp -d /tmp/pelorin-bench-pg.XXXXXX)
trap 'sh tests/server/postgres.sh stop "$state"; rm -rf "$state"' EXIT
sh tests/server/postgres.sh start "$state"
PGPASSFILE="$state/pgpass" run --database "$(cat "$state/url")"
