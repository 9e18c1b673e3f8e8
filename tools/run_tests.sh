#!/usr/bin/env bash
# The whole test suite:
#  1. every test under AddressSanitizer + UndefinedBehaviorSanitizer;
#  2. the threaded suites (*_threads_test.cc) and the end-to-end suite under
#     ThreadSanitizer;
#  3. the counting checks (page faults, memory mappings) in a release build;
#  4. each libFuzzer target for a short bounded time, when clang's fuzzer
#     runtime is present.
# Ends with one line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

# JOBS (or CMAKE_BUILD_PARALLEL_LEVEL) caps the build and ctest jobs.
jobs=${JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
# The fuzz stage stays within about five minutes however many targets exist.
fuzz_targets=$(ls fuzz/*_fuzzer.cc 2>/dev/null | wc -l)
fuzz_seconds=${QW_FUZZ_SECONDS:-$(( fuzz_targets > 20 ? 300 / fuzz_targets : 15 ))}
[ "$fuzz_seconds" -ge 1 ] || fuzz_seconds=1
passed=0
failed=0
status=0

count_ctest() {  # reads ctest's summary line from a log
  local log=$1 line
  if grep -q 'No tests were found' "$log"; then return; fi
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  local nfail total
  nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - nfail))
  failed=$((failed + nfail))
}

run_suite() {  # name, build dir, extra cmake args...
  local name=$1 dir=$2; shift 2
  echo "== $name"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed=$((failed + 1)); status=1; return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    failed=$((failed + 1)); status=1; return
  fi
  local log="$dir.ctest.log"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  count_ctest "$log"
}

mkdir -p build
# Compiler cache keys independent of where the checkout lives, so a fresh
# clone reuses what an earlier one compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# -g1: line tables only, enough for the sanitizers' stack traces and about a
# third less compile and link time than full debug information.
run_suite "ASan + UBSan" build/asan -DQW_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1"
run_suite "TSan (threaded suites)" build/tsan -DQW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DQW_BUILD_BENCH=OFF

# Counting checks (page faults and memory mappings of a steady stream and
# of large roots on many threads; runs ending abnormally while the whole
# heap refuses):
# built without sanitizers, whose allocators would serve the memory, and
# only their targets; run one at a time, on a machine the other suites no
# longer load.
echo "== counting checks (release build)"
if cmake -S . -B build/counting -G Ninja -DCMAKE_BUILD_TYPE=Release -DQW_BUILD_BENCH=OFF \
     >build/counting.configure.log 2>&1 &&
   cmake --build build/counting -j "$jobs" --target data_path_faults_e2e_test \
     large_root_faults_e2e_test heap_exhausted_e2e_test; then
  ctest --test-dir build/counting -L counting --output-on-failure --timeout 600 2>&1 |
    tee build/counting.ctest.log
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  count_ctest build/counting.ctest.log
else
  cat build/counting.configure.log; failed=$((failed + 1)); status=1
fi

# Fuzzers: only with clang and its libFuzzer runtime.
if command -v clang++ >/dev/null && ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 \
   && ls fuzz/*_fuzzer.cc >/dev/null 2>&1; then
  echo "== fuzzers (${fuzz_seconds}s each)"
  if CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DQW_SANITIZE=fuzz \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF \
       -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
       >build/fuzz.configure.log 2>&1 && cmake --build build/fuzz -j "$jobs"; then
    for src in fuzz/*_fuzzer.cc; do
      name=$(basename "$src" .cc)
      corpus=build/fuzz/corpus/$name
      mkdir -p "$corpus"
      seeds=()
      [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
      if ./build/fuzz/fuzz/"$name" -max_total_time="$fuzz_seconds" -timeout=10 \
           -artifact_prefix="build/fuzz/$name-" \
           -rss_limit_mb=4096 -print_final_stats=1 "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
        echo "fuzz $name: ok ($(grep -Eo 'stat::number_of_executed_units: [0-9]+' "build/fuzz/$name.log" | awk '{print $2}') runs)"
        passed=$((passed + 1))
      else
        echo "fuzz $name: FAILED"; tail -n 60 "build/fuzz/$name.log"
        failed=$((failed + 1)); status=1
      fi
    done
  else
    cat build/fuzz.configure.log; failed=$((failed + 1)); status=1
  fi
else
  echo "== fuzzers skipped (no clang libFuzzer runtime)"
fi

echo "tests: $passed passed, $failed failed"
exit $status
