// The engine driven directly, with the library's own option lists: how long
// one step of an idle engine lasts, and how long a small download takes from
// addUri to complete when nothing but the engine's own pacing is in the way.
// Prints a Markdown section.
#include <aria2/aria2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_env.h"
#include "engine_options.h"
#include "job_table.h"

using bench::Clock;

int main() {
  const bench::Data data = bench::Data::from_env();
  auto nginx = bench::start_nginx(data);
  kt::TempDir out("kestrun-bench-engine-");

  aria2::libraryInit();
  aria2::SessionConfig config;
  config.keepRunning = true;
  config.useSignalHandler = false;
  aria2::Session* session =
      aria2::sessionNew(kestrun::global_options(""), config);
  if (session == nullptr) {
    std::fprintf(stderr, "sessionNew failed\n");
    return 1;
  }

  std::vector<double> idle_ms;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    aria2::run(session, aria2::RUN_ONCE);
    idle_ms.push_back(bench::seconds_since(t0) * 1e3);
  }

  std::vector<double> add_ms, steps;
  for (int i = 0; i < 8; ++i) {
    kestrun::DownloadRequest r;
    r.uri = nginx->url("small/s00" + std::to_string(i) + ".bin");
    r.dir = out.path();
    r.out = "e" + std::to_string(i) + ".bin";
    const auto t0 = Clock::now();
    aria2::A2Gid gid = 0;
    aria2::addUri(session, &gid, {r.uri}, kestrun::download_options(r), -1);
    int n = 0;
    bool complete = false;
    while (!complete && bench::seconds_since(t0) < 20) {
      aria2::run(session, aria2::RUN_ONCE);
      ++n;
      aria2::DownloadHandle* h = aria2::getDownloadHandle(session, gid);
      complete = h != nullptr && h->getStatus() == aria2::DOWNLOAD_COMPLETE;
      if (h != nullptr) aria2::deleteDownloadHandle(h);
    }
    add_ms.push_back(bench::seconds_since(t0) * 1e3);
    steps.push_back(n);
    // Let the engine fall idle again, as between two host requests.
    aria2::run(session, aria2::RUN_ONCE);
  }
  aria2::shutdown(session, true);
  for (int i = 0; i < 50 && aria2::run(session, aria2::RUN_ONCE) == 1; ++i) {
  }
  aria2::sessionFinal(session);
  aria2::libraryDeinit();

  std::printf(
      "### The engine alone (libaria2, the library's option lists)\n\n");
  std::printf("| measure | median | min | max |\n|---|---|---|---|\n");
  auto row = [](const char* what, std::vector<double> v, const char* unit) {
    std::sort(v.begin(), v.end());
    std::printf("| %s | %.1f %s | %.1f %s | %.1f %s |\n", what,
                bench::median(v), unit, v.front(), unit, v.back(), unit);
  };
  row("one step of an idle engine (`run(RUN_ONCE)`)", idle_ms, "ms");
  row("small file: `addUri` -> complete, engine driven directly", add_ms, "ms");
  row("engine steps for it", steps, "");
  std::printf("\n");
  return 0;
}
