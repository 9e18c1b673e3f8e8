#!/usr/bin/env bash
# example_arguments_test.sh SOURCE_DIR: `make example` (and
# tools/run_example.sh) refuses a bad TYPE, SECURE, MULTIPLEX or job count
# (JOBS, CMAKE_BUILD_PARALLEL_LEVEL) at once, naming it and what is
# accepted, before setup or the build: cmake,
# dpkg-query, apt-get and sudo are stand-ins here that only leave a mark.
set -uo pipefail
src=$1
failed=0
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
for tool in cmake ninja dpkg-query apt-get sudo; do
  printf '#!/bin/sh\ntouch %s/ran-%s\nexit 1\n' "$fake" "$tool" >"$fake/$tool"
  chmod +x "$fake/$tool"
done

ran_anything() { compgen -G "$fake/ran-*" >/dev/null; }

# TYPE SECURE MULTIPLEX, a job count setting or none, then a piece of the
# expected text.
refused=(
  "Udp|0|1||TYPE=Udp is not a connection type: use ModularTcp, ModularKcp, Tcp, Kcp or RakNet"
  "ModularTcp|yes|1||SECURE=yes is neither 0 nor 1"
  "ModularKcp|2|1||SECURE=2 is neither 0 nor 1"
  "Kcp|true|1||SECURE=true is neither 0 nor 1"
  "Tcp|1|1||SECURE=1 does not apply to TYPE=Tcp"
  "RakNet|1|1||SECURE=1 does not apply to TYPE=RakNet"
  "ModularTcp|0|2||MULTIPLEX=2 does not apply to TYPE=ModularTcp"
  "ModularKcp|0|4||MULTIPLEX=4 does not apply to TYPE=ModularKcp"
  "RakNet|0|2||MULTIPLEX=2 does not apply to TYPE=RakNet"
  "Tcp|0|0||MULTIPLEX=0 is not a number from 1 to 255"
  "Kcp|0|256||MULTIPLEX=256 is not a number from 1 to 255"
  "Tcp|0|two||MULTIPLEX=two is not a number from 1 to 255"
  "ModularTcp|0|1|JOBS=abc|JOBS=abc is not a number of parallel jobs"
  "Tcp|0|2|JOBS=0|JOBS=0 is not a number of parallel jobs"
  "Kcp|1|1|JOBS=-2|JOBS=-2 is not a number of parallel jobs"
  "RakNet|0|1|CMAKE_BUILD_PARALLEL_LEVEL=4x|CMAKE_BUILD_PARALLEL_LEVEL=4x is not a number of parallel jobs"
)
for row in "${refused[@]}"; do
  IFS='|' read -r type secure multiplex setting want <<<"$row"
  settings=()
  [[ -n $setting ]] && settings=("$setting")
  for how in script make; do
    # The script takes the job count from the environment, make from its
    # command line (which it exports to the recipe).
    if [[ $how == script ]]; then
      out=$(env -u JOBS -u CMAKE_BUILD_PARALLEL_LEVEL "${settings[@]}" PATH="$fake:$PATH" \
            bash "$src/tools/run_example.sh" "$type" "$secure" "$multiplex" 2>&1)
    else
      out=$(env -u JOBS -u CMAKE_BUILD_PARALLEL_LEVEL PATH="$fake:$PATH" make -s -C "$src" \
            example TYPE="$type" SECURE="$secure" MULTIPLEX="$multiplex" "${settings[@]}" 2>&1)
    fi
    status=$?
    if [[ $status == 0 || $out != *"$want"* ]] || ran_anything; then
      echo "FAILED ($how): TYPE=$type SECURE=$secure MULTIPLEX=$multiplex $setting gave status $status," \
           "ran: $(cd "$fake" && echo ran-*), output: $out"
      failed=1
    fi
    rm -f "$fake"/ran-*
  done
done

# What is accepted passes the check, which starts nothing either: a job
# count setting (or none), then the arguments.
for row in "|" "JOBS=3|ModularTcp 1" "CMAKE_BUILD_PARALLEL_LEVEL=2|ModularKcp 1 1" "|Tcp 0 4" \
           "JOBS=16|Kcp 1 2" "|RakNet 0 1"; do
  IFS='|' read -r setting args <<<"$row"
  settings=()
  [[ -n $setting ]] && settings=("$setting")
  # shellcheck disable=SC2086
  out=$(env -u JOBS -u CMAKE_BUILD_PARALLEL_LEVEL "${settings[@]}" PATH="$fake:$PATH" \
        bash "$src/tools/run_example.sh" --check-only $args 2>&1)
  status=$?
  if [[ $status != 0 ]] || ran_anything; then
    echo "FAILED: $setting --check-only $args gave status $status, output: $out"
    failed=1
  fi
  rm -f "$fake"/ran-*
done
[[ $failed == 0 ]] && echo "example arguments: ok"
exit $failed
