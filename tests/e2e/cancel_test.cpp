// Cancelling and forgetting jobs against the real engine and nginx.
//
// What the engine does after a cancel is seen from outside: the job's state,
// the file on disk, and nginx's access log, which gets a line when a request
// ends (also when the client drops it, with the bytes sent so far). A line
// that never appears, even after ksn_stop closed every engine connection,
// means the engine never asked for that URI.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "kestrun.h"
#include "test_servers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace e2e;

constexpr size_t kBig = 4 << 20;     // far more than /slow/ sends in a test
constexpr size_t kSmall = 64 << 10;  // done within an engine step or two

// Waits for all of them together; on failure names the ones that lag.
::testing::AssertionResult all_reach(const std::vector<int32_t>& ids,
                                     int32_t state,
                                     std::chrono::milliseconds timeout = 15s) {
  auto lagging = [&] {
    std::vector<int32_t> out;
    for (const int32_t id : ids)
      if (ksn_poll(id, 0, 0, 0, 0) != state) out.push_back(id);
    return out;
  };
  if (kt::wait_until([&] { return lagging().empty(); }, timeout))
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "not in state " << state << ":";
  for (const int32_t id : lagging()) failure << " " << id << poll(id);
  return failure;
}

// Active with bytes already in: the engine has a connection open.
bool wait_transferring(int32_t id, std::chrono::milliseconds timeout = 20s) {
  return kt::wait_until(
      [&] {
        const Poll p = poll(id);
        return p.state == KSN_ACTIVE && p.completed > 0;
      },
      timeout);
}

// True when every poll over `span` reads `state`.
bool stays(int32_t id, int32_t state, std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  do {
    if (ksn_poll(id, 0, 0, 0, 0) != state) return false;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < end);
  return true;
}

long long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size)
                                        : -1;
}

long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               t0)
      .count();
}

std::vector<kt::AccessEntry> entries_for(const kt::Nginx& nginx,
                                         const std::string& uri) {
  std::vector<kt::AccessEntry> out;
  for (const auto& e : nginx.access_log())
    if (e.uri == uri) out.push_back(e);
  return out;
}

class Cancel : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::make_hermetic();
    kt::write_file(served.file("big.bin"), kBig, 1);
    kt::write_file(served.file("small.bin"), kSmall, 2);
    nginx = kt::Nginx::start(kt::NginxOptions(served.path()));
    ASSERT_EQ(ksn_start(nullptr), 1);
  }
  void TearDown() override { ksn_stop(); }

  int32_t add(const std::string& path, const std::string& out,
              int32_t split = 1) {
    return ksn_add(nginx->url(path).c_str(), downloads.path().c_str(),
                   out.c_str(), split, 0, 1);
  }

  // After ksn_stop has closed every engine connection, no further request
  // ends: a line that appears now was a transfer still running.
  void expect_no_transfer_was_running_at_stop() {
    const size_t before = nginx->access_log().size();
    ksn_stop();
    EXPECT_FALSE(nginx->wait_for_log(
        [&](const std::vector<kt::AccessEntry>& log) {
          return log.size() != before;
        },
        1500ms))
        << "a request was still running when the engine stopped";
  }

  kt::TempDir served{"kestrun-served-"};
  kt::TempDir downloads{"kestrun-dl-"};
  std::unique_ptr<kt::Nginx> nginx;
};

// ------------------------------------------------- a running download

enum class How { Cancel, Forget };

class CancelRunning : public Cancel,
                      public ::testing::WithParamInterface<How> {};

TEST_P(CancelRunning, EngineDropsTheConnectionAndStopsWriting) {
  const std::string uri = "/slow/big.bin";
  const int32_t id = add(uri, "big.bin");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(wait_transferring(id)) << poll(id);

  const auto t0 = Clock::now();
  if (GetParam() == How::Cancel) {
    ksn_cancel(id);
    ASSERT_TRUE(wait_state(id, KSN_REMOVED)) << poll(id);
    std::printf("[ timing ] cancel -> Removed: %lld ms\n", ms_since(t0));
  } else {
    ksn_forget(id);
    EXPECT_EQ(poll(id).state, -1);
  }

  // The engine closed its one connection long before the file was sent.
  ASSERT_TRUE(nginx->wait_for_log(
      [&](const std::vector<kt::AccessEntry>&) {
        return !entries_for(*nginx, uri).empty();
      },
      10s))
      << "the connection stayed open";
  std::printf("[ timing ] %s -> connection closed: %lld ms\n",
              GetParam() == How::Cancel ? "cancel" : "forget", ms_since(t0));
  const auto served_log = entries_for(*nginx, uri);
  ASSERT_EQ(served_log.size(), 1u);
  EXPECT_LT(served_log[0].bytes_sent, static_cast<long long>(kBig / 4));

  // Past a full engine step the file is what it will stay.
  std::this_thread::sleep_for(1500ms);
  const long long size = file_size(downloads.file("big.bin"));
  if (GetParam() == How::Cancel) {
    EXPECT_TRUE(stays(id, KSN_REMOVED, 2s)) << poll(id);
    EXPECT_EQ(poll(id).error, 31) << "the engine's code for removed";
  } else {
    std::this_thread::sleep_for(2s);
  }
  EXPECT_EQ(file_size(downloads.file("big.bin")), size);
  EXPECT_LT(size, static_cast<long long>(kBig));
  EXPECT_EQ(poll(id).state, GetParam() == How::Cancel ? KSN_REMOVED : -1);

  expect_no_transfer_was_running_at_stop();
  EXPECT_EQ(entries_for(*nginx, uri).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, CancelRunning,
                         ::testing::Values(How::Cancel, How::Forget),
                         [](const ::testing::TestParamInfo<How>& info) {
                           return info.param == How::Cancel ? "Cancel"
                                                            : "Forget";
                         });

// ------------------------------------ a download the engine holds waiting

TEST_F(Cancel, DownloadWaitingInTheEngineIsRemovedAndNeverFetched) {
  // The session runs at most 16 downloads at once: the 17th waits.
  constexpr int kRunning = 16;
  auto uri = [](int n) { return "/slow/big.bin?n=" + std::to_string(n); };
  std::vector<int32_t> ids;
  for (int n = 1; n <= kRunning + 1; ++n) {
    ids.push_back(add(uri(n), "w" + std::to_string(n) + ".bin"));
    ASSERT_GT(ids.back(), 0);
  }
  const int32_t waiting = ids.back();
  ids.pop_back();
  ASSERT_TRUE(all_reach(ids, KSN_ACTIVE, 20s));
  // Error code -1 is the engine's "no result yet": the engine holds it.
  ASSERT_TRUE(kt::wait_until(
      [&] {
        const Poll p = poll(waiting);
        return p.state == KSN_WAITING && p.error == -1;
      },
      10s))
      << poll(waiting);

  const auto t0 = Clock::now();
  ksn_cancel(waiting);
  ASSERT_TRUE(wait_state(waiting, KSN_REMOVED)) << poll(waiting);
  std::printf(
      "[ timing ] cancel of an engine-waiting job -> Removed: %lld ms\n",
      ms_since(t0));
  for (const int32_t id : ids) EXPECT_EQ(poll(id).state, KSN_ACTIVE) << id;

  const auto t1 = Clock::now();
  for (const int32_t id : ids) ksn_cancel(id);
  EXPECT_TRUE(all_reach(ids, KSN_REMOVED));
  std::printf("[ timing ] 16 cancels -> all Removed: %lld ms\n", ms_since(t1));
  EXPECT_TRUE(nginx->wait_for_log(
      [&](const std::vector<kt::AccessEntry>& log) {
        return log.size() >= static_cast<size_t>(kRunning);
      },
      10s));

  // Sixteen free slots: a download still held would start now.
  EXPECT_TRUE(stays(waiting, KSN_REMOVED, 3s)) << poll(waiting);
  for (const int32_t id : ids) EXPECT_EQ(poll(id).state, KSN_REMOVED) << id;
  const Poll w = poll(waiting);
  EXPECT_EQ(w.completed, 0);
  EXPECT_EQ(w.speed, 0);
  // The engine keeps no result for a download it never started.
  EXPECT_EQ(w.error, -1);

  expect_no_transfer_was_running_at_stop();
  EXPECT_TRUE(entries_for(*nginx, uri(kRunning + 1)).empty());
  for (int n = 1; n <= kRunning; ++n) {
    const auto e = entries_for(*nginx, uri(n));
    ASSERT_EQ(e.size(), 1u) << uri(n);
    EXPECT_LT(e[0].bytes_sent, static_cast<long long>(kBig / 4)) << uri(n);
  }
}

// --------------------------------- racing the worker for a queued request

// Right after ksn_add the request may still be queued or already taken by
// the worker; which one is not up to the host. Either way the job ends
// Removed (or without a record), and the engine keeps no download of it.
TEST_F(Cancel, CancelOrForgetRightAfterAddLeavesNothingRunning) {
  constexpr int kRounds = 12;
  std::vector<int32_t> cancelled;
  std::vector<std::string> uris;
  for (int i = 0; i < kRounds; ++i) {
    const std::string uri = "/slow/big.bin?q=" + std::to_string(i);
    uris.push_back(uri);
    const int32_t id = add(uri, "q" + std::to_string(i) + ".bin");
    ASSERT_GT(id, 0);
    if (i % 2 == 0) {
      ksn_cancel(id);
      cancelled.push_back(id);
    } else {
      ksn_forget(id);
      EXPECT_EQ(poll(id).state, -1);
    }
  }
  EXPECT_TRUE(all_reach(cancelled, KSN_REMOVED));
  std::this_thread::sleep_for(1500ms);
  for (const int32_t id : cancelled)
    EXPECT_TRUE(stays(id, KSN_REMOVED, 200ms)) << id << " " << poll(id);

  expect_no_transfer_was_running_at_stop();
  for (const auto& uri : uris)
    for (const auto& e : entries_for(*nginx, uri))
      EXPECT_LT(e.bytes_sent, static_cast<long long>(kBig / 4)) << uri;
}

// ------------------------------------------------ nothing left to cancel

TEST_F(Cancel, FinishedJobsAndUnknownIdsAreLeftAlone) {
  const int32_t complete = add("/small.bin", "small.bin");
  const int32_t failed = add("/missing.bin", "missing.bin");
  const int32_t removed = add("/slow/big.bin", "big.bin");
  const int32_t forgotten = add("/slow/big.bin?f", "forgotten.bin");
  ASSERT_TRUE(wait_state(complete, KSN_COMPLETE, 15s)) << poll(complete);
  ASSERT_TRUE(wait_state(failed, KSN_ERROR, 15s)) << poll(failed);
  EXPECT_EQ(poll(failed).error, 3);
  ASSERT_TRUE(wait_transferring(removed)) << poll(removed);
  ksn_cancel(removed);
  ASSERT_TRUE(wait_state(removed, KSN_REMOVED));
  ASSERT_TRUE(wait_transferring(forgotten)) << poll(forgotten);
  ksn_forget(forgotten);
  std::this_thread::sleep_for(1500ms);  // let the engine finish the removal
  ASSERT_TRUE(stays(removed, KSN_REMOVED, 500ms)) << poll(removed);

  const int32_t unknown[] = {0, -1, INT_MIN, INT_MAX, forgotten + 100};
  struct Case {
    const char* name;
    int32_t id;
    Poll before;
  };
  std::vector<Case> cases = {{"complete", complete, poll(complete)},
                             {"error", failed, poll(failed)},
                             {"removed", removed, poll(removed)}};
  for (const Case& c : cases) {
    ksn_cancel(c.id);
    ksn_cancel(c.id);
  }
  ksn_forget(forgotten);
  for (const int32_t id : unknown) {
    ksn_cancel(id);
    ksn_forget(id);
  }
  const size_t log_lines = nginx->access_log().size();

  std::this_thread::sleep_for(3s);  // a few engine steps
  for (const Case& c : cases) EXPECT_EQ(poll(c.id), c.before) << c.name;
  for (const int32_t id : unknown) EXPECT_EQ(poll(id).state, -1) << id;
  EXPECT_EQ(poll(forgotten).state, -1);
  EXPECT_TRUE(
      kt::same_contents(served.file("small.bin"), downloads.file("small.bin")));
  EXPECT_EQ(nginx->access_log().size(), log_lines);
  // The id counter went on from where it was.
  EXPECT_EQ(add("/small.bin", "again.bin"), forgotten + 1);
}

// ------------------------------------------------ a cancel while stopped

TEST_F(Cancel, CancelMadeWhileStoppedIsAppliedByTheNextStart) {
  const std::string uri = "/slow/big.bin";
  const int32_t id = add(uri, "big.bin");
  ASSERT_TRUE(wait_transferring(id)) << poll(id);
  ksn_stop();
  ASSERT_EQ(poll(id).state, KSN_ACTIVE);  // the last value, kept
  ksn_cancel(id);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(poll(id).state, KSN_ACTIVE);  // nothing applies it yet
  ASSERT_TRUE(nginx->wait_for_log(
      [&](const std::vector<kt::AccessEntry>&) {
        return entries_for(*nginx, uri).size() == 1;
      },
      5s));

  const auto t0 = Clock::now();
  ASSERT_EQ(ksn_start(nullptr), 1);
  ASSERT_TRUE(wait_state(id, KSN_REMOVED)) << poll(id);
  std::printf("[ timing ] start -> Removed: %lld ms\n", ms_since(t0));
  EXPECT_TRUE(stays(id, KSN_REMOVED, 3s)) << poll(id);
  // The new session did not take the download up again.
  expect_no_transfer_was_running_at_stop();
  EXPECT_EQ(entries_for(*nginx, uri).size(), 1u);
}

// ------------------------------------------------- host threads at once

TEST_F(Cancel, ManyHostThreadsAtOnceWhileDownloadsRun) {
  constexpr int kThreads = 6;
  constexpr int kAddsPerThread = 8;
  std::atomic<int32_t> highest{0};
  std::mutex small_mu;
  std::vector<std::pair<int32_t, std::string>> small_jobs;  // id, out

  // Paced so that adds spread over the whole window and a cancel meets jobs
  // in every phase: queued, handed over, running, complete.
  const auto deadline = Clock::now() + 4s;
  auto worker = [&](int t) {
    std::mt19937 rng(1000 + t);
    int adds = 0;
    while (Clock::now() < deadline) {
      // About half of these ids were never issued.
      const int32_t id =
          static_cast<int32_t>(rng() % (2 * highest.load() + 4)) - 2;
      const unsigned op = rng() % 400;
      if (op == 0 && adds < kAddsPerThread) {
        const std::string out =
            "t" + std::to_string(t) + "-" + std::to_string(adds++) + ".bin";
        const bool small = rng() % 2 == 0;
        const int32_t got = add(small ? "/small.bin" : "/slow/big.bin?" + out,
                                out, 1 + static_cast<int32_t>(rng() % 4));
        EXPECT_GT(got, 0);
        if (small) {
          const std::lock_guard<std::mutex> lock(small_mu);
          small_jobs.emplace_back(got, out);
        }
        int32_t h = highest.load();
        while (got > h && !highest.compare_exchange_weak(h, got)) {
        }
      } else if (op <= 2) {
        ksn_cancel(id);
      } else if (op == 3) {
        ksn_forget(id);
      } else {
        const int32_t s = poll(id).state;
        EXPECT_TRUE(s >= -1 && s <= KSN_REMOVED) << id << ": " << s;
      }
      if (op % 2 == 0) std::this_thread::sleep_for(2ms);
    }
  };
  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.push_back(std::async(std::launch::async, worker, t));
  for (auto& f : threads) {
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "host calls deadlocked";
      std::fflush(nullptr);
      std::abort();  // the blocked threads cannot be joined
    }
    f.get();
  }
  const auto t0 = Clock::now();
  ksn_stop();
  EXPECT_LT(Clock::now() - t0, 10s);

  ASSERT_GT(highest.load(), 0);
  for (int32_t id = 1; id <= highest.load(); ++id) {
    const Poll p = poll(id);
    EXPECT_EQ(poll(id), p) << id;  // nothing changes once stopped
    if (p.state == -1) continue;
    EXPECT_GE(p.state, KSN_WAITING) << id;
    EXPECT_LE(p.state, KSN_REMOVED) << id;
    EXPECT_GE(p.completed, 0) << id;
    if (p.state == KSN_COMPLETE) {
      EXPECT_EQ(p.total, p.completed) << id;
      EXPECT_EQ(p.total, static_cast<int64_t>(kSmall)) << id;
      EXPECT_EQ(p.error, 0) << id;
    }
    EXPECT_NE(p.state, KSN_ERROR) << id << " " << p;
  }
  int complete = 0;
  for (const auto& job : small_jobs) {
    if (poll(job.first).state != KSN_COMPLETE) continue;
    ++complete;
    EXPECT_TRUE(
        kt::same_contents(served.file("small.bin"), downloads.file(job.second)))
        << job.second;
  }
  int by_state[6] = {};
  for (int32_t id = 1; id <= highest.load(); ++id)
    ++by_state[poll(id).state + 1];
  std::printf(
      "[ stress ] %d ids, %d small complete; forgotten %d waiting %d "
      "active %d complete %d error %d removed %d\n",
      highest.load(), complete, by_state[0], by_state[1], by_state[2],
      by_state[3], by_state[4], by_state[5]);
}

// ------------------------------------------- the same file, added again

// The new download goes to the file the cancelled one wrote: the engine must
// not still count the old one as downloading it. Added once the old job
// reads Removed, or at once, so that the worker hands the new request over
// in the same pass that removes the old download.
class AddAgain : public Cancel, public ::testing::WithParamInterface<bool> {};

TEST_P(AddAgain, SameUrlAndFileCompleteAfterACancel) {
  const bool wait_for_removed = GetParam();
  kt::NginxOptions options(served.path());
  options.limited_rate = "256k";  // the second job finishes in seconds
  kt::write_file(served.file("mid.bin"), 2 << 20, 3);
  const auto quick = kt::Nginx::start(options);
  const std::string url = quick->url("/slow/mid.bin");
  const std::string dir = downloads.path();

  const int32_t first = ksn_add(url.c_str(), dir.c_str(), "mid.bin", 1, 0, 1);
  ASSERT_TRUE(wait_transferring(first)) << poll(first);
  ksn_cancel(first);
  if (wait_for_removed) {
    ASSERT_TRUE(wait_state(first, KSN_REMOVED));
  }

  const int32_t second = ksn_add(url.c_str(), dir.c_str(), "mid.bin", 1, 0, 1);
  ASSERT_GT(second, first);
  // On failure: what each job and the server saw.
  auto trace = [&] {
    std::string t = "first " + ::testing::PrintToString(poll(first)) +
                    ", second " + ::testing::PrintToString(poll(second)) +
                    "; served:";
    for (const auto& e : quick->access_log())
      t += " [" + std::to_string(e.status) + " " + e.range + " " +
           std::to_string(e.bytes_sent) + "]";
    return t;
  };
  const Poll p = wait_final(second, 30s);
  ASSERT_TRUE(is_final(p.state)) << trace();
  EXPECT_EQ(p.state, KSN_COMPLETE) << trace();
  EXPECT_EQ(p.total, 2 << 20);
  EXPECT_EQ(p.completed, p.total);
  EXPECT_TRUE(
      kt::same_contents(served.file("mid.bin"), downloads.file("mid.bin")))
      << trace();
  EXPECT_EQ(poll(first).state, KSN_REMOVED) << trace();
}

INSTANTIATE_TEST_SUITE_P(, AddAgain, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnceRemoved" : "AtOnce";
                         });

}  // namespace
