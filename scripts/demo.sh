#!/usr/bin/env bash
# Runs the agent in the console on a local default set-up: a temporary
# program-data and program-files folder, the main configuration file created
# there, logs on standard error and in the agent's log file. Ctrl-C stops it.
# DEMO_SECONDS=N stops it by itself after N seconds (with SIGINT).
set -euo pipefail
build_dir=${1:-build}
agent="$(cd "$build_dir" && pwd)/src/cmd/agent/kelmoria-agent"
if [ ! -x "$agent" ]; then
  echo "kelmoria-agent is not built: run 'make build' first" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/kelmoria-demo-XXXXXX")
export ProgramData="$root/ProgramData" ProgramFiles="$root/ProgramFiles"
data="$ProgramData/Kelmoria-Agent"
mkdir -p "$data/logs" "$ProgramFiles/Kelmoria-Agent/plugins"
conf="$data/kelmoria.conf"
[ -f "$conf" ] || cat > "$conf" <<CONF
# Demo settings of the Kelmoria agent.
agent.plugin_dir = $ProgramFiles/Kelmoria-Agent/plugins
CONF
cat > "$data/kelmoria-settings.conf" <<CONF
[logging]
level = "debug"
format = "text"

[[logging.outputs]]
type = "stderr"

[[logging.outputs]]
type = "file"
[logging.outputs.config]
path = "$data/logs/agent.log"
CONF

"$agent" version
echo "running the agent in the console under $root (Ctrl-C stops it)"
if [ -n "${DEMO_SECONDS:-}" ]; then
  "$agent" serve -c "$conf" &
  pid=$!
  sleep "$DEMO_SECONDS"
  kill -INT "$pid"
  wait "$pid"
else
  "$agent" serve -c "$conf"
fi
echo "agent log: $data/logs/agent.log"
