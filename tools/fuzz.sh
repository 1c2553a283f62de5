#!/usr/bin/env bash
# Builds the call-sequence fuzzer (the library's sources against the stand-in
# engine, with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs it for a bounded time. Usage: bash tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build-fuzz
mkdir -p "$out/corpus"
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Wall -Wextra -DKESTRUN_BUILDING
       -Iinclude -Isrc -Itests/fake $(pkg-config --cflags libaria2))
clang++ "${flags[@]}" src/*.cpp tests/fake/fake_engine.cpp \
  tests/fuzz/api_fuzzer.cpp -pthread -o "$out/api_fuzzer"
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# -timeout: one input that hangs fails the run; -rss_limit_mb: a gross leak.
"$out/api_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -max_len=1024 -len_control=0 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
