// Engine start and stop, and the worker's life, against the stand-in.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "job_table.h"
#include "service_util.h"

namespace svc {
namespace {

TEST(Lifecycle, FailedStartRefusesAddsAndTheNextStartRecovers) {
  fake::reset();
  fake::set_session_fails(true);
  EXPECT_EQ(ksn_start(nullptr), 0);
  EXPECT_EQ(add(), -1);
  EXPECT_EQ(fake::session_final_calls(), 0);
  fake::set_session_fails(false);
  EXPECT_EQ(ksn_start(nullptr), 1);  // reaps the ended worker first
  EXPECT_EQ(add(), 1);               // the refused call used no id
  ksn_stop();
  EXPECT_LE(fake::library_init_calls(), 1);  // 0 when an earlier test set it up
  EXPECT_EQ(fake::library_deinit_calls(), 0);
}

TEST(Lifecycle, StopAfterFailedStartReapsTheWorker) {
  fake::reset();
  fake::set_session_fails(true);
  EXPECT_EQ(ksn_start(nullptr), 0);
  ksn_stop();
  EXPECT_FALSE(kestrun::worker_thread.joinable());
}

TEST(Lifecycle, EngineLibraryIsSetUpOnceAcrossManyCycles) {
  fake::reset();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ksn_start(nullptr), 1);
    ASSERT_EQ(ksn_start("ignored.log"), 1);
    ksn_stop();
    ksn_stop();
  }
  EXPECT_LE(fake::library_init_calls(), 1);  // 0 when an earlier test set it up
  EXPECT_EQ(fake::library_deinit_calls(), 0);
  EXPECT_EQ(fake::session_final_calls(), 20);
  EXPECT_EQ(fake::session_options().size(), 20u);
}

TEST(Lifecycle, StopHaltsTheEngineBeforeEndingTheSession) {
  fake::reset();
  ASSERT_EQ(ksn_start(nullptr), 1);
  ksn_stop();
  EXPECT_EQ(fake::shutdown_calls(), 1);
  EXPECT_GE(fake::runs_after_shutdown(), 1);
  EXPECT_EQ(fake::session_final_calls(), 1);
}

TEST(Lifecycle, HaltThatNeverEndsIsCutShortAndTheSessionStillEnds) {
  fake::reset();
  fake::set_halt_ends(false);
  ASSERT_EQ(ksn_start(nullptr), 1);
  const auto t0 = std::chrono::steady_clock::now();
  ksn_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_GT(fake::runs_after_shutdown(), 1);
  EXPECT_EQ(fake::session_final_calls(), 1);
  fake::set_halt_ends(true);
  EXPECT_EQ(ksn_start(nullptr), 1);  // a new session starts normally
  ksn_stop();
  EXPECT_EQ(fake::session_final_calls(), 2);
}

TEST(Lifecycle, WhileStartUpIsUnreportedAddsAreRefusedAndStartsReturnAtOnce) {
  fake::reset();
  fake::hold_session();
  int32_t first_start = -2;
  std::thread starter([&] { first_start = ksn_start(nullptr); });
  // Lets the start-up end and reaps the worker on every way out.
  struct Cleanup {
    std::thread& starter;
    ~Cleanup() {
      fake::release_session();
      if (starter.joinable()) starter.join();
      ksn_stop();
    }
  } cleanup{starter};
  ASSERT_TRUE(fake::wait_session_held(5000ms));
  EXPECT_EQ(add(), -1);
  EXPECT_EQ(poll(1).state, -1);
  {
    const std::lock_guard<std::mutex> lock(kestrun::job_mutex);
    EXPECT_TRUE(kestrun::jobs.empty());
    EXPECT_TRUE(kestrun::add_queue.empty());
  }
  // Another start neither waits for this one nor begins one of its own: it
  // is back while the session is still held.
  EXPECT_EQ(ksn_start("ignored.log"), 0);
  EXPECT_TRUE(fake::session_held());
  fake::release_session();
  starter.join();
  EXPECT_EQ(first_start, 1);
  EXPECT_EQ(fake::session_options().size(), 1u);
  EXPECT_EQ(add(), 1);  // the refused call used no id
  EXPECT_EQ(poll(1).state, KSN_WAITING);
}

TEST(Lifecycle, FromAFailedStepAddsAreRefusedUntilAStartSucceeds) {
  fake::reset();
  ASSERT_EQ(ksn_start(nullptr), 1);
  struct Cleanup {
    ~Cleanup() {
      fake::release_runs();
      fake::set_halt_ends(true);
      ksn_stop();
    }
  } cleanup;
  aria2::A2Gid gid = 0;
  const int32_t running_job = add_reported(running(40, 100), &gid);
  ASSERT_TRUE(wait_until([&] { return poll(running_job).completed == 40; }));

  // A request queued while the failing step runs.
  fake::hold_runs();
  ASSERT_TRUE(fake::wait_held(5000ms));
  const char* kQueued = "http://127.0.0.1:9/queued";
  ASSERT_EQ(ksn_add(kQueued, "/tmp", "q.bin", 1, 0, 1), 2);
  fake::fail_next_run();
  fake::set_halt_ends(false);  // the failed session's halt lasts seconds
  fake::release_runs();

  // The failure is on record before the halt begins; hold a step of it.
  ASSERT_TRUE(wait_until([] { return fake::shutdown_calls() == 1; }));
  fake::hold_runs();
  ASSERT_TRUE(fake::wait_held(5000ms));
  EXPECT_EQ(add(), -1);
  EXPECT_EQ(ksn_start(nullptr), 0);  // at once, as during a start-up
  EXPECT_EQ(fake::session_options().size(), 1u);
  const Poll kept = poll(running_job);
  EXPECT_EQ(kept.state, KSN_ACTIVE);
  EXPECT_EQ(kept.completed, 40);
  EXPECT_EQ(poll(2).state, KSN_WAITING);

  fake::set_halt_ends(true);
  fake::release_runs();
  // Once the session has ended, a start reaps the worker and starts anew.
  EXPECT_TRUE(wait_until([] { return ksn_start(nullptr) == 1; }, 10000ms));
  EXPECT_EQ(fake::session_options().size(), 2u);
  EXPECT_EQ(add(), 3);  // the refused call used no id
  EXPECT_TRUE(wait_until([&] {
    const auto calls = fake::add_calls();
    return std::any_of(calls.begin(), calls.end(), [&](const fake::AddCall& c) {
      return c.uri == kQueued;
    });
  })) << "the request queued during the failed step was lost";
}

// How the worker ended by itself before several host threads call ksn_start.
enum class Ended { StepFailed, StartUpFailed };

std::string name_of(Ended e) {
  return e == Ended::StepFailed ? "AfterAStepFailed" : "AfterAFailedStartUp";
}

void PrintTo(Ended e, std::ostream* os) { *os << name_of(e); }

class ConcurrentStarts : public ::testing::TestWithParam<Ended> {};

// Exactly one caller reaps the ended worker and one new session starts;
// every call returns. A second join of the worker, or a second worker
// started over the first, hangs or ends the process.
TEST_P(ConcurrentStarts, EveryCallReturnsAndOneSessionStarts) {
  fake::reset();
  struct Cleanup {
    ~Cleanup() {
      fake::set_session_fails(false);
      ksn_stop();
    }
  } cleanup;
  constexpr int kRounds = 20, kThreads = 8, kCalls = 50;
  if (GetParam() == Ended::StepFailed) {
    ASSERT_EQ(ksn_start(nullptr), 1);
  }
  for (int round = 0; round < kRounds; ++round) {
    if (GetParam() == Ended::StepFailed) {
      fake::fail_next_run();
      ASSERT_TRUE(wait_until([] { return !kestrun::engine_started; })) << round;
    } else {
      ksn_stop();
      fake::set_session_fails(true);
      ASSERT_EQ(ksn_start(nullptr), 0) << round;
      fake::set_session_fails(false);
    }
    const size_t sessions = fake::session_options().size();
    std::atomic<bool> go{false};
    std::atomic<int> odd_results{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i) {
          const int32_t r = ksn_start(nullptr);
          if (r != 0 && r != 1) ++odd_results;
        }
      });
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(odd_results, 0) << round;
    EXPECT_EQ(ksn_start(nullptr), 1) << round;
    EXPECT_EQ(fake::session_options().size(), sessions + 1) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(, ConcurrentStarts,
                         ::testing::Values(Ended::StepFailed,
                                           Ended::StartUpFailed),
                         [](const ::testing::TestParamInfo<Ended>& info) {
                           return name_of(info.param);
                         });

// A stop's halt begins either between engine steps, on the stop path, or
// (true) within a long step, from the download event that sees the stop.
class HaltEvents : public Service,
                   public ::testing::WithParamInterface<bool> {};

// The halt's own events leave an interrupted job as the last refresh left
// it; a download the engine still completes during the halt reads Complete
// with its final counters.
TEST_P(HaltEvents, InterruptedJobsKeepTheLastRefreshCompletedOnesReadComplete) {
  fake::Download all_in = running(100, 100);
  all_in.download_speed = 5000;
  aria2::A2Gid done_gid, cut_gid;
  const int32_t done = add_reported(all_in, &done_gid);
  const int32_t cut = add_reported(running(40, 100), &cut_gid);
  ASSERT_TRUE(wait_until(
      [&] { return poll(done).speed == 5000 && poll(cut).completed == 40; }));
  fake::queue_halt_event(aria2::EVENT_ON_DOWNLOAD_ERROR, cut_gid);
  fake::queue_halt_event(aria2::EVENT_ON_DOWNLOAD_STOP, cut_gid);
  fake::queue_halt_event(aria2::EVENT_ON_DOWNLOAD_COMPLETE, done_gid);
  constexpr int kFast = 20;
  std::vector<int32_t> fast;
  if (GetParam()) {
    for (int i = 0; i < kFast; ++i) fast.push_back(add());
    ASSERT_NE(gid_of_add(kFast + 1), 0u);
    hold();
    for (size_t n = 2; n < kFast + 2u; ++n)
      fake::queue_event(aria2::EVENT_ON_DOWNLOAD_COMPLETE,
                        fake::add_calls()[n].gid);
    fake::set_event_pause(20ms);
    fake::release_runs();
    ASSERT_TRUE(wait_state(fast[0], KSN_COMPLETE));
  }
  ksn_stop();

  const Poll d = poll(done);
  EXPECT_EQ(d.state, KSN_COMPLETE);
  EXPECT_EQ(d.completed, 100);
  EXPECT_EQ(d.total, 100);
  EXPECT_EQ(d.speed, 0);
  EXPECT_EQ(d.error, 0);
  const Poll c = poll(cut);
  EXPECT_EQ(c.state, KSN_ACTIVE);
  EXPECT_EQ(c.completed, 40);
  EXPECT_EQ(c.error, -1);
  int complete = 0;
  for (int32_t id : fast) complete += poll(id).state == KSN_COMPLETE;
  EXPECT_LT(complete, kFast / 2) << "the halt began after the long step";
}

INSTANTIATE_TEST_SUITE_P(Stop, HaltEvents, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "WithinALongStep"
                                                         : "BetweenSteps");
                         });

// One engine step can run through a long queue of fast downloads; a stop
// must halt the engine within it rather than wait for the rest.
TEST_F(Service, StopDuringALongStepHaltsTheEngineWithinIt) {
  constexpr int kJobs = 100;
  std::vector<int32_t> ids;
  for (int i = 0; i < kJobs; ++i) ids.push_back(add());
  ASSERT_NE(gid_of_add(kJobs - 1), 0u);
  hold();
  for (const auto& call : fake::add_calls())
    fake::queue_event(aria2::EVENT_ON_DOWNLOAD_COMPLETE, call.gid);
  fake::set_event_pause(20ms);  // a step of 2 s
  fake::release_runs();
  ASSERT_TRUE(wait_state(ids[0], KSN_COMPLETE));

  const auto t0 = std::chrono::steady_clock::now();
  ksn_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(fake::shutdown_calls(), 1);
  int complete = 0;
  for (int32_t id : ids) complete += poll(id).state == KSN_COMPLETE;
  EXPECT_LT(complete, kJobs / 2) << "the step ran on after the stop";
}

TEST_F(Service, IdleWaitEndsAtOnceForANewRequest) {
  fake::set_run_result(0);  // every step is followed by the idle wait
  std::vector<std::chrono::steady_clock::duration> delays;
  for (int i = 0; i < 15; ++i) {
    // Right after a step the worker enters a 50 ms wait.
    ASSERT_TRUE(fake::wait_runs(1, 5000ms));
    const size_t before = fake::add_calls().size();
    const auto t0 = std::chrono::steady_clock::now();
    add();
    ASSERT_TRUE(wait_until([&] { return fake::add_calls().size() > before; }));
    delays.push_back(std::chrono::steady_clock::now() - t0);
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 25ms) << "the wait ran to its deadline";
}

TEST_F(Service, RequestsQueuedWhileStoppedGoToTheNextSession) {
  hold();
  const int32_t a = add();
  std::thread stopper([] { ksn_stop(); });
  ASSERT_TRUE(wait_until([] { return kestrun::stop_requested.load(); }));
  // Accepted: the worker has not ended yet; its last hand-over has passed.
  const int32_t b = add();
  fake::release_runs();
  stopper.join();
  EXPECT_EQ(add(), -1);
  EXPECT_TRUE(fake::add_calls().empty());
  ASSERT_EQ(ksn_start(nullptr), 1);
  ASSERT_TRUE(wait_until([] { return fake::add_calls().size() == 2; }));
  EXPECT_EQ(poll(a).state, KSN_WAITING);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(add(), b + 1);
}

}  // namespace
}  // namespace svc
