#!/usr/bin/env bash
# CI's Windows stage: the dependency chain, the Windows tree and its suite
# under wine with the executable end to end, within what is left of CI's
# time. Every cost of it but the suite itself is kept between runs: the
# chain in its cache (an interrupted chain build goes on where it stopped:
# each finished library is kept) and the tree's objects in the compiler
# cache. So a machine whose caches are cold spends the stage's time on the
# chain and the tree, says so, and leaves the suite to the next run; once
# they are warm every run runs the whole suite, and a red test fails CI.
#   ci.sh early              start the chain and the tree in the background at
#                            the lowest priority, beside the Linux stage: they
#                            take the CPU its tests leave idle
#   ci.sh stop               end that background build if it still runs
#   ci.sh <seconds>          the stage, in at most that long (it first waits
#                            for the background build)
set -euo pipefail
cd "$(dirname "$0")/../.."
log() { echo "windows-ci: $*" >&2; }

# The background build: its process group, a lock it holds while it runs
# (whatever it started keeps the lock until it ends too) and its output.
early="build-windows/ci-early"
case "${1:?early, stop or seconds}" in
early)
  ./scripts/windows/build-deps.sh tools
  mkdir -p "$early"
  # setsid: a group of its own, so that stop ends everything it started.
  # The new session is also a scheduling group of its own where the kernel
  # groups by session, and a nice value weighs only inside its group: the
  # group's own nice is raised too (measured: with nice alone it took a
  # third of the CPU from the Linux build).
  setsid flock "$early/lock" nice -n 19 bash -c \
    '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true
     ./scripts/windows/build-deps.sh >/dev/null && make windows' \
    >"$early/log" 2>&1 </dev/null &
  echo $! >"$early/group"
  log "the chain and the Windows tree build in the background ($early/log)"
  exit 0
  ;;
stop)
  [ -f "$early/group" ] && kill -TERM -- "-$(cat "$early/group")" 2>/dev/null || true
  exit 0
  ;;
esac
budget="$1"
deadline=$((SECONDS + budget))
left() { echo $((deadline - SECONDS)); }

# Stops the stage for this run, green: what was built stays cached.
postpone() {
  log "$1; the Windows suite is left to the next run, which starts from the caches"
  exit 0
}

# The suite and the end-to-end checks need this much of the stage once
# everything is built (a whole run under wine took 5 to 7 minutes on two
# cores, a retried test adds its own time); the tree's build gets what is
# left before that.
suite_reserve="${KELMORIA_CI_WINDOWS_SUITE_S:-900}"

if [ -f "$early/group" ]; then
  wait_s=$(($(left) - suite_reserve))
  log "waiting for the background build of the chain and the tree (at most $wait_s s)"
  if [ "$wait_s" -le 0 ] || ! flock -w "$wait_s" "$early/lock" true; then
    kill -TERM -- "-$(cat "$early/group")" 2>/dev/null || true
    postpone "the background build of the chain and the tree ran out of time"
  fi
  # What it left unbuilt or failed on is built below, with its errors shown.
  rm -f "$early/group"
fi
[ "$budget" -gt 300 ] || postpone "the stages before it took CI's time"
./scripts/windows/build-deps.sh tools
if ! ./scripts/windows/build-deps.sh prefix >/dev/null 2>&1; then
  log "the dependency chain is not cached; building it ($(left) s left)"
  rc=0
  timeout --kill-after=30 "$(left)" ./scripts/windows/build-deps.sh >/dev/null || rc=$?
  [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && postpone "the chain's build ran out of time"
  [ "$rc" -eq 0 ] || exit "$rc"
fi

build_time=$(($(left) - suite_reserve))
[ "$build_time" -gt 60 ] || postpone "no time is left for the Windows tree"
rc=0
build_log="$(mktemp)"
trap 'rm -f "$build_log"' EXIT
timeout --kill-after=30 "$build_time" make windows >"$build_log" 2>&1 || rc=$?
[ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && postpone "the Windows tree's build ran out of time"
[ "$rc" -eq 0 ] || { tail -n 200 "$build_log" >&2; exit "$rc"; }
# A test that fails is run once more, and only a second failure fails CI:
# under wine on a busy machine a runtime test hung now and then (one whole
# run in four here) where Linux and the next run pass. ctest's output shows
# each failed attempt. The end-to-end run is treated alike when its plugin
# stuck in its own exit, and only then.
KELMORIA_WINDOWS_CTEST_ARGS="--repeat until-pass:2" KELMORIA_WINDOWS_E2E_RETRY=1 \
  ./scripts/windows/test.sh build-windows "$(nproc)"
