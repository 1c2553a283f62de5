/*
 * Reads and checks the benchmark data directory, starts nginx over it, and gives the programs a
 * shared polling loop and median. Data::from_env comes first, because its directory feeds
 * start_nginx. wait_final turns repeated ksn_poll calls into one state and one first-byte time,
 * from which callers compute durations.
 */
#include "bench_env.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kestrun.h"

namespace bench {

namespace {
int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}
}  // namespace

Data Data::from_env() {
  const char* dir = std::getenv("KESTRUN_BENCH_DATA");
  Data d;
  d.dir = dir != nullptr ? dir : "";
  d.big_size = d.dir.empty() ? -1 : file_size(d.big());
  d.small_size = d.dir.empty() ? -1 : file_size(d.dir + "/small/s000.bin");
  // A missing file gives -1 and an empty one 0; both stop the program here, before any rate is
  // computed from the size.
  if (d.big_size <= 0 || d.small_size <= 0) {
    std::fprintf(stderr,
                 "KESTRUN_BENCH_DATA must name a directory with big.bin and "
                 "small/s000.bin..s199.bin (run: bash tools/bench.sh)\n");
    std::exit(2);
  }
  return d;
}

std::unique_ptr<kt::Nginx> start_nginx(const Data& data) {
  kt::make_hermetic();
  kt::NginxOptions o(data.dir);
  o.limited_rate = "64k";
  o.lifetime = std::chrono::seconds(900);
  return kt::Nginx::start(o);
}

int32_t wait_final(int32_t id, std::chrono::milliseconds timeout,
                   Clock::time_point* first_byte,
                   std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + timeout;
  bool seen_bytes = false;
  int32_t state = -1;
  for (;;) {
    int64_t done = 0, total = 0, speed = 0;
    int32_t err = 0;
    state = ksn_poll(id, &done, &total, &speed, &err);
    if (!seen_bytes && done > 0) {
      seen_bytes = true;
      if (first_byte != nullptr) *first_byte = Clock::now();
    }
    // A negative state ends the wait too. The poll comes before the deadline check, so a timeout
    // of 0 still polls once.
    if (state >= KSN_COMPLETE || state < 0) break;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(step);
  }
  if (!seen_bytes && first_byte != nullptr) *first_byte = Clock::now();
  return state;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // {1, 2, 4, 8} gives (2 + 4) / 2 = 3; {1, 2, 4} gives v[1] = 2.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
