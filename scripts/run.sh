#!/usr/bin/env bash
# The main job: builds tarnik-helper and runs the exact binary in a sandbox
# (private mount, PID and network namespaces; the macOS tools replaced by a
# simulator that keeps a routing table, DNS and IPv6 state), then drives a
# session as the client would and prints every request, response, the
# simulated system state and the helper's log. Then the same session against
# the Windows program under wine (skip with TARNIK_NO_WINDOWS=1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup-debian.sh
if [ "$(id -u)" != 0 ]; then
  echo "run.sh: the sandbox needs root (namespaces, mounts)" >&2
  exit 1
fi

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target tarnik-helper tarnikctl tarnik-sandbox \
  macos-tool-sim fake-tun2socks >/dev/null
bin=$root/build/debug
helper=$bin/src/main/helper/tarnik-helper
ctl=$bin/src/main/tarnikctl/tarnikctl
sim=$bin/tests/helper/tools/macos-tool-sim
fake=$bin/tests/helper/tools/fake-tun2socks

work=$(mktemp -d /tmp/tarnik-demo.XXXXXX)
chmod 755 "$work"
mkdir -m 755 "$work/run" "$work/state"
cleanup() {
  if [ -n "${sandbox_pid:-}" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The simulated machine before the tunnel: a default route and a Wi-Fi service.
printf '%s\n' "route net 0.0.0.0/0 192.168.1.1" "service Wi-Fi automatic unset" >"$work/state/state.txt"

"$bin/tests/sandbox/tarnik-sandbox" --run-dir "$work/run" --state-dir "$work/state" \
  --pid-file "$work/pids" \
  --put /sbin/route="$sim" --put /sbin/ifconfig="$sim" --put /usr/sbin/networksetup="$sim" \
  --put /usr/bin/xattr="$sim" --put /usr/bin/pkill="$sim" \
  --put /opt/tarnik/tun2socks="$fake" \
  --write /Library/PrivilegedHelperTools/com.korvath.vpn.helper.allowlist='/opt/tarnik/tun2socks\n' \
  -- "$helper" 2>"$work/helper.log" &
sandbox_pid=$!
for _ in $(seq 200); do [ -S "$work/run/tarnik-helper.sock" ] && break; sleep 0.05; done
[ -S "$work/run/tarnik-helper.sock" ] || { cat "$work/helper.log"; exit 1; }

sock=$work/run/tarnik-helper.sock
send() { # LINE: prints the request and the helper's answer
  printf '\n>>> %s\n' "$1"
  printf '%s\n' "$1" | "$ctl" --endpoint "$sock" send | sed 's/^/<<< /'
}
state() {
  printf '\n---- simulated system state: %s\n' "$1"
  "$sim" --dump "$work/state" | sed 's/^/    /'
}

echo "==== tarnik-helper (macOS program) in the sandbox"
send '{"id":"1","command":"PING"}'
send '{"id":"2","command":"GET_VERSION"}'
send '{"id":"3","command":"FORMAT_DISK"}'
send '{"id":"4","command":"PING"'
printf '\n>>> (as uid 88, a system account) {"id":"5","command":"PING"}\n'
"$ctl" --endpoint "$sock" --uid 88 send '{"id":"5","command":"PING"}' | sed 's/^/<<< /' || true

state "before the tunnel"
send '{"id":"10","command":"START_TUN","params":{"tun2socksPath":"/opt/tarnik/tun2socks","socksPort":1080,"tunDevice":"utun9","tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1","directRouteIPs":["198.51.100.10","198.51.100.20"],"networkServiceName":"Wi-Fi","dnsServers":["1.1.1.1","9.9.9.9"]}}'
send '{"id":"11","command":"ADD_ROUTES","params":{"ips":["192.0.2.44","198.51.100.10"],"gateway":"192.168.1.1"}}'
state "tunnel up"
send '{"id":"12","command":"STOP_TUN","params":{"tunDevice":"utun9","tunIP":"10.255.0.2","proxyServerIP":"203.0.113.7","originalGateway":"192.168.1.1","directRouteIPs":["198.51.100.10","198.51.100.20","192.0.2.44"],"networkServiceName":"Wi-Fi"}}'
state "after STOP_TUN"

printf '\n---- tools run by the helper, in order\n'
sed -E 's/.*"argv":\[([^]]*)\].*/    \1/' "$work/state/journal.jsonl"

read -r init_pid _ <"$work/pids"
kill -TERM "$init_pid"
status=0
wait "$sandbox_pid" || status=$?
sandbox_pid=
printf '\n---- helper exited with status %s; its log:\n' "$status"
sed 's/^/    /' "$work/helper.log"

if [ "${TARNIK_NO_WINDOWS:-0}" != 1 ] && [ -x scripts/win-session.sh ]; then
  printf '\n==== tarnik-helper-win (Windows program) under wine\n'
  scripts/win-session.sh
fi
