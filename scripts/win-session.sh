#!/bin/bash
# A short session with the Windows helper under wine: tarnik-helper-win runs in
# console mode in a fresh private prefix, tarnikctl.exe sends a few requests
# over the named pipe, then the helper is interrupted like Ctrl+C. Prints each
# request and response, then the helper's log and exit status.
#
#   scripts/win-session.sh [BUILD_DIR]    (default: build/windows)
#
# The two programs are built first (configuring the windows preset when the
# default build directory is not set up yet).
# Exits non-zero when the helper cannot be started or does not end cleanly.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine-prefix.sh
. "$here/wine-prefix.sh"

build_dir=$(realpath -m "${1:-$here/../build/windows}")
if [ $# -eq 0 ] && [ ! -f "$build_dir/CMakeCache.txt" ]; then
  (cd "$here/.." && cmake --preset windows >/dev/null) || exit 1
fi
if ! cmake --build "$build_dir" --target tarnik-helper-win tarnikctl tunnel-sim >/dev/null; then
  echo "win-session: building the Windows programs in $build_dir failed" >&2
  exit 1
fi
helper="$build_dir/src/main/helper-win/tarnik-helper-win.exe"
ctl="$build_dir/src/main/tarnikctl/tarnikctl.exe"

trap tarnik_wine_end EXIT
trap 'exit 130' INT TERM
# Starts the helper in the background with its log in $1 (further arguments
# are environment settings for it) and waits until it listens; sets helper_pid.
start_helper() {
  local log_file=$1
  shift
  # A background job of a script ignores SIGINT unless job control is on.
  set -m
  env "$@" wine "$helper" </dev/null 2>"$log_file" &
  helper_pid=$!
  set +m
  for _ in $(seq 300); do
    grep -qsF 'Named Pipe 监听中' "$log_file" && break
    kill -0 "$helper_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qF 'Named Pipe 监听中' "$log_file"; then
    echo "win-session: the helper did not start listening" >&2
    cat "$log_file" >&2
    exit 1
  fi
}

tarnik_wine_begin "$build_dir" || exit 1
log="$TARNIK_WINE_RUN/helper.log"

echo "== tarnik-helper-win in console mode (wine $(wine --version 2>/dev/null))"
start_helper "$log"

exchange() {  # exchange TITLE REQUEST-LINE
  echo
  echo "-- $1"
  printf '>> %s\n' "$2"
  wine "$ctl" send "$2" 2>&1 | sed 's/^/<< /'
}
exchange "ping" '{"id":"1","command":"PING"}'
exchange "version" '{"id":"2","command":"GET_VERSION"}'
exchange "a command the helper refuses" '{"id":"3","command":"REBOOT"}'
exchange "a malformed line" '{"id":"4","command":'

echo
echo "-- interrupt (SIGINT, seen by the helper as Ctrl+C)"
kill -INT "$helper_pid"
wait "$helper_pid"
status=$?

echo
echo "== helper log (standard error)"
cat "$log"
echo
echo "== helper exit status: $status"

# The tunnel session of the macOS demo, against the Windows program: a
# simulator stands in for route, netsh, reg, ipconfig, taskkill and
# tun2socks, keeping a routing table and the other settings they change.
sim="$build_dir/tests/helper-win/tunnel-sim"
sim_state="$WINEPREFIX/drive_c/tarnik-sim"
tun_log="$TARNIK_WINE_RUN/tunnel-helper.log"
mkdir -p "$sim_state"
# The machine before the tunnel: a default route, a WinHTTP proxy, the
# Internet Settings proxy switched on.
printf '%s\n' "route 0.0.0.0 0.0.0.0 192.168.1.1" "winhttp proxy=10.0.0.5:3128" \
  "reg HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet%20Settings ProxyEnable REG_DWORD 1" \
  >"$sim_state/state.txt"
tun2socks=$(tarnik_winpath "$sim/tun2socks.exe")
wine "$sim/simctl.exe" allowlist "$tun2socks" 2>/dev/null
show_state() {
  echo
  echo "-- simulated system state: $1"
  wine "$sim/simctl.exe" dump 2>/dev/null | sed 's/^/   /'
}

echo
echo "== the tunnel session: tarnik-helper-win in console mode again, the simulator first on"
echo "   PATH and preferred to wine's own tools; tun2socks allowed: $tun2socks"
start_helper "$tun_log" "WINEPATH=$(tarnik_winpath "$sim")" \
  "WINEDLLOVERRIDES=$WINEDLLOVERRIDES;route.exe,netsh.exe,reg.exe,ipconfig.exe,taskkill.exe=n"
json_path=${tun2socks//\\/\\\\}
show_state "before the tunnel"
exchange "START_TUN: proxy server, two direct addresses in one /24, two DNS servers" \
  '{"id":"10","command":"START_TUN","params":{"tun2socksPath":"'"$json_path"'","socksPort":1080,"tunDevice":"tarnik0","tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1","directRouteIPs":["198.51.100.10","198.51.100.20"],"dnsServers":["1.1.1.1","9.9.9.9"]}}'
exchange "ADD_ROUTES: a new address and one already routed" \
  '{"id":"11","command":"ADD_ROUTES","params":{"ips":["192.0.2.44","198.51.100.10"],"gateway":"192.168.1.1"}}'
show_state "tunnel up"
exchange "STOP_TUN" \
  '{"id":"12","command":"STOP_TUN","params":{"tunDevice":"tarnik0","tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1","directRouteIPs":["198.51.100.10","198.51.100.20","192.0.2.44"]}}'
show_state "after STOP_TUN"

echo
echo "-- interrupt (Ctrl+C): the teardown without a tunnel resets the settings once more"
kill -INT "$helper_pid"
wait "$helper_pid"
tun_status=$?

echo
echo "-- the tools the helper ran, in order (%20 is a blank inside one argument)"
sed 's/^/   /' "$sim_state/journal.txt"
echo
echo "== helper log (standard error)"
cat "$tun_log"
echo
echo "== helper exit status: $tun_status"
[ "$status" -eq 0 ] && [ "$tun_status" -eq 0 ]
