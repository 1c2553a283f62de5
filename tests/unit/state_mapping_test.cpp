/*
 * Pins down how apply_status and apply_event change a JobStatus, using tables of starting state
 * and input. A status can change both the state and the settled flag, while an event may change
 * only the state. Each check starts from a new JobStatus, so no result carries over to the next.
 */
#include <gtest/gtest.h>

#include "progress.h"

namespace kestrun {
namespace {

// Sets only the state, so settled keeps its default even when the job starts as Complete or Error.
JobStatus job(int32_t state) {
  JobStatus j;
  j.state = state;
  return j;
}

TEST(StatusMapping, EveryStatusFromEveryState) {
  // No status has this value, yet it lies within the enumeration's range
  // (0..7): a larger one would be undefined behaviour to form.
  const auto other = static_cast<aria2::DownloadStatus>(7);
  struct Case {
    aria2::DownloadStatus status;
    int32_t before;
    int32_t after;
    bool settled;
  };
  // Active, complete, error and removed statuses override the starting state, so even Removed goes
  // back to Active. Waiting, paused and unnamed statuses keep it. Either way settled follows the
  // resulting state: Error with DOWNLOAD_WAITING stays Error and becomes settled, while Active
  // with it stays unsettled.
  const Case cases[] = {
      {aria2::DOWNLOAD_ACTIVE, Waiting, Active, false},
      {aria2::DOWNLOAD_ACTIVE, Removed, Active, false},
      {aria2::DOWNLOAD_ACTIVE, Complete, Active, false},
      {aria2::DOWNLOAD_ACTIVE, Error, Active, false},
      {aria2::DOWNLOAD_COMPLETE, Active, Complete, true},
      {aria2::DOWNLOAD_COMPLETE, Waiting, Complete, true},
      {aria2::DOWNLOAD_ERROR, Active, Error, true},
      {aria2::DOWNLOAD_ERROR, Waiting, Error, true},
      {aria2::DOWNLOAD_REMOVED, Active, Removed, true},
      {aria2::DOWNLOAD_REMOVED, Complete, Removed, true},
      {aria2::DOWNLOAD_WAITING, Waiting, Waiting, false},
      {aria2::DOWNLOAD_WAITING, Active, Active, false},
      {aria2::DOWNLOAD_WAITING, Complete, Complete, true},
      {aria2::DOWNLOAD_WAITING, Error, Error, true},
      {aria2::DOWNLOAD_WAITING, Removed, Removed, true},
      {aria2::DOWNLOAD_PAUSED, Waiting, Waiting, false},
      {aria2::DOWNLOAD_PAUSED, Active, Active, false},
      {aria2::DOWNLOAD_PAUSED, Removed, Removed, true},
      {aria2::DOWNLOAD_PAUSED, Complete, Complete, true},
      {other, Waiting, Waiting, false},
      {other, Active, Active, false},
      {other, Error, Error, true},
  };
  for (const Case& c : cases) {
    JobStatus j = job(c.before);
    apply_status(j, c.status);
    EXPECT_EQ(j.state, c.after)
        << "status " << c.status << " from " << c.before;
    EXPECT_EQ(j.settled, c.settled)
        << "status " << c.status << " from " << c.before;
  }
}

TEST(EventMapping, EveryEventFromEveryState) {
  const aria2::DownloadEvent unchanged[] = {
      aria2::EVENT_ON_DOWNLOAD_PAUSE, aria2::EVENT_ON_DOWNLOAD_STOP,
      aria2::EVENT_ON_BT_DOWNLOAD_COMPLETE,
      static_cast<aria2::DownloadEvent>(0),
      static_cast<aria2::DownloadEvent>(7)};  // unnamed, within range 0..7
  // Walks the states by number, so a state numbered outside Waiting to Removed would not be
  // covered.
  for (int32_t before = Waiting; before <= Removed; ++before) {
    // These events win from any starting state, including finished ones: a start event turns
    // Complete into Active.
    const struct {
      aria2::DownloadEvent event;
      int32_t after;
    } moves[] = {{aria2::EVENT_ON_DOWNLOAD_START, Active},
                 {aria2::EVENT_ON_DOWNLOAD_COMPLETE, Complete},
                 {aria2::EVENT_ON_DOWNLOAD_ERROR, Error}};
    for (const auto& m : moves) {
      JobStatus j = job(before);
      apply_event(j, m.event);
      EXPECT_EQ(j.state, m.after) << "event " << m.event << " from " << before;
      // Holds for Complete and Error too: a complete event leaves the job Complete but unsettled,
      // whereas DOWNLOAD_COMPLETE through apply_status settles it.
      EXPECT_FALSE(j.settled) << "an event never settles";
    }
    for (const auto event : unchanged) {
      JobStatus j = job(before);
      apply_event(j, event);
      EXPECT_EQ(j.state, before) << "event " << event;
      EXPECT_FALSE(j.settled);
    }
  }
}

}  // namespace
}  // namespace kestrun
