#!/usr/bin/env bash
# Builds kestrun and runs every test: the plain build, the same suite under
# AddressSanitizer+UndefinedBehaviorSanitizer (with LeakSanitizer) and under
# ThreadSanitizer, then the call-sequence fuzzer for a bounded time.
# Usage: bash tools/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
here=$PWD

build_and_test() {  # DIR [CMAKE ARGS...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

build_and_test build

# Any sanitizer report fails the test process, and with it the run. The
# suppression file only covers the engine's process-wide set-up.
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
LSAN_OPTIONS=suppressions=$here/tests/sanitizers/lsan.supp \
  build_and_test build-asan -DKESTRUN_SANITIZE=address,undefined

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -DKESTRUN_SANITIZE=thread

bash tools/fuzz.sh 60
bash tools/windows-syntax-check.sh
