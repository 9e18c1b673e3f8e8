#!/usr/bin/env bash
# run_example.sh [TYPE] [SECURE] [MULTIPLEX]: builds the library, the example
# worker and its peers without sanitizers, then runs the worker over
# connection type TYPE ("ModularTcp" by default; "ModularKcp", "Tcp", "Kcp",
# "RakNet") against the matching peer on loopback: the example runtime for
# the modular types, the example bridge for the legacy ones. SECURE=1 runs
# TLS ("ModularTcp") or DTLS ("ModularKcp", "Kcp") with a self-signed
# certificate; MULTIPLEX=N sets the "Tcp"/"Kcp" level on both sides.
# JOBS=N (or CMAKE_BUILD_PARALLEL_LEVEL=N) in the environment caps the
# build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
type=${1:-ModularTcp} secure=${2:-0} multiplex=${3:-1}
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQW_BUILD_TESTS=ON -DQW_BUILD_BENCH=OFF >/dev/null
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-}}
cmake --build build/release ${jobs:+-j "$jobs"} --target worker_example example_runtime example_bridge

options=(--multiplex "$multiplex")
[[ $secure == 1 ]] && options+=(--secure)
bash tests/runtime/run_example_pair.sh "${options[@]}" "$type" \
  build/release/examples/worker_example build/release/tests/runtime/example_runtime \
  build/release/tests/runtime/example_bridge
