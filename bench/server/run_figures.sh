#!/usr/bin/env bash
# Adoption figures on against off: polls at 128 clients (by default) from many installations, against two
# servers of the same binary (mivora-updated-optimized) in this one run, one recording the figures and
# one not, and against the minimal epoll server (this machine's ceiling) in the same interleaving.
# Builds nothing: it expects the host preset's build.
#
# usage: bench/server/run_figures.sh   (SECONDS_EACH=10 ROUNDS=5 CLIENTS=128 INSTALLATIONS=50000)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${MIVORA_HOST_BUILD:-$ROOT/build/host}
BIN=$BUILD/bench/server
MIVORA=$BUILD/server/mivora-updated-optimized
SECONDS_EACH=${SECONDS_EACH:-10}
ROUNDS=${ROUNDS:-5}
CLIENTS=${CLIENTS:-128}
INSTALLATIONS=${INSTALLATIONS:-50000}
for tool in "$BIN/load_client" "$BIN/ceiling_server" "$MIVORA"; do
  [[ -x $tool ]] || { echo "missing $tool: build the host preset first" >&2; exit 1; }
done

# shellcheck source=bench/server/lib.sh
source "$ROOT/bench/server/lib.sh"
bench_start "$(mktemp -d /tmp/mivora-figures-bench.XXXXXX)"

start_mivora on "$MIVORA" "$WORK/on.sqlite3" '"figures": true, "figures_interval_s": 2,'
ON_PORT=$PORT ON_ADMIN=$ADMIN
start_mivora off "$MIVORA" "$WORK/off.sqlite3" '"figures": false, "figures_interval_s": 2,'
OFF_PORT=$PORT
"$BIN/ceiling_server" 0 > "$WORK/ceiling.log" 2>&1 &
PIDS+=($!)
CEILING_PORT=$(wait_for "$WORK/ceiling.log" 'listening on 127\.0\.0\.1:[0-9]+')

# Grant the installations first, so that the figures' writer stores real rows (it keeps granted
# identifiers only); the server without figures gets the same database size.
for port in "$ON_PORT" "$OFF_PORT"; do
  granted=0
  while (( granted < INSTALLATIONS )); do
    line=$("$BIN/load_client" --port "$port" --mode register --clients 64 --threads 2 --seconds 1)
    granted=$(( granted + $(grep -oE 'exchanges=[0-9]+' <<<"$line" | cut -d= -f2) ))
  done
done

SLICE=$(/usr/bin/python3 -c "print($SECONDS_EACH / $ROUNDS)")
RESULTS=$WORK/results.txt
: > "$RESULTS"
for _ in $(seq 1 "$ROUNDS"); do
  for side in on off ceiling; do
    case $side in
      on) port=$ON_PORT ;;
      off) port=$OFF_PORT ;;
      ceiling) port=$CEILING_PORT ;;
    esac
    latencies=$(mktemp "$WORK/latency.XXXXXX")
    line=$("$BIN/load_client" --port "$port" --mode poll --clients "$CLIENTS" --threads 2 --seconds "$SLICE" \
           --installations "$INSTALLATIONS" --latency-file "$latencies")
    echo "$side $latencies $line" >> "$RESULTS"
    echo "$side $line" >&2
  done
done
sleep 3  # one more interval, so that the last slice's figures are written too
METRICS=$(/usr/bin/python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$ON_ADMIN/metrics').read().decode())")

/usr/bin/python3 - "$RESULTS" "$SECONDS_EACH" "$ROUNDS" "$CLIENTS" "$INSTALLATIONS" "$METRICS" <<'PY'
import array
import sys

results, seconds, rounds, clients, installations, metrics = sys.argv[1:7]
cells = {}
for line in open(results):
    side, latency_file, *pairs = line.split()
    values = dict(pair.split("=", 1) for pair in pairs)
    cell = cells.setdefault(side, {"exchanges": 0, "seconds": 0.0, "failures": 0, "lat": array.array("I")})
    cell["exchanges"] += int(values["exchanges"])
    cell["seconds"] += float(values["seconds"])
    cell["failures"] += int(values["errors"]) + int(values["timeouts"])
    with open(latency_file, "rb") as f:
        cell["lat"].frombytes(f.read())

def rate(side):
    return cells[side]["exchanges"] / cells[side]["seconds"]

def p99(side):
    ordered = sorted(cells[side]["lat"])
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] / 1000.0

print(f"polls from {installations} installations at {clients} clients on 127.0.0.1; {seconds} s per side in "
      f"{rounds} interleaved slices; same binary, figures written every 2 s\n")
print("| server | polls/s | p99 ms | errors + timeouts |")
print("|---|---:|---:|---:|")
names = {"on": "figures on", "off": "figures off", "ceiling": "ceiling (minimal epoll server)"}
for side in ("on", "off", "ceiling"):
    print(f"| {names[side]} | {rate(side):.0f} | {p99(side):.2f} | {cells[side]['failures']} |")
print(f"\non / off: {rate('on') / rate('off'):.3f}")
print(f"on / ceiling: {rate('on') / rate('ceiling'):.3f}")
print(f"off / ceiling: {rate('off') / rate('ceiling'):.3f}")
for line in metrics.splitlines():
    if line.startswith("mivora_figures_"):
        print(line)
PY
