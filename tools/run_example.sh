#!/usr/bin/env bash
# run_example.sh [--check-only] [TYPE] [SECURE] [MULTIPLEX]: builds the
# library, the example worker and its peers without sanitizers, then runs
# the worker over connection type TYPE ("ModularTcp" by default;
# "ModularKcp", "Tcp", "Kcp", "RakNet") against the matching peer on
# loopback: the example runtime for the modular types, the example bridge
# for the legacy ones. SECURE=1 runs TLS ("ModularTcp") or DTLS
# ("ModularKcp", "Kcp") with a self-signed certificate; MULTIPLEX=N sets the
# "Tcp"/"Kcp" level on both sides.
# JOBS=N (or CMAKE_BUILD_PARALLEL_LEVEL=N) in the environment caps the
# build's parallel jobs. The arguments and the job count are checked
# first, so a bad one fails at once rather than after the build;
# --check-only stops there.
set -euo pipefail
cd "$(dirname "$0")/.."
check_only=0
if [[ ${1:-} == --check-only ]]; then check_only=1; shift; fi
type=${1:-ModularTcp} secure=${2:-0} multiplex=${3:-1}

refuse() {
  echo "make example: $*" >&2
  exit 2
}
case $type in
  ModularTcp|ModularKcp|Tcp|Kcp|RakNet) ;;
  *) refuse "TYPE=$type is not a connection type: use ModularTcp, ModularKcp, Tcp, Kcp or RakNet" ;;
esac
[[ $secure == 0 || $secure == 1 ]] ||
  refuse "SECURE=$secure is neither 0 nor 1: SECURE=1 runs TLS or DTLS, SECURE=0 (the default) runs without"
if [[ $secure == 1 && ( $type == Tcp || $type == RakNet ) ]]; then
  refuse "SECURE=1 does not apply to TYPE=$type, which has no TLS or DTLS: SECURE=1 is for ModularTcp, ModularKcp and Kcp"
fi
if ! [[ $multiplex =~ ^[0-9]+$ ]] || (( 10#$multiplex < 1 || 10#$multiplex > 255 )); then
  refuse "MULTIPLEX=$multiplex is not a number from 1 to 255"
fi
if (( 10#$multiplex != 1 )) && [[ $type != Tcp && $type != Kcp ]]; then
  refuse "MULTIPLEX=$multiplex does not apply to TYPE=$type, which has no multiplex level to set: MULTIPLEX is for Tcp and Kcp"
fi
# The build's job cap, checked here with the rest rather than by cmake
# after it has configured.
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-}}
jobs_name=JOBS
[[ -n ${JOBS:-} ]] || jobs_name=CMAKE_BUILD_PARALLEL_LEVEL
if [[ -n $jobs ]] && { ! [[ $jobs =~ ^[0-9]{1,9}$ ]] || (( 10#$jobs < 1 )); }; then
  refuse "$jobs_name=$jobs is not a number of parallel jobs: use a whole number from 1 up, or leave it unset for Ninja's default"
fi
(( check_only )) && exit 0

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQW_BUILD_TESTS=ON -DQW_BUILD_BENCH=OFF >/dev/null
cmake --build build/release ${jobs:+-j "$jobs"} --target worker_example example_runtime example_bridge

options=(--multiplex "$multiplex")
[[ $secure == 1 ]] && options+=(--secure)
bash tests/runtime/run_example_pair.sh "${options[@]}" "$type" \
  build/release/examples/worker_example build/release/tests/runtime/example_runtime \
  build/release/tests/runtime/example_bridge
