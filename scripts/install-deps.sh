#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev libarchive-dev libzip-dev libyaml-cpp-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libtomlplusplus-dev libinih-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  apache2 apache2-utils tmux zip unzip curl ca-certificates
  systemd  # systemd-analyze, for checking the service unit
  libarchive-tools supervisor  # bsdtar and supervisord, the benchmarks' baselines
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The distribution's apache2 service is not used; the tests and the demo start private instances.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now apache2 >/dev/null 2>&1 || true; fi
# Likewise the distribution's supervisor service: the agents benchmark runs a private supervisord.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now supervisor >/dev/null 2>&1 || true; fi
