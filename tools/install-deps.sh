#!/usr/bin/env bash
# Installs the Debian packages kestrun needs. Run as root (or through sudo) on
# Debian 12.
#   bash tools/install-deps.sh        everything: build, tests, benchmarks
#   bash tools/install-deps.sh host   only building the library and the
#                                     example host, and running it
set -euo pipefail
packages=(
  # build, and the engine's trust store for HTTPS
  cmake ninja-build g++ pkg-config libaria2-0-dev ca-certificates
)
if [[ "${1:-}" != host ]]; then
  packages+=(
    # tests: GoogleTest, real servers on loopback, certificates, sanitizers
    libgtest-dev googletest nginx-light python3-pyftpdlib openssl curl aria2
    clang libclang-rt-14-dev valgrind
    # the Windows cross-check (tools/windows-syntax-check.sh)
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    # benchmarks (tools/bench.sh)
    libbenchmark-dev
  )
fi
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
