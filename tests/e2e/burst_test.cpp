// Many small downloads at once. One engine step can run through a queue of
// fast downloads, and the engine keeps the results of only its latest
// finished downloads ("max-download-result", 1000 by default), so a result
// may be gone by the time the library reads it after the step; and a stop
// must not wait for the rest of the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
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

constexpr int64_t kSmall = 1024;

// Queues `n` downloads of `uri` into `dir`, each under a name of its own.
std::vector<int32_t> add_many(const std::string& uri, const std::string& dir,
                              int n) {
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) {
    const std::string name = "s" + std::to_string(i);
    ids.push_back(ksn_add(uri.c_str(), dir.c_str(), name.c_str(), 1, 0, 1));
  }
  return ids;
}

constexpr int64_t kPaced = 128 * 1024;  // 2 s under /slow/

struct BurstCase {
  const char* name;
  const char* aria2_conf;  // the engine's configuration file
  const char* path;        // what every job fetches
  int jobs;
  Poll end;  // what every job reads once final
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class Burst : public ::testing::TestWithParam<BurstCase> {
 protected:
  void SetUp() override {
    kt::make_hermetic(GetParam().aria2_conf);
    kt::write_file(root.file("small.bin"), kSmall, 1);
    kt::write_file(root.file("paced.bin"), kPaced, 2);
    nginx = kt::Nginx::start(kt::NginxOptions(root.path()));
    ASSERT_EQ(ksn_start(nullptr), 1);
  }
  void TearDown() override { ksn_stop(); }

  kt::TempDir root{"kestrun-root-"};
  kt::TempDir out{"kestrun-out-"};
  std::unique_ptr<kt::Nginx> nginx;
};

// Every job ends with its own final counters (speed 0, the engine's code),
// from the moment it reads final, also when the engine no longer holds its
// result by the refresh after the step that finished it.
TEST_P(Burst, EveryFinishedJobKeepsItsFinalCounters) {
  const std::vector<int32_t> ids =
      add_many(nginx->url(GetParam().path), out.path(), GetParam().jobs);
  const auto all_final = [&] {
    for (int32_t id : ids)
      if (!is_final(ksn_poll(id, nullptr, nullptr, nullptr, nullptr)))
        return false;
    return true;
  };
  ASSERT_TRUE(kt::wait_until(all_final, 100s, 100ms));
  int wrong = 0;
  for (int32_t id : ids) {
    const Poll p = poll(id);
    if (p == GetParam().end) continue;
    if (wrong++ < 5) ADD_FAILURE() << "job " << id << ": " << p;
  }
  EXPECT_EQ(wrong, 0) << "of " << ids.size() << " jobs";
}

constexpr const char* kFewResults = "max-download-result=1\n";

INSTANTIATE_TEST_SUITE_P(
    Results, Burst,
    ::testing::Values(
        // More downloads finish than the engine keeps results for.
        BurstCase{"EngineDefaults",
                  "",
                  "/small.bin",
                  2500,
                  {KSN_COMPLETE, kSmall, kSmall, 0, 0}},
        // Each step finishes more downloads than the engine keeps.
        BurstCase{"FewResultsKept",
                  kFewResults,
                  "/small.bin",
                  1000,
                  {KSN_COMPLETE, kSmall, kSmall, 0, 0}},
        // Failures, with the code the engine gives a 404.
        BurstCase{"FailuresFewResultsKept",
                  kFewResults,
                  "/missing.bin",
                  1000,
                  {KSN_ERROR, 0, 0, 0, 3}},
        // Downloads that were running at speed until their last bytes.
        BurstCase{"PacedFewResultsKept",
                  kFewResults,
                  "/slow/paced.bin",
                  96,
                  {KSN_COMPLETE, kPaced, kPaced, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------- a stop amid a long queue

// A stop halts the engine within the step in progress, not after the rest of
// the queue has been fetched, and the download it halted resumes.
TEST(BurstStop, HaltsWithinTheStepAndTheHaltedDownloadResumes) {
  kt::make_hermetic();
  kt::TempDir root{"kestrun-root-"};
  kt::TempDir out{"kestrun-out-"};
  constexpr int64_t kBig = 16 << 20;
  constexpr int kTiny = 6000;
  const std::string small = kt::write_file(root.file("small.bin"), kSmall, 1);
  const std::string source = kt::write_file(root.file("big.bin"), kBig, 2);
  kt::NginxOptions options(root.path());
  options.limited_rate = "2m";  // 8 s for the big file
  const auto nginx = kt::Nginx::start(options);

  ASSERT_EQ(ksn_start(nullptr), 1);
  // The query string tells the two sessions' requests apart in the log.
  const int32_t big = ksn_add(nginx->url("slow/big.bin?session=1").c_str(),
                              out.path().c_str(), "big.bin", 1, 0, 1);
  ASSERT_GT(big, 0);
  const std::vector<int32_t> tiny =
      add_many(nginx->url("/small.bin"), out.path(), kTiny);
  for (int32_t id : tiny) ASSERT_GT(id, 0);
  // Stop once the queue is flowing and the big download has run for about
  // a second of its eight. Its record is no clock: one engine step can run
  // through the queue for seconds with no refresh in between.
  ASSERT_TRUE(wait_state(big, KSN_ACTIVE, 30s));
  ASSERT_TRUE(nginx->wait_for_log(
      [](const std::vector<kt::AccessEntry>& log) { return log.size() >= 100; },
      30s));
  std::this_thread::sleep_for(1s);
  const size_t seen_at_stop = nginx->access_log().size();
  const auto t0 = Clock::now();
  ksn_stop();
  const auto halt = Clock::now() - t0;
  EXPECT_LT(halt, 5s);
  // Requests already in flight may still end; the rest of the queue is not
  // fetched.
  std::this_thread::sleep_for(300ms);  // nginx logs a request as it ends
  const size_t seen_after = nginx->access_log().size();
  EXPECT_LT(seen_after, seen_at_stop + 500)
      << seen_at_stop << " requests at the stop, " << seen_after << " after";

  // A job reads Complete exactly when its file is whole on disk with no
  // control file left: downloads the engine still finished during the halt
  // count, the ones it interrupted do not.
  int disagree = 0;
  for (size_t i = 0; i < tiny.size(); ++i) {
    const std::string file = out.file("s" + std::to_string(i));
    const bool whole = kt::same_contents(small, file) &&
                       !std::filesystem::exists(file + ".aria2");
    const Poll p = poll(tiny[i]);
    if (whole == (p.state == KSN_COMPLETE)) continue;
    if (disagree++ < 5)
      ADD_FAILURE() << "job " << tiny[i] << ": " << p << ", file "
                    << (whole ? "whole" : "not whole");
  }
  EXPECT_EQ(disagree, 0) << "of " << tiny.size() << " jobs";

  const Poll stopped = poll(big);
  ASSERT_EQ(stopped.state, KSN_ACTIVE) << stopped;
  ASSERT_LT(stopped.completed, kBig) << stopped;
  // The halt flushed what was in and saved the control file to resume from.
  const std::string partial_file = out.file("big.bin");
  ASSERT_TRUE(std::filesystem::exists(partial_file + ".aria2"));
  const auto partial =
      static_cast<int64_t>(std::filesystem::file_size(partial_file));
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, kBig);

  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t again = ksn_add(nginx->url("slow/big.bin?session=2").c_str(),
                                out.path().c_str(), "big.bin", 1, 0, 1);
  ASSERT_GT(again, 0);
  const Poll resumed = wait_final(again, 60s);
  ASSERT_EQ(resumed.state, KSN_COMPLETE) << resumed;
  EXPECT_TRUE(kt::same_contents(source, out.file("big.bin")));
  // The second session fetched only the rest of the big file, plus headers
  // and the engine's first probing connection.
  const long long fetched = bytes_sent_for(nginx->access_log(), "session=2");
  EXPECT_LT(fetched, kBig - partial + 256 * 1024)
      << "the big file was fetched again from the start";
  RecordProperty(
      "halt_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(halt).count()));
}

}  // namespace
