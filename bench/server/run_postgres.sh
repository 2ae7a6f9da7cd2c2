#!/usr/bin/env bash
# Update-server benchmark, several servers: at CLIENTS (128) concurrent clients, one connection per
# exchange on loopback, in this one run:
#   - durable registers on PostgreSQL (one instance) against the ceiling and against the SQLite store,
#   - polls of an instance on PostgreSQL against the ceiling,
#   - two instances behind HAProxy against one instance direct (registers and polls, with p99).
# Starts its own PostgreSQL 15 cluster (initdb as nobody into a temporary folder, fsync and synchronous
# commit on, as in production) and its own HAProxy; builds nothing: it expects the host preset's build.
#
# usage: bench/server/run_postgres.sh    (SECONDS_EACH=10 ROUNDS=5 CLIENTS=128; run as root)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${MIVORA_HOST_BUILD:-$ROOT/build/host}
BIN=$BUILD/bench/server
SECONDS_EACH=${SECONDS_EACH:-10}
ROUNDS=${ROUNDS:-5}
CLIENTS=${CLIENTS:-128}
PG_BIN=/usr/lib/postgresql/15/bin
MIVORA=$BUILD/server/mivora-updated-optimized
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)
for tool in "$BIN/load_client" "$BIN/ceiling_server" "$MIVORA" "$PG_BIN/initdb" "$HAPROXY"; do
  [[ -x $tool ]] || { echo "missing $tool (build the host preset; scripts/install-deps)" >&2; exit 1; }
done

# shellcheck source=bench/server/lib.sh
source "$ROOT/bench/server/lib.sh"
bench_on_exit() {
  [[ -s $WORK/haproxy.log ]] && { echo "haproxy said:" >&2; tail -5 "$WORK/haproxy.log" >&2; }
  stop_postgres
}
bench_start "$(mktemp -d /tmp/mivora-pg-bench.XXXXXX)"
chown nobody "$WORK"

# --- PostgreSQL -------------------------------------------------------------------------------------
start_postgres
"$MIVORA" publish --database "$URI" --product 16 --upgrade-version 3 --example-version 1 --update-mode 16 \
  --ftp-address 192.0.2.10 >/dev/null

# --- servers ------------------------------------------------------------------------------------------

"$BIN/ceiling_server" 0 > "$WORK/ceiling.log" 2>&1 &
PIDS+=($!)
CEILING_PORT=$(wait_for "$WORK/ceiling.log" 'listening on 127\.0\.0\.1:[0-9]+')
start_mivora sqlite "$MIVORA" "$WORK/grants.sqlite3"
SQLITE_PORT=$PORT
start_mivora pg1 "$MIVORA" "$URI"
PG1_PORT=$PORT
start_mivora pg2 "$MIVORA" "$URI"
PG2_PORT=$PORT

HA_PORT=$(free_port)
cat > "$WORK/haproxy.cfg" <<CONF
global
    maxconn 8000
defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
    retries 2
    option redispatch
frontend updates
    bind 127.0.0.1:$HA_PORT
    default_backend updated
backend updated
    balance roundrobin
    option tcp-check
    tcp-check send-binary a0501c000000000000000000000000000000000000000000000000000000006c
    tcp-check expect rbinary ^A8
    server updated1 127.0.0.1:$PG1_PORT check inter 1s
    server updated2 127.0.0.1:$PG2_PORT check inter 1s
CONF
"$HAPROXY" -c -f "$WORK/haproxy.cfg" >/dev/null || { echo "bad haproxy config" >&2; exit 1; }
"$HAPROXY" -db -f "$WORK/haproxy.cfg" > "$WORK/haproxy.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$HA_PORT") 2>/dev/null && break
  sleep 0.05
done

# --- measurements: the cells take turns slice by slice, so a burst of someone else's work hits all ----
SLICE=$(/usr/bin/python3 -c "print($SECONDS_EACH / $ROUNDS)")
RESULTS=$WORK/results.txt
: > "$RESULTS"
measure() {  # measure LABEL PORT MODE
  local label=$1 port=$2 mode=$3 latencies line
  latencies=$(mktemp "$WORK/latency.XXXXXX")
  line=$("$BIN/load_client" --port "$port" --mode "$mode" --clients "$CLIENTS" --threads 2 --seconds "$SLICE" \
         --latency-file "$latencies")
  echo "$label $mode $latencies $line" >> "$RESULTS"
  echo "$label $mode $line" >&2
}
for _ in $(seq 1 "$ROUNDS"); do
  measure ceiling "$CEILING_PORT" poll
  measure sqlite "$SQLITE_PORT" register
  measure pg-one "$PG1_PORT" register
  measure pg-one "$PG1_PORT" poll
  measure pg-two-haproxy "$HA_PORT" register
  measure pg-two-haproxy "$HA_PORT" poll
done

GRANTS=$(psql -h "$WORK" -p "$PG_PORT" -U postgres -d mivora -Atc "SELECT count(*), count(DISTINCT identifier) FROM grants")

/usr/bin/python3 - "$RESULTS" "$SECONDS_EACH" "$ROUNDS" "$CLIENTS" "$GRANTS" <<'PY'
import array
import sys
from collections import defaultdict

cells = defaultdict(lambda: {"exchanges": 0, "seconds": 0.0, "failures": 0, "lat": array.array("I")})
for line in open(sys.argv[1]):
    label, mode, latency_file, *pairs = line.split()
    values = dict(pair.split("=", 1) for pair in pairs)
    cell = cells[(label, mode)]
    cell["exchanges"] += int(values["exchanges"])
    cell["seconds"] += float(values["seconds"])
    cell["failures"] += int(values["errors"]) + int(values["timeouts"])
    with open(latency_file, "rb") as f:
        cell["lat"].frombytes(f.read())

def rate(key):
    cell = cells[key]
    return cell["exchanges"] / cell["seconds"]

def p99(key):
    ordered = sorted(cells[key]["lat"])
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] / 1000.0 if ordered else float("nan")

ceiling = rate(("ceiling", "poll"))
print(f"{sys.argv[4]} clients, one exchange per connection on 127.0.0.1; {sys.argv[2]} s per cell in "
      f"{sys.argv[3]} interleaved slices\n")
print("| what | exchanges/s | / ceiling | ratio | p99 ms | errors + timeouts |")
print("|---|---:|---:|---|---:|---:|")
rows = [
    (("ceiling", "poll"), "ceiling (reply and close)", ""),
    (("sqlite", "register"), "register, SQLite, one instance", ""),
    (("pg-one", "register"), "register, PostgreSQL, one instance",
     f"{rate(('pg-one', 'register')) / rate(('sqlite', 'register')):.2f} x SQLite"),
    (("pg-one", "poll"), "poll, PostgreSQL, one instance", ""),
    (("pg-two-haproxy", "register"), "register, two instances behind HAProxy",
     f"{rate(('pg-two-haproxy', 'register')) / rate(('pg-one', 'register')):.2f} x one direct"),
    (("pg-two-haproxy", "poll"), "poll, two instances behind HAProxy",
     f"{rate(('pg-two-haproxy', 'poll')) / rate(('pg-one', 'poll')):.2f} x one direct"),
]
for key, name, ratio in rows:
    print(f"| {name} | {rate(key):.0f} | {rate(key) / ceiling:.2f} | {ratio} | {p99(key):.2f} | "
          f"{cells[key]['failures']} |")
total, distinct = sys.argv[5].split("|")
print(f"\nPostgreSQL grants stored: {total}, distinct identifiers: {distinct}")
PY
