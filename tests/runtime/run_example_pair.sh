#!/usr/bin/env bash
# run_example_pair.sh [--secure] [--multiplex N] [--check] TYPE WORKER RUNTIME BRIDGE
#
# Runs the example worker over connection type TYPE against the peer that
# serves it: the example runtime for "ModularTcp" and "ModularKcp", the
# example bridge for "Tcp", "Kcp" and "RakNet". It starts the peer, reads the
# port it prints, runs the worker, and stops the peer; both sides' output is
# shown. --secure makes a self-signed PEM certificate with openssl for the
# peer and has the worker trust it (TLS for "ModularTcp", DTLS for
# "ModularKcp" and "Kcp"). --multiplex N sets the "Tcp"/"Kcp" level on both
# sides. --check also fails unless each side saw the whole script.
# Loopback only; each side ends within about a minute.
set -euo pipefail
secure=0 multiplex=1 check=0
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --secure) secure=1; shift ;;
    --multiplex) multiplex=$2; shift 2 ;;
    --check) check=1; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
[[ $# -eq 4 ]] || { sed -n '2,12p' "$0"; exit 2; }
type=$1 worker=$2 runtime=$3 bridge=$4

if [[ $secure == 1 && ( $type == Tcp || $type == RakNet ) ]]; then
  echo "\"$type\" has no TLS or DTLS"; exit 2
fi
# The level is the bridge's: only the legacy types with one have it to set.
if [[ $multiplex != 1 && $type != Tcp && $type != Kcp ]]; then
  echo "\"$type\" has no multiplex level to set: MULTIPLEX applies to \"Tcp\" and \"Kcp\" only"
  exit 2
fi
if ! [[ $multiplex =~ ^[0-9]+$ ]] || (( 10#$multiplex < 1 || 10#$multiplex > 255 )); then
  echo "multiplex level $multiplex is not a number from 1 to 255"; exit 2
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

peer_args=() worker_args=()
if [[ $secure == 1 ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -nodes -days 2 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  peer_args+=(--certificate "$work/cert.pem" --key "$work/key.pem")
  worker_args+=(--certificate "$work/cert.pem")
fi
case $type in
  ModularTcp) peer=("$runtime") port_key=port caller=example-runtime ;;
  ModularKcp) peer=("$runtime") port_key=udp_port caller=example-runtime ;;
  Tcp|Kcp|RakNet)
    peer=("$bridge" --transport "$type")
    [[ $type == RakNet ]] || { peer+=(--multiplex "$multiplex"); worker_args+=(--multiplex "$multiplex"); }
    port_key=port caller=example-bridge ;;
  *) echo "unknown connection type $type (ModularTcp, ModularKcp, Tcp, Kcp or RakNet)"; exit 2 ;;
esac

# Created here, not by the background redirection: on a busy machine the
# loop below can look for the port before the peer's shell has run.
: >"$work/peer"
"${peer[@]}" "${peer_args[@]}" >>"$work/peer" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 600); do  # up to 30 s on a busy machine
  port=$(awk -v key="$port_key" '$1 == key {print $2; exit}' "$work/peer")
  [[ -n $port ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[[ -n $port ]] || { echo "the peer did not start:"; cat "$work/peer"; exit 1; }
echo "${peer[0]##*/} listening on 127.0.0.1:$port ($port_key)"

status=0
"$worker" 127.0.0.1 "$port" example-token "$type" "${worker_args[@]}" >"$work/worker" 2>&1 || status=$?
peer_status=0
wait "$pid" || peer_status=$?
pid=""
echo "--- what the worker saw ($type)"
cat "$work/worker"
echo "--- what the peer saw"
grep -vE '^(udp_)?port ' "$work/peer" || true
failed=0
if [[ $status -ne 0 || $peer_status -ne 0 ]]; then
  echo "example failed (worker $status, peer $peer_status)"
  failed=1
fi
if [[ $check == 1 ]]; then
  expect() {
    grep -qF -- "$2" "$work/$1" || { echo "missing in $1: $2"; failed=1; }
  }
  case $type in
    ModularTcp) security=$([[ $secure == 1 ]] && echo TLS || echo insecure) level=1 ;;
    ModularKcp|Kcp) security=$([[ $secure == 1 ]] && echo DTLS || echo insecure) level=$multiplex ;;
    Tcp) security=none level=$multiplex ;;
    RakNet) security=none level="" ;;
  esac
  [[ $type == ModularKcp ]] && level=1
  expect worker "worker: connecting over \"$type\", security $security${level:+, multiplex level $level}"
  expect worker 'worker: status 1 (OK), worker id "example-worker-1"'
  expect worker 'op: flag greeting = hello'
  expect worker 'op: add component 1000 to entity 100, name "lantern"'
  expect worker 'op: authority over component 1000 of entity 100: authoritative'
  expect worker 'op: update of component 1000 of entity 100, field 2 = 21.5'
  expect worker "op: command request 1 from \"$caller\" for component 1000, command 1"
  expect worker 'op: command response 0, status 1'
  expect worker 'op: disconnect (status 12)'
  for message in 'component update' 'command request' 'command response' pong; do
    expect peer "received $message"
  done
fi
exit $failed
