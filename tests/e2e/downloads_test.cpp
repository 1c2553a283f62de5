// Downloads through the real engine from servers on 127.0.0.1: what a host
// sees through ksn_poll and what ends up on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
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

// Lists one level of `dir`. The iteration order of a directory is unspecified, so the sort is what
// lets callers compare against a literal vector. Since every entry is returned, equality with a
// single name also shows that nothing else was left beside the download.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Servers, served files and an output directory; the engine runs trusting
// the test CA through its configuration file.
class Downloads : public ::testing::Test {
 protected:
  // The order matters: the certificates must exist before their CA path goes into the
  // configuration and before nginx is pointed at them, and the configuration is set up before
  // ksn_start. A failed ASSERT here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    certs = kt::Certs::make(cert_dir.path());
    kt::make_hermetic("ca-certificate=" + certs.ca_cert + "\n");
    kt::NginxOptions options(root.path());
    // This is a pointer to the fixture's member, not to a local, so it stays valid after SetUp
    // returns.
    options.certs = &certs;
    nginx = kt::Nginx::start(options);
    ASSERT_EQ(ksn_start(nullptr), 1);
  }
  // Runs after every test body, so a test that stops and restarts the engine leaves its second
  // session to be ended here, while nginx is still up.
  void TearDown() override { ksn_stop(); }

  // Adds a download of `url` into out/`name` and expects it to complete as
  // a byte-for-byte copy of root/`served`.
  void expect_downloaded(const std::string& url, const std::string& served,
                         const std::string& name, int32_t split = 1) {
    // The served file must be written before this helper is called, because file_size throws when
    // it is missing.
    const int64_t size = static_cast<int64_t>(fs::file_size(root.file(served)));
    const int32_t id =
        ksn_add(url.c_str(), out.path().c_str(), name.c_str(), split, 0, 1);
    // ASSERT returns from this helper alone; the calling test carries on with its next statement.
    ASSERT_GT(id, 0);
    // On a timeout this is the last unfinished poll, so the state check below fails and prints how
    // far the job got.
    const Poll s = wait_final(id);
    EXPECT_EQ(s.state, KSN_COMPLETE) << url << ": " << describe(s);
    EXPECT_EQ(s.total, size) << url;
    EXPECT_EQ(s.completed, size) << url;
    EXPECT_EQ(s.error, 0) << url;
    EXPECT_TRUE(kt::same_contents(out.file(name), root.file(served))) << url;
  }

  // Members are destroyed in reverse order, so nginx goes before the certificates and directories
  // it was started with. Keep it declared last.
  kt::TempDir cert_dir{"kestrun-certs-"};
  kt::TempDir root{"kestrun-root-"};
  kt::TempDir out{"kestrun-out-"};
  kt::Certs certs;
  std::unique_ptr<kt::Nginx> nginx;
};

// ------------------------------------------------------------- protocols

enum class Protocol { Http, Https, Ftp };

// These strings become test name suffixes as well as printed values, so they must be unique and
// free of spaces and punctuation. The return after the switch covers a value outside the
// enumerators.
const char* name_of(Protocol p) {
  switch (p) {
    case Protocol::Http:
      return "Http";
    case Protocol::Https:
      return "Https";
    case Protocol::Ftp:
      return "Ftp";
  }
  return "Unknown";
}
void PrintTo(Protocol p, std::ostream* os) { *os << name_of(p); }

class EachProtocol : public Downloads,
                     public ::testing::WithParamInterface<Protocol> {};

TEST_P(EachProtocol, DownloadCompletesWithTheServedBytes) {
  // Not a multiple of any block or buffer size.
  kt::write_file(root.file("data.bin"), 3 * 1024 * 1024 + 12345, 7);
  // Declared outside the switch so that the FTP server lives until the download has finished, not
  // just to the end of its case.
  std::unique_ptr<kt::FtpServer> ftp;
  std::string url;
  switch (GetParam()) {
    case Protocol::Http:
      url = nginx->url("data.bin");
      break;
    case Protocol::Https:
      url = nginx->https_url("data.bin");
      break;
    case Protocol::Ftp:
      ftp = kt::FtpServer::start(root.path());
      url = ftp->url("data.bin");
      break;
  }
  // A name other than the served one: the file lands where `out` says.
  expect_downloaded(url, "data.bin", "saved copy.bin");
  // Fails if the file was also saved under its served name or if a helper file stayed behind.
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"saved copy.bin"});
}

INSTANTIATE_TEST_SUITE_P(, EachProtocol,
                         ::testing::Values(Protocol::Http, Protocol::Https,
                                           Protocol::Ftp),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return std::string(name_of(info.param));
                         });

TEST_F(Downloads, SplitFetchesOverSeveralRangedConnections) {
  kt::write_file(root.file("big.bin"), 8 * 1024 * 1024, 11);
  expect_downloaded(nginx->url("big.bin"), "big.bin", "big.bin", 4);
  // Both results live outside the predicate so that the checks after the wait can tell which
  // condition was not met.
  std::set<int> ports;
  bool ranged = false;
  nginx->wait_for_log([&](const std::vector<kt::AccessEntry>& entries) {
    // The predicate may run several times, so it starts afresh and judges just the entries of the
    // current call.
    ports.clear();
    ranged = false;
    for (const auto& e : entries) {
      if (e.uri != "/big.bin") continue;
      // Each simultaneous connection from this host has its own client port, while requests
      // reusing a connection share one. Ports 50001, 50001 and 50002 count as two connections.
      ports.insert(e.remote_port);
      ranged = ranged || !e.range.empty();
    }
    return ports.size() > 1 && ranged;
  });
  EXPECT_GT(ports.size(), 1u);
  EXPECT_TRUE(ranged);
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
  const char* name;
  // The URL to fetch, given the running nginx.
  std::string (*url)(const kt::Nginx&);
  int32_t check_certificate;
  int32_t error;  // the engine's code
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class EndsInError : public Downloads,
                    public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(EndsInError, WithTheEnginesOwnCode) {
  // The file really exists, so in the certificate cases a missing file cannot be the cause of the
  // error.
  kt::write_file(root.file("f.bin"), 100000, 3);
  const ErrorCase& c = GetParam();
  const std::string url = c.url(*nginx);
  const int32_t id = ksn_add(url.c_str(), out.path().c_str(), "f.bin", 1, 0,
                             c.check_certificate);
  ASSERT_GT(id, 0);
  const Poll s = wait_final(id);
  EXPECT_EQ(s.state, KSN_ERROR) << url << ": " << describe(s);
  EXPECT_EQ(s.error, c.error) << url;
  // A missing file still gets an HTTP reply, and this requires that its body is not counted as
  // progress.
  EXPECT_EQ(s.completed, 0) << url;
  // Final: the record no longer changes.
  std::this_thread::sleep_for(1500ms);
  const Poll later = poll(id);
  EXPECT_EQ(later.state, KSN_ERROR);
  EXPECT_EQ(later.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    , EndsInError,
    ::testing::Values(
        ErrorCase{"NotFound",
                  [](const kt::Nginx& n) { return n.url("no/such.bin"); }, 1,
                  3},
        ErrorCase{"ConnectionRefused",
                  [](const kt::Nginx&) {
                    return "http://127.0.0.1:" +
                           std::to_string(kt::free_port()) + "/f.bin";
                  },
                  1, 1},
        ErrorCase{"SchemeTheEngineDoesNotSpeak",
                  [](const kt::Nginx&) {
                    // The explicit std::string sets the lambda's return type. With a bare literal
                    // it would be const char*, and the lambda would not convert to the function
                    // pointer in ErrorCase.
                    return std::string("gopher://127.0.0.1/x");
                  },
                  1, 1},
        ErrorCase{
            "SelfSignedCertificateChecked",
            [](const kt::Nginx& n) { return n.https_untrusted_url("f.bin"); },
            1, 1},
        // The engine takes certificate checking from its session only (the
        // default: on); a download's own "check-certificate" is not used.
        ErrorCase{
            "SelfSignedCertificateUncheckedStillRefused",
            [](const kt::Nginx& n) { return n.https_untrusted_url("f.bin"); },
            0, 1}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      return std::string(info.param.name);
    });

// ----------------------------------------------- URIs the engine ignores

class IgnoredUri : public Downloads,
                   public ::testing::WithParamInterface<const char*> {};

// The engine accepts these without creating a download: the job ends as a
// refused request would, and a cancel changes nothing.
TEST_P(IgnoredUri, EndsInErrorMinusOneAndTheEngineServesOn) {
  const int32_t id = ksn_add(GetParam(), out.path().c_str(), "f.bin", 1, 0, 1);
  ASSERT_GT(id, 0);
  const Poll s = wait_final(id);
  EXPECT_EQ(s.state, KSN_ERROR) << describe(s);
  EXPECT_EQ(s.error, -1);
  // One sum covers three counters. Had the poll written nothing, each would still hold -2 and the
  // sum would be -6.
  EXPECT_EQ(s.completed + s.total + s.speed, 0);
  ksn_cancel(id);
  std::this_thread::sleep_for(1500ms);  // several engine steps
  // Compares all five fields, so a change in any counter after the cancel fails too.
  EXPECT_EQ(poll(id), s);
  ksn_forget(id);
  EXPECT_EQ(ksn_poll(id, nullptr, nullptr, nullptr, nullptr), -1);

  // The engine keeps serving the next request.
  kt::write_file(root.file("after.bin"), 50000, 4);
  expect_downloaded(nginx->url("after.bin"), "after.bin", "after.bin");
  // The absence of f.bin confirms that the ignored URI put nothing on disk.
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"after.bin"});
}

INSTANTIATE_TEST_SUITE_P(, IgnoredUri, ::testing::Values("", "not a url"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // Names come from the index because an empty string or one with spaces
                           // is not a valid test name. A third value would get the name NotAUrl
                           // again, which gtest rejects, so extend this along with the values.
                           return i.index == 0 ? std::string("Empty")
                                               : std::string("NotAUrl");
                         });

// ------------------------------------------------------------ rate limit

TEST_F(Downloads, DownloadLimitIsHonoured) {
  // 768 KiB at 128 KiB/s is about 6 s; unlimited it takes the engine's
  // start-up latency alone (about 2 s).
  const size_t size = 768 * 1024;
  kt::write_file(root.file("limited.bin"), size, 5);
  // Taken before ksn_add, so the measured time includes start-up latency.
  const auto t0 = Clock::now();
  const int32_t id =
      ksn_add(nginx->url("limited.bin").c_str(), out.path().c_str(),
              "limited.bin", 1, 128 * 1024, 1);
  ASSERT_GT(id, 0);
  Poll s;
  bool active_error_ok = true;
  // Polls by itself instead of through wait_final because it must look at the running states too.
  // The flag stays false once cleared and is checked once afterwards, which avoids a failure
  // message per poll.
  kt::wait_until(
      [&] {
        s = poll(id);
        // A running download with no failed connection has no result yet
        // (-1); the start event can come before the first report (0).
        if (s.state == KSN_ACTIVE && s.error != -1 && s.error != 0)
          active_error_ok = false;
        return is_final(s.state);
      },
      40s);
  const auto elapsed = Clock::now() - t0;
  ASSERT_EQ(s.state, KSN_COMPLETE) << describe(s);
  EXPECT_TRUE(active_error_ok);
  // The bound lies between the two expected times: about 6 s with the limit, about 2 s without. It
  // leaves slack for an uneven rate at the start.
  EXPECT_GE(elapsed, 4s);
  EXPECT_TRUE(
      kt::same_contents(out.file("limited.bin"), root.file("limited.bin")));
}

// ------------------------------------------------ ids and records over stops

TEST_F(Downloads, RecordsAndIdsOutliveStopAndStart) {
  kt::write_file(root.file("a.bin"), 200000, 8);
  kt::write_file(root.file("b.bin"), 300000, 9);
  const int32_t done = ksn_add(nginx->url("a.bin").c_str(), out.path().c_str(),
                               "a.bin", 1, 0, 1);
  const int32_t failed = ksn_add(nginx->url("missing.bin").c_str(),
                                 out.path().c_str(), "m.bin", 1, 0, 1);
  ASSERT_GT(done, 0);
  ASSERT_EQ(failed, done + 1);
  // Both jobs must be final before the stop, as the values compared later are those of finished
  // jobs.
  ASSERT_EQ(wait_final(done).state, KSN_COMPLETE);
  ASSERT_EQ(wait_final(failed).state, KSN_ERROR);

  // Called after the stop, after the restart and after another download; `when` tells in a failure
  // message which of these broke the records.
  auto expect_last_values = [&](const char* when) {
    const Poll a = poll(done);
    EXPECT_EQ(a.state, KSN_COMPLETE) << when;
    EXPECT_EQ(a.completed, 200000) << when;
    EXPECT_EQ(a.total, 200000) << when;
    EXPECT_EQ(a.error, 0) << when;
    const Poll m = poll(failed);
    EXPECT_EQ(m.state, KSN_ERROR) << when;
    EXPECT_EQ(m.error, 3) << when;
  };
  ksn_stop();
  expect_last_values("after stop");
  // With the engine stopped, an add must be refused at once with -1 instead of being queued for
  // the next session.
  EXPECT_EQ(ksn_add(nginx->url("b.bin").c_str(), out.path().c_str(), "b.bin", 1,
                    0, 1),
            -1);
  ASSERT_EQ(ksn_start(nullptr), 1);
  expect_last_values("after a new start");

  const int32_t next = ksn_add(nginx->url("b.bin").c_str(), out.path().c_str(),
                               "b.bin", 1, 0, 1);
  EXPECT_EQ(next, failed + 1);  // the refused add used up no id
  const Poll b = wait_final(next);
  EXPECT_EQ(b.state, KSN_COMPLETE) << describe(b);
  EXPECT_TRUE(kt::same_contents(out.file("b.bin"), root.file("b.bin")));
  expect_last_values("after the new session's download");
}

// ------------------------------------------------------------ host threads

TEST_F(Downloads, HostThreadsAddAndPollRealDownloadsAtOnce) {
  constexpr int kThreads = 4, kPerThread = 5;
  // Sizes run from 20000 to 170461 bytes, all different, so a record or file mixed up between jobs
  // shows in the byte count as well as in the contents.
  for (int i = 0; i < kThreads * kPerThread; ++i)
    kt::write_file(root.file("f" + std::to_string(i) + ".bin"),
                   20000 + 7919 * static_cast<size_t>(i), 100 + i);

  struct Job {
    int file;
    int32_t id;
    Poll last;
  };
  std::mutex mu;
  std::vector<Job> jobs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      std::vector<Job> mine;
      for (int k = 0; k < kPerThread; ++k) {
        // Gives each thread its own block of files: thread 2 with k = 3 takes file 13, and no two
        // threads share an output name.
        const int file = t * kPerThread + k;
        const std::string name = "f" + std::to_string(file) + ".bin";
        mine.push_back({file,
                        ksn_add(nginx->url(name).c_str(), out.path().c_str(),
                                name.c_str(), 2, 0, 1),
                        {}});
      }
      // The 5 ms interval keeps all threads polling while others are still adding, which is the
      // overlap under test.
      kt::wait_until(
          [&] {
            bool all = true;
            for (const auto& j : mine) all = all && is_final(poll(j.id).state);
            return all;
          },
          40s, 5ms);
      // The jobs are normally final by now, so a short timeout is enough to collect the full
      // records.
      for (auto& j : mine) j.last = wait_final(j.id, 1s);
      // The lock guards the shared vector; each thread takes it once, after its downloads, so it
      // does not serialise the library calls.
      const std::lock_guard<std::mutex> lock(mu);
      jobs.insert(jobs.end(), mine.begin(), mine.end());
    });
  }
  // After the joins no thread touches `jobs`, so the checks below read it without the lock.
  for (auto& t : threads) t.join();

  std::set<int32_t> ids;
  for (const auto& j : jobs) {
    const std::string name = "f" + std::to_string(j.file) + ".bin";
    EXPECT_GT(j.id, 0) << name;
    ids.insert(j.id);
    EXPECT_EQ(j.last.state, KSN_COMPLETE) << name << ": " << describe(j.last);
    EXPECT_EQ(j.last.completed,
              static_cast<int64_t>(fs::file_size(root.file(name))))
        << name;
    EXPECT_TRUE(kt::same_contents(out.file(name), root.file(name))) << name;
  }
  // A set drops duplicates, so a full count means that no id was handed out twice.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
  // Together with the count this shows the ids have no gaps: twenty ids starting at 7 must end at
  // 26, a difference of 19.
  EXPECT_EQ(*ids.rbegin() - *ids.begin(), kThreads * kPerThread - 1);
}

// ------------------------------------------------------------ example host

#ifdef KESTRUN_EXAMPLE_HOST
TEST_F(Downloads, ExampleHostDownloadsAndReportsFailure) {
  ksn_stop();  // the example runs an engine of its own
  kt::write_file(root.file("one.bin"), 400000, 21);
  kt::write_file(root.file("two.bin"), 123457, 22);

  const kt::RunResult ok =
      kt::run({KESTRUN_EXAMPLE_HOST, out.path(), nginx->url("one.bin"),
               nginx->url("two.bin")},
              60s);
  // Checked apart from the exit code, so that a host that hung is told from one that ended with
  // the wrong status.
  EXPECT_FALSE(ok.timed_out);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_TRUE(kt::same_contents(out.file("one.bin"), root.file("one.bin")));
  EXPECT_TRUE(kt::same_contents(out.file("two.bin"), root.file("two.bin")));

  // A fresh directory keeps the files of the first run out of this one.
  kt::TempDir other{"kestrun-out-"};
  const kt::RunResult missing = kt::run(
      {KESTRUN_EXAMPLE_HOST, other.path(), nginx->url("no/such.bin")}, 60s);
  EXPECT_FALSE(missing.timed_out);
  EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;

  // A URL typed without its scheme, beside a good one: the good file comes
  // in, the other ends in error, and the host exits.
  kt::TempDir third{"kestrun-out-"};
  // Points at a file that nginx does serve, so the missing scheme is what makes this job fail.
  const std::string schemeless =
      "127.0.0.1:" + std::to_string(nginx->http_port()) + "/two.bin";
  const kt::RunResult typed = kt::run(
      {KESTRUN_EXAMPLE_HOST, third.path(), nginx->url("one.bin"), schemeless},
      60s);
  EXPECT_FALSE(typed.timed_out);
  // One failed job is enough for exit code 1, even though the other download succeeded.
  EXPECT_EQ(typed.exit_code, 1) << typed.out << typed.err;
  EXPECT_TRUE(kt::same_contents(third.file("one.bin"), root.file("one.bin")));
  // Jobs are numbered from 1 in argument order, so the second URL is job 2. The match stops at the
  // comma and leaves the error details after it open.
  EXPECT_NE(typed.out.find("job 2 " + schemeless + ": error,"),
            std::string::npos)
      << typed.out;
}
#endif

}  // namespace
