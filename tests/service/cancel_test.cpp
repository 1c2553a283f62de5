// ksn_cancel, ksn_forget and the removal stage, against the stand-in.
#include <random>
#include <string>
#include <vector>

#include "service_util.h"

namespace svc {
namespace {

// A request still in the queue has no download yet, so cancel can settle it by itself. The hold
// keeps a, b and c queued, and after the release only a may reach the engine.
TEST_F(Service, CancelOfAQueuedRequestSettlesRemovedAtOnce) {
  hold();
  const int32_t a = add("http://127.0.0.1/a");
  const int32_t b = add("http://127.0.0.1/b");
  const int32_t c = add("http://127.0.0.1/c");
  ksn_cancel(b);
  const Poll p = poll(b);
  EXPECT_EQ(p.state, KSN_REMOVED);
  EXPECT_EQ(p.completed + p.total + p.speed + p.error, 0);
  ksn_cancel(b);  // nothing left to cancel
  ksn_forget(c);
  EXPECT_EQ(poll(c).state, -1);
  release_and_pass();
  const auto calls = fake::add_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uri, "http://127.0.0.1/a");
  EXPECT_EQ(poll(b).state, KSN_REMOVED);
  // Neither b nor c ever had a download, so there is nothing for the engine to remove.
  EXPECT_TRUE(fake::remove_calls().empty());
  EXPECT_EQ(poll(a).state, KSN_WAITING);
}

TEST_F(Service, MiddleOfThreeCancelledOthersKeepTheirOrder) {
  hold();
  add("http://127.0.0.1/a");
  const int32_t b = add("http://127.0.0.1/b");
  add("http://127.0.0.1/c");
  ksn_cancel(b);
  release_and_pass();
  const auto calls = fake::add_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].uri, "http://127.0.0.1/a");
  EXPECT_EQ(calls[1].uri, "http://127.0.0.1/c");
}

TEST_F(Service, CancelOfAHandedOverJobIsAppliedByTheNextPass) {
  const int32_t id = add();
  // This has to come before the hold. It makes sure the job is with the engine; a job still queued
  // would settle as Removed at once.
  const aria2::A2Gid gid = gid_of_add(0);
  hold();
  ksn_cancel(id);
  ksn_cancel(id);  // queued twice, applied twice
  // For a job with a gid, cancel only queues a removal. The state changes when a refresh sees what
  // the engine reports.
  EXPECT_EQ(poll(id).state, KSN_WAITING);
  release_and_pass();
  EXPECT_EQ(fake::remove_calls(), (std::vector<aria2::A2Gid>{gid, gid}));
  // The stand-in reports it removed, so the refresh settles it.
  EXPECT_EQ(poll(id).state, KSN_REMOVED);
  ksn_cancel(id);
  // The worker gets two more steps, so a removal queued by the third cancel would show up. The
  // count stays at 2 because the job has already settled.
  ASSERT_TRUE(fake::wait_runs(2, 5000ms));
  EXPECT_EQ(fake::remove_calls().size(), 2u);
}

TEST_F(Service, CancelledActiveJobReadsActiveAgainWhileTheEngineRunsIt) {
  fake::Download d = reported(aria2::DOWNLOAD_ACTIVE);
  d.outlives_removal = true;  // the engine still reports it running
  aria2::A2Gid gid;
  const int32_t id = add_reported(d, &gid);
  ASSERT_TRUE(wait_state(id, KSN_ACTIVE));
  hold();
  ksn_cancel(id);
  EXPECT_EQ(poll(id).state, KSN_ACTIVE);
  fake::release_runs();
  ASSERT_TRUE(wait_until([] { return fake::remove_calls().size() == 1; }));
  // The removal call alone proves little: a refresh must follow it before the poll shows whether
  // the job settled too early.
  ASSERT_TRUE(fake::wait_runs(2, 5000ms));
  EXPECT_EQ(poll(id).state, KSN_ACTIVE);
  d.outlives_removal = false;
  fake::set_download(gid, d);
  ksn_cancel(id);  // a further cancel queues a further removal
  ASSERT_TRUE(wait_state(id, KSN_REMOVED));
  ASSERT_TRUE(fake::wait_runs(2, 5000ms));
  EXPECT_EQ(poll(id).state, KSN_REMOVED);
  EXPECT_EQ(fake::remove_calls().size(), 2u);
}

TEST_F(Service, CancelChangesNothingForFinishedUnknownOrForgottenJobs) {
  aria2::A2Gid gid;
  const int32_t done = add_reported(reported(aria2::DOWNLOAD_COMPLETE), &gid);
  ASSERT_TRUE(wait_state(done, KSN_COMPLETE));
  const int32_t gone = add();
  ksn_forget(gone);
  // This covers a settled job, a forgotten one and ids that name no job. Ids count up from 1, so
  // 0, -1 and 12345 were not issued here.
  for (const int32_t id : {done, gone, 0, -1, 12345}) ksn_cancel(id);
  ksn_forget(gone);
  ASSERT_TRUE(fake::wait_runs(3, 5000ms));
  EXPECT_EQ(poll(done).state, KSN_COMPLETE);
  EXPECT_TRUE(fake::remove_calls().empty());
  ksn_forget(done);
  ksn_forget(done);
  EXPECT_EQ(poll(done).state, -1);
}

// The engine ends a running job in the same step in which the host cancels
// it: the end is reported (event and status) before the next pass applies
// the removal, and that removal must not turn the settled end into Removed.
struct EndBeforeRemoval {
  // Used both as the printed form of the case and as the suffix of the test name.
  const char* name;
  aria2::DownloadStatus status;
  aria2::DownloadEvent event;
  int error_code;
  // The state the job must keep after the late removal has been applied.
  int32_t state;
};

// GoogleTest finds this function by argument-dependent lookup. Without it, a failing case would be
// shown as raw bytes.
void PrintTo(const EndBeforeRemoval& c, std::ostream* os) { *os << c.name; }

class CancelRacingTheEnd
    : public Service,
      public ::testing::WithParamInterface<EndBeforeRemoval> {};

TEST_P(CancelRacingTheEnd, JobKeepsTheEndTheEngineReported) {
  const EndBeforeRemoval& c = GetParam();
  fake::Download d = running(60, 100);
  aria2::A2Gid gid;
  const int32_t id = add_reported(d, &gid);
  ASSERT_TRUE(wait_state(id, KSN_ACTIVE));
  hold();  // this pass's removal stage is over; its step is under way
  ksn_cancel(id);
  d.status = c.status;
  // A complete download has all 100 bytes, while a failed one stays at the 60 it had when the hold
  // began.
  d.completed_length = c.status == aria2::DOWNLOAD_COMPLETE ? 100 : 60;
  d.error_code = c.error_code;
  fake::set_download(gid, d);
  // Status and event are both in place before the release, so the held step reports the end ahead
  // of the removal.
  fake::queue_event(c.event, gid);
  release_and_pass();  // the held step's refresh, then the removal
  // The job was still active when it was cancelled, so the removal does go to the engine. Only the
  // job's state must be left alone by it.
  EXPECT_EQ(fake::remove_calls(), (std::vector<aria2::A2Gid>{gid}));
  // Round 0 checks right after the removal and round 1 two steps later, so a later refresh that
  // overwrites the end is caught as well.
  for (int round = 0; round < 2; ++round) {
    const Poll p = poll(id);
    EXPECT_EQ(p.state, c.state) << "round " << round;
    EXPECT_EQ(p.error, c.error_code) << "round " << round;
    EXPECT_EQ(p.completed, d.completed_length) << "round " << round;
    EXPECT_EQ(p.total, 100) << "round " << round;
    ASSERT_TRUE(fake::wait_runs(2, 5000ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , CancelRacingTheEnd,
    ::testing::Values(EndBeforeRemoval{"Complete", aria2::DOWNLOAD_COMPLETE,
                                       aria2::EVENT_ON_DOWNLOAD_COMPLETE, 0,
                                       KSN_COMPLETE},
                      EndBeforeRemoval{"Error", aria2::DOWNLOAD_ERROR,
                                       aria2::EVENT_ON_DOWNLOAD_ERROR, 3,
                                       KSN_ERROR}),
    [](const ::testing::TestParamInfo<EndBeforeRemoval>& info) {
      // GoogleTest allows only letters, digits and underscores here, and each name must be unique
      // within the suite.
      return std::string(info.param.name);
    });

TEST_F(Service, ForgetOfAnActiveJobStillRemovesTheDownload) {
  aria2::A2Gid gid;
  const int32_t id = add_reported(reported(aria2::DOWNLOAD_ACTIVE), &gid);
  ASSERT_TRUE(wait_state(id, KSN_ACTIVE));
  ksn_forget(id);
  // The record is gone as soon as forget returns, while the removal is left to the worker. The gid
  // therefore has to outlive the record, and the test must wait for the call.
  EXPECT_EQ(poll(id).state, -1);
  ASSERT_TRUE(wait_until([] { return fake::remove_calls().size() == 1; }));
  EXPECT_EQ(fake::remove_calls()[0], gid);
}

TEST_F(Service, CancelAfterStopIsAppliedByTheNextSession) {
  aria2::A2Gid gid;
  const int32_t id = add_reported(reported(aria2::DOWNLOAD_ACTIVE), &gid);
  ASSERT_TRUE(wait_state(id, KSN_ACTIVE));
  ksn_stop();
  ksn_cancel(id);
  // No worker runs after the stop, so the removal stays queued and the job keeps its last state
  // until a new session applies it.
  EXPECT_TRUE(fake::remove_calls().empty());
  EXPECT_EQ(poll(id).state, KSN_ACTIVE);
  ASSERT_EQ(ksn_start(nullptr), 1);
  ASSERT_TRUE(wait_until([] { return fake::remove_calls().size() == 1; }));
  ASSERT_TRUE(wait_state(id, KSN_REMOVED));
  ASSERT_TRUE(fake::wait_runs(2, 5000ms));
  EXPECT_EQ(poll(id).state, KSN_REMOVED);  // unsettled, but no handle
}

TEST_F(Service, HostThreadsAddPollCancelAndForgetAtOnce) {
  std::vector<std::thread> threads;
  // The largest id issued so far, shared by the threads so that they poll, cancel and forget each
  // other's jobs.
  std::atomic<int32_t> highest{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same random numbers on every run, though the
      // interleaving of the threads still varies.
      std::mt19937 rng(t);
      for (int i = 0; i < 2000; ++i) {
        // Picks from -1 to highest + 1. With highest at 5, the remainder is 0 to 7 and the id -1
        // to 6, which takes in invalid ids, every issued one and one that may not exist yet.
        const int32_t id =
            static_cast<int32_t>(rng() % (highest.load() + 3)) - 1;
        switch (rng() % 4) {
          case 0: {
            const int32_t got = add();
            ASSERT_GT(got, 0);
            int32_t h = highest.load();
            // Raises highest without ever lowering it. A failed exchange reloads h: with got 5 and
            // h 3, if another thread has stored 6, h becomes 6 and the loop ends.
            while (got > h && !highest.compare_exchange_weak(h, got)) {
            }
            break;
          }
          case 1: {
            const Poll p = poll(id);
            // A failed ASSERT returns from this lambda only, so the other threads run on and are
            // still joined.
            ASSERT_GE(p.state, -1);
            ASSERT_LE(p.state, KSN_REMOVED);
            break;
          }
          case 2:
            ksn_cancel(id);
            break;
          default:
            ksn_forget(id);
        }
      }
    });
  for (auto& th : threads) th.join();
  // Removals queued by the last calls need further passes before the states below can be judged.
  ASSERT_TRUE(fake::wait_runs(2, 5000ms));
  for (int32_t id = 1; id <= highest; ++id) {
    const Poll p = poll(id);
    // No download is reported as running or ended in this test, so a job can only be removed,
    // forgotten or still waiting.
    if (p.state == KSN_REMOVED || p.state == -1 || p.state == KSN_WAITING)
      continue;
    ADD_FAILURE() << "job " << id << " in state " << p.state;
  }
}

}  // namespace
}  // namespace svc
