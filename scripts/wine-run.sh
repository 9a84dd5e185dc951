#!/bin/bash
# Runs one cross-built Windows program under wine in a private prefix that is
# removed afterwards; CTest uses this as CMAKE_CROSSCOMPILING_EMULATOR.
#
#   wine-run.sh PROGRAM.exe [ARG...]
#
# The template prefix is kept in the build directory that holds PROGRAM
# (found through its CMakeCache.txt), or in TARNIK_WINE_BUILD_DIR if set.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wine-prefix.sh
. "$here/wine-prefix.sh"

if [ $# -lt 1 ]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARG...]" >&2
  exit 2
fi

build_dir=${TARNIK_WINE_BUILD_DIR:-}
if [ -z "$build_dir" ]; then
  d=$(cd "$(dirname "$1")" && pwd)
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  if [ "$d" = / ]; then
    echo "wine-run.sh: no build directory above $1; set TARNIK_WINE_BUILD_DIR" >&2
    exit 2
  fi
  build_dir=$d
fi

trap tarnik_wine_end EXIT
# A timed-out or interrupted run still removes its prefix.
trap 'exit 130' INT TERM
tarnik_wine_begin "$build_dir" || exit 1
# Ends a hung program before CTest's own timeout would kill this script and
# leave the prefix behind.
timeout "${TARNIK_WINE_TIMEOUT:-240}" wine "$@"
