#!/bin/bash
# The teardown when tarnik-helper-win stops, under wine with the tunnel
# simulator standing in for the system tools and tun2socks:
#   tunnel_stop_test.sh HELPER CTL BUILD_DIR SIM_DIR console|service
# console: started from a shell and ended with SIGINT (wine's Ctrl+C);
# service: installed as TarnikHelper, started and stopped through sc.
# Each run checks that a stop after START_TUN tears the tunnel down, that a
# stop after STOP_TUN only resets the settings and ends tun2socks, and that a
# stop arriving while START_TUN is still in progress tears down what that
# START_TUN built, after it. The console run also ends a client process and
# watches the watchdog tear the tunnel down.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine_test_lib.sh
. "$here/wine_test_lib.sh"
sim_dir=$4
mode=$5

export LC_ALL=C.UTF-8
# Wine's event-log trace is where a service's log lines can be read.
export WINEDEBUG=-all,+eventlog
unset TARNIK_SIM_DIR WINEPATH
trap tarnik_wine_end EXIT
# A timeout's signal still removes the prefix.
trap 'exit 130' INT TERM
tarnik_wine_begin "$build_dir" || exit 1
# The simulator first on the system's PATH and preferred to wine's own
# tools. A service gets the environment services.exe read at boot, so the
# prefix boots again once the registry says so.
sim_win=$(tarnik_winpath "$sim_dir")
reg_text() { local t=${1//\\/\\\\}; printf '"%s"' "${t//\"/\\\"}"; }
{
  printf 'REGEDIT4\n\n'
  printf '[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Environment]\n'
  printf '"PATH"=%s\n\n' "$(reg_text "$sim_win;C:\\windows\\system32;C:\\windows;C:\\windows\\system32\\wbem")"
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides]\n'
  for tool in route netsh reg ipconfig taskkill; do printf '"%s.exe"="native"\n' "$tool"; done
} >"$TARNIK_WINE_RUN/sim.reg"
wine regedit /S "$(tarnik_winpath "$TARNIK_WINE_RUN/sim.reg")" || exit 1
wineserver -k
wineserver -w
wineserver -p || exit 1
wine cmd /c exit </dev/null >>"$TARNIK_WINE_BOOT_LOG" 2>&1
state=$WINEPREFIX/drive_c/tarnik-sim
mkdir -p "$state"
# The machine before any tunnel: a default route through its gateway.
printf 'route 0.0.0.0 0.0.0.0 192.168.1.1\n' >"$state/state.txt"
tun2socks=$(tarnik_winpath "$sim_dir/tun2socks.exe")
simctl() { wine "$sim_dir/simctl.exe" "$@" 2>/dev/null; }
check "allow-list written" simctl allowlist "$tun2socks"

json_path=${tun2socks//\\/\\\\}
start_req='{"id":"s","command":"START_TUN","params":{"tun2socksPath":"'$json_path'","socksPort":1080,"tunDevice":"tarnik0","tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1","directRouteIPs":["10.1.2.3","10.1.2.9"]'
stop_req='{"id":"t","command":"STOP_TUN","params":{"tunDevice":"tarnik0","tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1","directRouteIPs":["10.1.2.3","10.1.2.9"]}}'
start_tools=$(printf '%s\n' "taskkill /F /IM tun2socks.exe" \
  "tun2socks -device tun://tarnik0 -proxy socks5://127.0.0.1:1080" \
  "netsh interface ip set address name=tarnik0 source=static addr=10.255.0.2 mask=255.254.0.0 gateway=10.255.0.2" \
  "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1" \
  "route add 10.1.2.3 mask 255.255.255.255 192.168.1.1" \
  "route add 10.1.2.0 mask 255.255.255.0 192.168.1.1" \
  "route add 10.1.2.9 mask 255.255.255.255 192.168.1.1" \
  "route add 0.0.0.0 mask 128.0.0.0 10.255.0.2" \
  "route add 128.0.0.0 mask 128.0.0.0 10.255.0.2" \
  "netsh interface ip set dns tarnik0 static 8.8.8.8" \
  "netsh interface ip add dns tarnik0 1.1.1.1 index=2")
reset_tools=$(printf '%s\n' "netsh winhttp reset proxy" \
  "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet%20Settings /v ProxyEnable /t REG_DWORD /d 0 /f" \
  "ipconfig /flushdns" "taskkill /F /IM tun2socks.exe")
full_teardown=$(printf '%s\n' "route delete 0.0.0.0 mask 128.0.0.0" \
  "route delete 128.0.0.0 mask 128.0.0.0" "route delete 203.0.113.7 mask 255.255.255.255" \
  "route delete 10.1.2.3 mask 255.255.255.255" "route delete 10.1.2.0 mask 255.255.255.0" \
  "route delete 10.1.2.9 mask 255.255.255.255" "$reset_tools")
default_route="route 0.0.0.0 0.0.0.0 192.168.1.1"

# The journal lines after the first $1.
journal_size() { if [ -f "$state/journal.txt" ]; then wc -l <"$state/journal.txt"; else echo 0; fi; }
journal_after() { tail -n +"$(($1 + 1))" "$state/journal.txt" 2>/dev/null; }
routes() { grep '^route ' "$state/state.txt"; }
pid_of() { sed -n 's/.*"tun2socksPid":\([0-9]*\).*/\1/p' <<<"$1"; }
alive() { simctl alive "$1"; }

# --- starting and stopping in either mode ------------------------------------
log=
log_from=0
state_is() { [ "$(wine sc query TarnikHelper 2>/dev/null | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p')" = "$1" ]; }
if [ "$mode" = service ]; then
  log=$TARNIK_WINE_BOOT_LOG
  check "sc create" wine sc create TarnikHelper binPath= "$(tarnik_winpath "$helper_exe")"
fi
helper_pid=
run_no=0
start_helper() {
  run_no=$((run_no + 1))
  if [ "$mode" = service ]; then
    log_from=$(wc -l <"$log")
    wine sc start TarnikHelper >/dev/null 2>&1 || return 1
    wait_for 30 state_is RUNNING || return 1
  else
    log=$TARNIK_WINE_RUN/helper$run_no.log
    log_from=0
    set -m
    wine "$helper_exe" </dev/null 2>"$log" &
    helper_pid=$!
    set +m
  fi
  listening() { messages | grep -qF 'Named Pipe 监听中'; }
  wait_for 30 listening
}
stop_helper() {
  if [ "$mode" = service ]; then
    wine sc stop TarnikHelper >/dev/null 2>&1
  else
    kill -INT "$helper_pid"
  fi
}
stopped() {
  if [ "$mode" = service ]; then
    wait_for 60 state_is STOPPED
  else
    wait_exit "$helper_pid" 60 && [ "$exit_status" = 0 ]
  fi
}
stop_seen() {
  if [ "$mode" = service ]; then
    state_is STOP_PENDING
  else
    messages | grep -qxF "收到退出信号，开始清理..."
  fi
}
# The log messages since the helper last started: from standard error in a
# console, from the event-log trace of the service (wine's escapes undone).
messages() {
  if [ "$mode" = console ]; then
    log_messages "$log"
    return
  fi
  local s
  tail -n +"$((log_from + 1))" "$log" |
    sed -n 's/^[0-9a-f]*:trace:eventlog:ReportEventW L"\(.*\)"$/\1/p' |
    while IFS= read -r s; do
      s=${s//\\\\/$'\x01'}
      s=${s//\\\"/\"}
      s=$(sed 's/\\\([0-9a-f]\{4\}\)/\\u\1/g' <<<"$s")
      printf '%b\n' "${s//$'\x01'/\\\\}"
    done
}

report() {
  if [ "$failures" -ne 0 ]; then
    echo "--- log"
    cat "$log"
    echo "--- journal"
    cat "$state/journal.txt"
  fi
  finish
}
# Without a running helper nothing further can be checked.
must_start() {
  check "$1" start_helper && return
  report
}

# --- a stop after START_TUN: the whole teardown of its record -----------------
must_start "starts"
check "the allow-list was read at start-up" \
  wait_for 10 eval 'messages | grep -qxF "tun2socks 白名单: 已加载 1 个路径"'
at=$(journal_size)
answer=$(ctl send "$start_req}}")
pid=$(pid_of "$answer")
check "START_TUN answers with the child's id" grep -q '^{"id":"s","success":true,"data":{"tun2socksPid":[0-9]*}}$' <<<"$answer"
check "START_TUN ran its tools" same "$(journal_after "$at")" "$start_tools"
check "tun2socks runs" alive "$pid"
at=$(journal_size)
stop_helper
check "stops cleanly" stopped
check "the stop tore the tunnel down" same "$(journal_after "$at")" "$full_teardown"
check "only the default route is left" same "$(routes)" "$default_route"
check "tun2socks ended" eval '! alive '"$pid"

# --- a stop after STOP_TUN: only the settings and the tun2socks stop -----------
must_start "starts again"
ctl send "$start_req}}" >/dev/null
check "STOP_TUN answers" same "$(ctl send "$stop_req")" '{"id":"t","success":true}'
at=$(journal_size)
stop_helper
check "stops cleanly after STOP_TUN" stopped
check "only the last four steps ran" same "$(journal_after "$at")" "$reset_tools"

# --- a stop during START_TUN: the teardown follows it --------------------------
# The address step waits for a gate, so START_TUN is certainly still holding
# the tunnel lock when the stop is handled, however slowly the stop arrives.
printf 'netsh interface ip set address => wait gate\n' >"$state/rules.txt"
must_start "starts a third time"
at=$(journal_size)
ctl send "$start_req}}" >"$TARNIK_WINE_RUN/answer.txt" &
ctl_pid=$!
started() { messages | grep -q '^tun2socks 已启动 PID='; }
check "START_TUN launched tun2socks" wait_for 30 started
# Sent during START_TUN's two-second wait.
stop_helper
check "the stop is being handled" wait_for 30 stop_seen
at_gate() { journal_after "$at" | grep -q '^netsh interface ip set address'; }
check "START_TUN reached its address step" wait_for 30 at_gate
check "nothing of the teardown ran yet" same "$(journal_after "$at" | grep -c delete)" 0
touch "$state/gate"
check "stops cleanly after the START_TUN" stopped
wait "$ctl_pid"
check "the START_TUN still got its answer" \
  grep -q '^{"id":"s","success":true,"data":{"tun2socksPid":[0-9]*}}$' "$TARNIK_WINE_RUN/answer.txt"
check "the teardown came after all of START_TUN" same "$(journal_after "$at")" \
  "$start_tools"$'\n'"$full_teardown"
check "only the default route is left after it" same "$(routes)" "$default_route"
rm -f "$state/rules.txt"

# --- the watchdog, with a client process that ends (console only) -------------
if [ "$mode" = console ]; then
  must_start "starts a fourth time"
  wine "$sim_dir/simctl.exe" client c1 </dev/null >/dev/null 2>&1 &
  client_job=$!
  have_pid() { [ -s "$state/c1.pid" ]; }
  check "the client runs" wait_for 30 have_pid
  client=$(cat "$state/c1.pid")
  answer=$(ctl send "$start_req"',"electronPID":'"$client"'}}')
  check "START_TUN with the client's id" grep -q '"success":true' <<<"$answer"
  at=$(journal_size)
  touch "$state/c1.release"
  wait_exit "$client_job" 30
  fired="Watchdog: Electron 进程 $client 已退出，触发清理"
  torn_down() { [ "$(journal_after "$at")" = "$full_teardown" ]; }
  # Within about one period of 5 s; a minute is the cap.
  check "the watchdog tore the tunnel down" wait_for 60 torn_down
  check "and logged why" wait_for 10 eval 'messages | grep -qxF "$fired"'
  check "the teardown line follows" \
    eval 'messages | grep -A1 -xF "$fired" | tail -n1 | grep -qxF "Watchdog 触发：Electron 进程已退出，开始清理 TUN"'
  at=$(journal_size)
  stop_helper
  check "stops cleanly after the watchdog" stopped
  # The record stays after the watchdog's teardown, so the stop repeats it.
  check "the stop repeated the teardown" same "$(journal_after "$at")" "$full_teardown"
  check "the watchdog fired once" same "$(messages | grep -cxF "$fired")" 1
fi

if [ "$mode" = service ]; then
  check "sc delete" wine sc delete TarnikHelper
fi
report
