#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the peers need.
# Idempotent: does nothing (and prints nothing) when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev openssl libnghttp2-dev libzstd-dev zstd zlib1g-dev gzip
  nlohmann-json3-dev libutfcpp-dev libdivide-dev libconcurrentqueue-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev python3-protobuf python3
  clang libclang-rt-dev coreutils iproute2
  python3-grpcio python3-h2 python3-zstandard libdivsufsort-dev
  libgrpc++-dev protobuf-compiler-grpc libenet-dev
  libgf-complete-dev libisal-dev libcm256cc-dev
)

# One dpkg-query for all of them: a call per package took 20 s on a
# loaded machine, on every `make test` and `make example`. A package dpkg
# has never heard of is missing from the output, so it counts as missing.
declare -A installed=()
while read -r name; do installed[$name]=1; done < <(
  dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
    awk '/ install ok installed$/ {sub(/:.*/, "", $1); print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
