#!/usr/bin/env bash
# Runs every fuzz target of a KELMORIA_FUZZ build for a few seconds each,
# starting from its seed corpus in fuzz/corpus/<name>/ (inputs it finds on
# the way go to a scratch folder, not into the repository). Seconds 0 only
# replays the corpus. A crash, a leak, a time-out or memory past the limit
# fails the target; its input is kept under <build dir>/fuzz-artifacts/.
# FUZZ_SEED fixes the fuzzer's random seed (CI does, so that a run is
# repeatable); unset, every run explores anew.
#   scripts/fuzz.sh [build dir] [seconds per target] [target name...]
set -euo pipefail
build=${1:-build-fuzz}
seconds=${2:-5}
shift $(( $# < 2 ? $# : 2 ))
root=$(cd "$(dirname "$0")/.." && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$seconds" -eq 0 ]; then budget=(-runs=0); else budget=(-max_total_time="$seconds"); fi
if [ -n "${FUZZ_SEED:-}" ]; then budget+=(-seed="$FUZZ_SEED"); fi

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do [ -x "$exe" ] && names+=("${exe##*/fuzz_}"); done
fi
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz (build the target fuzz_targets first)"; exit 1; }

passed=0
failed=0
for name in "${names[@]}"; do
  exe="$build/fuzz/fuzz_$name"
  seeds="$root/fuzz/corpus/$name"
  if [ ! -d "$seeds" ]; then
    echo "fuzz $name: FAILED (no seed corpus in fuzz/corpus/$name)"
    failed=$((failed + 1))
    continue
  fi
  mkdir -p "$work/$name"
  log="$work/$name.log"
  if "$exe" "${budget[@]}" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$work/$name" "$seeds" > "$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $name: ok (${runs:-0} runs)"
    passed=$((passed + 1))
  else
    echo "fuzz $name: FAILED"
    tail -60 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
