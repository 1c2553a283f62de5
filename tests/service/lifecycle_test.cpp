// Engine start and stop, and the worker's life, against the stand-in.
#include <algorithm>
#include <mutex>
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
