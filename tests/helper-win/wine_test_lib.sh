# Shared by the script tests of the Windows programs (sourced).
#   $1 tarnik-helper-win.exe  $2 tarnikctl.exe  $3 build directory  [$4...]
set -u

helper_exe=$1
ctl_exe=$2
build_dir=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../scripts/wine-prefix.sh
. "$here/../../scripts/wine-prefix.sh"

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then
    echo "ok   - $1"
  else
    echo "FAIL - $1"
    failures=$((failures + 1))
  fi
}
same() { [ "$1" = "$2" ] || { printf '  expected: %q\n  actual:   %q\n' "$2" "$1"; return 1; }; }
has_line() { grep -qxF -- "$2" "$1" || { echo "  no line '$2' in $1"; return 1; }; }
count_lines() { grep -cxF -- "$2" "$1"; }
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# Waits up to $1 seconds for the command to succeed.
wait_for() {
  local limit=$1
  shift
  local i
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds for process $1 (a child of this shell) to end and
# sets `exit_status`; a process still running then is killed and the wait
# fails, so a hang ends the test instead of CTest killing it mid-way.
wait_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      exit_status=$?
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  exit_status=timeout
  return 1
}

# A text as wine's debug channels print a wide string: L"..." with every
# character outside printable ASCII as \xxxx and backslashes doubled.
wine_debugstr() {
  local out='L"' hex unit c
  hex=$(printf '%s' "$1" | iconv -f UTF-8 -t UTF-16BE | od -An -v -tx1 | tr -d ' \n')
  while [ -n "$hex" ]; do
    unit=${hex:0:4}
    hex=${hex:4}
    if [[ $unit == 00[2-7][0-9a-f] && $unit != 007f ]]; then
      c=$(printf "\\x${unit:2:2}")
      case $c in
        '\') out+='\\' ;;
        '"') out+='\"' ;;
        *) out+=$c ;;
      esac
    else
      out+="\\$unit"
    fi
  done
  printf '%s"\n' "$out"
}

# The log message of a line from standard error: date, time and prefix
# checked and removed.
log_messages() {
  sed -n 's#^[0-9]\{4\}/[0-9]\{2\}/[0-9]\{2\} [0-9]\{2\}:[0-9]\{2\}:[0-9]\{2\} \[tarnik-helper-win\] ##p' "$1"
}

ctl() { timeout 60 wine "$ctl_exe" "$@" 2>>"$TARNIK_WINE_RUN/tarnikctl.err"; }
