#!/bin/bash
# tarnik-helper-win as the service TarnikHelper under wine's service control
# manager: installed, started, spoken to over the pipe, stopped; the start
# event and the mirrored log read from wine's event-log trace.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine_test_lib.sh
. "$here/wine_test_lib.sh"

# The event log is a stub under wine; its texts show only in the +eventlog
# trace, written by the processes services.exe starts to the standard error
# of the command that booted the prefix.
export WINEDEBUG=-all,+eventlog
trap tarnik_wine_end EXIT
tarnik_wine_begin "$build_dir" || exit 1
trace=$TARNIK_WINE_BOOT_LOG

state() { wine sc query TarnikHelper 2>/dev/null | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
state_is() { [ "$(state)" = "$1" ]; }

check "sc create" wine sc create TarnikHelper binPath= "$(tarnik_winpath "$helper_exe")"
check "sc start" wine sc start TarnikHelper
check "reaches RUNNING" wait_for 30 state_is RUNNING
query=$(wine sc query TarnikHelper 2>/dev/null)
check "own process" grep -q "TYPE *: 10 *WIN32_OWN_PROCESS" <<<"$query"

check "ping" same "$(ctl ping)" '{"id":"ping","success":true,"data":"pong"}'
check "version" same "$(ctl version)" '{"id":"version","success":true,"data":{"version":"1.0.0"}}'
check "an id holding a NUL" same "$(ctl send '{"id":"a\u0000b","command":"PING"}')" \
  '{"id":"a\u0000b","success":true,"data":"pong"}'
# Interrogate (4) and a code of the service's own (128): nothing changes.
control=$4
for code in 4 128 4; do
  answer=$(wine "$control" TarnikHelper "$code" 2>&1 | tr -d '\r')
  check "control $code accepted while RUNNING" same "$answer" "control $code: accepted error 0 state 4"
  check "control $code leaves it RUNNING" state_is RUNNING
done
check "still serving after the controls" same "$(ctl ping)" '{"id":"ping","success":true,"data":"pong"}'

check "sc stop" wine sc stop TarnikHelper
check "reaches STOPPED" wait_for 30 state_is STOPPED
check "exit code 0" grep -q "WIN32_EXIT_CODE *: 0 " <<<"$(wine sc query TarnikHelper 2>/dev/null)"
ended() { ! ctl ping >/dev/null; }
check "the pipe is gone with the service" wait_for 10 ended
check "sc delete" wine sc delete TarnikHelper

events=$TARNIK_WINE_RUN/events.txt
sed -n 's/^[0-9a-f]*:trace:eventlog:ReportEventW //p' "$trace" >"$events"
check "the first event is the start event" \
  same "$(head -n1 "$events")" "$(wine_debugstr "启动 TarnikHelper 1.0.0")"
for message in 'Named Pipe 监听中: \\.\pipe\tarnik-helper' "新连接建立" "收到命令: PING (id=ping)" \
  "收到命令: GET_VERSION (id=version)"; do
  check "mirrored: $message" has_line "$events" "$(wine_debugstr "$message")"
done
check "a NUL reaches the event as U+FFFD" has_line "$events" "$(wine_debugstr "收到命令: PING (id=a�b)")"

if [ "$failures" -ne 0 ]; then
  echo "--- trace"
  cat "$trace"
fi
finish
