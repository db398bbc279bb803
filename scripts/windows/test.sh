#!/usr/bin/env bash
# Runs the Windows build's suite under wine: a fresh wine prefix inside the
# build folder, one wineserver kept for the whole run (a program then starts
# in a fraction of the time), and that wineserver ended after the run, pass or
# fail.
#   test.sh [build dir] [jobs] [ctest arguments...]
# KELMORIA_WINDOWS_CTEST_ARGS adds ctest arguments that, unlike those on the
# command line, keep the end-to-end run; KELMORIA_WINDOWS_E2E_RETRY, below.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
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
# Wine's service manager gives a starting service 10 s to reach its
# dispatcher, and a statically linked program starting under emulation on a
# busy machine can take longer: sc start then fails though nothing is wrong.
# It reads the setting (as text, not as a number) when it starts, so the
# prefix's programs are ended once and wineboot starts them anew. The system
# programs it starts inherit its standard streams and outlive it: those go
# to a file, or a test's output pipe would never end.
wine reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_SZ \
  /d 120000 /f >>"$build/wineboot.log" 2>&1
wineserver -k
wineserver -w
wineserver -p
wine wineboot >>"$build/wineboot.log" 2>&1
cd "$build"
rc=0
read -r -a extra <<<"${KELMORIA_WINDOWS_CTEST_ARGS:-}"
ctest --output-on-failure -j "$jobs" --timeout 600 "${extra[@]}" "$@" || rc=$?
# The agent as a user runs it, in the same prefix (a ctest filter given to
# this script skips it). With KELMORIA_WINDOWS_E2E_RETRY=1 a run whose only
# fault was a plugin stuck in its exit under wine (exit 3) runs once more,
# as CI runs a failed test once more; the second run's result counts.
if [ $# -eq 0 ]; then
  e2e=0
  "$here/end-to-end.sh" "$build" || e2e=$?
  if [ "$e2e" -eq 3 ] && [ "${KELMORIA_WINDOWS_E2E_RETRY:-0}" = 1 ]; then
    echo "end-to-end: running once more" >&2
    e2e=0
    "$here/end-to-end.sh" "$build" || e2e=$?
  fi
  [ "$e2e" -eq 0 ] || rc=$e2e
fi
exit $rc
