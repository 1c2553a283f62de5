// Shared set-up of the benchmark programs: the data directory tools/bench.sh
// made, a hermetic engine environment and a loopback nginx serving the data.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "test_servers.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The files every program reads, from $KESTRUN_BENCH_DATA (made by
// tools/bench.sh): big.bin (1 GiB by default) and small/s000.bin ...
// small/s199.bin (64 KiB each).
struct Data {
  std::string dir;
  std::string big() const { return dir + "/big.bin"; }
  int64_t big_size = 0;
  int64_t small_size = 0;
  static Data from_env();  // exits with a message when it is missing
};

// make_hermetic() plus a loopback nginx over data.dir, rate-limited under
// /slow/ (64 KiB/s per connection).
std::unique_ptr<kt::Nginx> start_nginx(const Data& data);

// Polls job `id` every `step` until it is final (Complete, Error, Removed) or
// `timeout`; returns the last state. `first_byte` gets the time the job was
// first seen with bytes (or the end, when never).
int32_t wait_final(
    int32_t id, std::chrono::milliseconds timeout,
    Clock::time_point* first_byte = nullptr,
    std::chrono::milliseconds step = std::chrono::milliseconds(5));

double median(std::vector<double> v);

}  // namespace bench
