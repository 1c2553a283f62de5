// Starting and stopping the real engine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kestrun.h"
#include "test_servers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test drives the engine through the C calls of kestrun.h and checks return values, files in
// a fresh temporary directory or elapsed time. The engine is shared by the whole process, so
// TearDown stops it even after a failed ASSERT has ended a test early, and before the directory is
// destroyed.
class EngineStart : public ::testing::Test {
 protected:
  void SetUp() override { kt::make_hermetic(); }
  void TearDown() override { ksn_stop(); }
  kt::TempDir dir;
};

TEST_F(EngineStart, NullAndEmptyLogPathsWriteNoLogFile) {
  const fs::path cwd = fs::current_path();
  // A log opened under some default relative name would land in the working directory, so the test
  // moves into an empty one to catch it.
  fs::current_path(dir.path());
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(ksn_start(path), 1);
    ksn_stop();
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(EngineStart, LogFileAppearsAtTheGivenPath) {
  std::string path = dir.file("engine log.txt");
  ASSERT_EQ(ksn_start(path.c_str()), 1);
  path.assign(path.size(), 'x');  // the caller's buffer is not kept
  EXPECT_TRUE(fs::exists(dir.file("engine log.txt")));
  EXPECT_EQ(ksn_start(dir.file("other.log").c_str()), 1);  // already running
  EXPECT_FALSE(fs::exists(dir.file("other.log")));
}

TEST_F(EngineStart, FailedStartThenRecovery) {
  const std::string bad = dir.file("no/such/dir/engine.log");
  EXPECT_EQ(ksn_start(bad.c_str()), 0);
  EXPECT_EQ(ksn_add("http://127.0.0.1:9/", dir.path().c_str(), "f", 1, 0, 1),
            -1);
  EXPECT_EQ(ksn_start(dir.file("good.log").c_str()), 1);
  EXPECT_TRUE(fs::exists(dir.file("good.log")));
  // Ids run on across sessions, so 1 shows that the refused add used none; it also needs that no
  // earlier test in this process added a job.
  EXPECT_EQ(ksn_add("http://127.0.0.1:9/", dir.path().c_str(), "f", 1, 0, 1),
            1);
}

TEST_F(EngineStart, StopAfterFailedStartReturns) {
  EXPECT_EQ(ksn_start(dir.file("no/such/dir/engine.log").c_str()), 0);
  // Neither stop may hang waiting for a worker that the failed start did not leave behind.
  ksn_stop();
  ksn_stop();
}

TEST_F(EngineStart, StopReturnsSoonAfterTheWorkerEnds) {
  ASSERT_EQ(ksn_start(nullptr), 1);
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  ksn_stop();
  // The engine's idle step takes up to about a second; the halt a few more.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ksn_add("http://127.0.0.1:9/", "", "f", 1, 0, 1), -1);
}

TEST_F(EngineStart, StopWithoutWorkerReturnsAtOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  ksn_stop();
  ksn_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_EQ(ksn_start(nullptr), 1);  // the stop before start does not stick
}

TEST_F(EngineStart, ManyCyclesInOneProcess) {
  for (int i = 0; i < 10; ++i) {
    // Odd cycles reopen the same cycle.log, which the previous session must have let go; even ones
    // run without a log.
    ASSERT_EQ(ksn_start(i % 2 ? dir.file("cycle.log").c_str() : nullptr), 1)
        << "cycle " << i;
    ksn_stop();
  }
  EXPECT_EQ(ksn_start(dir.file("no/such/dir/x.log").c_str()), 0);
  EXPECT_EQ(ksn_start(nullptr), 1);
}

TEST_F(EngineStart, BadValueInTheEnginesConfigFileFailsTheStart) {
  // Must come before the start, which is where the bad value has to surface.
  kt::make_hermetic("max-concurrent-downloads=abc\n");
  EXPECT_EQ(ksn_start(nullptr), 0);
  ksn_stop();
}

}  // namespace
