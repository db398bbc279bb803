#!/usr/bin/env bash
# Start-up time of the agent (process start to "autostart.begin" published)
# and its idle resident memory, over several runs on a temporary set-up.
# Usage: bench/agent_startup.sh [build-dir] [runs]
set -euo pipefail
build_dir=${1:-build}
runs=${2:-10}
agent="$(cd "$build_dir" && pwd)/src/cmd/agent/kelmoria-agent"
root=$(mktemp -d "${TMPDIR:-/tmp}/kelmoria-startup-XXXXXX")
trap 'rm -rf "$root"' EXIT
export ProgramData="$root/pd" ProgramFiles="$root/pf"
data="$ProgramData/Kelmoria-Agent"
mkdir -p "$data/logs"
conf="$data/kelmoria.conf"
# The default roster (the plugin manager refuses an empty one), none of it
# installed, and the repository never asked: the figure is the agent's own
# start-up.
echo "agent.plugin_upgrade_before_start = skip" > "$conf"
printf '[logging]\nlevel = "debug"\n[[logging.outputs]]\ntype = "file"\n[logging.outputs.config]\npath = "%s"\n' \
  "$data/logs/agent.log" > "$data/kelmoria-settings.conf"

times=()
for i in $(seq "$runs"); do
  rm -f "$data/logs/agent.log"
  t0=$(date +%s%N)
  "$agent" serve -c "$conf" 2>/dev/null &
  pid=$!
  until grep -q "published autostart.begin" "$data/logs/agent.log" 2>/dev/null; do sleep 0.001; done
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000 )))
  if [ "$i" -eq "$runs" ]; then
    sleep 2
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  fi
  kill -INT "$pid"
  wait "$pid"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start-up to autostart.begin over $runs runs: median ${sorted[$((runs / 2))]} us, min ${sorted[0]} us, max ${sorted[$((runs - 1))]} us"
echo "idle RSS after 2 s: ${rss} KiB"
