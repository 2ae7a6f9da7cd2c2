#!/usr/bin/env bash
# Update-server benchmark: one connection per exchange on loopback, at 1, 16, 128 and 1024 concurrent
# clients, against mivora-updated, the minimal epoll server (this machine's ceiling) and nginx, all in
# this one run. Builds nothing: it expects the host preset's build (cmake --build --preset host).
#
# usage: bench/server/run.sh            (SECONDS_EACH=10 CLIENT_COUNTS="1 16 128 1024" IDLE=10000)
#   MIVORA=path/to/mivora-updated-optimized   another build of the server (say, an earlier commit's),
#                                             measured with this build's load client and ceiling
#   OUTCOMES=on                               every poll to mivora-updated reports an update attempt
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${MIVORA_HOST_BUILD:-$ROOT/build/host}
BIN=$BUILD/bench/server
SECONDS_EACH=${SECONDS_EACH:-10}
CLIENT_COUNTS=${CLIENT_COUNTS:-"1 16 128 1024"}
IDLE=${IDLE:-10000}

MIVORA=${MIVORA:-$BUILD/server/mivora-updated-optimized}
OUTCOMES=${OUTCOMES:-off}
for tool in "$BIN/load_client" "$BIN/ceiling_server" "$MIVORA"; do
  [[ -x $tool ]] || { echo "missing $tool: build the host preset first" >&2; exit 1; }
done
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "nginx is not installed (nginx-light)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# shellcheck source=bench/server/lib.sh
source "$ROOT/bench/server/lib.sh"
bench_start "$(mktemp -d /tmp/mivora-server-bench.XXXXXX)"
chmod 755 "$WORK"  # nginx's worker runs as an unprivileged user and must read the page

# --- the three servers ---------------------------------------------------------------------------
start_mivora mivora "$MIVORA" "$WORK/mivora.sqlite3"
MIVORA_PORT=$PORT

"$BIN/ceiling_server" 0 > "$WORK/ceiling.log" 2>&1 &
PIDS+=($!)
CEILING_PORT=$(wait_for "$WORK/ceiling.log" 'listening on 127\.0\.0\.1:[0-9]+')

NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/www"
printf 'ok\n' > "$WORK/nginx/www/index.html"
chmod -R a+rX "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
# One worker: one event loop, like mivora-updated and the ceiling server.
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
worker_rlimit_nofile 20000;
events { worker_connections 16384; }
http {
  # A buffered log line per request, as mivora-updated writes one per exchange.
  access_log $WORK/nginx/access.log combined buffer=64k flush=1s;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    root $WORK/nginx/www;
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && break
  sleep 0.05
done

# --- measurements ----------------------------------------------------------------------------------
# The machine is shared, and its load drifts within seconds. So each cell's SECONDS_EACH are split
# into ROUNDS slices, and the servers take turns slice by slice: a burst of someone else's work hits
# them all alike. Rates add up over the slices; p99 is taken over every exchange of all slices.
ROUNDS=${ROUNDS:-5}
SLICE=$(/usr/bin/python3 -c "print($SECONDS_EACH / $ROUNDS)")
RESULTS=$WORK/results.txt
: > "$RESULTS"
measure() {  # measure LABEL PORT MODE CLIENTS SECONDS [extra load_client options]
  local label=$1 port=$2 mode=$3 clients=$4 seconds=$5
  shift 5
  # Two client threads from 16 clients on: one thread saturates its core before a good server
  # saturates its own, and would measure the client instead of the servers.
  local threads=1
  (( clients >= 16 )) && threads=2
  local latencies
  latencies=$(mktemp "$WORK/latency.XXXXXX")
  local line
  line=$("$BIN/load_client" --port "$port" --mode "$mode" --clients "$clients" --threads "$threads" \
         --seconds "$seconds" --latency-file "$latencies" "$@")
  echo "$label $mode $latencies $line" >> "$RESULTS"
  echo "$label $mode $line" >&2
}

for clients in $CLIENT_COUNTS; do
  for _ in $(seq 1 "$ROUNDS"); do
    measure ceiling "$CEILING_PORT" poll "$clients" "$SLICE"
    measure mivora "$MIVORA_PORT" poll "$clients" "$SLICE" --outcomes "$OUTCOMES"
    measure nginx "$NGINX_PORT" http "$clients" "$SLICE" --path /index.html
    measure mivora "$MIVORA_PORT" register "$clients" "$SLICE"
  done
done

# Idle clients held through a 128-client poll load (their deadline is set long in the config above).
measure mivora-idle "$MIVORA_PORT" poll 128 "$SECONDS_EACH" --idle "$IDLE"

# The sanitizer build that the tests use, for comparison only (one slice, next to a ceiling slice).
if [[ -x $BUILD/server/mivora-updated ]]; then
  start_mivora sanitized "$BUILD/server/mivora-updated" "$WORK/sanitized.sqlite3"
  measure ceiling-next-to-sanitized "$CEILING_PORT" poll 128 "$SLICE"
  measure mivora-sanitized "$PORT" poll 128 "$SLICE"
fi

# --- the table -------------------------------------------------------------------------------------
/usr/bin/python3 - "$RESULTS" "$SECONDS_EACH" "$ROUNDS" <<'PY'
import array
import sys
from collections import defaultdict

cells = defaultdict(lambda: {"exchanges": 0, "seconds": 0.0, "errors": 0, "timeouts": 0, "lat": array.array("I"),
                             "extra": {}})
for line in open(sys.argv[1]):
    label, mode, latency_file, *pairs = line.split()
    values = dict(pair.split("=", 1) for pair in pairs)
    cell = cells[(label, mode, int(values["clients"]))]
    cell["exchanges"] += int(values["exchanges"])
    cell["seconds"] += float(values["seconds"])
    cell["errors"] += int(values["errors"])
    cell["timeouts"] += int(values["timeouts"])
    with open(latency_file, "rb") as f:
        cell["lat"].frombytes(f.read())
    cell["extra"] = values

def rate(key):
    cell = cells.get(key)
    return cell["exchanges"] / cell["seconds"] if cell and cell["seconds"] else float("nan")

def p99(key):
    cell = cells.get(key)
    if not cell or not cell["lat"]:
        return float("nan")
    ordered = sorted(cell["lat"])
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] / 1000.0

print(f"one exchange per connection on 127.0.0.1; {sys.argv[2]} s per cell in {sys.argv[3]} interleaved slices; "
      "exchanges/s, p99 in ms\n")
print("| clients | ceiling | mivora poll | nginx | mivora register (durable) | poll / ceiling | poll / nginx "
      "| register / ceiling | p99 ceiling | p99 poll | p99 nginx | p99 register | errors + timeouts |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for clients in sorted({k[2] for k in cells if k[0] == "ceiling"}):
    c, p, n, r = ("ceiling", "poll", clients), ("mivora", "poll", clients), ("nginx", "http", clients), \
                 ("mivora", "register", clients)
    failures = sum(cells[k]["errors"] + cells[k]["timeouts"] for k in (c, p, n, r) if k in cells)
    print(f"| {clients} | {rate(c):.0f} | {rate(p):.0f} | {rate(n):.0f} | {rate(r):.0f} | "
          f"{rate(p) / rate(c):.2f} | {rate(p) / rate(n):.2f} | {rate(r) / rate(c):.2f} | "
          f"{p99(c):.2f} | {p99(p):.2f} | {p99(n):.2f} | {p99(r):.2f} | {failures} |")
idle = cells.get(("mivora-idle", "poll", 128))
if idle:
    e = idle["extra"]
    print(f"\nidle clients: {e['idle_opened']} opened, {e['idle_failed']} failed to connect, {e['idle_held']} still "
          f"held after the run; polls meanwhile (128 clients): {rate(('mivora-idle', 'poll', 128)):.0f}/s, "
          f"p99 {p99(('mivora-idle', 'poll', 128)):.2f} ms, errors {idle['errors']}, timeouts {idle['timeouts']}")
sanitized = ("mivora-sanitized", "poll", 128)
if sanitized in cells:
    beside = ("ceiling-next-to-sanitized", "poll", 128)
    print(f"sanitizer build (build/host/server/mivora-updated), poll at 128 clients: {rate(sanitized):.0f}/s "
          f"= {rate(sanitized) / rate(beside):.2f} x the ceiling measured just before it, p99 {p99(sanitized):.2f} ms")
PY
