/*
 * Checks the exact option lists that global_options and download_options produce, without starting
 * an engine session. The expected lists are built here, from kSessionBase for the session and
 * per_download for a single download, and compared as whole KeyVals. A missing, extra or reordered
 * entry therefore fails a test just as a wrong value does.
 */
#include "engine_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kestrun {
namespace {

// Order counts in the comparison, so a change to the fixed session entries must be mirrored here
// at the same position.
const aria2::KeyVals kSessionBase = {
    {"console-log-level", "warn"},
    {"enable-rpc", "false"},
    {"disk-cache", "64M"},
    {"file-allocation", "none"},
    {"max-concurrent-downloads", "16"},
    {"summary-interval", "0"},
    {"follow-torrent", "false"},
    {"follow-metalink", "false"},
};

TEST(GlobalOptions, WithoutLogPathHasNoLogEntries) {
  EXPECT_EQ(global_options(""), kSessionBase);
}

TEST(GlobalOptions, LogPathIsPassedUnchangedAfterTheFixedEntries) {
  // A dash, text that looks like a shell variable and bytes that are not valid UTF-8 must all come
  // through without expansion or re-encoding.
  const std::string paths[] = {"/tmp/x.log", "-", "${HOME}/a b.log",
                               "\xff\xfe.log"};
  for (const std::string& path : paths) {
    aria2::KeyVals expected = kSessionBase;
    expected.emplace_back("log", path);
    expected.emplace_back("log-level", "warn");
    EXPECT_EQ(global_options(path), expected) << path;
  }
}

DownloadRequest request(int32_t split, int64_t limit, bool check) {
  DownloadRequest r;
  r.id = 7;
  r.uri = "http://127.0.0.1/f";
  r.dir = "/tmp/d";
  r.out = "f.bin";
  r.split = split;
  r.max_download_limit = limit;
  r.check_certificate = check;
  return r;
}

// The split text is expected twice: a split of 16 must also give max-connection-per-server 16.
aria2::KeyVals per_download(const std::string& dir, const std::string& out,
                            const std::string& split, const char* check) {
  return {{"dir", dir},
          {"out", out},
          {"split", split},
          {"max-connection-per-server", split},
          {"min-split-size", "1M"},
          {"allow-overwrite", "true"},
          {"auto-file-renaming", "false"},
          {"always-resume", "true"},
          {"check-certificate", check}};
}

TEST(DownloadOptions, TableOfCases) {
  struct Case {
    int32_t split;
    int64_t limit;
    bool check;
    const char* split_text;
    const char* check_text;
    const char* limit_text;  // nullptr: no limit entry
  };
  // Zero and negative limits give no limit entry, while 1 is the smallest that does. The int64_t
  // maximum would expose any narrowing to 32 bits.
  const Case cases[] = {
      {1, 0, true, "1", "true", nullptr},
      {16, 0, false, "16", "false", nullptr},
      {8, -1, true, "8", "true", nullptr},
      {4, std::numeric_limits<int64_t>::min(), true, "4", "true", nullptr},
      {4, 1, true, "4", "true", "1"},
      {4, 65536, false, "4", "false", "65536"},
      {2, std::numeric_limits<int64_t>::max(), true, "2", "true",
       "9223372036854775807"},
  };
  for (const Case& c : cases) {
    aria2::KeyVals expected =
        per_download("/tmp/d", "f.bin", c.split_text, c.check_text);
    if (c.limit_text) expected.emplace_back("max-download-limit", c.limit_text);
    EXPECT_EQ(download_options(request(c.split, c.limit, c.check)), expected)
        << "split " << c.split << " limit " << c.limit;
  }
}

TEST(DownloadOptions, EmptyAndUnusualPathsPassUnchanged) {
  DownloadRequest r = request(1, 0, true);
  // An empty dir must still produce its entry, with an empty value.
  r.dir = "";
  r.out = std::string("caf\xe9 \x01.bin");
  EXPECT_EQ(download_options(r), per_download("", r.out, "1", "true"));
}

}  // namespace
}  // namespace kestrun
