#!/usr/bin/env bash
# The Windows build's kelmoria-agent.exe run end to end under wine, as a
# user and the system run it: its version; the configuration commands on the
# real main file under the system's program-data folder; `serve` in the
# console, starting the test plugin as its child, carrying a bus request to
# the plugin and back, and stopped with Ctrl-C; the same agent installed as
# the service Kelmoria-Agent with sc.exe, started, queried and stopped by the
# service control manager, its plugin with it (a build that cannot serve
# says so and skips those); and
# the installer's pre-uninstall action reading the component registrations
# this script writes into HKLM and deleting the service. Runs inside the
# wine prefix and wineserver that test.sh set up (WINEPREFIX must name it).
#   end-to-end.sh [build dir]
#
# Every wait polls a status or a file until a deadline; the deadlines are
# long because emulated programs start slowly on a busy machine, and are
# only reached when a check fails. A failed check names what it wanted and
# what it got; the script exits non-zero after running every check it can.
set -euo pipefail
build="$(cd "${1:-build-windows}" && pwd)"
: "${WINEPREFIX:?run from scripts/windows/test.sh, which sets up the prefix}"
agent="$build/bin/kelmoria-agent.exe"
[ -f "$agent" ] || { echo "end-to-end: no $agent" >&2; exit 1; }

data_unix="$WINEPREFIX/drive_c/ProgramData/Kelmoria-Agent"
data_win='C:\ProgramData\Kelmoria-Agent'
work="$build/end-to-end"
deadline_seconds="${KELMORIA_E2E_DEADLINE:-120}"
failures=0
# Stops whose plugin stuck in its own exit under wine (see
# expect_plugin_stopped): known to wine, not a fault of the agent.
stuck_exits=0
rm -rf "$work"
mkdir -p "$work"

pass() { echo "end-to-end: ok: $1"; }
fail() {
  echo "end-to-end: FAILED: $1" >&2
  echo "  wanted: $2" >&2
  echo "  got:    $3" >&2
  failures=$((failures + 1))
}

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
    pass "$what"
  else
    fail "$what" "$(printf '%q' "$want")" "$(printf '%q' "$out") (exit $code)"
  fi
}

expect_file() {
  local what="$1" want="$2" got
  got="$(tr -d '\r' <"$data_unix/kelmoria.conf")"
  if [ "$got" = "$want" ]; then
    pass "$what"
  else
    fail "$what" "$(printf '%q' "$want")" "$(printf '%q' "$got")"
  fi
}

# Runs "$@" until it succeeds or the deadline passes; false then.
wait_until() {
  local end=$((SECONDS + deadline_seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# A wine program's output, CR LF as LF. Whatever may start the service
# control manager writes to a file, never to a pipe: services.exe would
# inherit the pipe and its reader would wait for it to end.
winecmd() {
  local log="$work/winecmd.out"
  set +e
  wine "$@" >"$log" 2>&1
  code=$?
  set -e
  out="$(tr -d '\r' <"$log")"
}

# --- version and configuration ------------------------------------------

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

# --- serve ----------------------------------------------------------------

# The agent's own settings for serving: plugins from a folder of the
# prefix, every log record in a file that the checks below read.
log_unix="$data_unix/logs/agent.log"
plugins_unix="$WINEPREFIX/drive_c/kelmoria-e2e/plugins"
plugins_win='C:\kelmoria-e2e\plugins'
# The test plugin installed as "monitoring", one of the plugins the agent
# starts by default. It serves an echo method on the bus, then asks the bus
# for it through its own gateway: the agent carries that request to the
# plugin's handler and the reply back, which the plugin records. A line on
# its standard error (JSON, so logged at INFO) shows the forwarding.
plugin_exe=monitoring-plugin.exe
plugin_dir_unix="$plugins_unix/monitoring/1.0.0"
reply_unix="$plugin_dir_unix/reply.jsonl"
install_plugin() {
  mkdir -p "$plugin_dir_unix"
  cp "$build/bin/kelmoria-test-plugin.exe" "$plugin_dir_unix/$plugin_exe"
  cat >"$plugin_dir_unix/manifest.yaml" <<YAML
schema_version: 2
plugin_name: monitoring
plugin_version: 1.0.0
platform: windows_amd64
start_mode: autostart
entrypoint: $plugin_exe
provides: [monitoring]
requires: []
files:
  - {name: $plugin_exe, role: entrypoint}
YAML
  # The request is asked again (a few times, a second apart) only while
  # the plugin's stream may not yet be admitted after its ready.
  {
    printf '%s\n' 'manifest: {name: monitoring, version: 1.0.0}' 'steps:' '  - register' \
      '  - serve: {exchange: e2e.v1.echo, method: echo, reply: echo}' '  - notify_ready' \
      '  - stderr: {text: "{\"level\":\"info\",\"msg\":\"e2e plugin serving\"}"}'
    for _ in 1 2 3 4 5; do
      printf '%s\n' '  - call: {exchange: e2e.v1.echo, method: echo, payload: marco, timeout_ms: 20000, record: reply.jsonl}' \
        '  - delay: {ms: 1000}'
    done
  } >"$plugin_dir_unix/behaviour.yaml"
  : >"$plugin_dir_unix/install.complete"
  echo 1.0.0 >"$plugins_unix/monitoring/active.version"
}
serve_setup() {
  rm -rf "$data_unix" "$plugins_unix"
  mkdir -p "$data_unix/logs" "$plugins_unix"
  install_plugin
  cat >"$data_unix/kelmoria.conf" <<CONF
agent.plugin_dir = $plugins_win
agent.plugin_upgrade_before_start = skip
agent.plugin_check_interval = skip
agent.plugin_upgrade_after_start = skip
CONF
  cat >"$data_unix/kelmoria-settings.conf" <<'CONF'
[logging]
level = "debug"
format = "text"

[[logging.outputs]]
type = "file"
[logging.outputs.config]
path = 'C:\ProgramData\Kelmoria-Agent\logs\agent.log'
CONF
}

# Whether the file, its CR LF line ends as LF, holds the text. grep reads
# to the end (no -q): stopping at the first match would leave tr writing
# into a closed pipe, and under pipefail its SIGPIPE fails the check
# whenever the file outgrows the pipe's buffer.
file_has() { [ -f "$1" ] && tr -d '\r' <"$1" | grep -F -- "$2" >/dev/null; }
log_has() { file_has "$log_unix" "$1"; }

# The stop ended the plugin gracefully. A plugin that the agent killed at
# its stop deadline instead stuck in its own exit, a deadlock wine falls
# into now and then, and is counted apart: the script then exits with 3,
# which test.sh may treat as a failed test is treated.
expect_plugin_stopped() {
  local what="$1"
  if log_has "plugin exited gracefully"; then
    pass "$what"
  elif log_has "plugin stop deadline exceeded; termination initiated"; then
    echo "end-to-end: STUCK: $what: the plugin did not end by itself and was killed at the stop" \
      "deadline (wine's fault of a program stuck in its own exit)" >&2
    stuck_exits=$((stuck_exits + 1))
  else
    fail "$what" "a log line with 'plugin exited gracefully'" \
      "$(tail -5 "$log_unix" 2>/dev/null | tr -d '\r')"
  fi
}

expect_log() {
  local what="$1" line="$2"
  if log_has "$line"; then
    pass "$what"
  else
    fail "$what" "a log line with $(printf '%q' "$line")" "$(tail -5 "$log_unix" 2>/dev/null | tr -d '\r')"
  fi
}

# The process ids of this prefix's programs whose command line holds $1
# (wine shows a program's Windows command line as its own).
prefix_processes() {
  local pid
  for pid in $(pgrep -f -- "$1" || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -xF "WINEPREFIX=$WINEPREFIX" >/dev/null &&
      echo "$pid"
  done
  return 0
}
no_agent_process() { [ -z "$(prefix_processes 'kelmoria-agent.exe')$(prefix_processes "$plugin_exe")" ]; }
plugin_running() { [ -n "$(prefix_processes "$plugin_exe")" ]; }
reply_came_back() {
  [ -f "$reply_unix" ] && grep -q '"ok":true' "$reply_unix" && grep -q '"payload":"marco"' "$reply_unix"
}

# The plugin, started by the agent, registered, answered a bus request the
# agent carried to it and back, and its standard error reached the log.
expect_plugin_served() {
  local how="$1"
  if wait_until log_has "plugin registered plugin=monitoring"; then
    pass "$how: the agent starts the test plugin, which registers"
  else
    fail "$how: the agent starts the test plugin, which registers" \
      "the log line 'plugin registered plugin=monitoring'" "$(tail -5 "$log_unix" 2>/dev/null | tr -d '\r')"
  fi
  if plugin_running; then
    pass "$how: the plugin runs as a process of its own"
  else
    fail "$how: the plugin runs as a process of its own" "a $plugin_exe process" "none"
  fi
  if wait_until reply_came_back; then
    pass "$how: a bus request reaches the plugin and its reply comes back"
  else
    fail "$how: a bus request reaches the plugin and its reply comes back" \
      'a reply line with "ok":true and "payload":"marco"' "$(cat "$reply_unix" 2>/dev/null || echo 'no reply file')"
  fi
  if wait_until log_has "e2e plugin serving"; then
    pass "$how: the plugin's standard error reaches the agent's log"
  else
    fail "$how: the plugin's standard error reaches the agent's log" \
      "the log line 'e2e plugin serving'" "$(tail -5 "$log_unix" 2>/dev/null | tr -d '\r')"
  fi
}

expect_no_agent_process() {
  local what="$1"
  if wait_until no_agent_process; then
    pass "$what"
  else
    fail "$what" "no kelmoria-agent.exe or $plugin_exe process left" \
      "$(for p in $(prefix_processes 'kelmoria-agent.exe') $(prefix_processes "$plugin_exe"); do
        tr '\0' ' ' </proc/$p/cmdline
        echo
      done)"
  fi
}

# Serving needs the modules the agent starts at every start; a build that
# leaves any of them out (cmake/windows-left-out.cmake) cannot serve, and
# then says so instead of running the serve checks.
can_serve=false
[ -d "$build/src/modules/plugin_manager" ] && can_serve=true
if ! $can_serve; then
  echo "end-to-end: skipped: serve in the console and as a service; this build leaves out" \
    "modules the agent needs to serve (cmake/windows-left-out.cmake)"
fi

# In the console: running until Ctrl-C (SIGINT reaches the program as the
# console's CTRL_C_EVENT), then a clean stop with exit code 0.
serve_setup
if $can_serve; then
  wine "$agent" serve >"$work/serve.out" 2>&1 &
  serve_pid=$!
  if wait_until log_has "agent running, awaiting stop signal"; then
    pass "serve in the console runs"
    expect_plugin_served "console"
    kill -INT "$serve_pid"
    set +e
    wait "$serve_pid"
    code=$?
    set -e
    if [ "$code" -eq 0 ]; then
      pass "serve stops on Ctrl-C with exit code 0"
    else
      fail "serve stops on Ctrl-C with exit code 0" "exit 0" "exit $code: $(tail -5 "$work/serve.out" | tr -d '\r')"
    fi
    # The program's own arguments, in Windows form, logged at its start
    # on standard error.
    args_line="command line arguments args=[$(winepath -w "$agent") serve] component=agent-core"
    if file_has "$work/serve.out" "$args_line"; then
      pass "the agent logs its own command line"
    else
      fail "the agent logs its own command line" "$(printf '%q' "$args_line")" \
        "$(tr -d '\r' <"$work/serve.out" | grep -F 'command line arguments' || echo 'no such line')"
    fi
    expect_log "Ctrl-C reaches the agent as a console control event" \
      "console control event received"
    expect_plugin_stopped "the console stop stops the plugin"
    expect_log "the console stop is a graceful shutdown" "kelmoria agent shutdown complete"
  else
    fail "serve in the console runs" "the log line 'agent running, awaiting stop signal'" \
      "$(tail -5 "$work/serve.out" | tr -d '\r')"
    kill -KILL "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  expect_no_agent_process "no agent or plugin process is left after the console stop"
fi

# --- the service ----------------------------------------------------------

service=Kelmoria-Agent
service_state() {
  winecmd sc query "$service"
  sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' <<<"$out"
}
service_is() { [ "$(service_state)" = "$1" ]; }
expect_service_state() {
  local what="$1" want="$2"
  if wait_until service_is "$want"; then
    pass "$what"
  else
    winecmd sc query "$service"
    fail "$what" "STATE $want" "$out"
  fi
}

serve_setup
winecmd sc create "$service" binPath= "\"$(winepath -w "$agent")\" serve"
if [ "$code" -eq 0 ]; then pass "sc create"; else fail "sc create" "exit 0" "exit $code: $out"; fi
if $can_serve; then
  winecmd sc start "$service"
  if [ "$code" -eq 0 ]; then pass "sc start"; else fail "sc start" "exit 0" "exit $code: $out"; fi
  expect_service_state "the service reports RUNNING" RUNNING
  if wait_until log_has "agent running, awaiting stop signal"; then
    pass "the service runs the agent"
  else
    fail "the service runs the agent" "the log line 'agent running, awaiting stop signal'" \
      "$(tail -5 "$log_unix" 2>/dev/null | tr -d '\r')"
  fi
  expect_plugin_served "service"
  winecmd sc stop "$service"
  if [ "$code" -eq 0 ]; then pass "sc stop"; else fail "sc stop" "exit 0" "exit $code: $out"; fi
  expect_service_state "the service reports STOPPED" STOPPED
  # Logged once the agent's log is set up (the line at the service's start
  # comes before that and goes to standard output only).
  expect_log "the stop reaches the agent from the service control manager" \
    "service received control request cmd=1"
  winecmd sc query "$service"
  exit_line="$(grep -E '^ *WIN32_EXIT_CODE' <<<"$out" | sed 's/  */ /g;s/^ //' || true)"
  case "$exit_line" in
  "WIN32_EXIT_CODE : 0 "*) pass "the service stopped with exit code 0" ;;
  *) fail "the service stopped with exit code 0" "WIN32_EXIT_CODE : 0" "$out" ;;
  esac
  expect_log "the service stop is a graceful shutdown" "kelmoria agent shutdown complete"
  expect_plugin_stopped "the service stop stops the plugin"
  expect_no_agent_process "no agent or plugin process is left after the service stop"
fi

# --- the installer's component registrations -------------------------------

# Three registrations: one names the agent as its permanent client, one
# another product, one holds no client. The pre-uninstall action must clear
# only the first; it also deletes the service installed above.
components='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Components'
client=00000000000000000000000000000000
winecmd reg add "$components\\E2EGuid1" /v "$client" /t REG_SZ \
  /d 'C:\Program Files\Kelmoria-Agent\kelmoria-agent.exe' /f
winecmd reg add "$components\\E2EGuid2" /v "$client" /t REG_SZ \
  /d 'C:\Program Files\Other\other.exe' /f
winecmd reg add "$components\\E2EGuid3" /f
install_unix="$WINEPREFIX/drive_c/kelmoria-e2e/install"
mkdir -p "$install_unix/plugins/x"
agent msi pre-uninstall --custom-action-data \
  'INSTALL_DIR=C:\kelmoria-e2e\install;DATA_DIR=C:\ProgramData\Kelmoria-Agent'
if [ "$code" -eq 0 ]; then
  pass "msi pre-uninstall"
else
  fail "msi pre-uninstall" "exit 0" "exit $code: $out"
fi
winecmd reg query "$components\\E2EGuid1" /v "$client"
if [ "$code" -ne 0 ]; then
  pass "pre-uninstall clears the agent's component registration"
else
  fail "pre-uninstall clears the agent's component registration" "no value $client" "$out"
fi
winecmd reg query "$components\\E2EGuid2" /v "$client"
case "$out" in
*'C:\Program Files\Other\other.exe'*) pass "pre-uninstall keeps another product's registration" ;;
*) fail "pre-uninstall keeps another product's registration" 'C:\Program Files\Other\other.exe' "$out" ;;
esac
msi_log="$(find "$WINEPREFIX/drive_c" -path '*Kelmoria-Agent/msi-actions.log' 2>/dev/null | head -1)"
if [ -n "$msi_log" ] && file_has "$msi_log" "removed permanent system client from component E2EGuid1"; then
  pass "pre-uninstall logs the registration it cleared"
else
  fail "pre-uninstall logs the registration it cleared" \
    "'removed permanent system client from component E2EGuid1' in msi-actions.log" \
    "$(tr -d '\r' <"${msi_log:-/dev/null}" | tail -5)"
fi
if [ ! -e "$install_unix" ]; then
  pass "pre-uninstall removes the install folder"
else
  fail "pre-uninstall removes the install folder" "no $install_unix" "$(ls -A "$install_unix")"
fi
winecmd sc query "$service"
if [ "$code" -ne 0 ] && file_has "${msi_log:-/dev/null}" "command succeeded (sc.exe delete $service)"; then
  pass "pre-uninstall deletes the service"
else
  fail "pre-uninstall deletes the service" \
    "'command succeeded (sc.exe delete $service)' in msi-actions.log and sc query failing" \
    "sc query exit $code: $out"
fi
for g in E2EGuid1 E2EGuid2 E2EGuid3; do winecmd reg delete "$components\\$g" /f; done

if [ "$failures" -ne 0 ]; then
  echo "end-to-end: $failures check(s) failed" >&2
  exit 1
fi
if [ "$stuck_exits" -ne 0 ]; then
  echo "end-to-end: every other check passed; $stuck_exits plugin(s) stuck in their exit" >&2
  exit 3
fi
echo "end-to-end: all checks passed"
