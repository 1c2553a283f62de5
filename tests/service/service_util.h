// Helpers for the job service against the stand-in engine. Each test runs in
// a process of its own, so the id counter starts at 1 in every test.
#ifndef KESTRUN_TESTS_SERVICE_UTIL_H
#define KESTRUN_TESTS_SERVICE_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "fake_engine.h"
#include "kestrun.h"

namespace svc {

using namespace std::chrono_literals;

// One ksn_poll. The fields start at values the library never writes, so a
// poll that wrote nothing shows.
struct Poll {
  int32_t state = -2;
  int64_t completed = -2, total = -2, speed = -2;
  int32_t error = -2;
};

inline Poll poll(int32_t id) {
  Poll p;
  p.state = ksn_poll(id, &p.completed, &p.total, &p.speed, &p.error);
  return p;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline bool wait_state(int32_t id, int32_t state) {
  return wait_until([&] { return poll(id).state == state; });
}

inline int32_t add(const char* uri = "http://127.0.0.1:9/f", int32_t split = 1,
                   int64_t limit = 0, int32_t check = 1) {
  return ksn_add(uri, "/tmp", "f.bin", split, limit, check);
}

// The gid the engine gave the `n`th addUri call (0-based), once made.
inline aria2::A2Gid gid_of_add(size_t n) {
  aria2::A2Gid gid = 0;
  wait_until([&] {
    const auto calls = fake::add_calls();
    if (calls.size() <= n) return false;
    gid = calls[n].gid;
    return true;
  });
  return gid;
}

// A download the stand-in reports with `status`.
inline fake::Download reported(aria2::DownloadStatus status) {
  fake::Download d;
  d.status = status;
  return d;
}

// A download the stand-in reports running, `completed` of `total` bytes in.
inline fake::Download running(int64_t completed, int64_t total) {
  fake::Download d = reported(aria2::DOWNLOAD_ACTIVE);
  d.completed_length = completed;
  d.total_length = total;
  return d;
}

// Adds a job and, once handed over, has the stand-in report `d` for it.
inline int32_t add_reported(const fake::Download& d, aria2::A2Gid* gid) {
  const size_t n = fake::add_calls().size();
  const int32_t id = add();
  *gid = gid_of_add(n);
  fake::set_download(*gid, d);
  return id;
}

inline std::string option(const aria2::KeyVals& kv, const std::string& key) {
  for (const auto& p : kv)
    if (p.first == key) return p.second;
  return "<absent>";
}

// Starts the engine on a fresh stand-in and stops it after the test.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    ASSERT_EQ(ksn_start(nullptr), 1);
  }
  void TearDown() override {
    fake::release_runs();
    ksn_stop();
  }
  // Holds the worker inside an engine step, so that what the test queues
  // now is handed over together in the next pass.
  void hold() {
    fake::hold_runs();
    ASSERT_TRUE(fake::wait_held(5000ms));
  }
  void release_and_pass() {
    fake::release_runs();
    ASSERT_TRUE(fake::wait_runs(2, 5000ms));
  }
};

}  // namespace svc

#endif  // KESTRUN_TESTS_SERVICE_UTIL_H
