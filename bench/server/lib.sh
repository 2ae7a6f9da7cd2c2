# shellcheck shell=bash
# Sourced by the server benchmarks: the work folder, the processes to end at exit, waiting for a
# server's "listening on" line, and starting mivora-updated.

# bench_start WORK: WORK is removed and every pid in PIDS killed at exit; bench_on_exit, when a script
# defines it, runs first (to stop what needs more than a kill).
bench_start() {
  WORK=$1
  PIDS=()
  trap bench_cleanup EXIT
  ulimit -n "$(ulimit -Hn)"
}

bench_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if declare -F bench_on_exit >/dev/null; then bench_on_exit; fi
  rm -rf "$WORK"
}

# start_postgres: a PostgreSQL cluster of the benchmark's own in WORK (owned by nobody, as initdb
# wants), on a free loopback port with a database "mivora"; sets PG_PORT and URI. stop_postgres ends
# it (for bench_on_exit). Needs PG_BIN.
start_postgres() {
  PG_PORT=$(free_port)
  (cd "$WORK" && runuser -u nobody -- "$PG_BIN/initdb" -D "$WORK/pg" -U postgres --auth=trust >/dev/null)
  cat >> "$WORK/pg/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $PG_PORT
unix_socket_directories = '$WORK'
CONF
  (cd "$WORK" && runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$WORK/pg" -l "$WORK/pg.log" -w start >/dev/null)
  psql -h "$WORK" -p "$PG_PORT" -U postgres -qc "CREATE DATABASE mivora" >/dev/null
  # shellcheck disable=SC2034 # for the script that sources this
  URI="postgresql://postgres@127.0.0.1:$PG_PORT/mivora"
}

stop_postgres() {
  runuser -u nobody -- "$PG_BIN/pg_ctl" -D "$WORK/pg" -m immediate -w stop >/dev/null 2>&1 || true
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # wait_for FILE REGEX -> prints the first match's port
  local file=$1 regex=$2
  for _ in $(seq 1 400); do
    if grep -qE "$regex" "$file" 2>/dev/null; then
      grep -oE "$regex" "$file" | head -1 | grep -oE '[0-9]+$'
      return 0
    fi
    sleep 0.05
  done
  echo "no '$regex' in $file" >&2
  cat "$file" >&2
  return 1
}

# start_mivora NAME BINARY DATABASE [KEYS]: starts BINARY on a free loopback port with the database
# DATABASE, publishing upgrade 3 of product 16 (with PostgreSQL, what is published there counts
# instead); KEYS are more config keys, each followed by a comma. Sets PORT and ADMIN (the admin
# listener's port).
start_mivora() {
  local name=$1 binary=$2 database=$3 keys=${4:-}
  cat > "$WORK/$name.json" <<JSON
{
  "listen_address": "127.0.0.1",
  "listen_port": 0,
  "admin_listen": "127.0.0.1:0",
  "database": "$database",
  "request_deadline_ms": 120000,
  "registers_per_network_burst": 1000000,
  "registers_per_network_per_hour": 1000000,
  $keys
  "releases": [{"product": 16, "upgrade_version": 3, "example_version": 1, "update_mode": 16,
                "ftp_address": "192.0.2.10", "ftp_port": 21}]
}
JSON
  "$binary" --config "$WORK/$name.json" 2> "$WORK/$name.log" &
  PIDS+=($!)
  # shellcheck disable=SC2034 # PORT and ADMIN are for the script that sources this
  PORT=$(wait_for "$WORK/$name.log" '^listening on 127\.0\.0\.1:[0-9]+')
  # shellcheck disable=SC2034
  ADMIN=$(wait_for "$WORK/$name.log" 'admin listener on 127\.0\.0\.1:[0-9]+')
}
