#!/bin/sh
# A private PostgreSQL 15 cluster for the server's tests:
#   postgres.sh start STATE   initdb into a new temporary directory, start it on
#                             a free loopback port with password logins; writes
#                             STATE/url (postgresql://USER@HOST:PORT/postgres)
#                             and STATE/pgpass (the password, for PGPASSFILE)
#   postgres.sh stop STATE    stop it and remove its directory
# Run as root (CI), the cluster belongs to the postgres user (runuser), as
# PostgreSQL refuses to run as root.
set -e
command=$1
state=$2
bin=/usr/lib/postgresql/15/bin
[ -x "$bin/pg_ctl" ] || bin=$(dirname "$(command -v pg_ctl)")
owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case "$command" in
start)
  [ -x "$bin/initdb" ] || { echo "postgres.sh: no PostgreSQL 15 (initdb) found" >&2; exit 1; }
  mkdir -p "$state"
  if [ -f "$state/dir" ]; then sh "$0" stop "$state"; fi
  dir=$(mktemp -d /tmp/pelorin-pg.XXXXXX)
  echo "$dir" > "$state/dir"
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" > "$dir/password"
  [ "$(id -u)" -eq 0 ] && chown -R postgres "$dir"
  owner "$bin/initdb" -D "$dir/data" -U pelorin --pwfile="$dir/password" -A scram-sha-256 \
    -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c max_connections=200" \
    start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
  echo "postgresql://pelorin@127.0.0.1:$port/postgres" > "$state/url"
  printf '127.0.0.1:%s:*:pelorin:%s\n' "$port" "$password" > "$state/pgpass"
  chmod 600 "$state/pgpass"
  ;;
stop)
  [ -f "$state/dir" ] || exit 0
  dir=$(cat "$state/dir")
  if [ -d "$dir/data" ]; then owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$dir" "$state/dir" "$state/url" "$state/pgpass"
  ;;
*)
  echo "usage: postgres.sh start|stop STATE" >&2
  exit 2
  ;;
esac
