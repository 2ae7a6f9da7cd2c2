#!/usr/bin/env bash
# What outcome reports cost polls: an earlier build of the server (BEFORE, say the commit before they
# were counted) against this build, both sent polls that each carry a report, and this build sent
# polls without one, beside the minimal epoll server (this machine's ceiling), slice by slice in this
# one run, so that the shared machine's drift hits all alike. Figures are on (the default config) and
# written every 2 s. Builds nothing: it expects the host preset's build, and BEFORE's binary.
#
# usage: BEFORE=/path/to/mivora-updated-optimized bench/server/run_outcomes.sh
#        (SECONDS_EACH=10 ROUNDS=10 CLIENT_COUNTS="16 128")
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${MIVORA_HOST_BUILD:-$ROOT/build/host}
BIN=$BUILD/bench/server
AFTER=$BUILD/server/mivora-updated-optimized
BEFORE=${BEFORE:?set BEFORE to the earlier build of mivora-updated-optimized}
SECONDS_EACH=${SECONDS_EACH:-10}
ROUNDS=${ROUNDS:-10}
CLIENT_COUNTS=${CLIENT_COUNTS:-"16 128"}
for tool in "$BIN/load_client" "$BIN/ceiling_server" "$AFTER" "$BEFORE"; do
  [[ -x $tool ]] || { echo "missing $tool: build the host preset first" >&2; exit 1; }
done

# shellcheck source=bench/server/lib.sh
source "$ROOT/bench/server/lib.sh"
bench_start "$(mktemp -d /tmp/mivora-outcomes-bench.XXXXXX)"

start_mivora before "$BEFORE" "$WORK/before.sqlite3" '"figures_interval_s": 2,'
BEFORE_PORT=$PORT
start_mivora after "$AFTER" "$WORK/after.sqlite3" '"figures_interval_s": 2,'
AFTER_PORT=$PORT AFTER_ADMIN=$ADMIN
"$BIN/ceiling_server" 0 > "$WORK/ceiling.log" 2>&1 &
PIDS+=($!)
CEILING_PORT=$(wait_for "$WORK/ceiling.log" 'listening on 127\.0\.0\.1:[0-9]+')

SLICE=$(/usr/bin/python3 -c "print($SECONDS_EACH / $ROUNDS)")
RESULTS=$WORK/results.txt
: > "$RESULTS"
for clients in $CLIENT_COUNTS; do
  for _ in $(seq 1 "$ROUNDS"); do
    for side in before after after-quiet ceiling; do
      case $side in
        before) port=$BEFORE_PORT outcomes=on ;;
        after) port=$AFTER_PORT outcomes=on ;;
        after-quiet) port=$AFTER_PORT outcomes=off ;;
        ceiling) port=$CEILING_PORT outcomes=off ;;
      esac
      latencies=$(mktemp "$WORK/latency.XXXXXX")
      line=$("$BIN/load_client" --port "$port" --mode poll --clients "$clients" --threads 2 --seconds "$SLICE" \
             --outcomes "$outcomes" --latency-file "$latencies")
      echo "$side $latencies $line" >> "$RESULTS"
      echo "$side $line" >&2
    done
  done
done
sleep 3  # one more interval, so that the last slice's reports are written too
METRICS=$(/usr/bin/python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$AFTER_ADMIN/metrics').read().decode())")

/usr/bin/python3 - "$RESULTS" "$SECONDS_EACH" "$ROUNDS" "$METRICS" <<'PY'
import array
import sys
from collections import defaultdict

results, seconds, rounds, metrics = sys.argv[1:5]
cells = defaultdict(lambda: {"exchanges": 0, "seconds": 0.0, "failures": 0, "lat": array.array("I")})
for line in open(results):
    side, latency_file, *pairs = line.split()
    values = dict(pair.split("=", 1) for pair in pairs)
    cell = cells[(side, int(values["clients"]))]
    cell["exchanges"] += int(values["exchanges"])
    cell["seconds"] += float(values["seconds"])
    cell["failures"] += int(values["errors"]) + int(values["timeouts"])
    with open(latency_file, "rb") as f:
        cell["lat"].frombytes(f.read())

def rate(key):
    return cells[key]["exchanges"] / cells[key]["seconds"]

def p99(key):
    ordered = sorted(cells[key]["lat"])
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] / 1000.0

print(f"polls on 127.0.0.1; {seconds} s per cell in {rounds} interleaved slices; figures written every 2 s; "
      "polls/s, p99 in ms\n")
print("| clients | ceiling | before, reports | after, reports | after, no reports | before / ceiling "
      "| after / ceiling | after / before | p99 before | p99 after | errors + timeouts |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for clients in sorted({k[1] for k in cells}):
    c, b, a, q = (("ceiling", clients), ("before", clients), ("after", clients), ("after-quiet", clients))
    failures = sum(cells[k]["failures"] for k in (c, b, a, q))
    print(f"| {clients} | {rate(c):.0f} | {rate(b):.0f} | {rate(a):.0f} | {rate(q):.0f} | {rate(b) / rate(c):.2f} "
          f"| {rate(a) / rate(c):.2f} | {rate(a) / rate(b):.3f} | {p99(b):.2f} | {p99(a):.2f} | {failures} |")
print()
for line in metrics.splitlines():
    if line.startswith("mivora_upgrade_outcomes") or line.startswith("mivora_figures_"):
        print(line)
PY
