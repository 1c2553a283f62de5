// The status refresh, download events and ksn_poll, against the stand-in.
#include <limits>

#include "service_util.h"

namespace svc {
namespace {

class Progress : public Service {
 protected:
  // A job the engine holds, with its engine download id.
  int32_t handed_over(aria2::A2Gid* gid) {
    return add_reported(fake::Download{}, gid);
  }
  void set(aria2::A2Gid gid, aria2::DownloadStatus status, int64_t done,
           int64_t total, int speed, int error) {
    fake::Download d;
    d.status = status;
    d.completed_length = done;
    d.total_length = total;
    d.download_speed = speed;
    d.error_code = error;
    fake::set_download(gid, d);
  }
  // Waits until a step has raised the events queued before the call and the
  // refresh after that step has run: an event queued while a step is under
  // way is raised by the next one, and that step's refresh is over once the
  // step after it has ended.
  void refreshed() { ASSERT_TRUE(fake::wait_runs(3, 5000ms)); }
};

TEST_F(Progress, RefreshCopiesCountersAndWidensTheSpeedWithItsSign) {
  aria2::A2Gid gid;
  const int32_t id = handed_over(&gid);
  set(gid, aria2::DOWNLOAD_ACTIVE, 300, 1000, -5, -1);
  refreshed();
  Poll p = poll(id);
  EXPECT_EQ(p.state, KSN_ACTIVE);
  EXPECT_EQ(p.completed, 300);
  EXPECT_EQ(p.total, 1000);
  EXPECT_EQ(p.speed, -5);
  EXPECT_EQ(p.error, -1);
  set(gid, aria2::DOWNLOAD_ACTIVE, 0, std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int>::min(), 0);
  refreshed();
  p = poll(id);
  EXPECT_EQ(p.total, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(p.speed, std::numeric_limits<int32_t>::min());
}

TEST_F(Progress, SettledRecordIsFrozen) {
  aria2::A2Gid gid;
  const int32_t id = handed_over(&gid);
  set(gid, aria2::DOWNLOAD_ERROR, 10, 20, 0, 3);
  refreshed();
  ASSERT_EQ(poll(id).state, KSN_ERROR);
  set(gid, aria2::DOWNLOAD_ACTIVE, 99, 99, 99, 0);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_START, gid);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_COMPLETE, gid);
  refreshed();
  const Poll p = poll(id);
  EXPECT_EQ(p.state, KSN_ERROR);
  EXPECT_EQ(p.completed, 10);
  EXPECT_EQ(p.total, 20);
  EXPECT_EQ(p.error, 3);
}

TEST_F(Progress, NoStatusHandleLeavesTheRecordExactlyAsItWas) {
  aria2::A2Gid gid;
  const int32_t id = handed_over(&gid);
  set(gid, aria2::DOWNLOAD_ACTIVE, 5, 50, 7, 0);
  refreshed();
  fake::Download gone = fake::download(gid);
  gone.has_handle = false;
  gone.completed_length = 49;
  fake::set_download(gid, gone);
  for (int i = 0; i < 3; ++i) refreshed();
  const Poll p = poll(id);
  EXPECT_EQ(p.state, KSN_ACTIVE);
  EXPECT_EQ(p.completed, 5);
  EXPECT_EQ(p.speed, 7);
}

TEST_F(Progress, EventsMoveUnsettledJobsAndNeverSettleThem) {
  aria2::A2Gid gid;
  const int32_t id = handed_over(&gid);
  // Without a status handle only the events move the job.
  fake::Download d;
  d.has_handle = false;
  fake::set_download(gid, d);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_START, gid);
  refreshed();
  EXPECT_EQ(poll(id).state, KSN_ACTIVE);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_COMPLETE, gid);
  refreshed();
  EXPECT_EQ(poll(id).state, KSN_COMPLETE);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_ERROR, gid);
  refreshed();
  EXPECT_EQ(poll(id).state, KSN_ERROR);
  // Not settled by an event: a refresh that finds it active wins again.
  set(gid, aria2::DOWNLOAD_ACTIVE, 1, 2, 3, 0);
  refreshed();
  EXPECT_EQ(poll(id).state, KSN_ACTIVE);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_PAUSE, gid);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_STOP, gid);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_ERROR, gid + 1000);
  refreshed();
  EXPECT_EQ(poll(id).state, KSN_ACTIVE);
}

TEST_F(Progress, CompleteEventThenWaitingStatusSettlesComplete) {
  aria2::A2Gid gid;
  const int32_t id = handed_over(&gid);
  set(gid, aria2::DOWNLOAD_PAUSED, 0, 0, 0, 0);
  fake::queue_event(aria2::EVENT_ON_DOWNLOAD_COMPLETE, gid);
  refreshed();
  ASSERT_EQ(poll(id).state, KSN_COMPLETE);
  set(gid, aria2::DOWNLOAD_ACTIVE, 1, 1, 1, 0);
  refreshed();
  EXPECT_EQ(poll(id).state, KSN_COMPLETE);
  EXPECT_EQ(poll(id).completed, 0);
}

TEST_F(Progress, PollOfAnIdWithoutRecordWritesNothing) {
  const int32_t id = add();
  ksn_forget(id);
  for (const int32_t bad :
       {0, -1, id, id + 1, std::numeric_limits<int32_t>::min(),
        std::numeric_limits<int32_t>::max()}) {
    int64_t done = 11, total = 12, speed = 13;
    int32_t error = 14;
    EXPECT_EQ(ksn_poll(bad, &done, &total, &speed, &error), -1) << bad;
    EXPECT_EQ(done + total + speed + error, 50) << bad;
  }
}

TEST_F(Progress, NullOutPointersAreSkipped) {
  aria2::A2Gid gid;
  const int32_t id = handed_over(&gid);
  set(gid, aria2::DOWNLOAD_ACTIVE, 3, 4, 5, 6);
  refreshed();
  int64_t total = 0;
  int32_t error = 0;
  EXPECT_EQ(ksn_poll(id, nullptr, &total, nullptr, &error), KSN_ACTIVE);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(error, 6);
  EXPECT_EQ(ksn_poll(id, nullptr, nullptr, nullptr, nullptr), KSN_ACTIVE);
}

TEST_F(Progress, RecordsKeepTheirLastValuesAfterStopAndRestart) {
  aria2::A2Gid gid;
  const int32_t id = handed_over(&gid);
  set(gid, aria2::DOWNLOAD_ACTIVE, 30, 60, 9, 0);
  refreshed();
  ksn_stop();
  Poll p = poll(id);
  EXPECT_EQ(p.state, KSN_ACTIVE);
  EXPECT_EQ(p.completed, 30);
  ASSERT_EQ(ksn_start(nullptr), 1);  // the new session knows no such gid
  refreshed();
  p = poll(id);
  EXPECT_EQ(p.state, KSN_ACTIVE);
  EXPECT_EQ(p.completed, 30);
  EXPECT_EQ(p.speed, 9);
}

}  // namespace
}  // namespace svc
