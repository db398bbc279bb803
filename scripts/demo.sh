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
# The host's power events are JSON files dropped into this folder (the
# stand-in of the kernel power trace); without it the power-events module
# has no trace to listen to.
export KELMORIA_POWER_EVENTS_DIR="$root/power-events"
mkdir -p "$data/logs" "$ProgramFiles/Kelmoria-Agent/plugins"
conf="$data/kelmoria.conf"
# The demo plugin below is installed from this folder, not from a
# repository, and no repository of ours could list it: every repository
# check (at start, the periodic one, the delayed one after start) could
# only fail, so the demo turns them off.
[ -f "$conf" ] || cat > "$conf" <<CONF
# Demo settings of the Kelmoria agent.
agent.plugin_dir = $ProgramFiles/Kelmoria-Agent/plugins
agent.plugin_upgrade_before_start = skip
agent.plugin_check_interval = skip
agent.plugin_upgrade_after_start = skip
CONF

# One plugin to run: the scriptable test plugin, installed as "demo-plugin"
# 1.0.0. It registers, says ready, and every few seconds publishes a
# heartbeat-like message and writes a line on its standard error.
test_plugin="$(cd "$build_dir" && pwd)/testing/plugins/kelmoria-test-plugin"
version_dir="$ProgramFiles/Kelmoria-Agent/plugins/demo-plugin/1.0.0"
# The build's own platform key, from its "Built with <compiler> <os>/<arch>".
platform=$("$agent" version | sed -n 's|^Built with .* \([A-Za-z0-9]*\)/\([A-Za-z0-9_]*\)$|\1_\2|p')
if [ -x "$test_plugin" ]; then
  mkdir -p "$version_dir"
  cp "$test_plugin" "$version_dir/kelmoria-test-plugin"
  cat > "$version_dir/manifest.yaml" <<YAML
schema_version: 2
plugin_name: demo-plugin
plugin_version: 1.0.0
platform: $platform
start_mode: autostart
entrypoint: kelmoria-test-plugin
provides: [demo]
requires: []
files:
  - {name: kelmoria-test-plugin, role: entrypoint}
YAML
  {
    echo "manifest: {name: demo-plugin, version: 1.0.0}"
    echo "steps:"
    echo "  - register"
    echo "  - notify_ready"
    for i in $(seq 1 600); do
      echo "  - delay: {ms: 5000}"
      echo "  - publish: {exchange: demo.v1.events, topic: heartbeat, payload: 'beat $i'}"
      echo "  - stderr: {text: 'demo plugin heartbeat $i published'}"
    done
  } > "$version_dir/behaviour.yaml"
  touch "$version_dir/install.complete"
  printf '1.0.0' > "$ProgramFiles/Kelmoria-Agent/plugins/demo-plugin/active.version"
else
  echo "kelmoria-test-plugin is not built: the demo runs without a plugin" >&2
fi

cat > "$data/kelmoria-settings.conf" <<CONF
# The autostart roster is a list, which only this file can hold.
[agent]
plugins = ["demo-plugin"]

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
