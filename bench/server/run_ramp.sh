#!/usr/bin/env bash
# A ramp on two servers sharing PostgreSQL, as installations see it: every second, the share of a fixed
# population of identifiers that each instance offers the new release. First a good release (a few
# failures, under the limit) climbs to 100 %; then a bad one gets a burst of failure reports at its
# third step and halts there on both instances; the maker resumes it after two steps and it climbs on.
# Starts its own PostgreSQL 15 cluster (initdb as nobody into a temporary folder); builds nothing: it
# expects the host preset's build.
#
# usage: bench/server/run_ramp.sh    (STEP=5 POPULATION=400; run as root)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${MIVORA_HOST_BUILD:-$ROOT/build/host}
STEP=${STEP:-5}
POPULATION=${POPULATION:-400}
PG_BIN=/usr/lib/postgresql/15/bin
MIVORA=${MIVORA:-$BUILD/server/mivora-updated}
for tool in "$MIVORA" "$PG_BIN/initdb"; do
  [[ -x $tool ]] || { echo "missing $tool (build the host preset; scripts/install-deps)" >&2; exit 1; }
done

# shellcheck source=bench/server/lib.sh
source "$ROOT/bench/server/lib.sh"
bench_on_exit() {
  stop_postgres
}
bench_start "$(mktemp -d /tmp/mivora-ramp-bench.XXXXXX)"
chown nobody "$WORK"

start_postgres
"$MIVORA" publish --database "$URI" --product 16 --upgrade-version 515 --ftp-address 192.0.2.9 >/dev/null

start_mivora first "$MIVORA" "$URI" '"figures_interval_s": 1,'
FIRST=$PORT
start_mivora second "$MIVORA" "$URI" '"figures_interval_s": 1,'
SECOND=$PORT

/usr/bin/python3 - "$MIVORA" "$URI" "$FIRST" "$SECOND" "$STEP" "$POPULATION" <<'PY'
import socket
import subprocess
import sys
import time

mivora, uri, first, second, step, population = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
ports = {"first": first, "second": second}


def seal(frame):
    frame[31] = sum(frame[1:31]) & 0xFF
    return bytes(frame)


def poll(port, identifier, outcome=(0, 0)):
    """The upgrade version offered, or None for "nothing new"."""
    frame = bytearray(32)
    frame[0:4] = bytes([0xA0, 0x50, 28, 16])
    frame[4:8] = bytes([1, 0, 0, 1])
    frame[8:12] = identifier.to_bytes(4, "big")
    frame[16] = outcome[0]
    frame[17:19] = outcome[1].to_bytes(2, "big")
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(seal(frame))
        reply = b""
        while chunk := connection.recv(64):
            reply += chunk
    return int.from_bytes(reply[18:20], "big") if reply[1] == 0x51 else None


def publish(*arguments):
    out = subprocess.run([mivora, "publish", "--database", uri, *arguments], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


START = time.monotonic()


def sample(upgrade, seconds, note=""):
    """Prints, once a second, each instance's share of the population offered `upgrade`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        shares = {name: 100 * sum(poll(port, i) == upgrade for i in range(1, population + 1)) / population
                  for name, port in ports.items()}
        print(f"{tick - START:6.1f} s  upgrade {upgrade}  first {shares['first']:5.1f} %  "
              f"second {shares['second']:5.1f} %  {note}", flush=True)
        note = ""
        time.sleep(max(0.0, 1 - (time.monotonic() - tick)))


def report(port, upgrade, code, times):
    for _ in range(times):
        poll(port, 7, (code, upgrade))


ramp = ("--ramp", "1,5,20,50,100", "--step", f"{step}s", "--halt-above", "3%", "--halt-min-reports", "200")
print(f"# population {population} identifiers, steps of {step} s, limit 3 % of at least 200 reports")
print("# " + publish("--product", "16", "--upgrade-version", "516", "--ftp-address", "192.0.2.10", *ramp))
report(first, 516, 1, 196)
report(first, 516, 7, 4)
sample(516, 5 * step + 2, "200 reports, 4 failed (2.0 %)")
print("# " + publish("--product", "16", "--upgrade-version", "517", "--ftp-address", "192.0.2.11", *ramp))
sample(517, 2 * step + 1)
report(first, 517, 1, 180)
report(first, 517, 7, 20)
sample(517, 3 * step, "burst: 200 reports to the first instance, 20 failed (10.0 %)")
print("# " + publish("--product", "16", "--resume"))
sample(517, 3 * step + 2)
PY
echo "# the halt, as logged (by the one instance that wrote it):"
for name in first second; do
  grep -o 'rollout of product 16.*' "$WORK/$name.log" | sed "s/^/#   $name: /" || true
done
