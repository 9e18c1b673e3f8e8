#!/usr/bin/env bash
# Builds the library, the example worker and the example runtime without
# sanitizers, starts the runtime on a loopback port and runs the worker
# against it.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQW_BUILD_TESTS=ON -DQW_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target worker_example example_runtime

runtime_out=$(mktemp)
trap 'rm -f "$runtime_out"; [[ -n "${runtime_pid:-}" ]] && kill "$runtime_pid" 2>/dev/null || true' EXIT
./build/release/tests/runtime/example_runtime >"$runtime_out" 2>&1 &
runtime_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(awk '/^port / {print $2; exit}' "$runtime_out")
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the example runtime did not start:"; cat "$runtime_out"; exit 1; }
echo "example runtime listening on 127.0.0.1:$port"

status=0
./build/release/examples/worker_example 127.0.0.1 "$port" example-token || status=$?
runtime_status=0
wait "$runtime_pid" || runtime_status=$?
runtime_pid=""
echo "--- what the runtime saw"
grep -v '^port ' "$runtime_out" || true
if [[ $status -ne 0 || $runtime_status -ne 0 ]]; then
  echo "example failed (worker $status, runtime $runtime_status)"
  exit 1
fi
