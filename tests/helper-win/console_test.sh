#!/bin/bash
# tarnik-helper-win in console mode under wine: started from a shell, spoken
# to with tarnikctl over the pipe, ended with SIGINT (wine turns it into
# CTRL_C_EVENT).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine_test_lib.sh
. "$here/wine_test_lib.sh"

# +eventlog shows any event in the helper's own standard error; console mode
# must write none.
export WINEDEBUG=-all,+eventlog
# The interrupt's teardown runs netsh, reg, ipconfig and taskkill: the
# stand-ins answer for them, so wine's own tools leave no failure lines.
WINEPATH=$(tarnik_winpath "$build_dir/tests/helper-win/standins")
export WINEPATH WINEDLLOVERRIDES="route.exe,netsh.exe,reg.exe,ipconfig.exe,taskkill.exe=n"
trap tarnik_wine_end EXIT
tarnik_wine_begin "$build_dir" || exit 1

# Before the helper runs: tarnikctl names the pipe it could not reach.
ctl_err=$(timeout 60 wine "$ctl_exe" ping 2>&1 >/dev/null)
ctl_status=$?
check "tarnikctl without a helper exits 3" same "$ctl_status" 3
check "and names the pipe" grep -qF 'tarnikctl: cannot reach the helper at \\.\pipe\tarnik-helper: ' <<<"$ctl_err"

helper_pid=
start_helper() {  # start_helper LOG
  # A background job of a script ignores SIGINT unless job control is on.
  set -m
  wine "$helper_exe" </dev/null 2>"$1" &
  helper_pid=$!
  set +m
  listening() { grep -qF 'Named Pipe 监听中: \\.\pipe\tarnik-helper' "$1"; }
  wait_for 30 listening "$1"
}

log=$TARNIK_WINE_RUN/helper.log
check "starts and listens" start_helper "$log"
check "ping" same "$(ctl ping)" '{"id":"ping","success":true,"data":"pong"}'
check "version" same "$(ctl version)" '{"id":"version","success":true,"data":{"version":"1.0.0"}}'
expected=$(printf '%s\n' \
  '{"id":"1","success":false,"error":"未知命令: FOO"}' \
  '{"id":"","success":false,"error":"JSON 解析失败: invalid character '"'"'x'"'"' looking for beginning of value"}' \
  '{"id":"3","success":true,"data":"pong"}')
actual=$(ctl send '{"id":"1","command":"FOO"}' 'x' '' '{"id":"3","command":"PING"}')
check "a session of several lines" same "$actual" "$expected"
# A pipe cannot be half-closed: tarnikctl ends a last line without LF itself
# and stops reading once every non-empty line has its answer.
actual=$(printf '%s\r\n\r\n\n%s' '{"id":"a","command":"PING"}' '{"id":"b","command":"PING"}' | ctl send)
check "blank lines unanswered, a last line without LF answered" same "$actual" \
  "$(printf '%s\n' '{"id":"a","success":true,"data":"pong"}' '{"id":"b","success":true,"data":"pong"}')"

kill -INT "$helper_pid"
wait_exit "$helper_pid" 30
check "exit status 0 after SIGINT" same "$exit_status" 0
messages=$TARNIK_WINE_RUN/messages.txt
log_messages "$log" >"$messages"
check "start line" grep -qx '启动 tarnik-helper-win 1\.0\.0 (PID=[0-9]*) \[交互模式\]' "$messages"
check "interrupt logged once" same "$(count_lines "$messages" "收到退出信号，开始清理...")" 1
check "the interrupt line is the last" same "$(tail -n1 "$messages")" "收到退出信号，开始清理..."
check "no event written" same "$(grep -c 'ReportEventW' "$log")" 0

# Two interrupts in a row: still one clean-up, still exit status 0.
log2=$TARNIK_WINE_RUN/helper2.log
check "starts again" start_helper "$log2"
kill -INT "$helper_pid"
kill -INT "$helper_pid" 2>/dev/null
wait_exit "$helper_pid" 30
check "exit status 0 after two SIGINTs" same "$exit_status" 0
check "one clean-up for two interrupts" \
  same "$(log_messages "$log2" | grep -cxF "收到退出信号，开始清理...")" 1

if [ "$failures" -ne 0 ]; then
  echo "--- helper log"
  cat "$log"
fi
finish
