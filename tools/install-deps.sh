#!/usr/bin/env bash
# Installs every Debian package that building, testing and running kestrun
# needs. Run as root (or through sudo) on Debian 12.
set -euo pipefail
packages=(
  # build
  cmake ninja-build g++ pkg-config libaria2-0-dev
  # tests: GoogleTest, real servers on loopback, certificates, sanitizers
  libgtest-dev googletest nginx-light python3-pyftpdlib openssl curl aria2
  clang libclang-rt-14-dev valgrind
  # the Windows cross-check (tools/windows-syntax-check.sh)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  # benchmarks (tools/bench.sh)
  libbenchmark-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
