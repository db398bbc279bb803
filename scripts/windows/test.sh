#!/usr/bin/env bash
# Runs the Windows build's suite under wine: a fresh wine prefix inside the
# build folder, one wineserver kept for the whole run (a program then starts
# in a fraction of the time), and that wineserver ended after the run, pass or
# fail.
#   test.sh [build dir] [jobs] [ctest arguments...]
set -euo pipefail
build="$(cd "${1:-build-windows}" && pwd)"
jobs="${2:-$(nproc)}"
shift 2 || shift $#

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
# No Mono or Gecko installer prompts in a headless prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p
wine wineboot --init >"$build/wineboot.log" 2>&1
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
