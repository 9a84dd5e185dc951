#!/usr/bin/env bash
# Benchmarks of the protocol core (release build). Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNIK_BENCH=ON -DTARNIK_TESTS=OFF >/dev/null
cmake --build build/bench --target protocol_bench >/dev/null
build/bench/bench/protocol_bench "$@"
