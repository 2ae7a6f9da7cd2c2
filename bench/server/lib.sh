# shellcheck shell=bash
# Sourced by the server benchmarks: the work folder, the processes to end at exit, and waiting for a
# server's "listening on" line.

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
