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
if ! cmake --build "$build_dir" --target tarnik-helper-win tarnikctl >/dev/null; then
  echo "win-session: building the Windows programs in $build_dir failed" >&2
  exit 1
fi
helper="$build_dir/src/main/helper-win/tarnik-helper-win.exe"
ctl="$build_dir/src/main/tarnikctl/tarnikctl.exe"

trap tarnik_wine_end EXIT
trap 'exit 130' INT TERM
tarnik_wine_begin "$build_dir" || exit 1
log="$TARNIK_WINE_RUN/helper.log"

echo "== tarnik-helper-win in console mode (wine $(wine --version 2>/dev/null))"
# A background job of a script ignores SIGINT unless job control is on.
set -m
wine "$helper" </dev/null 2>"$log" &
helper_pid=$!
set +m
for _ in $(seq 300); do
  grep -qF 'Named Pipe 监听中' "$log" && break
  kill -0 "$helper_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qF 'Named Pipe 监听中' "$log"; then
  echo "win-session: the helper did not start listening" >&2
  cat "$log" >&2
  exit 1
fi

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
[ "$status" -eq 0 ]
