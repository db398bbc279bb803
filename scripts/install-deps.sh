#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed at most once, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format ccache
  clang libclang-rt-14-dev lld
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libnng-dev
  libyaml-cpp-dev nlohmann-json3-dev libtomlplusplus-dev
  libcli11-dev libfmt-dev
  libcurl4-openssl-dev
  libzstd-dev libarchive-dev
  libssl-dev uuid-dev zlib1g-dev
  libexpected-dev
  libabsl-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev
  golang-go golang-github-hashicorp-yamux-dev golang-google-grpc-dev golang-goprotobuf-dev
  openssl procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
