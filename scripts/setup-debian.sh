#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine, from
# Debian's own archive only. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  procps util-linux iproute2 python3
  g++-mingw-w64-x86-64-posix wine wine64
)
if [ "${TARNIK_NO_WINDOWS:-0}" = 1 ]; then
  packages=("${packages[@]/g++-mingw-w64-x86-64-posix/}")
  packages=("${packages[@]/wine64/}")
  packages=("${packages[@]/wine/}")
fi

missing=()
for p in "${packages[@]}"; do
  [ -n "$p" ] || continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
