#!/usr/bin/env bash
# example_refusals_test.sh PAIR: the combinations `make example` cannot run
# are refused before any peer starts (exit 2, a line saying why), instead of
# running something other than what was asked for.
set -uo pipefail
pair=$1
failed=0
# Peers that would show up if started: each leaves a mark.
marks=$(mktemp -d)
trap 'rm -rf "$marks"' EXIT
fake=$marks/fake.sh
printf '#!/bin/sh\ntouch %s/started\n' "$marks" >"$fake"
chmod +x "$fake"

check() {  # expected text, then the options and type
  local want=$1; shift
  local out status
  out=$(bash "$pair" "$@" "$fake" "$fake" "$fake" 2>&1); status=$?
  if [[ $status != 2 || $out != *"$want"* || -e $marks/started ]]; then
    echo "FAILED: $* gave status $status, output: $out"
    failed=1
  fi
  rm -f "$marks/started"
}

check '"Tcp" has no TLS or DTLS' --secure Tcp
check '"RakNet" has no TLS or DTLS' --secure RakNet
for type in ModularTcp ModularKcp RakNet; do
  check "\"$type\" has no multiplex level to set" --multiplex 2 "$type"
done
check 'multiplex level 0 is not a number from 1 to 255' --multiplex 0 Tcp
check 'multiplex level 256 is not a number from 1 to 255' --multiplex 256 Kcp
check 'multiplex level two is not a number from 1 to 255' --multiplex two Tcp
check 'unknown connection type' Udp
[[ $failed == 0 ]] && echo "example refusals: ok"
exit $failed
