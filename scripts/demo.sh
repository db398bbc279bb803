#!/usr/bin/env bash
# Runs the agent's main job on a local default set-up.
set -euo pipefail
build_dir=${1:-build}
agent="$build_dir/src/cmd/agent/kelmoria-agent"
if [ ! -x "$agent" ]; then
  echo "kelmoria-agent is not built yet: nothing to run"
  exit 0
fi
"$agent" version
