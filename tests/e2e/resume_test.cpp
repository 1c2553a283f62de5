// Stopping keeps what was downloaded, the next session resumes it, and a
// server that drops connections never yields a complete job with wrong bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace e2e;

constexpr int64_t kMiB = 1 << 20;

// The first poll that knows the download's size (or its end), bounded.
Poll first_sized_poll(int32_t id) {
  Poll p;
  kt::wait_until(
      [&] {
        p = poll(id);
        return p.total > 0 || is_final(p.state);
      },
      20s, 5ms);
  return p;
}

// Waits, bounded, until the job has `at_least` bytes in; then it must still
// be running, short of half its `size`, for a stop to interrupt it.
::testing::AssertionResult partway(int32_t id, int64_t at_least, int64_t size,
                                   Poll* seen) {
  const bool reached = kt::wait_until(
      [&] {
        *seen = poll(id);
        return seen->completed >= at_least || is_final(seen->state);
      },
      30s);
  if (!reached || seen->state != KSN_ACTIVE)
    return ::testing::AssertionFailure() << describe(*seen);
  if (seen->completed >= size / 2)
    return ::testing::AssertionFailure()
           << "too fast to interrupt mid-way: " << describe(*seen);
  return ::testing::AssertionSuccess();
}

class Resume : public ::testing::Test {
 protected:
  void SetUp() override { kt::make_hermetic(); }
  void TearDown() override { ksn_stop(); }
  kt::TempDir served{"kestrun-served-"};
  kt::TempDir out{"kestrun-out-"};
};

// ------------------------------------------------- stop, then resume

struct StopCase {
  const char* name;
  int32_t split;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopAndResume : public Resume,
                      public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAndResume, NextSessionResumesFromWhereTheStopLeftOff) {
  const int32_t split = GetParam().split;
  const int64_t size = 16 * kMiB;
  const std::string source = kt::write_file(served.file("big.bin"), size, 7);
  kt::NginxOptions options(served.path());
  options.limited_rate = "2m";  // per connection: 8 s for the whole file
  const auto nginx = kt::Nginx::start(options);
  const std::string target = out.file("big.bin");

  ASSERT_EQ(ksn_start(nullptr), 1);
  // The query string tells the two sessions' requests apart in the log; the
  // file served is the same.
  const int32_t first = ksn_add(nginx->url("slow/big.bin?session=1").c_str(),
                                out.path().c_str(), "big.bin", split, 0, 1);
  ASSERT_GT(first, 0);
  Poll before;
  ASSERT_TRUE(partway(first, 3 * kMiB, size, &before));

  const auto t0 = Clock::now();
  ksn_stop();
  const auto halt = Clock::now() - t0;
  // The halt is bounded to a few seconds, plus the engine step in progress.
  EXPECT_LT(halt, 10s);

  // The record keeps what the last refresh saw: running, never failed.
  const Poll stopped = poll(first);
  EXPECT_EQ(stopped.state, KSN_ACTIVE) << describe(stopped);
  EXPECT_EQ(stopped.total, size);
  EXPECT_GE(stopped.completed, before.completed);
  EXPECT_LT(stopped.completed, size);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(poll(first), stopped) << "a record changed while stopped";
  EXPECT_TRUE(fs::exists(target + ".aria2"));
  if (split == 1) {
    // One connection fills the file from the front: all it counted is on
    // disk, not left in the engine's write cache.
    const std::string head =
        kt::read_file(target).substr(0, static_cast<size_t>(stopped.completed));
    EXPECT_EQ(head.size(), static_cast<size_t>(stopped.completed));
    EXPECT_TRUE(head == kt::read_file(source).substr(0, head.size()))
        << "the bytes on disk differ from the served ones";
  }

  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t second = ksn_add(nginx->url("slow/big.bin?session=2").c_str(),
                                 out.path().c_str(), "big.bin", split, 0, 1);
  ASSERT_EQ(second, first + 1);
  const Poll resumed = first_sized_poll(second);
  ASSERT_TRUE(resumed.total > 0 || is_final(resumed.state))
      << describe(resumed);
  // The first poll that knows the size already counts the saved bytes (the
  // control file keeps them in 16 KiB blocks).
  EXPECT_GT(resumed.completed, 0) << describe(resumed);
  EXPECT_GE(resumed.completed, stopped.completed - split * 16 * 1024)
      << describe(resumed);

  const Poll done = wait_final(second, 40s);
  ASSERT_EQ(done.state, KSN_COMPLETE) << describe(done);
  EXPECT_EQ(done.completed, size);
  EXPECT_TRUE(kt::same_contents(source, target));
  EXPECT_FALSE(fs::exists(target + ".aria2"));

  // Fewer bytes crossed the wire than the file holds: only the rest.
  long long fetched = 0;
  EXPECT_TRUE(nginx->wait_for_log(
      [&](const std::vector<kt::AccessEntry>& log) {
        fetched = bytes_sent_for(log, "session=2");
        return fetched > 0;
      },
      10s));
  // The rest of the file, plus headers and the engine's first probing
  // connection, which it closes after a few KiB.
  EXPECT_LT(fetched, size - stopped.completed + 256 * 1024);
  RecordProperty("completed_at_stop", std::to_string(stopped.completed));
  RecordProperty(
      "halt_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(halt).count()));
  RecordProperty("bytes_sent_on_resume", std::to_string(fetched));
}

INSTANTIATE_TEST_SUITE_P(Connections, StopAndResume,
                         ::testing::Values(StopCase{"OneConnection", 1},
                                           StopCase{"FourConnections", 4}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// --------------------------------- resume against a server without ranges

// A stop-saved partial is added again against a server that ignores Range:
// the engine must refuse to start over (resume is required), and the bytes
// already on disk stay there.
TEST_F(Resume, PartialAgainstAServerWithoutRangesFailsAndIsKept) {
  const int64_t size = 16 * kMiB;
  const std::string source = kt::write_file(served.file("big.bin"), size, 5);
  kt::NginxOptions ranged(served.path());
  ranged.limited_rate = "2m";
  const auto first_server = kt::Nginx::start(ranged);
  const std::string target = out.file("big.bin");

  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t first = ksn_add(first_server->url("slow/big.bin").c_str(),
                                out.path().c_str(), "big.bin", 1, 0, 1);
  ASSERT_GT(first, 0);
  Poll before;
  ASSERT_TRUE(partway(first, 2 * kMiB, size, &before));
  ksn_stop();
  const Poll stopped = poll(first);
  ASSERT_TRUE(fs::exists(target + ".aria2"));
  ASSERT_GE(stopped.completed, before.completed);
  const auto saved = static_cast<size_t>(stopped.completed);
  ASSERT_GE(fs::file_size(target), saved);

  kt::NginxOptions rangeless(served.path());
  rangeless.extra_server_conf = "max_ranges 0;";
  const auto second_server = kt::Nginx::start(rangeless);
  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t second = ksn_add(second_server->url("big.bin").c_str(),
                                 out.path().c_str(), "big.bin", 1, 0, 1);
  ASSERT_EQ(second, first + 1);
  const Poll end = wait_final(second, 30s);
  EXPECT_EQ(end.state, KSN_ERROR) << describe(end);
  EXPECT_EQ(end.error, 8) << describe(end);  // resume required, not possible

  // The server was asked for the rest and sent the whole file instead.
  EXPECT_TRUE(second_server->wait_for_log(
      [](const std::vector<kt::AccessEntry>& log) {
        return std::any_of(log.begin(), log.end(), [](const auto& e) {
          return e.uri == "/big.bin" && !e.range.empty() && e.status == 200;
        });
      },
      10s));
  ksn_stop();
  ASSERT_TRUE(fs::exists(target));
  EXPECT_GE(fs::file_size(target), saved) << "the partial was cut short";
  const std::string head = kt::read_file(target).substr(0, saved);
  EXPECT_TRUE(head == kt::read_file(source).substr(0, saved))
      << "the saved bytes changed";
}

// ------------------------------------- stop after a failed connection

// Serves `data` at about 2 MB/s per connection, with ranges. While `refuse`
// is set, a range that does not start at byte 0 gets its headers and then the
// connection closes with no body, so the engine gives that connection up.
kt::RawServer::Handler paced_server(std::shared_ptr<const std::string> data,
                                    std::shared_ptr<std::atomic<bool>> refuse) {
  return [data, refuse](int fd) {
    const std::string head = kt::read_http_head(fd);
    if (head.empty()) return;
    const size_t size = data->size();
    size_t first = 0, last = size - 1;
    const auto range = head.find("\r\nRange: bytes=");
    if (range != std::string::npos) {
      const char* spec = head.c_str() + range + 15;
      char* end = nullptr;
      first = std::strtoull(spec, &end, 10);
      if (*end == '-' && end[1] >= '0' && end[1] <= '9')
        last = std::min<size_t>(std::strtoull(end + 1, nullptr, 10), last);
      if (first > last) return;
    }
    std::string reply =
        range == std::string::npos
            ? "HTTP/1.1 200 OK\r\n"
            : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                  std::to_string(first) + "-" + std::to_string(last) + "/" +
                  std::to_string(size) + "\r\n";
    reply += "Accept-Ranges: bytes\r\nContent-Length: " +
             std::to_string(last - first + 1) + "\r\nConnection: close\r\n\r\n";
    if (!kt::send_all(fd, reply) || head.rfind("GET ", 0) != 0) return;
    if (first > 0 && *refuse) return;
    constexpr size_t kChunk = 32 * 1024;
    for (size_t at = first; at <= last; at += kChunk) {
      const size_t n = std::min(kChunk, last + 1 - at);
      if (!kt::send_all(fd, data->data() + at, n)) return;
      std::this_thread::sleep_for(16ms);
    }
  };
}

// One connection of the download was given up before the stop: the engine's
// halt then reports the download as failed, and the record must still read
// what the last refresh saw. The next session resumes it all the same.
TEST_F(Resume, StopAfterAFailedConnectionKeepsTheJobActiveAndResumable) {
  const int64_t size = 16 * kMiB;
  const std::string source = kt::write_file(served.file("f.bin"), size, 13);
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  const auto server = kt::RawServer::start(paced_server(
      std::make_shared<const std::string>(kt::read_file(source)), refuse));
  const std::string target = out.file("f.bin");

  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t first = ksn_add(server->url("/f.bin").c_str(),
                                out.path().c_str(), "f.bin", 2, 0, 1);
  Poll before;
  ASSERT_TRUE(kt::wait_until(
      [&] {
        before = poll(first);
        return (before.error > 0 && before.completed > kMiB) ||
               is_final(before.state);
      },
      30s))
      << describe(before);
  ASSERT_EQ(before.state, KSN_ACTIVE) << describe(before);
  ASSERT_LT(before.completed, size / 2) << describe(before);
  ksn_stop();
  const Poll stopped = poll(first);
  EXPECT_EQ(stopped.state, KSN_ACTIVE) << describe(stopped);
  EXPECT_GE(stopped.completed, before.completed);
  EXPECT_LT(stopped.completed, size);

  *refuse = false;
  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t second = ksn_add(server->url("/f.bin").c_str(),
                                 out.path().c_str(), "f.bin", 2, 0, 1);
  const Poll resumed = first_sized_poll(second);
  ASSERT_TRUE(resumed.total > 0 || is_final(resumed.state))
      << describe(resumed);
  EXPECT_GE(resumed.completed, stopped.completed - 2 * 16 * 1024)
      << describe(resumed);
  const Poll done = wait_final(second, 30s);
  ASSERT_EQ(done.state, KSN_COMPLETE) << describe(done);
  EXPECT_TRUE(kt::same_contents(source, target));
}

// ---------------------------------------------- connections that drop

// Each connection of the dropping server closes after `drop_after` body
// bytes. Whether the engine gets the whole file depends on how many
// connections it needs against its try limit; either way a job that reads
// complete holds exactly the served bytes.
struct DropCase {
  const char* name;
  int64_t size;
  size_t drop_after;
  int32_t split;
  int32_t expected;  // KSN_COMPLETE or KSN_ERROR
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DroppingServer : public Resume,
                       public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppingServer, RetriedDownloadIsIntactOrFails) {
  const DropCase& c = GetParam();
  const std::string source = kt::write_file(served.file("f.bin"), c.size, 11);
  const auto server = kt::start_dropping_http(source, c.drop_after);
  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t id = ksn_add(server->url("/f.bin").c_str(), out.path().c_str(),
                             "f.bin", c.split, 0, 1);
  const Poll end = wait_final(id, 40s);
  ASSERT_EQ(end.state, c.expected) << describe(end);
  EXPECT_EQ(end.total, c.size);
  if (end.state == KSN_COMPLETE) {
    EXPECT_GT(server->requests(), 1) << "no connection was dropped";
    EXPECT_EQ(end.completed, c.size);
    EXPECT_TRUE(kt::same_contents(source, out.file("f.bin")));
  } else {
    EXPECT_GT(end.error, 0) << describe(end);
    EXPECT_LT(end.completed, c.size) << describe(end);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DroppingServer,
    ::testing::Values(
        // Four connections in a row, each resuming where the last one broke.
        DropCase{"ResumedThreeTimes", 4 * kMiB, 1 << 20, 1, KSN_COMPLETE},
        // Each of four segments is resumed mid-way on new connections.
        DropCase{"FourSegmentsEachResumed", 8 * kMiB, 700 * 1000, 4,
                 KSN_COMPLETE},
        // Too many drops for the engine's try limit.
        DropCase{"DropsPastTheTryLimit", 4 * kMiB, 100 * 1000, 1, KSN_ERROR},
        DropCase{"NoBodyAtAll", 1 * kMiB, 0, 1, KSN_ERROR}),
    [](const ::testing::TestParamInfo<DropCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
