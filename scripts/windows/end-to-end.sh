#!/usr/bin/env bash
# The Windows build's kelmoria-agent.exe run end to end under wine, as a
# user runs it: its version, and the configuration commands on the real
# main file under the system's program-data folder. Runs inside the wine
# prefix and wineserver that test.sh set up (WINEPREFIX must name it).
#   end-to-end.sh [build dir]
set -euo pipefail
build="$(cd "${1:-build-windows}" && pwd)"
: "${WINEPREFIX:?run from scripts/windows/test.sh, which sets up the prefix}"
agent="$build/bin/kelmoria-agent.exe"
[ -f "$agent" ] || { echo "end-to-end: no $agent" >&2; exit 1; }

data_unix="$WINEPREFIX/drive_c/ProgramData/Kelmoria-Agent"
data_win='C:\ProgramData\Kelmoria-Agent'
failures=0

# Runs the agent with the given arguments; its output with the console's CR
# LF line ends as LF lands in $out, its exit code in $code.
agent() {
  set +e
  out="$(wine "$agent" "$@" 2>&1 | tr -d '\r')"
  code=${PIPESTATUS[0]}
  set -e
}

expect() {
  local what="$1" want="$2"
  if [ "$out" = "$want" ]; then
    echo "end-to-end: ok: $what"
  else
    echo "end-to-end: FAILED: $what" >&2
    echo "  wanted: $(printf '%q' "$want")" >&2
    echo "  got:    $(printf '%q' "$out") (exit $code)" >&2
    failures=$((failures + 1))
  fi
}

expect_file() {
  local what="$1" want="$2" got
  got="$(tr -d '\r' <"$data_unix/kelmoria.conf")"
  if [ "$got" = "$want" ]; then
    echo "end-to-end: ok: $what"
  else
    echo "end-to-end: FAILED: $what" >&2
    echo "  wanted: $(printf '%q' "$want")" >&2
    echo "  got:    $(printf '%q' "$got")" >&2
    failures=$((failures + 1))
  fi
}

agent version
case "$out" in
"Kelmoria Agent "*$'\n'"Built with "*" windows/amd64") expect "version" "$out" ;;
*) expect "version names the build" "Kelmoria Agent <version>, Built with <toolchain> windows/amd64" ;;
esac

rm -rf "$data_unix"
mkdir -p "$data_unix"
printf '# settings\nagent.heartbeat_interval_seconds = 30\nUEM_HOST = https://old\n' \
  >"$data_unix/kelmoria.conf"

agent config set agent.heartbeat_interval_seconds 45
expect "config set" "Successfully updated 1 configuration value(s):
  agent.heartbeat_interval_seconds=45
Configuration saved to: $data_win\\kelmoria.conf"
expect_file "config set changes only its line" "# settings
agent.heartbeat_interval_seconds = 45
UEM_HOST = https://old"

agent config get AGENT.Heartbeat_Interval_Seconds
expect "config get" "AGENT.Heartbeat_Interval_Seconds=45"

agent config update mode=get retries=3
expect "config update" "Successfully updated 2 configuration value(s):
  mode=get
  retries=3
Configuration saved to: $data_win\\kelmoria.conf"

agent config get retries
expect "config get after update" "retries=3"

agent config delete api_gateway.UEM_HOST
expect "config delete" "Successfully deleted configuration key: api_gateway.UEM_HOST
Configuration saved to: $data_win\\kelmoria.conf"
expect_file "the file after every command" "# settings
agent.heartbeat_interval_seconds = 45

mode = get
retries = 3"

agent config get api_gateway.uem_host
[ "$code" -ne 0 ] && out="exit $code" || true
expect "a deleted key is gone" "exit 1"

if [ "$failures" -ne 0 ]; then
  echo "end-to-end: $failures check(s) failed" >&2
  exit 1
fi
echo "end-to-end: all checks passed"
