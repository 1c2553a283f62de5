// ksn_add and the hand-over to the engine, against the stand-in.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "job_table.h"
#include "service_util.h"

namespace svc {
namespace {

// A plain TEST, because the first call must be made before the engine is started.
TEST(Add, RefusedBeforeStartAndAfterStopWithoutUsingIds) {
  fake::reset();
  EXPECT_EQ(add(), -1);
  ASSERT_EQ(ksn_start(nullptr), 1);
  EXPECT_EQ(ksn_add(nullptr, "", "", 1, 0, 1), -1);
  EXPECT_EQ(ksn_add("u", nullptr, "", 1, 0, 1), -1);
  EXPECT_EQ(ksn_add("u", "", nullptr, 1, 0, 1), -1);
  // Getting 1 here shows that the four refused calls above used no id.
  EXPECT_EQ(add(), 1);
  EXPECT_EQ(add(), 2);
  ksn_stop();
  EXPECT_EQ(add(), -1);
  // Id 3 is the one the refused call would have taken. It is still free, and the add after the
  // restart gets it, so numbering goes on across sessions.
  EXPECT_EQ(poll(3).state, -1);
  ASSERT_EQ(ksn_start(nullptr), 1);
  EXPECT_EQ(add(), 3);
  EXPECT_EQ(poll(1).state, KSN_WAITING);  // records outlive the stop
  ksn_stop();
}

TEST_F(Service, NewJobReadsWaitingWithZeroCounters) {
  // With the worker held, the job is polled while it is still in the queue.
  hold();
  const int32_t id = add();
  const Poll p = poll(id);
  EXPECT_EQ(p.state, KSN_WAITING);
  EXPECT_EQ(p.completed, 0);
  EXPECT_EQ(p.total, 0);
  EXPECT_EQ(p.speed, 0);
  EXPECT_EQ(p.error, 0);
}

TEST_F(Service, QueuedRequestsReachTheEngineInOnePassInOrder) {
  hold();
  const int32_t a = ksn_add("http://127.0.0.1/a", "/d", "a", 1, 0, 1);
  const int32_t b = ksn_add("http://127.0.0.1/b", "/d", "b", 1, 0, 1);
  const int32_t c = ksn_add("http://127.0.0.1/c", "/d", "c", 1, 0, 1);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_TRUE(fake::add_calls().empty());
  release_and_pass();
  const auto calls = fake::add_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].uri, "http://127.0.0.1/a");
  EXPECT_EQ(calls[1].uri, "http://127.0.0.1/b");
  EXPECT_EQ(calls[2].uri, "http://127.0.0.1/c");
  // For aria2, a negative position appends to the end of its queue, which keeps the order of the
  // requests.
  for (const auto& call : calls) EXPECT_EQ(call.position, -1);
  // The worker is still running and shares these tables, so they are read under their mutex.
  const std::lock_guard<std::mutex> lock(kestrun::job_mutex);
  EXPECT_TRUE(kestrun::add_queue.empty());
  // The gid stored in the record is what ties the job to its download.
  EXPECT_EQ(kestrun::jobs[a].gid, calls[0].gid);
  EXPECT_EQ(kestrun::jobs[c].gid, calls[2].gid);
}

TEST_F(Service, ArgumentsBecomeTheDownloadsOptions) {
  const int32_t max32 = std::numeric_limits<int32_t>::max();
  const int32_t min32 = std::numeric_limits<int32_t>::min();
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  // Split is clamped to 1 to 16 (-7 gives "1", 17 gives "16"), a limit of zero or less leaves the
  // option out, and any check value but 0, even 2 or -1, reads "true".
  struct Case {
    int32_t split;
    int64_t limit;
    int32_t check;
    const char* split_text;
    const char* limit_text;
    const char* check_text;
  } cases[] = {
      {0, 0, 0, "1", "<absent>", "false"},
      {-7, -1, 1, "1", "<absent>", "true"},
      {min32, 1, 2, "1", "1", "true"},
      {1, max64, -1, "1", "9223372036854775807", "true"},
      {8, 1000, 1, "8", "1000", "true"},
      {16, 0, 1, "16", "<absent>", "true"},
      {17, 0, 1, "16", "<absent>", "true"},
      {max32, 0, 1, "16", "<absent>", "true"},
  };
  // All cases go over in one pass and in order, so calls[i] belongs to cases[i].
  hold();
  for (const Case& c : cases)
    ASSERT_GT(
        ksn_add("http://127.0.0.1/x", "/d", "o", c.split, c.limit, c.check), 0);
  release_and_pass();
  const auto calls = fake::add_calls();
  // This must stop the test on a mismatch, because the loop below uses the index of calls to read
  // cases.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& kv = calls[i].options;
    EXPECT_EQ(option(kv, "split"), cases[i].split_text) << i;
    // The one split argument sets both options. Both must carry the clamped value.
    EXPECT_EQ(option(kv, "max-connection-per-server"), cases[i].split_text);
    EXPECT_EQ(option(kv, "max-download-limit"), cases[i].limit_text) << i;
    EXPECT_EQ(option(kv, "check-certificate"), cases[i].check_text) << i;
  }
}

TEST_F(Service, StringsAreCopiedDuringTheCall) {
  // The request has to be still queued while the buffers are overwritten. A stored pointer would
  // then hand over the x characters.
  hold();
  char uri[] = "http://127.0.0.1/original";
  char dir[] = "/dir/original";
  // The bytes ff and fe are not valid UTF-8 and must arrive unchanged. The escape ends before
  // "out" because o is not a hex digit.
  char out[] = "\xff\xfeout";
  ASSERT_EQ(ksn_add(uri, dir, out, 1, 0, 1), 1);
  // The size less one spares the terminating zero, so the buffer remains a valid string.
  std::memset(uri, 'x', sizeof uri - 1);
  std::memset(dir, 'x', sizeof dir - 1);
  std::memset(out, 'x', sizeof out - 1);
  ASSERT_EQ(ksn_add("", "", "", 1, 0, 1), 2);  // empty strings are accepted
  release_and_pass();
  const auto calls = fake::add_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].uri, "http://127.0.0.1/original");
  EXPECT_EQ(option(calls[0].options, "dir"), "/dir/original");
  EXPECT_EQ(option(calls[0].options, "out"), "\xff\xfeout");
  EXPECT_EQ(calls[1].uri, "");
  // An empty directory is passed on as an empty option; it is not left out.
  EXPECT_EQ(option(calls[1].options, "dir"), "");
}

// A request the engine makes no download for, whether it refuses it or
// accepts it without creating one (a URI it makes nothing of).
struct NoDownload {
  const char* name;
  int add_result;
  bool creates_download;
};

void PrintTo(const NoDownload& c, std::ostream* os) { *os << c.name; }

class NoDownloadMade : public Service,
                       public ::testing::WithParamInterface<NoDownload> {};

TEST_P(NoDownloadMade, EndsInErrorMinusOneAtOnceAndStaysSo) {
  // Both settings must precede the add, since the worker may hand the request over at once.
  fake::set_add_result(GetParam().add_result);
  fake::set_create_downloads(GetParam().creates_download);
  const int32_t id = add();
  ASSERT_TRUE(wait_state(id, KSN_ERROR));
  fake::set_add_result(0);
  fake::set_create_downloads(true);
  const Poll p = poll(id);
  EXPECT_EQ(p.error, -1);
  EXPECT_EQ(p.completed + p.total + p.speed, 0);
  ksn_cancel(id);
  ASSERT_TRUE(fake::wait_runs(3, 5000ms));
  EXPECT_EQ(poll(id).state, KSN_ERROR);
  EXPECT_EQ(poll(id).error, -1);
  // There is no download behind this job, so cancelling it must not send the engine a removal.
  EXPECT_TRUE(fake::remove_calls().empty());
  ksn_forget(id);
  EXPECT_EQ(poll(id).state, -1);
}

INSTANTIATE_TEST_SUITE_P(
    , NoDownloadMade,
    ::testing::Values(NoDownload{"Refused", -1, true},
                      NoDownload{"AcceptedWithoutADownload", 0, false}),
    [](const ::testing::TestParamInfo<NoDownload>& info) {
      return std::string(info.param.name);
    });

TEST_F(Service, IdsRunOutAfterTheLargestAndAreNotReissued) {
  {
    const std::lock_guard<std::mutex> lock(kestrun::job_mutex);
    // Leaves exactly two ids to issue, 2147483646 and 2147483647.
    kestrun::next_job_id = std::numeric_limits<int32_t>::max() - 1;
  }
  EXPECT_EQ(add(), std::numeric_limits<int32_t>::max() - 1);
  EXPECT_EQ(add(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(add(), -1);
  // A second refusal shows that the counter stays exhausted and does not wrap round to ids already
  // used.
  EXPECT_EQ(add(), -1);
  EXPECT_EQ(poll(std::numeric_limits<int32_t>::max()).state, KSN_WAITING);
}

TEST_F(Service, ConcurrentAddsGetDistinctRisingIds) {
  constexpr int kThreads = 8, kEach = 200;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own entry, so no lock is needed.
  std::vector<std::vector<int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int32_t id = add();
        ids[t].push_back(id);
        poll(id);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<int32_t> all;
  for (const auto& v : ids) {
    // Each thread must see its own ids rise. Equal neighbours would pass here but fail the check
    // on the merged list.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  // Once sorted, the 1600 ids must be exactly 1 to 1600, which rules out both duplicates and gaps.
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(all[i], i + 1);
  // The adds return before the hand-over, so the test waits until the engine has received every
  // request.
  ASSERT_TRUE(wait_until(
      [] { return fake::add_calls().size() == size_t{kThreads * kEach}; }));
}

}  // namespace
}  // namespace svc
