#!/usr/bin/env bash
# Compiles the library's sources for Windows x86-64 with the MinGW-w64 cross
# compiler. No engine build for Windows exists here, so nothing is linked:
# every source gets a syntax check, the exported functions' object is really
# compiled and its export directives are read, and a C host compiled against
# the header must import the six functions from the DLL.
# Usage: bash tools/windows-syntax-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=x86_64-w64-mingw32-g++-posix
cc=x86_64-w64-mingw32-gcc-posix
objcopy=x86_64-w64-mingw32-objcopy
nm=x86_64-w64-mingw32-nm
for tool in "$cxx" "$cc" "$objcopy" "$nm"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash tools/install-deps.sh)"; exit 1; }
done
aria2_header=${ARIA2_HEADER:-/usr/include/aria2/aria2.h}

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-win.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Only the engine's header: no other Linux system header may leak in.
mkdir -p "$work/inc/aria2"
cp "$aria2_header" "$work/inc/aria2/aria2.h"

flags=(-std=c++17 -Wall -Wextra -Werror -DKESTRUN_BUILDING -Iinclude -Isrc -I"$work/inc")
fail=0
for src in src/*.cpp; do
  if ! "$cxx" "${flags[@]}" -fsyntax-only "$src"; then
    echo "FAIL: $src does not compile for Windows"; fail=1
  fi
done
"$cxx" "${flags[@]}" -fsyntax-only -x c++ src/platform.h || { echo "FAIL: src/platform.h"; fail=1; }

expected="ksn_add ksn_cancel ksn_forget ksn_poll ksn_start ksn_stop"

# The library side: each of the six functions carries an export directive.
"$cxx" "${flags[@]}" -c src/api.cpp -o "$work/api.o"
"$objcopy" -O binary --only-section=.drectve "$work/api.o" "$work/drectve.bin"
exports=$(tr -d '\000' <"$work/drectve.bin" | tr ' ' '\n' \
  | sed -n 's/^-export:"\{0,1\}\([A-Za-z_0-9]*\)"\{0,1\}$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
if [[ "$exports" != "$expected" ]]; then
  echo "FAIL: exports of api.cpp: '$exports', expected '$expected'"; fail=1
fi

# The host side: without KESTRUN_BUILDING the header imports from the DLL, and
# the C calling convention leaves the names unmangled.
cat >"$work/host.c" <<'C'
#include "kestrun.h"
int main(void) {
  int64_t c, t, s;
  int32_t e;
  ksn_start(0);
  ksn_cancel(ksn_add("", "", "", 1, 0, 1));
  ksn_forget(1);
  ksn_stop();
  return ksn_poll(1, &c, &t, &s, &e) == -1 ? 0 : 1;
}
C
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -Iinclude -c "$work/host.c" -o "$work/host.o"
imports=$("$nm" -u "$work/host.o" | awk '{print $NF}' | sed -n 's/^__imp_\(ksn_.*\)$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
if [[ "$imports" != "$expected" ]]; then
  echo "FAIL: host imports '$imports', expected '$expected'"; fail=1
fi
# The same header as C++ must give the same unmangled imports.
"$cxx" -std=c++17 -Wall -Wextra -Werror -Iinclude -x c++ -c "$work/host.c" -o "$work/hostxx.o"
importsxx=$("$nm" -u "$work/hostxx.o" | awk '{print $NF}' | sed -n 's/^__imp_\(ksn_.*\)$/\1/p' | sort | tr '\n' ' ' | sed 's/ $//')
if [[ "$importsxx" != "$expected" ]]; then
  echo "FAIL: C++ host imports '$importsxx', expected '$expected'"; fail=1
fi

if ((fail)); then exit 1; fi
echo "windows syntax check: ok ($(ls src/*.cpp | wc -l) sources; exports and imports: $expected)"
