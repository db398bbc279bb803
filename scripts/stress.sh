#!/usr/bin/env bash
# Runs the whole suite ROUNDS times with `ctest -j JOBS` while a second full
# `ctest -j JOBS` runs beside it in the same build dir, so every test also
# meets a copy of itself (same binaries, same temp roots, same socket names)
# on a machine with twice as much work as cores. Stops at the first red run.
#
#   scripts/stress.sh [BUILD_DIR] [ROUNDS] [JOBS]
#
# Extra ctest arguments (for example -R gateway) can be passed in
# STRESS_CTEST_ARGS.
set -uo pipefail
build_dir=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
jobs=${3:-$(nproc)}
read -r -a extra <<<"${STRESS_CTEST_ARGS:-}"
log_dir="$build_dir/stress-logs"
rm -rf "$log_dir"
mkdir -p "$log_dir"

runs=0
failures=0
start=$(date +%s)

summary() {
  local now
  now=$(date +%s)
  echo "stress: runs=$runs failures=$failures wall=$((now - start))s (rounds=$rounds, 2 x ctest -j $jobs side by side)"
}

for round in $(seq 1 "$rounds"); do
  pids=()
  for side in a b; do
    log="$log_dir/round-$round-$side.log"
    (cd "$build_dir" && exec ctest -j "$jobs" --timeout 600 --output-on-failure \
      "${extra[@]}" >"$log" 2>&1) &
    pids+=("$!")
  done
  red=()
  i=0
  for side in a b; do
    runs=$((runs + 1))
    if ! wait "${pids[$i]}"; then
      failures=$((failures + 1))
      red+=("$log_dir/round-$round-$side.log")
    fi
    i=$((i + 1))
  done
  took=$(($(date +%s) - start))
  if [ "${#red[@]}" -gt 0 ]; then
    for log in "${red[@]}"; do
      echo "== red run: $log"
      sed -n '/The following tests FAILED/,$p' "$log"
    done
    summary
    exit 1
  fi
  echo "stress: round $round of $rounds green (${took}s so far)"
done
summary
