#!/usr/bin/env bash
# legacy_pair_test.sh WORKER BRIDGE...: runs the example worker (C, through
# the public header and the shared library alone) over the legacy "Tcp"
# connection type against a bridge (the command after WORKER: the C++
# example bridge or the Python one) and checks what each side saw.
set -euo pipefail
worker=$1
shift
work=$(mktemp -d)
# The trap runs under errexit too: a missing file must not cut it short.
trap 'status=$?; kill "${pid:-}" 2>/dev/null || true
      if [[ $status -ne 0 ]]; then echo "--- worker"; cat "$work/worker" 2>/dev/null || true
      echo "--- bridge"; cat "$work/bridge" 2>/dev/null || true; fi
      rm -rf "$work"' EXIT
# Created here, not by the background redirection: on a busy machine the
# loop below can look for the port before the bridge's shell has run.
: >"$work/bridge"
"$@" >>"$work/bridge" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 600); do
  port=$(awk '/^port / {print $2; exit}' "$work/bridge")
  [[ -n "$port" ]] && break
  sleep 0.05
done
[[ -n "$port" ]] || exit 1
"$worker" 127.0.0.1 "$port" example-token tcp >"$work/worker" 2>&1 || { echo "the worker failed"; exit 1; }
wait "$pid" || { echo "the bridge failed"; exit 1; }
expect() {
  grep -qF -- "$2" "$work/$1" || { echo "missing in $1: $2"; exit 1; }
}
expect worker 'worker: status 1 (OK), worker id "example-worker-1"'
expect worker 'op: flag greeting = hello'
expect worker 'op: add component 1000 to entity 100, name "lantern"'
expect worker 'op: authority over component 1000 of entity 100: authoritative'
expect worker 'op: update of component 1000 of entity 100, field 2 = 21.5'
expect worker 'op: command request 1 from "example-bridge" for component 1000, command 1'
expect worker 'op: command response 0, status 1'
expect worker 'op: disconnect (status 12): Disconnected: transport remote peer closed the connection'
expect bridge 'bridge: worker ready, token example-token'
expect bridge 'bridge: received component update'
expect bridge 'bridge: received command request'
expect bridge 'bridge: received command response'
expect bridge 'bridge: received pong'
