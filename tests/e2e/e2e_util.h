// What the end-to-end tests share: reading a job as a host does, and
// bounded waits for its states.
#ifndef KESTRUN_TESTS_E2E_UTIL_H
#define KESTRUN_TESTS_E2E_UTIL_H

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kestrun.h"
#include "test_servers.h"

namespace e2e {

using namespace std::chrono_literals;

// One ksn_poll. The fields start at values the library never writes, so a
// poll that wrote nothing shows.
struct Poll {
  int32_t state = -2;
  int64_t completed = -2, total = -2, speed = -2;
  int32_t error = -2;
  bool operator==(const Poll& o) const {
    return state == o.state && completed == o.completed && total == o.total &&
           speed == o.speed && error == o.error;
  }
  bool operator!=(const Poll& o) const { return !(*this == o); }
};

inline std::ostream& operator<<(std::ostream& os, const Poll& p) {
  return os << "{state " << p.state << ", " << p.completed << "/" << p.total
            << " bytes, speed " << p.speed << ", error " << p.error << "}";
}

inline std::string describe(const Poll& p) {
  return "state " + std::to_string(p.state) + ", " +
         std::to_string(p.completed) + "/" + std::to_string(p.total) +
         " bytes, error " + std::to_string(p.error);
}

inline Poll poll(int32_t id) {
  Poll p;
  p.state = ksn_poll(id, &p.completed, &p.total, &p.speed, &p.error);
  return p;
}

inline bool is_final(int32_t state) {
  return state == KSN_COMPLETE || state == KSN_ERROR || state == KSN_REMOVED;
}

inline bool wait_state(int32_t id, int32_t state,
                       std::chrono::milliseconds timeout = 10s) {
  return kt::wait_until(
      [&] { return ksn_poll(id, nullptr, nullptr, nullptr, nullptr) == state; },
      timeout);
}

// What nginx sent for requests whose URI contains `marker`, headers included.
inline long long bytes_sent_for(const std::vector<kt::AccessEntry>& log,
                                const std::string& marker) {
  long long sum = 0;
  for (const auto& e : log)
    if (e.uri.find(marker) != std::string::npos) sum += e.bytes_sent;
  return sum;
}

// Polls until the job reads a final state (or has no record), bounded. A job
// the engine reports complete or failed carries its final counters from that
// moment; a cancelled one gets them from the refresh after the next step.
inline Poll wait_final(int32_t id, std::chrono::milliseconds timeout = 30s) {
  Poll p;
  const bool ended = kt::wait_until(
      [&] {
        p = poll(id);
        return p.state < KSN_WAITING || is_final(p.state);
      },
      timeout);
  if (!ended || p.state != KSN_REMOVED) return p;
  std::this_thread::sleep_for(300ms);
  return poll(id);
}

}  // namespace e2e

#endif  // KESTRUN_TESTS_E2E_UTIL_H
