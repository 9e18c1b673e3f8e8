#!/usr/bin/env bash
# Builds the library and the example without sanitizers and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target worker_example
./build/release/examples/worker_example
