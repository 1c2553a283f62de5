// The worker's per-step costs that grow with the job table, timed on the
// library's own code with the stand-in engine: one refresh pass (which walks
// every record after each engine step) and one download event (whose record
// update looks the download up among all records). Settled records cost only
// the walk; unsettled ones also ask the engine for a status handle (here the
// stand-in's, so the engine's own lookup is not in these numbers).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <mutex>

#include "fake_engine.h"
#include "job_table.h"
#include "progress.h"

namespace {

void fill(int64_t settled, int64_t unsettled) {
  kestrun::jobs.clear();
  fake::reset();
  int32_t id = 1;
  for (int64_t i = 0; i < settled; ++i, ++id) {
    kestrun::JobStatus& job = kestrun::jobs[id];
    job.gid = static_cast<aria2::A2Gid>(id);
    job.state = kestrun::Complete;
    job.settled = true;
  }
  for (int64_t i = 0; i < unsettled; ++i, ++id) {
    kestrun::JobStatus& job = kestrun::jobs[id];
    job.gid = static_cast<aria2::A2Gid>(id);
    fake::Download d;
    d.status = aria2::DOWNLOAD_WAITING;
    fake::set_download(job.gid, d);
  }
}

void BM_refresh_pass(benchmark::State& state) {
  fill(state.range(0), state.range(1));
  for (auto _ : state) {
    const std::lock_guard<std::mutex> lock(kestrun::job_mutex);
    kestrun::refresh_stage(nullptr);
  }
  state.counters["records"] = static_cast<double>(kestrun::jobs.size());
  kestrun::jobs.clear();
}
BENCHMARK(BM_refresh_pass)
    ->ArgNames({"settled", "unsettled"})
    ->Args({0, 0})
    ->Args({100000, 0})
    ->Args({0, 2000})
    ->Args({0, 8000})
    ->Unit(benchmark::kMicrosecond);

// An event for the last record: the callback scans the whole table.
void BM_download_event(benchmark::State& state) {
  fill(state.range(0), 1);
  const auto gid = static_cast<aria2::A2Gid>(state.range(0) + 1);
  for (auto _ : state) {
    kestrun::record_download_event(nullptr, aria2::EVENT_ON_DOWNLOAD_START,
                                   gid);
  }
  kestrun::jobs.clear();
}
BENCHMARK(BM_download_event)
    ->ArgName("settled")
    ->Arg(0)
    ->Arg(2000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// Heap bytes one job record takes in the table (glibc's count of bytes in
// use, so the allocator's own header is included).
void BM_record_memory(benchmark::State& state) {
  const int64_t n = state.range(0);
  double per_record = 0;
  for (auto _ : state) {
    kestrun::jobs.clear();
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    for (int32_t id = 1; id <= n; ++id) kestrun::jobs[id];
    const size_t after = mallinfo2().uordblks;
    per_record = static_cast<double>(after - before) / static_cast<double>(n);
    kestrun::jobs.clear();
  }
  state.counters["bytes_per_record"] = per_record;
}
BENCHMARK(BM_record_memory)
    ->ArgName("records")
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
