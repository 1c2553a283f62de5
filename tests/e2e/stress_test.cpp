// Load: host threads calling everything at once while real downloads run and
// the engine is stopped and started again and again. Run under
// ThreadSanitizer and AddressSanitizer too; there, a race or a leak in the
// library fails the test process even when every assertion holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "kestrun.h"
#include "test_servers.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUN_TEST_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace e2e;

// What one job's poll may show at any moment.
::testing::AssertionResult plausible(const Poll& p) {
  if (p.state < KSN_WAITING || p.state > KSN_REMOVED)
    return ::testing::AssertionFailure() << "state " << p.state;
  if (p.completed < 0 || p.total < 0 || p.speed < 0 || p.error < -1)
    return ::testing::AssertionFailure()
           << "completed " << p.completed << " total " << p.total << " speed "
           << p.speed << " error " << p.error;
  if (p.total > 0 && p.completed > p.total)
    return ::testing::AssertionFailure()
           << "completed " << p.completed << " of " << p.total;
  return ::testing::AssertionSuccess();
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::make_hermetic();
    kt::write_file(root.file("small.bin"), 40000, 1);
    kt::write_file(root.file("big.bin"), 1 << 20, 2);
    kt::NginxOptions options(root.path());
    options.limited_rate = "200k";
    nginx = kt::Nginx::start(options);
  }
  void TearDown() override { ksn_stop(); }

  kt::TempDir root{"kestrun-root-"};
  kt::TempDir out{"kestrun-out-"};
  std::unique_ptr<kt::Nginx> nginx;
};

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST_F(Stress, HostThreadsCallEverythingWhileTheEngineStopsAndStarts) {
  const std::vector<std::string> uris = {nginx->url("/small.bin"),
                                         nginx->url("/big.bin"),
                                         nginx->url("/slow/small.bin"),
                                         nginx->url("/slow/big.bin"),
                                         nginx->url("/missing.bin"),
                                         "",
                                         "not a url",
                                         "gopher://127.0.0.1/"};
  ASSERT_EQ(ksn_start(nullptr), 1);

  constexpr int kThreads = 6;
  const auto deadline = Clock::now() + 6s;
  std::atomic<int32_t> highest{0};
  std::atomic<bool> running{true};

  struct Seen {
    std::vector<int32_t> issued;  // in the order this thread got them
    std::set<int32_t> forgotten;  // by this thread
    std::map<int32_t, std::pair<std::string, std::string>>
        files;  // source, output
    int adds_refused = 0;
  };
  std::vector<Seen> seen(kThreads);

  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      Seen& mine = seen[t];
      auto pick = [&](uint32_t n) { return static_cast<int32_t>(rng() % n); };
      int n = 0;
      // Adds are spaced out so that the engine's queue stays short enough
      // for a stop to end it quickly, and cancels and forgets of real jobs
      // so that some transfers get to finish; the other calls run flat out.
      auto next_add = Clock::now();
      auto next_drop = Clock::now();
      auto drop_now = [&] {
        if (Clock::now() < next_drop) return false;
        next_drop = Clock::now() + std::chrono::milliseconds(150 + pick(300));
        return true;
      };
      while (running) {
        switch (pick(10)) {
          case 0: {  // add; refused while the engine is stopped or starting
            if (Clock::now() < next_add) break;
            next_add = Clock::now() + std::chrono::milliseconds(20 + pick(60));
            const std::string name =
                "t" + std::to_string(t) + "-" + std::to_string(n++) + ".bin";
            const size_t which = pick(uris.size());
            const std::string& uri = uris[which];
            const int32_t id =
                ksn_add(uri.c_str(), out.path().c_str(), name.c_str(),
                        pick(20) - 2, pick(2) ? 0 : 100000, pick(2));
            if (id == -1) {
              ++mine.adds_refused;
              break;
            }
            EXPECT_TRUE(mine.issued.empty() || id > mine.issued.back())
                << "id " << id << " after " << mine.issued.back();
            mine.issued.push_back(id);
            if (which < 4)
              mine.files[id] = {which % 2 ? "big.bin" : "small.bin", name};
            int32_t h = highest.load();
            while (id > h && !highest.compare_exchange_weak(h, id)) {
            }
            break;
          }
          case 1:
          case 2:
          case 3:
          case 4: {  // poll one of mine
            if (mine.issued.empty()) break;
            const int32_t id = mine.issued[pick(mine.issued.size())];
            const Poll p = poll(id);
            if (mine.forgotten.count(id))
              EXPECT_EQ(p.state, -1) << "forgotten job " << id;
            else
              EXPECT_TRUE(plausible(p)) << "job " << id;
            break;
          }
          case 5: {  // poll anyone's, or an id never issued
            const int32_t h = highest.load();
            // An issued one, or far above the highest id seen: an id just
            // above it may be issued by now.
            const int32_t ids[] = {
                h > 0 ? 1 + pick(h) : 0, 0, -1, kMax, kMin, h + 1000000};
            const int32_t id = ids[pick(6)];
            const Poll p = poll(id);
            if (id <= 0 || id > h) {
              EXPECT_EQ(p.state, -1) << "id " << id << " never issued";
            } else if (p.state != -1) {
              EXPECT_TRUE(plausible(p)) << "job " << id;
            }
            break;
          }
          case 6:
          case 7: {  // cancel anyone's, or an id never issued
            const int32_t h = highest.load();
            const int32_t ids[] = {0, -1, kMax, kMin, 1 + pick(h + 1)};
            ksn_cancel(ids[pick(drop_now() ? 5 : 4)]);
            break;
          }
          case 8: {  // forget one of mine
            if (mine.issued.empty() || !drop_now()) break;
            const int32_t id = mine.issued[pick(mine.issued.size())];
            ksn_forget(id);
            mine.forgotten.insert(id);
            EXPECT_EQ(poll(id).state, -1) << "just forgotten: " << id;
            break;
          }
          default: {  // forget an id never issued
            const int32_t ids[] = {0, -1, kMax, kMin, highest.load() + 1000000};
            ksn_forget(ids[pick(5)]);
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 + pick(500)));
      }
    });
  }

  // Only this thread starts and stops the engine, never two at once.
  int cycles = 0;
  std::mt19937 rng(7);
  while (Clock::now() < deadline) {
    // Sessions short and long enough for transfers to start and finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1200));
    ksn_stop();
    if (rng() % 3 == 0) ksn_stop();  // a second stop finds no worker
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
    EXPECT_EQ(ksn_start(nullptr), 1);
    EXPECT_EQ(ksn_start("ignored.log"), 1);  // already running
    ++cycles;
  }
  running = false;
  for (auto& h : hosts) h.join();

  std::set<int32_t> all;
  size_t refused = 0;
  for (const Seen& s : seen) {
    all.insert(s.issued.begin(), s.issued.end());
    refused += s.adds_refused;
  }
  size_t issued = 0;
  for (const Seen& s : seen) issued += s.issued.size();
  EXPECT_EQ(all.size(), issued) << "an id was issued twice";
  ASSERT_FALSE(all.empty());
  // Ids are 1, 2, 3... with none skipped: a refused add uses none.
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), static_cast<int32_t>(all.size()));
  int states[KSN_REMOVED + 1] = {};
  for (const Seen& s : seen)
    for (const int32_t id : s.issued) {
      const Poll p = poll(id);
      if (s.forgotten.count(id)) {
        EXPECT_EQ(p.state, -1) << id;
      } else {
        EXPECT_TRUE(plausible(p)) << "job " << id;
        if (p.state >= 0 && p.state <= KSN_REMOVED) ++states[p.state];
        // Each completed job wrote its own source under its own name.
        if (p.state != KSN_COMPLETE) continue;
        const auto f = s.files.find(id);
        ASSERT_NE(f, s.files.end())
            << "job " << id << " had nothing to download";
        EXPECT_TRUE(kt::same_contents(out.file(f->second.second),
                                      root.file(f->second.first)))
            << "job " << id << " -> " << f->second.second;
      }
    }
  EXPECT_EQ(poll(static_cast<int32_t>(all.size()) + 1).state, -1);
  std::cout << "[ stress   ] " << cycles << " stop/start cycles, " << issued
            << " jobs, " << refused << " adds refused; kept jobs waiting "
            << states[KSN_WAITING] << ", active " << states[KSN_ACTIVE]
            << ", complete " << states[KSN_COMPLETE] << ", error "
            << states[KSN_ERROR] << ", removed " << states[KSN_REMOVED] << "\n";

  // The engine still works after all of it. Forgetting the jobs first takes
  // their downloads out of the engine's queue.
  for (const int32_t id : all) ksn_forget(id);
  const int32_t id = ksn_add(nginx->url("/small.bin").c_str(),
                             out.path().c_str(), "after.bin", 4, 0, 1);
  ASSERT_EQ(id, static_cast<int32_t>(all.size()) + 1);
  ASSERT_TRUE(
      kt::wait_until([&] { return poll(id).state == KSN_COMPLETE; }, 30s))
      << "state " << poll(id).state;
  EXPECT_TRUE(kt::same_contents(out.file("after.bin"), root.file("small.bin")));
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value;
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

// Many sessions, each with a finished, a failed, a cancelled and a running
// download. LeakSanitizer checks the library's own memory at exit; resident
// memory is only watched for a gross leak (such as a session's 64 MiB disk
// cache kept per cycle).
TEST_F(Stress, ManyStartStopCyclesWithDownloadsLeakNothing) {
  constexpr int kCycles = 10;
  long after_warm_up = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(ksn_start(cycle % 2 ? out.file("engine.log").c_str() : nullptr),
              1);
    const std::string dir = out.path();
    const int32_t done = ksn_add(nginx->url("/small.bin").c_str(), dir.c_str(),
                                 "done.bin", 2, 0, 1);
    const int32_t failed = ksn_add(nginx->url("/missing.bin").c_str(),
                                   dir.c_str(), "failed.bin", 1, 0, 1);
    const int32_t cancelled = ksn_add(nginx->url("/slow/big.bin").c_str(),
                                      dir.c_str(), "cancelled.bin", 1, 0, 1);
    const int32_t running = ksn_add(nginx->url("/slow/big.bin").c_str(),
                                    dir.c_str(), "running.bin", 2, 0, 1);
    const int32_t nothing = ksn_add("", dir.c_str(), "x", 1, 0, 1);
    ASSERT_EQ(nothing, 5 * cycle + 5);
    ASSERT_TRUE(kt::wait_until(
        [&] {
          return poll(done).state == KSN_COMPLETE &&
                 poll(failed).state == KSN_ERROR &&
                 poll(running).state == KSN_ACTIVE;
        },
        30s));
    ksn_cancel(cancelled);
    if (cycle % 3 == 0) ksn_forget(running);  // forgotten while running
    ksn_stop();
    for (const int32_t id : {done, failed, cancelled, running, nothing})
      ksn_forget(id);
    if (cycle == 1) after_warm_up = resident_kib();
  }
  const long at_end = resident_kib();
  std::cout << "[ memory   ] resident " << after_warm_up
            << " KiB after 2 cycles, " << at_end << " KiB after " << kCycles
            << "\n";
#ifndef KESTRUN_TEST_SANITIZED
  // The sanitizers keep freed memory in quarantine: no measure there.
  EXPECT_LT(at_end - after_warm_up, 64 * 1024);
#endif
}

}  // namespace
