// Cost of the host calls ksn_poll and ksn_add, from one thread and from eight
// at once, while the engine idles and while downloads run. Every call takes
// the one job lock, so the busy case shows what the worker's passes cost the
// host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_env.h"
#include "kestrun.h"

namespace {

bench::Data data;
std::unique_ptr<kt::Nginx> nginx;
std::unique_ptr<kt::TempDir> out_dir;

// Four downloads of the big file, 4 connections each, limited to 32 MB/s so
// that they run for the whole busy phase; replaced when one ends.
constexpr int kBusyDownloads = 4;
std::mutex busy_mu;
std::vector<int32_t> busy_ids;
int busy_serial = 0;

void ensure_busy() {
  const std::lock_guard<std::mutex> lock(busy_mu);
  for (size_t i = 0; i < busy_ids.size();) {
    if (ksn_poll(busy_ids[i], nullptr, nullptr, nullptr, nullptr) >=
        KSN_COMPLETE) {
      ksn_forget(busy_ids[i]);
      busy_ids.erase(busy_ids.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  while (static_cast<int>(busy_ids.size()) < kBusyDownloads) {
    const std::string out = "busy" + std::to_string(busy_serial++) + ".bin";
    busy_ids.push_back(ksn_add(nginx->url("big.bin").c_str(),
                               out_dir->path().c_str(), out.c_str(), 4,
                               32 * 1000 * 1000, 1));
  }
  // Running, not just queued: the engine reports bytes for each.
  kt::wait_until(
      [] {
        for (int32_t id : busy_ids) {
          int64_t done = 0;
          if (ksn_poll(id, &done, nullptr, nullptr, nullptr) != KSN_ACTIVE ||
              done == 0)
            return false;
        }
        return true;
      },
      std::chrono::seconds(10));
}

void ensure_idle() {
  const std::lock_guard<std::mutex> lock(busy_mu);
  if (busy_ids.empty()) return;
  for (int32_t id : busy_ids) ksn_forget(id);
  busy_ids.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// The job polled: a finished small download when idle, a running one when busy.
int32_t idle_job = 0;

void set_condition(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  if (state.range(0) == 0)
    ensure_idle();
  else
    ensure_busy();
}

int32_t job_to_poll(const benchmark::State& state) {
  if (state.range(0) == 0) return idle_job;
  return busy_ids[static_cast<size_t>(state.thread_index()) % busy_ids.size()];
}

void BM_poll(benchmark::State& state) {
  set_condition(state);
  const int32_t id = job_to_poll(state);
  int64_t done = 0, total = 0, speed = 0;
  int32_t err = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ksn_poll(id, &done, &total, &speed, &err));
  }
  state.SetItemsProcessed(state.iterations());
}

// An empty URI: the worker hands it over and the engine creates no download,
// so the engine's queue stays as the condition set it. Records are forgotten
// after the timed loop.
void BM_add(benchmark::State& state) {
  set_condition(state);
  std::vector<int32_t> ids;
  ids.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    ids.push_back(ksn_add("", "", "", 1, 0, 1));
  }
  state.SetItemsProcessed(state.iterations());
  if (!ids.empty() && ids.front() < 0) state.SkipWithError("ksn_add refused");
  for (int32_t id : ids) ksn_forget(id);
}

// Arg: 0 idle engine, 1 downloads running. Idle cases are registered first.
BENCHMARK(BM_poll)
    ->ArgName("busy")
    ->Arg(0)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_add)
    ->ArgName("busy")
    ->Arg(0)
    ->Threads(1)
    ->Threads(8)
    ->Iterations(50000)
    ->UseRealTime();
BENCHMARK(BM_poll)
    ->ArgName("busy")
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_add)
    ->ArgName("busy")
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Iterations(50000)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  data = bench::Data::from_env();
  nginx = bench::start_nginx(data);
  out_dir = std::make_unique<kt::TempDir>("kestrun-bench-calls-");
  if (ksn_start(nullptr) != 1) {
    std::fprintf(stderr, "ksn_start failed\n");
    ksn_stop();
    return 1;
  }
  idle_job = ksn_add(nginx->url("small/s000.bin").c_str(),
                     out_dir->path().c_str(), "idle.bin", 1, 0, 1);
  if (bench::wait_final(idle_job, std::chrono::seconds(20)) != KSN_COMPLETE) {
    std::fprintf(stderr, "the small download did not complete\n");
    ksn_stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  ensure_idle();
  ksn_stop();
  benchmark::Shutdown();
  out_dir.reset();
  nginx.reset();
  return 0;
}
