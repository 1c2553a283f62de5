// Odd strings and ids reaching the real engine: very long strings, bytes that
// are not UTF-8, empty strings, and ids that were never issued. Each job ends
// in the state the engine gives it, nothing crashes, and nothing else changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "kestrun.h"
#include "test_servers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace e2e;

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    kt::make_hermetic();
    kt::write_file(root.file("f.bin"), kSize, 1);
    kt::write_file(root.file("caf\xe9\xff.bin"), kSize, 2);
    nginx = kt::Nginx::start({root.path()});
    ASSERT_EQ(ksn_start(nullptr), 1);
  }
  void TearDown() override {
    ksn_stop();
    if (!cwd.empty()) fs::current_path(cwd);
  }

  static constexpr size_t kSize = 200000;
  kt::TempDir root{"kestrun-root-"};
  kt::TempDir out{"kestrun-out-"};
  std::unique_ptr<kt::Nginx> nginx;
  fs::path cwd;
};

constexpr int kAnyError = -100;  // any engine error code above 0

TEST_F(BadInput, OddStringsEndInTheEnginesStateAndLeaveOthersAlone) {
  const std::string mib(1 << 20, 'a');
  const std::string port = std::to_string(nginx->http_port());
  // The empty directory means the current one.
  cwd = fs::current_path();
  const std::string here = out.file("cwd");
  fs::create_directory(here);
  fs::current_path(here);

  struct Case {
    const char* what;
    std::string uri, dir, out;
    int32_t state;
    int32_t error;      // kAnyError: some engine code above 0
    std::string file;   // the file it writes, relative to `out`; "" for none
    uint32_t seed = 0;  // of the source file `file` must equal
  };
  // Each case gets a directory of its own, so that a file written anywhere
  // it should not be is seen.
  std::vector<Case> cases = {
      {"control", nginx->url("/f.bin"), "control", "f.bin", KSN_COMPLETE, 0,
       "control/f.bin", 1},
      // nginx refuses a request line this long; the engine reports the
      // response it got as an error.
      {"1 MiB uri", nginx->url("/" + mib), "long-uri", "x", KSN_ERROR,
       kAnyError, ""},
      {"1 MiB scheme", mib + "://127.0.0.1/", "long-scheme", "x", KSN_ERROR, 1,
       ""},
      // The engine cannot make the directory (name too long): code 18.
      {"1 MiB dir", nginx->url("/f.bin"), "long-dir/" + mib, "x", KSN_ERROR, 18,
       ""},
      // ...nor open the file: code 16.
      {"1 MiB out", nginx->url("/f.bin"), "long-out", mib, KSN_ERROR, 16, ""},
      // Bytes that are not UTF-8 are percent-encoded in the request; nginx
      // decodes them back to the file's raw name.
      {"non-UTF-8 uri path", nginx->url("/caf\xe9\xff.bin"), "raw-uri", "x",
       KSN_COMPLETE, 0, "raw-uri/x", 2},
      {"non-UTF-8 dir", nginx->url("/f.bin"), "raw-dir/d\xe9\xff", "x",
       KSN_COMPLETE, 0, "raw-dir/d\xe9\xff/x", 1},
      {"non-UTF-8 out", nginx->url("/f.bin"), "raw-out", "o\xe9\xfe.bin",
       KSN_COMPLETE, 0, "raw-out/o\xe9\xfe.bin", 1},
      // Not a URL the engine recognises: it creates no download, and the
      // job ends as a refused request.
      {"non-UTF-8 in the port", "http://127.0.0.1:" + port + "\xff/f.bin",
       "raw-port", "x", KSN_ERROR, -1, ""},
      {"only non-UTF-8 bytes", "\xff\xfe\xfd", "raw-only", "x", KSN_ERROR, -1,
       ""},
      {"empty uri", "", "empty-uri", "x", KSN_ERROR, -1, ""},
      {"no scheme", "127.0.0.1:" + port + "/f.bin", "no-scheme", "x", KSN_ERROR,
       -1, ""},
      {"one slash", "http:/127.0.0.1:" + port + "/f.bin", "one-slash", "x",
       KSN_ERROR, -1, ""},
      {"empty out: the name from the uri", nginx->url("/f.bin"), "empty-out",
       "", KSN_COMPLETE, 0, "empty-out/f.bin", 1},
      {"empty dir: the current directory", nginx->url("/f.bin"), "", "in-cwd",
       KSN_COMPLETE, 0, "cwd/in-cwd", 1},
  };

  std::vector<int32_t> ids;
  for (Case& c : cases) {
    std::string dir;
    if (!c.dir.empty()) {
      const std::string top = c.dir.substr(0, c.dir.find('/'));
      fs::create_directory(out.file(top));
      dir = out.file(c.dir);
    }
    const int32_t id =
        ksn_add(c.uri.c_str(), dir.c_str(), c.out.c_str(), 1, 0, 1);
    ASSERT_EQ(id, static_cast<int32_t>(ids.size()) + 1) << c.what;
    ids.push_back(id);
  }

  auto matches = [&](size_t i, const Poll& p) {
    if (p.state != cases[i].state) return false;
    if (cases[i].error == kAnyError) return p.error > 0;
    return p.error == cases[i].error;
  };
  kt::wait_until(
      [&] {
        for (size_t i = 0; i < cases.size(); ++i)
          if (!matches(i, poll(ids[i]))) return false;
        return true;
      },
      30s);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Poll p = poll(ids[i]);
    EXPECT_TRUE(matches(i, p))
        << cases[i].what << ": state " << p.state << ", error " << p.error;
    if (cases[i].error == -1) {
      EXPECT_EQ(p.completed + p.total + p.speed, 0) << cases[i].what;
    }
  }

  for (const Case& c : cases) {
    const std::string top =
        c.dir.empty() ? "cwd" : c.dir.substr(0, c.dir.find('/'));
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out.file(top)))
      if (!e.is_directory())
        files.push_back(fs::relative(e.path(), out.path()).string());
    if (c.file.empty()) {
      EXPECT_TRUE(files.empty()) << c.what << ": wrote " << files.front();
      continue;
    }
    ASSERT_EQ(files, std::vector<std::string>{c.file}) << c.what;
    const std::string expected =
        root.file(c.seed == 1 ? "f.bin" : "caf\xe9\xff.bin");
    EXPECT_TRUE(kt::same_contents(out.file(c.file), expected)) << c.what;
  }
  EXPECT_TRUE(nginx->wait_for_log([](const std::vector<kt::AccessEntry>& log) {
    for (const auto& e : log)
      if (e.uri == "/caf%E9%FF.bin" && e.status == 200) return true;
    return false;
  })) << "the raw bytes were not sent percent-encoded";
}

TEST_F(BadInput, IdsNeverIssuedAnswerMinusOneAndTouchNoJob) {
  const int32_t done = ksn_add(nginx->url("/f.bin").c_str(), out.path().c_str(),
                               "done.bin", 1, 0, 1);
  const int32_t running = ksn_add(nginx->url("/slow/f.bin").c_str(),
                                  out.path().c_str(), "running.bin", 1, 0, 1);
  ASSERT_EQ(running, 2);
  ASSERT_TRUE(
      kt::wait_until([&] { return poll(done).state == KSN_COMPLETE; }, 30s));
  ASSERT_TRUE(kt::wait_until(
      [&] {
        const Poll p = poll(running);
        return p.state == KSN_ACTIVE && p.completed > 0;
      },
      30s));
  const Poll done_before = poll(done);

  using limits = std::numeric_limits<int32_t>;
  const int32_t bad[] = {0,
                         -1,
                         3,
                         limits::max(),
                         limits::min(),
                         limits::min() + 1,
                         limits::max() - 1};
  for (const int32_t id : bad) {
    ksn_cancel(id);
    ksn_forget(id);
    const Poll p = poll(id);
    EXPECT_EQ(p.state, -1) << id;
    EXPECT_EQ(p.completed + p.total + p.speed + p.error, -8)
        << id << ": written without a record";
  }
  // The running download goes on (several engine steps later) and the
  // settled one keeps its values.
  const int64_t at = poll(running).completed;
  EXPECT_TRUE(kt::wait_until(
      [&] {
        const Poll p = poll(running);
        return (p.state == KSN_ACTIVE || p.state == KSN_COMPLETE) &&
               p.completed > at;
      },
      20s));
  EXPECT_EQ(poll(done), done_before);
  // The next id is still the next one.
  EXPECT_EQ(ksn_add("", "", "", 1, 0, 1), 3);
}

}  // namespace
