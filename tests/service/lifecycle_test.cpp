// Engine start and stop, and the worker's life, against the stand-in.
#include <algorithm>
#include <mutex>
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

TEST_F(Service, EventsOfTheHaltLeaveRecordsAsTheLastRefreshLeftThem) {
  fake::Download d = running(40, 100);
  aria2::A2Gid gid;
  const int32_t id = add_reported(d, &gid);
  ASSERT_TRUE(wait_state(id, KSN_ACTIVE));
  fake::queue_halt_event(aria2::EVENT_ON_DOWNLOAD_ERROR, gid);
  fake::queue_halt_event(aria2::EVENT_ON_DOWNLOAD_STOP, gid);
  ksn_stop();
  const Poll p = poll(id);
  EXPECT_EQ(p.state, KSN_ACTIVE);
  EXPECT_EQ(p.completed, 40);
}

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
