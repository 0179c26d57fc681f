#!/usr/bin/env bash
# A private PostgreSQL server on 127.0.0.1 for the store's tests.
#
#   scripts/postgres.sh run CMD...   start a server, run CMD with
#                                    ZQ_TEST_POSTGRES_URL set, stop the server
#   scripts/postgres.sh start DIR    start a server in DIR and print its URL
#   scripts/postgres.sh stop DIR     stop the server of DIR
#
# The server binaries come from the distribution's packages (installed with
# apt-get when missing). PostgreSQL refuses to run as root, so under root the
# server runs as the "postgres" system user. Authentication is "trust", for
# local connections only; the data folder is private and removed on stop.
set -euo pipefail
# shellcheck source=scripts/find_python.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/find_python.sh"

find_bindir() {
  local dir
  for dir in /usr/lib/postgresql/*/bin; do
    if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then echo "$dir"; return 0; fi
  done
  if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    dirname "$(command -v initdb)"; return 0
  fi
  return 1
}

ensure_server_binaries() {
  if find_bindir >/dev/null; then return 0; fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "postgres.sh: PostgreSQL server binaries are missing; install the 'postgresql' package." >&2
    return 1
  fi
  echo "postgres.sh: installing PostgreSQL from the distribution's packages" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >&2
  find_bindir >/dev/null
}

# Runs a command as the server's user.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin postgres
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  local python
  python="$(find_python "${PYTHON:-python3}")" || return 1
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start_server() {
  local dir="$1" bindir port
  ensure_server_binaries
  bindir="$(find_bindir)"
  mkdir -p "$dir"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin postgres
    chown postgres "$dir"
  fi
  as_server_user "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust --encoding=UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
  port="$(free_port)"
  as_server_user "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >&2 ||
    { cat "$dir/server.log" >&2; return 1; }
  echo "$port" >"$dir/port"
  echo "postgresql+psycopg2://postgres@127.0.0.1:$port/postgres"
}

stop_server() {
  local dir="$1" bindir
  bindir="$(find_bindir)" || return 0
  if [ -d "$dir/data" ]; then
    as_server_user "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start_server "$2" ;;
  stop) stop_server "$2" ;;
  run)
    shift
    dir="$(mktemp -d /tmp/zq-postgres.XXXXXX)"
    trap 'stop_server "$dir"' EXIT
    ZQ_TEST_POSTGRES_URL="$(start_server "$dir")"
    export ZQ_TEST_POSTGRES_URL
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
  *)
    echo "usage: $0 run CMD... | start DIR | stop DIR" >&2
    exit 2
    ;;
esac
