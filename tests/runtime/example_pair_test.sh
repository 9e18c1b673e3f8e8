#!/usr/bin/env bash
# example_pair_test.sh RUNTIME WORKER: runs the example worker (C, through the
# public header and the shared library alone) against the example runtime,
# over "ModularTcp" and then "ModularKcp", and checks what each side saw.
set -euo pipefail
runtime=$1 worker=$2
work=$(mktemp -d)
# On any failure both sides' output is shown.
# (The trap runs under errexit too: a missing file must not cut it short.)
trap 'status=$?; kill "${pid:-}" 2>/dev/null || true
      if [[ $status -ne 0 ]]; then echo "--- ${type:-} worker"; cat "$work/worker" 2>/dev/null || true
      echo "--- runtime"; cat "$work/runtime" 2>/dev/null || true; fi
      rm -rf "$work"' EXIT
run_pair() {
type=$1 port_key=$2
# Emptied here, not by the background redirection: on a busy machine the
# loop below could otherwise look before the runtime's shell has run and
# find no file, or the previous pair's port.
: >"$work/runtime"
"$runtime" >>"$work/runtime" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 600); do  # up to 30 s on a busy machine
  port=$(awk -v key="$port_key" '$1 == key {print $2; exit}' "$work/runtime")
  [[ -n "$port" ]] && break
  sleep 0.05
done
[[ -n "$port" ]] || exit 1
"$worker" 127.0.0.1 "$port" example-token "$type" >"$work/worker" 2>&1 || { echo "the worker failed"; exit 1; }
wait "$pid" || { echo "the runtime failed"; exit 1; }
expect() {
  grep -qF -- "$2" "$work/$1" || { echo "missing in $1: $2"; exit 1; }
}
expect worker 'worker: status 1 (OK), worker id "example-worker-1"'
expect worker 'op: flag greeting = hello'
expect worker 'op: add component 1000 to entity 100, name "lantern"'
expect worker 'op: authority over component 1000 of entity 100: authoritative'
expect worker 'op: update of component 1000 of entity 100, field 2 = 21.5'
expect worker 'op: command request 1 from "example-runtime" for component 1000, command 1'
expect worker 'op: command response 0, status 1'
expect worker 'op: disconnect (status 12): Disconnected: the server shutdown with message: LOCAL_SHUTDOWN: example finished'
expect runtime 'runtime: received component update'
expect runtime 'runtime: received command request'
expect runtime 'runtime: received command response'
expect runtime 'runtime: received pong'
}
run_pair ModularTcp port
run_pair ModularKcp udp_port
