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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
