#!/usr/bin/env bash
# example_arguments_test.sh SOURCE_DIR: `make example` (and
# tools/run_example.sh) refuses a bad TYPE, SECURE or MULTIPLEX at once,
# naming it and what is accepted, before setup or the build: cmake,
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

# TYPE SECURE MULTIPLEX, then a piece of the expected text.
refused=(
  "Udp|0|1|TYPE=Udp is not a connection type: use ModularTcp, ModularKcp, Tcp, Kcp or RakNet"
  "ModularTcp|yes|1|SECURE=yes is neither 0 nor 1"
  "ModularKcp|2|1|SECURE=2 is neither 0 nor 1"
  "Kcp|true|1|SECURE=true is neither 0 nor 1"
  "Tcp|1|1|SECURE=1 does not apply to TYPE=Tcp"
  "RakNet|1|1|SECURE=1 does not apply to TYPE=RakNet"
  "ModularTcp|0|2|MULTIPLEX=2 does not apply to TYPE=ModularTcp"
  "ModularKcp|0|4|MULTIPLEX=4 does not apply to TYPE=ModularKcp"
  "RakNet|0|2|MULTIPLEX=2 does not apply to TYPE=RakNet"
  "Tcp|0|0|MULTIPLEX=0 is not a number from 1 to 255"
  "Kcp|0|256|MULTIPLEX=256 is not a number from 1 to 255"
  "Tcp|0|two|MULTIPLEX=two is not a number from 1 to 255"
)
for row in "${refused[@]}"; do
  IFS='|' read -r type secure multiplex want <<<"$row"
  for how in script make; do
    if [[ $how == script ]]; then
      out=$(PATH="$fake:$PATH" bash "$src/tools/run_example.sh" "$type" "$secure" "$multiplex" 2>&1)
    else
      out=$(PATH="$fake:$PATH" make -s -C "$src" example TYPE="$type" SECURE="$secure" \
            MULTIPLEX="$multiplex" 2>&1)
    fi
    status=$?
    if [[ $status == 0 || $out != *"$want"* ]] || ran_anything; then
      echo "FAILED ($how): TYPE=$type SECURE=$secure MULTIPLEX=$multiplex gave status $status," \
           "ran: $(cd "$fake" && echo ran-*), output: $out"
      failed=1
    fi
    rm -f "$fake"/ran-*
  done
done

# What is accepted passes the check, which starts nothing either.
for args in "" "ModularTcp 1" "ModularKcp 1 1" "Tcp 0 4" "Kcp 1 2" "RakNet 0 1"; do
  # shellcheck disable=SC2086
  out=$(PATH="$fake:$PATH" bash "$src/tools/run_example.sh" --check-only $args 2>&1)
  status=$?
  if [[ $status != 0 ]] || ran_anything; then
    echo "FAILED: --check-only $args gave status $status, output: $out"
    failed=1
  fi
  rm -f "$fake"/ran-*
done
[[ $failed == 0 ]] && echo "example arguments: ok"
exit $failed
