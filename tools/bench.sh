#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them all against servers on
# 127.0.0.1, prints the results and writes them, with the machine they ran
# on, to BENCHMARKS.md. Usage: bash tools/bench.sh   (about 6 minutes)
# KESTRUN_BENCH_MIB sets the bulk file's size (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash tools/install-deps.sh
build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_calls bench_pass bench_engine_step bench_host

data=$(mktemp -d "${TMPDIR:-/tmp}/kestrun-bench-data.XXXXXX")
trap 'rm -rf "$data"' EXIT
chmod 755 "$data"
mib=${KESTRUN_BENCH_MIB:-1024}
echo "making a ${mib} MiB file and 200 small files in $data" >&2
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$data/big.bin"
mkdir -m 755 "$data/small"
for i in $(seq -f %03g 0 199); do head -c 65536 /dev/urandom >"$data/small/s$i.bin"; done
chmod -R a+rX "$data"
export KESTRUN_BENCH_DATA=$data
# The programs make their own hermetic HOME; no proxy reaches loopback.
unset http_proxy https_proxy ftp_proxy all_proxy HTTP_PROXY HTTPS_PROXY FTP_PROXY ALL_PROXY no_proxy NO_PROXY

# Kept in the build directory, so the report can be made again from them.
res=$root/$build/bench-results
rm -rf "$res"
mkdir -p "$res"
echo "== host call cost" >&2
"$build/bench/bench_calls" --benchmark_out="$res/calls.json" --benchmark_out_format=json >&2
echo "== table walk per step" >&2
"$build/bench/bench_pass" --benchmark_out="$res/pass.json" --benchmark_out_format=json >&2
echo "== the engine alone" >&2
"$build/bench/bench_engine_step" >"$res/engine.md"
echo "== whole downloads" >&2
"$build/bench/bench_host" >"$res/host.md"

/usr/bin/python3 "$root/tools/bench_report.py" "$res" >"$root/BENCHMARKS.md"
cat "$root/BENCHMARKS.md"
