#!/usr/bin/env bash
# Runs every benchmark that is built, then the agent start-up measurement.
set -euo pipefail
build_dir=${1:-build}
# The paths of the programs the benchmarks start (bench/CMakeLists.txt).
set -a
. "$build_dir/bench/programs.env"
set +a
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
echo "== agent start-up"
"$(dirname "$0")/../bench/agent_startup.sh" "$build_dir" 10
